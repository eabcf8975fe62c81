#include "kdsync/sync/tasks/up/UpTaskSupport.h"

#include <cerrno>

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync/sync/tasks/down/FolderWrites.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/Conversions.h"
#include "kdutils/PathRules.h"
#include "platform/base/FsOps.h"
#include "platform/log/kdLog.h"

namespace {

constexpr const char* kCategory = "kdsync";

// The attributes of exactly |path| (no link followed); 0 or the errno of the look.
int attributesOf(const std::wstring& path, DWORD& attributes) {
    QString p = ToQstr(path);
    if (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    WIN32_FIND_DATAW data;
    if (const int err = kdfs::statExact(p, data))
        return err;
    attributes = data.dwFileAttributes;
    return 0;
}

bool isFolder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool isFile(DWORD attributes) {
    return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

}  // namespace

namespace UpTask {

QString statusText() {
    return QStringLiteral("正在上传本地变动...");
}

bool newerOnServer(qint64 groupId, qint64 fileId, qint64 version, qint64& current) {
    FileMetaInfo found;
    if (TervioAPI::getInstance().getFileInfoByID(groupId, fileId, found) != KD_OK || found.status == 0)
        return false;
    if (found.id != fileId || found.version == version)
        return false;
    current = found.version;
    return true;
}

int lookupParentId(qint64 groupId, const std::wstring& path, bool markPending, qint64& parentId) {
    const std::wstring parentPath = getDirPath(path);
    if (parentPath == SyncSourcerManager::instance().getSpaceRootPath(groupId)) {
        parentId = 0;
        return KD_OK;
    }
    IDBAccessor* db = syncDB();
    FolderMetaInfo parent;
    const int r = db->getFolderIdByPath(parentPath, parent);
    if (r == KD_RECORD_NOT_FOUND) {
        if (markPending)
            db->markPathPending(path);
        return KD_CANCLE;
    }
    if (r != KD_OK)
        return r;
    parentId = parent.id;
    return KD_OK;
}

bool mayDeleteOnServer(qint64 groupId, const std::wstring& path, bool folder) {
    SyncSourcerManager& spaces = SyncSourcerManager::instance();
    const std::wstring root = spaces.getSpaceRootPath(groupId);
    // The sync root may be a link of the user's set-up, followed; a team space's folder inside it
    // must be a folder itself.
    if (root.empty() || !spaces.isRootDirRecorded() || (root != spaces.rootPath() && !folderOnDisk(root)))
        return false;
    // An item that a file system mounted over its folder hides is not gone (the same gate as the
    // changes in the folder: the mount is then left out).
    if (!folderwrite::mayChange(path))
        return false;
    DWORD attributes = 0;
    if (const int err = attributesOf(path, attributes))
        return err == ENOENT || err == ENOTDIR;  // gone; what could not be looked at stays
    return folder ? !isFolder(attributes) : !isFile(attributes);
}

bool folderOnDisk(const std::wstring& path) {
    DWORD attributes = 0;
    return attributesOf(path, attributes) == 0 && isFolder(attributes);
}

bool fileOnDisk(const std::wstring& path) {
    DWORD attributes = 0;
    return attributesOf(path, attributes) == 0 && isFile(attributes);
}

void logPath(const TaskLogLine& line, const std::wstring& path) {
    kdLog::logText(kCategory, line.priority,
                   QString::fromUtf8(line.text).arg(kdLog::escapeControls(ToQstr(path))));
}

}  // namespace UpTask
