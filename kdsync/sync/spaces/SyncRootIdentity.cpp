#include "kdsync/sync/spaces/SyncRootIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUuid>
#include <QVariant>
#include <algorithm>
#include <cerrno>

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/spaces/SyncRootMerge.h"
#include "kdutils/SyncRootFolders.h"
#include "platform/base/DirLister.h"
#include "platform/base/SafePath.h"
#include "platform/log/kdLog.h"

namespace {

constexpr const char* kCategory = "SyncRootIdentity";
constexpr const char* kMarkAttribute = "user.tervio.root";
constexpr int kMarkMax = 64;

QByteArray encoded(const QString& folder) {
    QString p = folder;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) {
        p.chop(1);
    }
    return QFile::encodeName(p);
}

QString key(qint64 userId) {
    return QStringLiteral("syncRootIdentity/%1").arg(userId);
}

QByteArray nativeName(const wchar_t* name) {
    return QFile::encodeName(QString::fromWCharArray(name));
}

// The cache folder inside the open root |rootFd|; a link in its place is not followed.
int openCacheFolder(int rootFd) {
    return ::openat(rootFd, nativeName(kdsyncroot::kCacheFolderName).constData(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The mark file's content; empty when there is none (or something else has its name).
QByteArray readMarkFile(int cacheFd) {
    kdfs::UniqueFd file(::openat(cacheFd, nativeName(kdsyncroot::kRootMarkFileName).constData(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!file.isValid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return QByteArray();
    }
    char value[kMarkMax];
    const ssize_t n = ::read(file.get(), value, sizeof(value));
    return n > 0 ? QByteArray(value, int(n)) : QByteArray();
}

// What a carrier of the mark holds: the mark, then ':' and the generation in decimal digits (an
// earlier version wrote the mark alone). Anything else is taken whole as the mark.
QByteArray carried(const QByteArray& mark, qint64 generation) {
    return mark + ':' + QByteArray::number(generation);
}

void splitCarried(const QByteArray& value, QByteArray& mark, qint64& generation) {
    mark = value;
    generation = 0;
    const int colon = value.lastIndexOf(':');
    if (colon < 0 || colon + 1 >= value.size() || value.size() - colon > 19) {
        return;
    }
    qint64 n = 0;
    for (int i = colon + 1; i < value.size(); ++i) {
        const char c = value.at(i);
        if (c < '0' || c > '9') {
            return;
        }
        n = n * 10 + (c - '0');
    }
    mark = value.left(colon);
    generation = n;
}

bool writeAll(int fd, const QByteArray& data) {
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

// Writes |mark| into the mark file of |folder| (made complete under another name, then put in
// place), creating the cache folder when missing. 0, or the errno of the failure.
int writeMarkFile(const QString& folder, const QByteArray& mark) {
    kdfs::UniqueFd root(::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.isValid()) {
        return errno;
    }
    if (::mkdirat(root.get(), nativeName(kdsyncroot::kCacheFolderName).constData(), 0700) != 0 &&
        errno != EEXIST) {
        return errno;
    }
    kdfs::UniqueFd cache(openCacheFolder(root.get()));
    if (!cache.isValid()) {
        return errno;
    }
    const QByteArray name = nativeName(kdsyncroot::kRootMarkFileName);
    const QByteArray partial = name + ".new";
    kdfs::UniqueFd file(::openat(cache.get(), partial.constData(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isValid()) {
        return errno;
    }
    int r = writeAll(file.get(), mark) && ::fsync(file.get()) == 0 ? 0 : (errno ? errno : EIO);
    file.reset();
    if (r == 0 && ::renameat(cache.get(), partial.constData(), cache.get(), name.constData()) != 0) {
        r = errno;
    }
    if (r != 0) {
        ::unlinkat(cache.get(), partial.constData(), 0);
    }
    return r;
}

// Whether |mark| has the form stamp writes: a (version 4) UUID as 32 lowercase hex digits. A mark
// file that is empty or holds anything else was not written by this client.
bool isOwnMark(const QByteArray& mark) {
    if (mark.size() != 32) {
        return false;
    }
    for (char c : mark) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return mark.at(12) == '4' && QByteArray("89ab").contains(mark.at(16));
}

// The mark's tie to an account. Its first 18 digits are random (but for the UUID's version and
// variant digits); digits 18-23 are a check of those, which no earlier version wrote (its marks
// are random throughout and pass the check once in 16 million), and digits 24-31 a hash of them
// with the account's user id. The mark keeps the UUID's form, so that an earlier version still
// knows it for the client's.
constexpr int kMarkHead = 18;
constexpr int kMarkCheck = 6;

QByteArray markDigits(const QByteArray& head, const QByteArray& what, int count) {
    return QCryptographicHash::hash("tervio sync folder:" + head + what, QCryptographicHash::Sha256)
        .toHex()
        .left(count);
}

QByteArray markTie(const QByteArray& head, qint64 userId) {
    return markDigits(head, QByteArray(), kMarkCheck) +
           markDigits(head, ":" + QByteArray::number(userId), 32 - kMarkHead - kMarkCheck);
}

QByteArray newMark(qint64 userId) {
    const QByteArray head = QUuid::createUuid().toByteArray(QUuid::Id128).left(kMarkHead);
    return head + markTie(head, userId);
}

// Whether most of what was synced into |folder| is there: of a sample of the recorded files (the
// first few hundred in path order, so that a large space is not walked), more than half are
// regular files at their recorded path with their recorded size (links are not followed). Folders
// do not count: an empty folder of a synced folder's name is made in a moment, and one copied file
// or another file of a recorded name is not the synced folder either. (A folder left out of the
// sync loses its records when its files are taken away, so none of them is looked for here.)
bool holdsMostSyncedFiles(IDBAccessor* db, qint64 userId, const QString& folder) {
    constexpr int kSample = 256;
    QString root = folder;
    if (!root.endsWith(QLatin1Char('/'))) {
        root += QLatin1Char('/');
    }
    DbFileList sample;
    if (!db || db->getSyncedFileSample(userId, root.toStdWString(), kSample, sample) != 0 || sample.empty()) {
        return false;
    }
    size_t present = 0;
    for (const boost::shared_ptr<FileMetaInfo>& file : sample) {
        struct stat st;
        const QByteArray path = QFile::encodeName(QString::fromStdWString(file->absPath));
        if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && qint64(st.st_size) == file->size) {
            ++present;
        }
    }
    return present * 2 > sample.size();
}

}  // namespace

QString SyncRootIdentity::toText() const {
    return QStringLiteral("fs=%1;dev=%2;ino=%3;inodes=%4;mark=%5;gen=%6")
        .arg(fsType)
        .arg(device)
        .arg(inode)
        .arg(inodesKept ? 1 : 0)
        .arg(QString::fromLatin1(mark))
        .arg(generation);
}

bool SyncRootIdentity::fromText(const QString& text, SyncRootIdentity& out) {
    SyncRootIdentity parsed;
    int seen = 0;
    for (const QString& part : text.split(QLatin1Char(';'))) {
        const int eq = part.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            return false;
        }
        const QString name = part.left(eq);
        const QString value = part.mid(eq + 1);
        bool ok = true;
        if (name == QLatin1String("fs")) {
            parsed.fsType = value.toLongLong(&ok);
        } else if (name == QLatin1String("dev")) {
            parsed.device = value.toULongLong(&ok);
        } else if (name == QLatin1String("ino")) {
            parsed.inode = value.toULongLong(&ok);
        } else if (name == QLatin1String("inodes")) {
            parsed.inodesKept = value == QLatin1String("1");
        } else if (name == QLatin1String("mark")) {
            parsed.mark = value.toLatin1();
        } else if (name == QLatin1String("gen")) {
            // Recorded since generations exist; not one of the fields every identity has.
            parsed.generation = value.toLongLong(&ok);
            if (!ok || parsed.generation < 0) {
                return false;
            }
            continue;
        } else {
            continue;
        }
        if (!ok) {
            return false;
        }
        ++seen;
    }
    if (seen != 5) {
        return false;
    }
    out = parsed;
    return true;
}

namespace kdrootid {

bool keepsInodes(qint64 fsType) {
    return kdplatform::keepsInodeNumbers(fsType);
}

SyncRootLook look(const QString& folder) {
    SyncRootLook now;
    if (folder.isEmpty()) {
        return now;
    }
    const QByteArray path = encoded(folder);
    struct stat st;
    struct statfs fs;
    if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || ::statfs(path.constData(), &fs) != 0) {
        return now;
    }
    now.exists = true;
    now.fsType = qint64(fs.f_type);
    now.device = quint64(st.st_dev);
    now.inode = quint64(st.st_ino);
    now.inodesKept = keepsInodes(now.fsType);
    char value[kMarkMax];
    const ssize_t n = ::getxattr(path.constData(), kMarkAttribute, value, sizeof(value));
    if (n >= 0) {
        now.marksKept = true;
        splitCarried(QByteArray(value, int(n)), now.mark, now.markGeneration);
    } else {
        // Only a file system without extended attributes keeps no mark; a missing attribute, or
        // one that cannot be read, is a folder without ours.
        now.marksKept = errno != ENOTSUP;
    }
    kdfs::UniqueFd root(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    kdfs::UniqueFd cache(root.isValid() ? openCacheFolder(root.get()) : -1);
    now.cacheFolder = cache.isValid();
    if (now.cacheFolder) {
        splitCarried(readMarkFile(cache.get()), now.fileMark, now.fileMarkGeneration);
    }
    return now;
}

bool isSameFolder(const SyncRootIdentity& recorded, const SyncRootLook& now) {
    if (!now.exists) {
        return false;
    }
    if (!recorded.mark.isEmpty()) {
        return now.mark == recorded.mark || now.fileMark == recorded.mark;
    }
    if (now.fsType != recorded.fsType) {
        return false;
    }
    if (recorded.inodesKept && now.inodesKept) {
        return now.device == recorded.device && now.inode == recorded.inode;
    }
    return true;
}

namespace {

// Which carriers took a mark.
struct MarksWritten {
    bool attribute = false;
    int fileError = 0;  // errno of the mark file's write; 0: written

    bool any() const { return attribute || fileError == 0; }
};

// Writes |mark| at |generation| into the folder's attribute and mark file.
MarksWritten writeMarks(const QString& folder, const QByteArray& mark, qint64 generation) {
    const QByteArray value = carried(mark, generation);
    MarksWritten written;
    written.attribute = ::setxattr(encoded(folder).constData(), kMarkAttribute, value.constData(),
                                   size_t(value.size()), 0) == 0;
    written.fileError = writeMarkFile(folder, value);
    return written;
}

}  // namespace

qint64 folderGeneration(const SyncRootIdentity& recorded, const SyncRootLook& now) {
    if (recorded.mark.isEmpty()) {
        return 0;
    }
    qint64 highest = 0;
    if (now.mark == recorded.mark) {
        highest = now.markGeneration;
    }
    if (now.fileMark == recorded.mark) {
        highest = std::max(highest, now.fileMarkGeneration);
    }
    return highest;
}

bool stamp(const QString& folder, qint64 userId, SyncRootIdentity& out) {
    const SyncRootLook before = look(folder);
    if (!before.exists) {
        return false;
    }
    SyncRootIdentity identity;
    identity.fsType = before.fsType;
    identity.device = before.device;
    identity.inode = before.inode;
    identity.inodesKept = before.inodesKept;
    const QByteArray mark = newMark(userId);
    const MarksWritten written = writeMarks(folder, mark, 1);
    if (written.fileError != 0) {
        kdLog::logText(kCategory, kdLog::KD_WARN,
                       QStringLiteral("同步目录%1无法写入标记文件（错误字：%2），只按%3识别")
                           .arg(folder)
                           .arg(written.fileError)
                           .arg(written.attribute     ? QStringLiteral("扩展属性")
                                : identity.inodesKept ? QStringLiteral("设备号和节点号")
                                                      : QStringLiteral("文件系统类型")));
    }
    if (written.any()) {
        identity.mark = mark;
        identity.generation = 1;
    }
    out = identity;
    return true;
}

int advance(IDBAccessor* db, qint64 userId, const QString& folder) {
    SyncRootIdentity recorded;
    const int r = load(db, userId, recorded);
    if (r != 0 || recorded.mark.isEmpty()) {
        return r;
    }
    const SyncRootLook now = look(folder);
    if (!isSameFolder(recorded, now)) {
        return KD_FILEACCESSERR;
    }
    const qint64 next = std::max(recorded.generation, folderGeneration(recorded, now)) + 1;
    const MarksWritten written = writeMarks(folder, recorded.mark, next);
    // Every carrier that holds the mark takes the new generation, or the records stay where the
    // folder is: a carrier left behind them (the mark file on a full disk) would make the folder
    // look like an older copy once the other one is lost.
    const bool attributeKept = written.attribute || now.mark != recorded.mark;
    const bool fileKept = written.fileError == 0 || now.fileMark != recorded.mark;
    if (!written.any() || !attributeKept || !fileKept) {
        kdLog::logText(
            kCategory, kdLog::KD_WARN,
            QStringLiteral("同步目录%1的标记未能全部写入（扩展属性%2，标记文件错误字：%3），代数仍为%4")
                .arg(kdLog::escapeControls(folder))
                .arg(written.attribute ? QStringLiteral("已写入") : QStringLiteral("未写入"))
                .arg(written.fileError)
                .arg(recorded.generation));
        return KD_FILEACCESSERR;
    }
    recorded.generation = next;
    return save(db, userId, recorded);
}

int load(IDBAccessor* db, qint64 userId, SyncRootIdentity& out) {
    if (!db) {
        return KD_DB_FAILED;
    }
    QVariant value;
    const int r = db->getValue(key(userId), value);
    if (r != 0) {
        return r;
    }
    return SyncRootIdentity::fromText(value.toString(), out) ? 0 : KD_RECORD_NOT_FOUND;
}

int save(IDBAccessor* db, qint64 userId, const SyncRootIdentity& identity) {
    if (!db) {
        return KD_DB_FAILED;
    }
    return db->setValue(key(userId), identity.toText());
}

int record(IDBAccessor* db, qint64 userId, const QString& folder) {
    SyncRootIdentity identity;
    if (!stamp(folder, userId, identity)) {
        return KD_FILEACCESSERR;
    }
    const int r = save(db, userId, identity);
    if (r == 0) {
        kdLog::logText(kCategory, kdLog::KD_INFO,
                       QStringLiteral("记录同步目录%1的标识：%2").arg(folder, identity.toText()));
    }
    return r;
}

SyncRootStanding judge(IDBAccessor* db, qint64 userId, const QString& folder) {
    const SyncRootLook now = look(folder);
    if (!now.exists) {
        return SyncRootStanding::Missing;
    }
    SyncRootIdentity recorded;
    // An identity without a mark tells folders apart only by inode numbers that are kept.
    const bool known = load(db, userId, recorded) == 0 && (!recorded.mark.isEmpty() || recorded.inodesKept);
    if (known && isSameFolder(recorded, now)) {
        // The folder written before the records: one behind them is a copy of an earlier state.
        return folderGeneration(recorded, now) < recorded.generation ? SyncRootStanding::OlderCopy
                                                                     : SyncRootStanding::Recorded;
    }
    if (markedForAnotherAccount(now, userId)) {
        // Another client's sync folder: taking it would stop that one.
        return SyncRootStanding::Replaced;
    }
    bool synced = true;
    if (!db || db->hasSyncedEntries(userId, synced) != 0) {
        synced = true;  // not known: as if there were records
    }
    if (!synced) {
        return SyncRootStanding::Adoptable;
    }
    if (known) {
        return SyncRootStanding::Replaced;
    }
    // Nothing recorded to compare it with: the folder must show that it is the synced one. A mark
    // this client wrote (attribute or mark file) does; so does most of the synced content in its
    // place. A cache folder alone, a mark file that is empty or not ours, or a few entries of
    // recorded names do not: they are made in a moment, and comparing such a folder with the
    // records would remove everything else on the service.
    const bool ownMark = isOwnMark(now.mark) || isOwnMark(now.fileMark);
    return ownMark || holdsMostSyncedFiles(db, userId, folder) ? SyncRootStanding::Adoptable
                                                               : SyncRootStanding::Replaced;
}

MarkOwner markOwner(const QByteArray& mark, qint64 userId) {
    if (!isOwnMark(mark)) {
        return MarkOwner::None;
    }
    const QByteArray head = mark.left(kMarkHead);
    const QByteArray tie = mark.mid(kMarkHead);
    if (tie.left(kMarkCheck) != markDigits(head, QByteArray(), kMarkCheck)) {
        return MarkOwner::Unknown;
    }
    return tie == markTie(head, userId) ? MarkOwner::This : MarkOwner::Another;
}

bool markedForAnotherAccount(const SyncRootLook& now, qint64 userId) {
    return now.exists && (markOwner(now.mark, userId) == MarkOwner::Another ||
                          markOwner(now.fileMark, userId) == MarkOwner::Another);
}

bool adoptAtLogin(IDBAccessor* db, qint64 userId, const QString& folder, bool recordsKept) {
    if (markedForAnotherAccount(look(folder), userId)) {
        kdLog::logText(
            kCategory, kdLog::KD_ERROR,
            QStringLiteral("同步目录%1是另一个账号的同步目录，不予接管").arg(kdLog::escapeControls(folder)));
        return false;
    }
    bool forgotten = false;
    if (db && recordsKept) {
        const SyncRootStanding standing = judge(db, userId, folder);
        bool synced = true;
        if (standing == SyncRootStanding::Missing && db->hasSyncedEntries(userId, synced) != 0) {
            synced = true;
        }
        if (standing == SyncRootStanding::Replaced || (standing == SyncRootStanding::Missing && synced)) {
            kdLog::logText(
                kCategory, kdLog::KD_WARN,
                QStringLiteral("同步目录%1已不是上次同步的目录，从云端重新恢复，不按记录比较").arg(folder));
            db->forgetSyncedState(userId);
            forgotten = true;
        } else {
            noteMergeFor(db, userId, standing);
        }
    }
    createRootFolder(folder.toStdWString());
    if (db) {
        record(db, userId, folder);
    }
    return forgotten;
}

namespace {

QString withSlash(QString path) {
    if (!path.endsWith(QLatin1Char('/'))) {
        path += QLatin1Char('/');
    }
    return path;
}

// Whether |folder| carries a mark as stamp writes them.
bool isMarkedSyncFolder(const QString& folder) {
    const SyncRootLook now = look(folder);
    return now.exists && (isOwnMark(now.mark) || isOwnMark(now.fileMark));
}

// |path| with its nearest existing folder's links resolved.
QString resolved(const QString& path) {
    QString at = QDir::cleanPath(QDir(path).absolutePath());
    QString rest;
    while (!QFileInfo::exists(at) && at != QLatin1String("/")) {
        rest.prepend(QLatin1Char('/') + QFileInfo(at).fileName());
        at = QFileInfo(at).absolutePath();
    }
    const QString canonical = QFileInfo(at).canonicalFilePath();
    return QDir::cleanPath((canonical.isEmpty() ? at : canonical) + rest);
}

}  // namespace

NestedSyncFolder findNestedSyncFolder(const QString& folder) {
    NestedSyncFolder found;
    const QString path = resolved(folder);
    for (QString above = QFileInfo(path).absolutePath(); !above.isEmpty();
         above = QFileInfo(above).absolutePath()) {
        if (isMarkedSyncFolder(above)) {
            found.path = withSlash(above);
            return found;
        }
        if (above == QLatin1String("/")) {
            break;
        }
    }
    const QString cacheName = QString::fromWCharArray(kdsyncroot::kCacheFolderName);
    std::vector<std::pair<QString, int>> pending{{withSlash(path), 0}};
    int looked = 0;
    for (size_t next = 0; next < pending.size() && looked < kNestedSearchFolders; ++next) {
        const QString dir = pending[next].first;
        const int depth = pending[next].second;
        kdplatform::DirLister lister(QFile::encodeName(dir).toStdString(), depth == 0);
        WIN32_FIND_DATAW entry;
        while (lister.next(entry) && looked < kNestedSearchFolders) {
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
                (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                continue;
            }
            const QString name = QString::fromStdWString(entry.cFileName);
            if (name.compare(cacheName, Qt::CaseInsensitive) == 0) {
                continue;
            }
            const QString sub = dir + name + QLatin1Char('/');
            ++looked;
            if (isMarkedSyncFolder(sub)) {
                found.path = sub;
                found.around = true;
                return found;
            }
            if (depth + 1 < kNestedSearchDepth) {
                pending.emplace_back(sub, depth + 1);
            }
        }
    }
    return found;
}

QString otherAccountsFolderProblem(const QString& folder, qint64 userId, bool english) {
    if (!markedForAnotherAccount(look(folder), userId)) {
        return QString();
    }
    const QString chosen = kdLog::escapeControls(withSlash(QDir::cleanPath(folder)));
    return english
               ? QStringLiteral(
                     "the folder %1 is the sync folder of another client, for another account; a "
                     "sync folder belongs to one account: choose another folder")
                     .arg(chosen)
               : QStringLiteral(
                     "“%1”是另一个Tervio账号正在使用的同步目录，一个同步目录只能属于一个账号，请选择其他目录")
                     .arg(chosen);
}

QString nestedSyncFolderProblem(const QString& folder, bool english) {
    const NestedSyncFolder nested = findNestedSyncFolder(folder);
    if (nested.path.isEmpty()) {
        return QString();
    }
    const QString chosen = kdLog::escapeControls(withSlash(QDir::cleanPath(folder)));
    const QString other = kdLog::escapeControls(nested.path);
    if (english) {
        return nested.around ? QStringLiteral(
                                   "the sync folder %1 holds %2, the sync folder of another "
                                   "client; a sync folder cannot hold another one")
                                   .arg(chosen, other)
                             : QStringLiteral(
                                   "the sync folder %1 lies inside %2, the sync folder of "
                                   "another client; a sync folder cannot lie inside another one")
                                   .arg(chosen, other);
    }
    return nested.around
               ? QStringLiteral(
                     "“%1”中包含另一个Tervio的同步目录“%2”，同步目录之间不能相互包含，请选择其他目录")
                     .arg(chosen, other)
               : QStringLiteral(
                     "“%1”位于另一个Tervio的同步目录“%2”之内，同步目录之间不能相互包含，请选择其他目录")
                     .arg(chosen, other);
}

}  // namespace kdrootid
