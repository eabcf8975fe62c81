#include "kdsync/sync/tasks/down/LocalPlacement.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <utility>

#include "kdsync/sync/model/LocalFailure.h"
#include "kdsync/sync/model/TaskResult.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync/sync/tasks/down/FolderWrites.h"
#include "kdutils/FolderOps.h"
#include "kdutils/Md5Hash.h"
#include "kdutils/SyncRootFolders.h"
#include "platform/base/DirLister.h"
#include "platform/base/ExceptNames.h"
#include "platform/base/FsOps.h"
#include "platform/base/SafePath.h"
#include "platform/base/clock.h"
#include "platform/log/kdLog.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

const char kCategory[] = "kdsync";

// What lies at a path, the entry itself (a link is not followed).
struct Entry {
    bool unknown = false;  // it could not be looked at (not for being absent): nothing is decided
    bool exists = false;
    bool isFolder = false;
    bool isLink = false;
    qint64 size = 0;
    qint64 mtime = 0;
    qint64 changeTime = 0;
    FileIdentity identity;

    FileStamp stamp() const { return FileStamp{size, mtime, changeTime, identity}; }
};

Entry entryAt(const std::wstring& path) {
    Entry e;
    WIN32_FIND_DATAW fd;
    if (const int err = kdfs::statExact(QString::fromStdWString(path), fd)) {
        e.unknown = err != ENOENT && err != ENOTDIR;
        return e;
    }
    e.exists = true;
    e.isFolder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e.isLink = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    e.size = (qint64(fd.nFileSizeHigh) << 32) + qint64(fd.nFileSizeLow);
    e.mtime = ft2t64(fd.ftLastWriteTime);
    e.changeTime = ft2t64(fd.ftChangeTime);
    e.identity = FileIdentity{fd.device, fd.inode};
    return e;
}

bool isPlainFolder(const std::wstring& path) {
    const Entry e = entryAt(path);
    return e.exists && e.isFolder && !e.isLink;
}

QDateTime localNow() {
    return QDateTime::fromMSecsSinceEpoch(kdclock::systemMs(), Qt::LocalTime);
}

// A warning with |path| in %1 (escaped, so that a name cannot break the line).
void logWarning(const char* text, const QString& path) {
    kdLog::sLog(kCategory, kdLog::KD_WARN,
                QString::fromUtf8(text).arg(kdLog::escapeControls(path)).toStdString());
}

void logWarning(const char* text, const std::wstring& path) {
    logWarning(text, QString::fromStdWString(path));
}

// The folder part of |path| with its trailing '/'.
std::wstring folderOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L'/');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring nameOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The name split at its last '.', as a file's record splits it: the text before it and the text
// after it ("" without a dot).
std::pair<std::wstring, std::wstring> nameParts(const std::wstring& name) {
    const size_t last = name.rfind(L'.');
    if (last == std::wstring::npos)
        return {name, std::wstring()};
    return {name.substr(0, last), name.substr(last + 1)};
}

bool holdsSeparatorOrNul(const std::wstring& part) {
    return part.find(L'/') != std::wstring::npos || part.find(L'\0') != std::wstring::npos;
}

// MD5 of the file at |path|; empty when it cannot be read (why is noted for the task step).
std::string md5Of(const std::wstring& path) {
    std::string md5;
    if (Md5Hash::getFileMd5(path, md5) == KD_FILEACCESSERR)
        localfailure::noteUnreadable(QString::fromStdWString(path));
    return md5;
}

bool liesInCacheFolder(const std::wstring& path) {
    return isTervioCacheFolderOrSubObj(path, std::wstring(L"/") + kdsyncroot::kCacheFolderName + L"/");
}

// The download is no longer needed once the target holds its content: a cache file is dropped,
// anything else is left where it is.
void dropSourceInCache(const std::wstring& source) {
    if (liesInCacheFolder(source))
        folderwrite::removeFile(QString::fromStdWString(source));
}

