#include "kdsync/ui/CCopyThreadHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kdsync/sync/tasks/down/FolderWrites.h"
#include "kdsync/ui/internal/MoveLook.h"
#include "kdutils/PathRules.h"
#include "platform/base/FileHandle.h"
#include "platform/base/FsOps.h"

namespace {

using kdmove::Entry;

constexpr size_t kBlock = 1 << 20;
// The most entries that the result's text names in each of its lists.
constexpr int kNamedAtMost = 10;

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// An entry's path without the '/' that ends a folder's: one name for whatever kind lies there.
QString keyOf(const QString& rel) {
    return rel.endsWith(QLatin1Char('/')) ? rel.left(rel.size() - 1) : rel;
}

CCopyThreadHandler::Outcome errorOutcome(int err) {
    if (err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY)
        return CCopyThreadHandler::SourceBusy;
    return CCopyThreadHandler::Failed;
}

// One entry of the old folder as the move carries it over.
struct Carried {
    Entry entry;             // as last listed
    bool copied = false;     // it is at the new place
    kdmove::Stamp stamp;     // a file: the old one right after its last copy
    bool seen = true;        // found by the last look
    bool otherKind = false;  // another kind of entry took its place: it stays in the old folder
};

// The copy of a tree at the new place, its later looks at the old folder and the removal of what
// was carried over. Any failure takes back what the copy made.
class TreeCopy {
public:
    TreeCopy(const QString& oldRoot, const QString& newRoot, const CCopyThreadHandler::Hooks& hooks,
             const std::atomic<bool>& cancel)
        : m_old(oldRoot), m_new(newRoot), m_hooks(hooks), m_cancel(cancel) {}

    // The new folder itself; false when it could not be made.
    bool makeRoot();
    // Copies |entries| in their order.
    bool copyAll(const std::vector<Entry>& entries, CopyProgressData& progress);
    // Looks at the old folder again and copies what was made or changed there since its copy;
    // the number of entries copied, or -1 after a failure.
    int lookAgain();
    // Folders get their modes and times once their contents are in place.
    void finishFolders(mode_t rootMode);
    // Removes the old entries that are still what was copied; the rest stays. Fills |r|'s lists.
    void removeOld(CCopyThreadHandler::Result& r);
    // Removes what the copy made at the new place, after a failure.
    void takeBack();

    CCopyThreadHandler::Outcome outcome = CCopyThreadHandler::Failed;
    int error = 0;
    QString failedPath;

private:
    bool fail(CCopyThreadHandler::Outcome o, int err, const QString& rel) {
        outcome = o;
        error = err;
        failedPath = rel;
        return false;
    }
    bool cancelled(const QString& rel) {
        return m_cancel.load() && !fail(CCopyThreadHandler::Cancelled, ECANCELED, rel);
    }
    Carried& add(const Entry& e);
    bool copyEntry(Carried& c, bool again, CopyProgressData* progress);
    bool copyFile(Carried& c, bool again, CopyProgressData* progress);
    bool copyLink(Carried& c, bool again);
    // The old entry is still what was copied.
    bool unchanged(Carried& c);

