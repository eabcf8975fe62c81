#include "kdsync/sync/tasks/up/UpTaskSupport.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/Conversions.h"
#include "kdutils/PathRules.h"
#include "platform/base/FsOps.h"
#include "platform/log/kdLog.h"

namespace {

constexpr const char* kCategory = "kdsync";

// The attributes of exactly |path| (no link followed); false when nothing is there.
bool attributesOf(const std::wstring& path, DWORD& attributes) {
    QString p = ToQstr(path);
    if (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    WIN32_FIND_DATAW data;
    if (kdfs::statExact(p, data) != 0)
        return false;
    attributes = data.dwFileAttributes;
    return true;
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
    const std::wstring root = SyncSourcerManager::instance().getSpaceRootPath(groupId);
    if (root.empty() || !folderOnDisk(root))
        return false;
    return folder ? !folderOnDisk(path) : !fileOnDisk(path);
}

bool folderOnDisk(const std::wstring& path) {
    DWORD attributes = 0;
    return attributesOf(path, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool fileOnDisk(const std::wstring& path) {
    DWORD attributes = 0;
    return attributesOf(path, attributes) &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

void logPath(const TaskLogLine& line, const std::wstring& path) {
    kdLog::logText(kCategory, line.priority,
                   QString::fromUtf8(line.text).arg(kdLog::escapeControls(ToQstr(path))));
}

}  // namespace UpTask