// Copies |source| next to |target| under a temporary name that never takes part in syncing, then
// renames the copy to |target|: the target appears complete or not at all. 0 or the errno.
int copyIntoPlace(const std::wstring& source, const std::wstring& target) {
    const QString temp = QString::fromStdWString(folderOf(target)) +
                         QStringLiteral("~tvplace%1-%2.tmp")
                             .arg(QCoreApplication::applicationPid())
                             .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    int err = folderwrite::copyFileNoReplace(QString::fromStdWString(source), temp);
    if (err != 0)
        return err;
    err = folderwrite::renameNoReplace(temp, QString::fromStdWString(target));
    if (err != 0)
        folderwrite::removeFile(temp);
    return err;
}

// Step 2 of placeDownloadedFile: what to do with the file that already sits at the target.
// Done when the target holds the new content already, 1 when the way is free, else a code.
constexpr int kWayFree = 1;

int clearTarget(const Entry& existing, const FileMetaInfo& target, bool pendingDelete,
                const FileMetaInfo& old) {
    const std::wstring& t = target.absPath;
    const QString tq = QString::fromStdWString(t);
    // Only a regular file can be compared with a version; a link or anything else at the
    // target counts as other content.
    const bool comparable = !existing.isLink;
    std::string md5;
    auto readContent = [&]() {
        if (comparable)
            md5 = md5Of(t);
        return !comparable || !md5.empty();  // unreadable: unknown, left alone
    };
    // A file that another program holds locked is in use: it is neither removed nor renamed
    // under that program, and the placement waits.
    auto inUse = [&]() {
        if (!kdfs::isLockedByOtherProcess(tq))
            return false;
        logWarning("%1 文件被其他程序占用（已加锁），暂不替换", t);
        return true;
    };
    auto removeOld = [&](const char* failure) {
        if (inUse())
            return int(KD_FILEACCESSERR);
        if (folderwrite::removeFile(tq) == 0)
            return kWayFree;
        logWarning(failure, t);
        return int(KD_FILEACCESSERR);
    };
    auto moveAside = [&](const FileMetaInfo& names, const char* failure) {
        if (inUse())
            return int(KD_FILEACCESSERR);
        if (renameAsConflict(tq, names.fileName, names.extension) == 0)
            return kWayFree;
        logWarning(failure, names.absPath);
        return int(KD_FILEACCESSERR);
    };

    if (!pendingDelete) {
        if (existing.size == target.size) {
            if (!readContent())
                return KD_FILEACCESSERR;
            if (comparable && md5 == target.md5)
                return KD_OK;
        }
        return moveAside(
            target,
            "%1 "
            "文件已经存在，且不是待删除文件，和待下载文件不一致，尝试重命名，但重命名时返回KD_FILEACCESSERR");
    }
    // Size, both times and the identity as recorded: not written since. A tool that puts the
    // modification time back after a write still moves the change time, and a file put in its
    // place (one written within the same clock tick shares its size and times) is another file;
    // then the content decides.
    if (comparable && compareStamp(existing.stamp(), old.stamp()) == StampMatch::Same)
        return removeOld("%1 文件已经存在，且是待删除文件，但删除它时返回KD_FILEACCESSERR");
    if (!readContent())
        return KD_FILEACCESSERR;
    if (existing.size == old.size && comparable && md5 == old.md5) {
        return removeOld(
            "%1 "
            "文件已经存在，且是待删除文件，待删除文件虽然修改时间不一致，但是内容一致，但删除它时返回KD_"
            "FILEACCESSERR");
    }
    if (comparable && md5 == target.md5)
        return KD_OK;
    if (existing.size == old.size) {
        return moveAside(old,
                         "%1 "
                         "文件已经存在，且是待删除文件，size和老文件一致，md5和老文件不一致，和待添加的新文件"
                         "也不一致，尝试重命名，但重命名时返回KD_FILEACCESSERR");
    }
    return moveAside(
        old,
        "%1 文件已经存在，且是待删除文件，size和老文件不一致，尝试重命名，但重命名时返回KD_FILEACCESSERR");
}

}  // namespace