    QString m_old;
    QString m_new;
    const CCopyThreadHandler::Hooks& m_hooks;
    const std::atomic<bool>& m_cancel;
    std::vector<Carried> m_carried;  // parents before their contents
    QHash<QString, size_t> m_index;  // keyOf(rel) -> m_carried
    std::vector<QString> m_created;  // what this copy made at the new place, in order
    std::vector<char> m_buffer = std::vector<char>(kBlock);
};

bool TreeCopy::makeRoot() {
    if (::mkdir(native(QDir::cleanPath(m_new)).constData(), 0700) != 0)
        return fail(errno == EEXIST ? CCopyThreadHandler::TargetExists : CCopyThreadHandler::Failed, errno,
                    QString());
    m_created.push_back(QString());
    return true;
}

Carried& TreeCopy::add(const Entry& e) {
    m_index.insert(keyOf(e.rel), m_carried.size());
    m_carried.push_back(Carried{e, false, {}, true, false});
    return m_carried.back();
}

bool TreeCopy::copyAll(const std::vector<Entry>& entries, CopyProgressData& progress) {
    for (const Entry& e : entries) {
        // The flag is only ever set by the user; a cancel at any point stops the copy.
        if (cancelled(e.rel))
            return false;
        if (!copyEntry(add(e), false, &progress))
            return false;
    }
    return true;
}

bool TreeCopy::copyEntry(Carried& c, bool again, CopyProgressData* progress) {
    const Entry& e = c.entry;
    if (S_ISDIR(e.mode)) {
        if (::mkdir(native(m_new + e.rel).constData(), 0700) != 0)
            return fail(errorOutcome(errno), errno, e.rel);
        m_created.push_back(e.rel);
        c.copied = true;
        return true;
    }
    if (S_ISLNK(e.mode))
        return copyLink(c, again);
    if (S_ISREG(e.mode))
        return copyFile(c, again, progress);
    // Sockets, pipes and devices are not part of a sync folder; they stay behind.
    return true;
}

bool TreeCopy::copyLink(Carried& c, bool again) {
    const Entry& e = c.entry;
    QByteArray target;
    if (!kdmove::linkTarget(m_old + e.rel, target)) {
        if (errno == ENOENT)
            return true;  // gone meanwhile
        return fail(errorOutcome(errno), errno, e.rel);
    }
    const QByteArray to = native(m_new + e.rel);
    // A link cannot be written anew: the earlier copy (this copy's own) makes way.
    if (again) {
        if (const int err = folderwrite::removeFile(m_new + e.rel))
            return fail(errorOutcome(err), err, e.rel);
    }
    if (::symlink(target.constData(), to.constData()) != 0)
        return fail(errorOutcome(errno), errno, e.rel);
    if (!again)
        m_created.push_back(e.rel);
    c.copied = true;
    const struct timespec times[2] = {e.atime, e.mtime};
    ::utimensat(AT_FDCWD, to.constData(), times, AT_SYMLINK_NOFOLLOW);
    return true;
}

bool TreeCopy::copyFile(Carried& c, bool again, CopyProgressData* progress) {
    const Entry& e = c.entry;
    const int in = ::open(native(m_old + e.rel).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        if (errno == ENOENT)
            return true;  // gone meanwhile
        return fail(errorOutcome(errno), errno, e.rel);
    }
    const QByteArray to = native(m_new + e.rel);
    // The earlier copy is this copy's own; it may have taken a mode without write access.
    if (again)
        ::chmod(to.constData(), 0600);
    const int out = again ? ::open(to.constData(), O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)
                          : ::open(to.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return fail(errorOutcome(err), err, e.rel);
    }
    if (!again)
        m_created.push_back(e.rel);
    int err = 0;
    qint64 at = 0;
    for (;;) {
        if (m_cancel.load()) {
            err = ECANCELED;
            break;
        }
        const ssize_t n = ::pread(in, m_buffer.data(), m_buffer.size(), at);
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        if (m_hooks.ioFault) {
            err = m_hooks.ioFault(e.rel, at);
            if (err)
                break;
        }
        err = kdfs::writeAllAt(out, m_buffer.data(), size_t(n), at).error;
        if (err)
            break;
        at += n;
        if (progress)
            copyProgressRoutine(*progress, n);
    }
    // The copy counts only when it holds exactly what the source holds; the source's look right
    // then is what an old file must still match before it goes.
    const struct timespec tick = kdmove::currentTick();
    struct stat now;
    if (err == 0 && (::fstat(in, &now) != 0 || now.st_size != at || !kdmove::sameContent(in, out, at)))
        err = EIO;
    if (err == 0)
        c.stamp = kdmove::stampOf(now, tick);
    if (err == 0 && ::fsync(out) != 0)
        err = errno;
    if (err == 0) {
        ::fchmod(out, now.st_mode & 07777);
        const struct timespec times[2] = {e.atime, now.st_mtim};
        ::futimens(out, times);
    }
    ::close(in);
    if (::close(out) != 0 && err == 0)
        err = errno;
    if (err == ECANCELED)
        return fail(CCopyThreadHandler::Cancelled, err, e.rel);
    if (err)
        return fail(errorOutcome(err), err, e.rel);
    c.copied = true;
    return true;
}

int TreeCopy::lookAgain() {
    std::vector<Entry> now;
    if (const int err = kdmove::listTree(m_old, QString(), now)) {
        fail(errorOutcome(err), err, QString());
        return -1;
    }
    for (Carried& c : m_carried)
        c.seen = false;
    int copied = 0;
    QStringList otherKinds;  // folders in the place of another kind of entry: their contents stay
    for (const Entry& e : now) {
        if (cancelled(e.rel))
            return -1;
        if (std::any_of(otherKinds.begin(), otherKinds.end(),
                        [&](const QString& folder) { return e.rel.startsWith(folder); }))
            continue;
        const auto at = m_index.constFind(keyOf(e.rel));
        Carried& c = at == m_index.constEnd() ? add(e) : m_carried[*at];
        c.seen = true;
        if (!c.copied) {
            // Made meanwhile (or gone before its copy, and back).
            c.entry = e;
            c.otherKind = false;
            const bool copies = S_ISDIR(e.mode) || S_ISREG(e.mode) || S_ISLNK(e.mode);
            if (copies && !copyEntry(c, false, nullptr))
                return -1;
            copied += copies ? 1 : 0;
            continue;
        }
        c.otherKind = (c.entry.mode & S_IFMT) != (e.mode & S_IFMT);
        if (c.otherKind) {
            if (S_ISDIR(e.mode))
                otherKinds << e.rel;
            continue;
        }
        if (S_ISDIR(e.mode))
            continue;
        if (S_ISLNK(e.mode)) {
            QByteArray was, is;
            if (kdmove::linkTarget(m_new + e.rel, was) && kdmove::linkTarget(m_old + e.rel, is) && was == is)
                continue;
        } else {
            const kdmove::Look look = kdmove::compare(c.stamp, e);
            if (look == kdmove::Look::Same || (look == kdmove::Look::ContentDecides &&
                                               kdmove::sameFileContent(m_old + e.rel, m_new + e.rel)))
                continue;
        }
        // Saved again since its copy.
        c.entry = e;
        if (!copyEntry(c, true, nullptr))
            return -1;
        ++copied;
    }
    return copied;
}

void TreeCopy::finishFolders(mode_t rootMode) {
    for (auto it = m_carried.rbegin(); it != m_carried.rend(); ++it) {
        if (!it->copied || !S_ISDIR(it->entry.mode))
            continue;
        const QByteArray to = native(m_new + it->entry.rel);
        ::chmod(to.constData(), it->entry.mode & 07777);
        const struct timespec times[2] = {it->entry.atime, it->entry.mtime};
        ::utimensat(AT_FDCWD, to.constData(), times, 0);
    }
    ::chmod(native(QDir::cleanPath(m_new)).constData(), rootMode & 07777);
}

bool TreeCopy::unchanged(Carried& c) {
    const QString path = m_old + c.entry.rel;
    struct stat st;
    if (::lstat(native(path).constData(), &st) != 0) {
        c.seen = c.seen && errno != ENOENT;
        return false;
    }
    const Entry now = kdmove::entryOf(c.entry.rel, st);
    if (S_ISLNK(c.entry.mode)) {
        QByteArray was, is;
        return S_ISLNK(st.st_mode) && kdmove::linkTarget(m_new + c.entry.rel, was) &&
               kdmove::linkTarget(path, is) && was == is;
    }
    switch (kdmove::compare(c.stamp, now)) {
        case kdmove::Look::Same:
            return true;
        case kdmove::Look::ContentDecides:
            return kdmove::sameFileContent(path, m_new + c.entry.rel);
        case kdmove::Look::Changed:
            return false;
    }
    return false;
}

void TreeCopy::removeOld(CCopyThreadHandler::Result& r) {
    // Files and links first, each right after the check that it is still what was copied, through
    // the write gate (nothing on a mount inside the old folder goes); then the folders deepest
    // first, each only when empty.
    for (Carried& c : m_carried) {
        if (!c.copied || c.otherKind || S_ISDIR(c.entry.mode))
            continue;
        if (c.seen && unchanged(c))
            folderwrite::removeFile(m_old + c.entry.rel);
        if (!c.seen)
            r.removedMeanwhile << c.entry.rel;
    }
    for (auto it = m_carried.rbegin(); it != m_carried.rend(); ++it) {
        if (it->copied && !it->otherKind && S_ISDIR(it->entry.mode))
            folderwrite::removeFolder(QDir::cleanPath(m_old + it->entry.rel).toStdWString());
    }
    const QString oldClean = QDir::cleanPath(m_old);
    folderwrite::removeFolder(oldClean.toStdWString());

    struct stat st;
    r.oldKept = ::lstat(native(oldClean).constData(), &st) == 0;
    if (!r.oldKept)
        return;
    std::vector<Entry> left;
    kdmove::listTree(m_old, QString(), left);
    for (size_t i = 0; i < left.size(); ++i) {
        const QString& rel = left[i].rel;
        const bool holdsMore =
            rel.endsWith(QLatin1Char('/')) && i + 1 < left.size() && left[i + 1].rel.startsWith(rel);
        if (!holdsMore)
            r.leftBehind << rel;
    }
}

void TreeCopy::takeBack() {
    for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) {
        const QString p = m_new + *it;
        if (it->endsWith(QLatin1Char('/')) || it->isEmpty())
            folderwrite::removeFolder(QDir::cleanPath(p).toStdWString());
        else
            folderwrite::removeFile(p);
    }
}

