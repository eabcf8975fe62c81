/*
 * Connects the file download tasks with the shared services and answers the questions they ask
 * around a transfer: where a path lies on the server, what is on the disk, whether the server
 * still has the file, and whether there is room. No state is held here; roots and the cache folder
 * are asked from SyncSourcerManager at each call.
 */
#include "kdsync/sync/tasks/down/DownFileSupport.h"

#include <sys/stat.h>

#include <QFile>

#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/errors/CSyncErr.h"
#include "kdsync/sync/model/TaskResult.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync/sync/tasks/down/FolderWrites.h"
#include "kdtransfer/ITransfer.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/Md5Hash.h"
#include "kdutils/SyncRootFolders.h"
#include "platform/base/FsOps.h"

namespace downfile {

IDBAccessor* db() {
    return syncDB();
}

ITransfer& transfer() {
    return *kdlib_wrapper<ITransfer, ITransConstructor>::getInstance();
}

TransferAssistant& assistant() {
    // The processor now running comes first, so that a task uses the assistant of the processor it
    // runs in; the shared instance serves calls made while none is running.
    TaskProcessor* running = TaskProcessor::current();
    return running ? running->transferAssistant() : TaskProcessor::instance().transferAssistant();
}

std::wstring syncRoot() {
    return SyncSourcerManager::instance().rootPath();
}

std::wstring cacheDir() {
    return SyncSourcerManager::instance().getCacheDir();
}

std::wstring spaceRoot(qint64 groupId) {
    return SyncSourcerManager::instance().getSpaceRootPath(groupId);
}

std::wstring serverPathOf(const std::wstring& absPath, const std::wstring& root) {
    // The root has to end in '/', or "/r/space" would also match "/r/space2/x". That slash is kept
    // as the start of the result: root "/r/space/" and "/r/space/a/b.txt" give "/a/b.txt". The
    // root itself gives an empty string, as does a path outside it.
    if (root.empty() || root.back() != L'/' || absPath.size() <= root.size() ||
        absPath.compare(0, root.size(), root) != 0) {
        return std::wstring();
    }
    return absPath.substr(root.size() - 1);
}

std::wstring fullName(const FileMetaInfo& record) {
    return record.extension.empty() ? record.fileName : record.fileName + L"." + record.extension;
}

std::wstring briefName(const FileMetaInfo& record) {
    const QString name = QString::fromStdWString(fullName(record));
    // A name of 40 characters stays whole; one of 41 is cut to 40 and gets three dots.
    if (name.size() <= 40)
        return name.toStdWString();
    return (name.left(40) + QStringLiteral("...")).toStdWString();
}

bool localTimes(const std::wstring& path, qint64& mtime, qint64& ctime, qint64& atime, qint64* changeTime,
                FileIdentity* identity) {
    WIN32_FIND_DATAW fd;
    if (kdfs::statExact(QString::fromStdWString(path), fd) != 0)
        return false;
    mtime = ft2t64(fd.ftLastWriteTime);
    ctime = ft2t64(fd.ftCreationTime);
    atime = ft2t64(fd.ftLastAccessTime);
    // Both optional values come from the same stat as the times, so they describe the same entry.
    // When the stat fails, no output is written.
    if (changeTime)
        *changeTime = ft2t64(fd.ftChangeTime);
    if (identity)
        *identity = FileIdentity{fd.device, fd.inode};
    return true;
}

bool entryExists(const std::wstring& path) {
    WIN32_FIND_DATAW fd;
    return kdfs::statExact(QString::fromStdWString(path), fd) == 0;
}

bool holdsContent(const std::wstring& path, qint64 size, const std::string& md5) {
    WIN32_FIND_DATAW fd;
    if (kdfs::statExact(QString::fromStdWString(path), fd) != 0 ||
        (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return false;
    }
    // The size is joined from two 32-bit halves: high 1 and low 5 make 4294967301. Comparing it
    // first spares reading the whole file for its MD5 when the sizes differ.
    if ((qint64(fd.nFileSizeHigh) << 32) + qint64(fd.nFileSizeLow) != size)
        return false;
    std::string actual;
    // An empty expected MD5 matches nothing, so content without a known checksum does not count as
    // verified.
    return Md5Hash::getFileMd5(path, actual) == 0 && !md5.empty() && actual == md5;
}

int stillWantedOnServer(qint64 groupId, const std::wstring& absPath, qint64 id, qint64 version) {
    const std::wstring path = serverPathOf(absPath, spaceRoot(groupId));
    if (path.empty())
        return KD_CANCLE;
    FileMetaInfo info;
    const int r = TervioAPI::getInstance().getFileInfoByAbsPath(groupId, path, info);
    if (r != 0)
        return r;
    // The result is a task answer and not a yes or no: KD_FILEACCESSERR while the server has the
    // same id and version, KD_CANCLE when the file is gone or replaced there. 0 is never returned.
    return info.status != 0 && info.id == id && info.version == version ? KD_FILEACCESSERR : KD_CANCLE;
}

int roomForDownload(const std::wstring& cacheFile, qint64 size) {
    qint64 needed = size;
    struct stat st;
    if (::lstat(QFile::encodeName(QString::fromStdWString(cacheFile)).constData(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
        // Space already allocated to a partial download is not needed again: for 10000 bytes with
        // 8 blocks present, 10000 - 4096 = 5904 remain. Blocks are counted instead of the file
        // length because a sparse file can be long without occupying the disk.
        needed -= qint64(st.st_blocks) * 512;
    }
    if (needed <= 0)
        return 0;
    // The cache folder exists from here on: a full disk is reported for it, and the report is
    // cleared by asking for its free space again.
    const std::wstring cache = cacheDir();
    folderwrite::makeHiddenFolder(cache);
    qint64 available = 0;
    // Unknown free space does not hold the download back; only a known shortage is reported.
    if (!freeSpaceProvider().availableBytes(QString::fromStdWString(cache), available))
        return 0;
    return available >= needed ? 0 : int(KD_LOCAL_DISK_FULL);
}

}  // namespace downfile