void getCacheFilePath(const FileMetaInfo& record, const std::wstring& cacheDir, std::wstring& out) {
    out = cacheDir;
    const QString path = QString::fromStdWString(record.absPath);
    QByteArray key;
    key.reserve(path.size() * 2 + int(record.md5.size()));
    for (const QChar c : path) {
        const ushort unit = c.toLower().unicode();
        key.append(char(unit & 0xff));
        key.append(char(unit >> 8));
    }
    key.append(record.md5.data(), int(record.md5.size()));
    const std::string digest = Md5Hash::getStringMd5(key.constData(), key.size());
    out.append(digest.begin(), digest.end());
}

bool isInCache(const FileMetaInfo& record) {
    std::wstring path;
    getCacheFilePath(record, SyncSourcerManager::instance().getCacheDir(), path);
    const Entry e = entryAt(path);
    return e.exists && !e.isFolder && !e.isLink;
}

int placeDownloadedFile(const std::wstring& source, const FileMetaInfo& target, const std::wstring& spaceRoot,
                        bool pendingDelete, const FileMetaInfo& old) {
    if (!folderwrite::mayChange(target.absPath))
        return KD_SYNC_ROOT_LOST;
    const Entry src = entryAt(source);
    if (!src.exists || src.isFolder || src.isLink)
        return KD_TRANSFERRED_FILE_VANISHED;

    const std::wstring& t = target.absPath;
    const Entry existing = entryAt(t);
    if (existing.exists && existing.isFolder && !existing.isLink) {
        // A folder the user put where the server has a file: it keeps its content under a
        // conflict name and is uploaded as a new folder.
        if (renameAsConflict(t) != KD_OK) {
            logWarning("%1 处是本地文件夹，重命名为冲突副本失败", t);
            return KD_FILEACCESSERR;
        }
    } else if (existing.exists && !existing.isFolder) {
        const int r = clearTarget(existing, target, pendingDelete, old);
        if (r == KD_OK)
            dropSourceInCache(source);
        if (r != kWayFree)
            return r;
    }

    const std::wstring folder = folderOf(t);
    if (!isPlainFolder(folder)) {
        // An unknown space has no root: nothing can be placed for it any more.
        if (spaceRoot.empty() || !isPlainFolder(spaceRoot))
            return KD_TASK_IGNORED;
        if (!folderwrite::makeFolders(folder)) {
            logWarning("创建 %1 文件的父目录失败，请查看是否有权限、或者文件名被占用", t);
            return KD_FILEACCESSERR;
        }
    }

    const QString tq = QString::fromStdWString(t);
    if (folderwrite::renameNoReplace(QString::fromStdWString(source), tq) == 0)
        return KD_OK;
    // Another file system, or a cache folder that cannot be written: place a copy instead.
    if (copyIntoPlace(source, t) == 0) {
        dropSourceInCache(source);
        return KD_OK;
    }
    logWarning("移动 %1 文件出现未知错误", t);
    return KD_FILEACCESSERR;
}

std::wstring nameWithin(const std::wstring& base, const std::wstring& tag, const std::wstring& extension) {
    const auto bytes = [](const std::wstring& text) { return QString::fromStdWString(text).toUtf8().size(); };
    const std::wstring end = tag + (extension.empty() ? std::wstring() : L"." + extension);
    std::wstring head = base;
    // Whole characters come off the end of the name until it fits (a wide string holds one
    // character per unit here).
    while (!head.empty() && bytes(head) + bytes(end) > kMaxNameBytes)
        head.pop_back();
    std::wstring name = head + end;
    // An extension too long to leave room for the tag loses its end as well.
    while (name.size() > tag.size() && bytes(name) > kMaxNameBytes)
        name.pop_back();
    return name;
}

std::wstring conflictName(const std::wstring& baseName, const std::wstring& extension) {
    const std::wstring tag =
        L"(冲突" + localNow().toString(QStringLiteral("yyyy-MM-dd hh-mm-ss")).toStdWString() + L")";
    return nameWithin(baseName, tag, extension);
}