// The first |kNamedAtMost| of |names|, one a line, and how many there are when that is not all.
QString namesOf(const QStringList& names) {
    QString text = names.mid(0, kNamedAtMost).join(QLatin1Char('\n'));
    if (names.size() > kNamedAtMost)
        text += QStringLiteral("\n……（共%1项）").arg(names.size());
    return text;
}

}  // namespace

CCopyThreadHandler::CCopyThreadHandler(const QString& oldRoot, const QString& newRoot, Hooks hooks,
                                       QObject* parent)
    : QObject(parent), m_oldRoot(oldRoot), m_newRoot(newRoot), m_hooks(std::move(hooks)) {
    if (!m_hooks.sameFileSystem)
        m_hooks.sameFileSystem = defaultSameFileSystem;
}

bool CCopyThreadHandler::defaultSameFileSystem(const QString& oldRoot, const QString& newRoot) {
    QString at = QDir::cleanPath(newRoot);
    struct stat target;
    while (::lstat(native(at).constData(), &target) != 0) {
        if (at == QLatin1String("/") || at.isEmpty())
            return false;
        at = QFileInfo(at).absolutePath();
    }
    struct stat source;
    if (::lstat(native(QDir::cleanPath(oldRoot)).constData(), &source) != 0)
        return false;
    return source.st_dev == target.st_dev;
}

