#include "kdsync/ui/CCopyThreadHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kdsync/sync/tasks/down/FolderWrites.h"
#include "kdutils/PathRules.h"
#include "platform/base/FileHandle.h"
#include "platform/base/FsOps.h"

namespace {

constexpr size_t kBlock = 1 << 20;

struct Entry {
    QString rel;  // relative to the root; folders end in '/'
    mode_t mode = 0;
    qint64 size = 0;
    struct timespec atime {};
    struct timespec mtime {};
};

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// Lists |root| depth first (a folder before its contents), never through a link.
int listTree(const QString& root, const QString& rel, std::vector<Entry>& out) {
    const QByteArray dirPath = native(root + rel);
    DIR* dir = ::opendir(dirPath.constData());
    if (!dir)
        return errno;
    std::vector<QString> names;
    while (dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
            continue;
        names.push_back(QFile::decodeName(d->d_name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const QString& name : names) {
        struct stat st;
        const QString path = rel + name;
        if (::lstat(native(root + path).constData(), &st) != 0)
            return errno;
        Entry e;
        e.mode = st.st_mode;
        e.size = st.st_size;
        e.atime = st.st_atim;
        e.mtime = st.st_mtim;
        if (S_ISDIR(st.st_mode)) {
            e.rel = path + QLatin1Char('/');
            out.push_back(e);
            if (const int err = listTree(root, e.rel, out))
                return err;
        } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            e.rel = path;
            out.push_back(e);
        }
        // Sockets, pipes and devices are not part of a sync folder; they stay behind.
    }
    return 0;
}

bool sameContent(int a, int b, qint64 size) {
    std::vector<char> x(kBlock), y(kBlock);
    for (qint64 at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<qint64>(kBlock, size - at));
        const ssize_t ra = ::pread(a, x.data(), want, at);
        const ssize_t rb = ::pread(b, y.data(), want, at);
        if (ra <= 0 || ra != rb || std::memcmp(x.data(), y.data(), static_cast<size_t>(ra)) != 0)
            return false;
        at += ra;
    }
    return true;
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
    if (const int err = listTree(m_oldRoot, QString(), entries)) {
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

    // What this copy created, so that a failure can take it back.
    std::vector<QString> created;
    auto fail = [&](Outcome outcome, int err, const QString& rel) {
        r.outcome = outcome;
        r.sysError = err;
        r.failedPath = rel;
        for (auto it = created.rbegin(); it != created.rend(); ++it) {
            const QString p = m_newRoot + *it;
            if (it->endsWith(QLatin1Char('/')) || it->isEmpty())
                folderwrite::removeFolder(QDir::cleanPath(p).toStdWString());
            else
                folderwrite::removeFile(p);
        }
        return r;
    };
    auto errorOutcome = [](int err) {
        if (err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY)
            return SourceBusy;
        return Failed;
    };

    struct stat rootStat;
    ::lstat(native(oldClean).constData(), &rootStat);
    if (::mkdir(native(newClean).constData(), 0700) != 0)
        return fail(errno == EEXIST ? TargetExists : Failed, errno, QString());
    created.push_back(QString());

    std::vector<char> buffer(kBlock);
    for (const Entry& e : entries) {
        // The flag is only ever set by the user; a cancel at any point stops the copy.
        if (m_cancel.load())
            return fail(Cancelled, ECANCELED, e.rel);
        const QByteArray from = native(m_oldRoot + e.rel);
        const QByteArray to = native(m_newRoot + e.rel);
        if (S_ISDIR(e.mode)) {
            if (::mkdir(to.constData(), 0700) != 0)
                return fail(errorOutcome(errno), errno, e.rel);
            created.push_back(e.rel);
            continue;
        }
        if (S_ISLNK(e.mode)) {
            std::vector<char> target(static_cast<size_t>(std::max<qint64>(e.size, 255)) + 1);
            const ssize_t n = ::readlink(from.constData(), target.data(), target.size() - 1);
            if (n < 0) {
                if (errno == ENOENT)
                    continue;
                return fail(errorOutcome(errno), errno, e.rel);
            }
            target[static_cast<size_t>(n)] = 0;
            if (::symlink(target.data(), to.constData()) != 0)
                return fail(errorOutcome(errno), errno, e.rel);
            created.push_back(e.rel);
            const struct timespec times[2] = {e.atime, e.mtime};
            ::utimensat(AT_FDCWD, to.constData(), times, AT_SYMLINK_NOFOLLOW);
            continue;
        }
        const int in = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) {
            if (errno == ENOENT)
                continue;  // gone meanwhile
            return fail(errorOutcome(errno), errno, e.rel);
        }
        const int out = ::open(to.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0) {
            const int err = errno;
            ::close(in);
            return fail(errorOutcome(err), err, e.rel);
        }
        created.push_back(e.rel);
        int err = 0;
        qint64 at = 0;
        for (;;) {
            if (m_cancel.load()) {
                err = ECANCELED;
                break;
            }
            const ssize_t n = ::pread(in, buffer.data(), buffer.size(), at);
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
            err = kdfs::writeAllAt(out, buffer.data(), size_t(n), at).error;
            if (err)
                break;
            at += n;
            copyProgressRoutine(progress, n);
        }
        // The copy counts only when it holds exactly what the source holds.
        struct stat now;
        if (err == 0 && (::fstat(in, &now) != 0 || now.st_size != at || !sameContent(in, out, at)))
            err = EIO;
        if (err == 0 && ::fsync(out) != 0)
            err = errno;
        if (err == 0) {
            ::fchmod(out, e.mode & 07777);
            const struct timespec times[2] = {e.atime, e.mtime};
            ::futimens(out, times);
        }
        ::close(in);
        if (::close(out) != 0 && err == 0)
            err = errno;
        if (err == ECANCELED)
            return fail(Cancelled, err, e.rel);
        if (err)
            return fail(errorOutcome(err), err, e.rel);
    }
    // Folders get their modes and times once their contents are in place.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!S_ISDIR(it->mode))
            continue;
        const QByteArray to = native(m_newRoot + it->rel);
        ::chmod(to.constData(), it->mode & 07777);
        const struct timespec times[2] = {it->atime, it->mtime};
        ::utimensat(AT_FDCWD, to.constData(), times, 0);
    }
    ::chmod(native(newClean).constData(), rootStat.st_mode & 07777);

    // Everything is at the new place: the old entries go, files and links first, then the
    // folders deepest first, each through the write gate (nothing on a mount inside the old
    // folder goes). A failure leaves that entry (and its folders) behind.
    for (const Entry& e : entries) {
        if (!S_ISDIR(e.mode))
            folderwrite::removeFile(m_oldRoot + e.rel);
    }
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (S_ISDIR(it->mode))
            folderwrite::removeFolder(QDir::cleanPath(m_oldRoot + it->rel).toStdWString());
    }
    folderwrite::removeFolder(oldClean.toStdWString());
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