int renameAsConflict(const QString& path, const std::wstring& baseName, const std::wstring& extension) {
    if (holdsSeparatorOrNul(baseName) || holdsSeparatorOrNul(extension))
        return KD_FILEACCESSERR;
    const QString target = QFileInfo(path).absolutePath() + QLatin1Char('/') +
                           QString::fromStdWString(conflictName(baseName, extension));
    return folderwrite::renameNoReplace(path, target) == 0 ? KD_OK : KD_FILEACCESSERR;
}

int renameAsConflict(const std::wstring& path) {
    std::wstring p = path;
    if (!p.empty() && p.back() == L'/')
        p.pop_back();
    const auto parts = nameParts(nameOf(p));
    return renameAsConflict(QString::fromStdWString(p), parts.first, parts.second);
}

int removeLocalFile(const std::wstring& path, const std::string& tag, qint64 mtime,
                    const std::wstring& backupDir, bool moveAside, std::wstring& rel, qint64 changeTime,
                    const FileIdentity& identity) {
    if (!folderwrite::mayChange(path))
        return KD_SYNC_ROOT_LOST;
    const Entry e = entryAt(path);
    if (e.unknown)
        return KD_FILEACCESSERR;  // not known to be unchanged, nor gone: kept
    if (!e.exists)
        return KD_OK;
    if (e.isFolder)
        return KD_CANCLE;
    // The size is not recorded here: the content decides where the times cannot.
    const StampMatch match = compareStamp(e.stamp(), FileStamp{e.size, mtime, changeTime, identity});
    if (match == StampMatch::Changed)
        return KD_CANCLE;  // changed since the last sync: kept
    if (match != StampMatch::Same) {
        // Written since, perhaps, with its modification time put back, or another file of the
        // same times put in its place: the content decides.
        const std::string now = md5Of(path);
        if (now.empty())
            return KD_FILEACCESSERR;
        if (now != tag)
            return KD_CANCLE;
    }

    const QString from = QString::fromStdWString(path);
    if (!moveAside)
        return folderwrite::removeFile(from) == 0 ? KD_OK : KD_FILEACCESSERR;

    const auto parts = nameParts(nameOf(path));
    const std::wstring kept = nameWithin(
        parts.first, L"(deleted " + QString::fromStdString(tag).toStdWString() + L")", parts.second);
    const std::wstring dateFolder = localNow().toString(QStringLiteral("yyyy-MM-dd")).toStdWString() + L"/";
    folderwrite::makeFolders(backupDir + dateFolder);  // a failure shows in the move and the copy
    const std::wstring keptPath = backupDir + dateFolder + kept;
    const QString to = QString::fromStdWString(keptPath);

    int err = folderwrite::renameNoReplace(from, to);
    if (err == 0) {
        rel = dateFolder + kept;
        return KD_FILE_MOVED_ASIDE;
    }
    // The same content kept earlier today under the same name: that copy serves for this one too.
    if (err == EEXIST && !tag.empty() && md5Of(keptPath) == tag && md5Of(path) == tag) {
        rel = dateFolder + kept;
        return folderwrite::removeFile(from) == 0 ? KD_FILE_MOVED_ASIDE : KD_FILE_COPIED_ASIDE;
    }
    // The move failed (another file system below the sync root, a clash): the file is deleted only
    // once a complete copy exists.
    if (folderwrite::copyFileNoReplace(from, to) != 0)
        return KD_FILEACCESSERR;
    rel = dateFolder + kept;
    return folderwrite::removeFile(from) == 0 ? KD_FILE_MOVED_ASIDE : KD_FILE_COPIED_ASIDE;
}