void copyProgressRoutine(CopyProgressData& progress, qint64 bytes) {
    progress.copied += quint64(bytes);
    if (progress.total == 0) {
        return;
    }
    const int percent = static_cast<int>(progress.copied * 100 / progress.total);
    if (percent != progress.lastPercent) {
        progress.lastPercent = percent;
        if (progress.handler) {
            emit progress.handler->progressUpdated(percent);
        }
    }
}

void CCopyThreadHandler::start() {
    m_result = run();
    emit copyFinished(m_result.outcome == Moved ? 0 : (m_result.sysError != 0 ? m_result.sysError : EIO));
}

CCopyThreadHandler::Result CCopyThreadHandler::run() {
    Result r;
    const QString oldClean = QDir::cleanPath(m_oldRoot);
    const QString newClean = QDir::cleanPath(m_newRoot);
    struct stat st;
    if (::lstat(native(newClean).constData(), &st) == 0) {
        r.outcome = TargetExists;
        r.sysError = EEXIST;
        return r;
    }
    if (m_hooks.sameFileSystem(m_oldRoot, m_newRoot)) {
        const int err = folderwrite::renameNoReplace(oldClean, newClean);
        if (err == 0) {
            r.outcome = Moved;
            return r;
        }
        if (err != EXDEV) {
            r.sysError = err;
            r.outcome = err == EEXIST                                     ? TargetExists
                        : (err == EACCES || err == EPERM || err == EBUSY) ? SourceBusy
                                                                          : Failed;
            return r;
        }
    }

    r.copied = true;
    std::vector<Entry> entries;
    if (const int err = kdmove::listTree(m_oldRoot, QString(), entries)) {
        r.sysError = err;
        r.outcome = (err == EACCES || err == EPERM) ? SourceBusy : Failed;
        return r;
    }
    CopyProgressData progress;
    progress.handler = this;
    for (const Entry& e : entries) {
        if (S_ISREG(e.mode))
            progress.total += quint64(e.size);
    }

    struct stat rootStat;
    ::lstat(native(oldClean).constData(), &rootStat);
    TreeCopy copy(m_oldRoot, m_newRoot, m_hooks, m_cancel);
    bool done = copy.makeRoot();
    if (done)
        done = copy.copyAll(entries, progress);
    // What was saved or made in the old folder while it was copied is copied too.
    for (int look = 1; done && look <= kLooks; ++look) {
        const int copied = copy.lookAgain();
        done = copied >= 0;
        if (done && m_hooks.looked)
            m_hooks.looked(look);
        if (copied == 0)
            break;
    }
    // Until the old entries go, a cancel still takes the copy back.
    if (done && m_cancel.load()) {
        done = false;
        copy.outcome = Cancelled;
        copy.error = ECANCELED;
    }
    if (!done) {
        copy.takeBack();
        r.outcome = copy.outcome;
        r.sysError = copy.error;
        r.failedPath = copy.failedPath;
        return r;
    }
    copy.finishFolders(rootStat.st_mode);
    copy.removeOld(r);
    r.outcome = Moved;
    return r;
}

QString CCopyThreadHandler::messageFor(const Result& result) {
    switch (result.outcome) {
        case Moved:
            return QString();
        case TargetExists:
            return QStringLiteral("迁移失败，目标目录已经存在");
        case Cancelled:
            return QStringLiteral("迁移操作已取消");
        case SourceBusy:
            return QStringLiteral("迁移失败，源目录被占用。请关闭所有可能使用云盘内文件的应用程序后重试");
        default: {
            QString text = QStringLiteral("迁移失败，错误码：%1").arg(result.sysError);
            const char* sys = result.sysError ? std::strerror(result.sysError) : nullptr;
            if (sys && *sys)
                text += QStringLiteral("\r\n") + QString::fromLocal8Bit(sys);
            return text;
        }
    }
}

QString CCopyThreadHandler::leftoverReport(const Result& result, const QString& oldRoot,
                                           const QString& newRoot) {
    if (result.outcome != Moved || (!result.oldKept && result.removedMeanwhile.isEmpty()))
        return QString();
    QString text = QStringLiteral("同步目录已迁移到“%1”。").arg(newRoot);
    if (!result.leftBehind.isEmpty())
        text += QStringLiteral("\n\n以下内容未能迁移，仍保留在原目录“%1”中：\n").arg(oldRoot) +
                namesOf(result.leftBehind);
    else if (result.oldKept)
        text += QStringLiteral("\n\n原目录“%1”未能删除。").arg(oldRoot);
    if (!result.removedMeanwhile.isEmpty())
        text += QStringLiteral("\n\n以下文件在迁移期间已从原目录删除，它们的副本保留在新目录中：\n") +
                namesOf(result.removedMeanwhile);
    return text;
}