namespace {

// What the folder |folder| (ending in '/') holds besides the names that never take part in syncing
// and go with the folder (appended to |ignorable| when given): nothing (false), or, in |kept|, what
// keeps it.
bool holdsMore(const std::wstring& folder, std::vector<std::wstring>* ignorable, FolderKeptFor& kept) {
    kept = FolderKeptFor::Unknown;
    kdplatform::DirLister lister(kdplatform::wideToUtf8(folder), false);
    if (!lister.isOpen())
        return true;
    bool more = false;
    WIN32_FIND_DATAW entry;
    while (lister.next(entry)) {
        const std::wstring name = entry.cFileName;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            more = true;  // a link is never followed, nor synced
        } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // A subfolder is the user's (the local pass takes it up, empty too) unless it holds
            // only what is never synced.
            FolderKeptFor inside;
            if (!holdsMore(folder + name + L'/', nullptr, inside)) {
                kept = FolderKeptFor::UsersItems;
                return true;
            }
            if (inside != FolderKeptFor::NeverSynced) {
                kept = inside;
                return true;
            }
            more = true;
        } else if (!isExceptFile(name)) {
            kept = FolderKeptFor::UsersItems;
            return true;
        } else if (kdfs::isWorkFileName(name)) {
            // A program's work file (a download under way, an editor's swap file) was never
            // synced and is not the client's to destroy: the folder stays with it.
            more = true;
        } else if (ignorable) {
            ignorable->push_back(name);
        }
    }
    // An entry that could not be read is not known to be ignorable.
    if (lister.error() != 0 || !lister.skipped().empty())
        return true;
    if (more)
        kept = FolderKeptFor::NeverSynced;
    return more;
}

}  // namespace

int removeEmptyLocalFolder(const std::wstring& path, FolderKeptFor* keptFor) {
    FolderKeptFor unused;
    FolderKeptFor& kept = keptFor ? *keptFor : unused;
    kept = FolderKeptFor::Unknown;
    if (!folderwrite::mayChange(path))
        return KD_SYNC_ROOT_LOST;
    const Entry e = entryAt(path);
    if (e.unknown)
        return KD_FILEACCESSERR;
    if (!e.exists)
        return KD_OK;
    if (!e.isFolder || e.isLink)
        return KD_FILEACCESSERR;

    auto removeFolder = [&]() { return folderwrite::removeFolder(path) == 0; };
    if (removeFolder())
        return KD_OK;

    std::wstring folder = path;
    if (folder.empty() || folder.back() != L'/')
        folder += L'/';
    std::vector<std::wstring> ignorable;
    if (holdsMore(folder, &ignorable, kept))
        return KD_FILEACCESSERR;
    // Exactly the entries seen are deleted: a file that arrives meanwhile stops the removal.
    for (const std::wstring& name : ignorable)
        folderwrite::removeFile(QString::fromStdWString(folder + name));
    return removeFolder() ? KD_OK : KD_FILEACCESSERR;
}

int emptyCacheFolderKeepingCopies(const std::wstring& cacheDir) {
    std::wstring folder = cacheDir;
    if (folder.empty() || folder.back() != L'/')
        folder += L'/';
    std::vector<WIN32_FIND_DATAW> entries;
    {
        kdplatform::DirLister lister(kdplatform::wideToUtf8(folder), false);
        if (!lister.isOpen())
            return lister.error() == ENOENT ? 0 : lister.error();
        WIN32_FIND_DATAW entry;
        while (lister.next(entry))
            entries.push_back(entry);
        if (lister.error() != 0)
            return lister.error();
    }
    int result = 0;
    for (const WIN32_FIND_DATAW& entry : entries) {
        const bool link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        const bool isFolder = !link && (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const QString name = QString::fromStdWString(entry.cFileName);
        if (isFolder && QDate::fromString(name, QStringLiteral("yyyy-MM-dd")).isValid())
            continue;  // kept copies
        if (!isFolder && !link && name == QString::fromWCharArray(kdsyncroot::kRootMarkFileName))
            continue;  // the sync root's mark
        const QString path = QString::fromStdWString(folder) + name;
        const int r = isFolder ? folderwrite::removeTree(path) : folderwrite::removeFile(path);
        if (r != 0 && r != ENOENT && result == 0)
            result = r;
    }
    return result;
}

bool refreshShellItem(const std::wstring& path, const std::wstring& syncRoot) {
    SharedMemoryForShell::updateActionStamp();
    return refreshOverlayIcon(path, syncRoot);
}
