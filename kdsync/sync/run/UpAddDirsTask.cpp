/*
 * Creates a batch of new local folders on the server with one call and stores the ids that come
 * back. processTask first drops the folders that can no longer be created and gives each remaining
 * one its parent's id, then sends the request, saves the records and releases the shell marks. The
 * member list is cut down to the kept folders before the request, so the callbacks that run
 * afterwards work on those. Parents should stand before their children, because the ids of the
 * batch become known in list order.
 */
#include "kdsync/sync/run/UpAddDirsTask.h"

#include <sys/stat.h>

#include <QFile>
#include <QString>
#include <map>

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/PathRules.h"
#include "platform/log/kdLog.h"

namespace {

constexpr const char* kCategory = "kdsync";

// Looks at the item itself without following a link, so a dangling symbolic link counts as
// present. A slash at the end is cut first, because with it lstat would resolve a link to a
// directory; a lone "/" is kept.
bool existsOnDisk(const std::wstring& path) {
    std::wstring p = path;
    if (p.size() > 1 && p.back() == L'/') {
        p.pop_back();
    }
    struct stat st;
    return lstat(QFile::encodeName(QString::fromStdWString(p)).constData(), &st) == 0;
}

}  // namespace

IFolderBatchSource::~IFolderBatchSource() = default;

UpAddDirsTask::UpAddDirsTask(qint64 groupId, const std::vector<boost::shared_ptr<FolderMetaInfo>>& folders)
    : ITask(UpAddDirs, groupId), m_folders(folders) {}

int UpAddDirsTask::processTask() {
    kdLog::sLog(kCategory, kdLog::KD_INFO, "批量上传文件夹开始");
    setStatusText(QStringLiteral("正在上传本地变动..."));
    IDBAccessor* db = syncDB();
    SyncSourcerManager& spaces = SyncSourcerManager::instance();
    std::map<std::wstring, qint64> known;
    // The space root stands for parent id 0, and each kept folder is added further down. With /s
    // as root and /s/a (-1) before /s/a/b (-2), a gets pid 0 and b gets pid -1. A path missing
    // here is looked up in the database.
    known[spaces.getSpaceRootPath(groupId)] = 0;

    std::vector<boost::shared_ptr<FolderMetaInfo>> kept;
    std::vector<boost::shared_ptr<FolderMetaInfo>> vanished;
    for (const boost::shared_ptr<FolderMetaInfo>& folder : m_folders) {
        if (!existsOnDisk(folder->absPath)) {
            // Gone before it could be created: its pending record goes with it.
            db->removeFolderRecord(folder->id, folder->absPath);
            vanished.push_back(folder);
            continue;
        }
        const std::wstring parent = getDirPath(folder->absPath);
        auto found = known.find(parent);
        if (found != known.end()) {
            folder->pid = found->second;
        } else {
            FolderMetaInfo parentRecord;
            const int r = db->getFolderIdByPath(parent, parentRecord);
            if (r == KD_RECORD_NOT_FOUND) {
                // Without a parent record there is no id to send, so the folder leaves the batch.
                // It is still on disk, unlike the ones above, so its path is also marked pending.
                db->removeFolderRecord(folder->id, folder->absPath);
                db->markPathPending(folder->absPath);
                vanished.push_back(folder);
                continue;
            }
            if (r != 0) {
                // Never guess a parent: the folder would land at the top of the space.
                kdLog::logText(kCategory, kdLog::KD_ERROR,
                               QStringLiteral("查询父目录%1失败，错误值：%2")
                                   .arg(QString::fromStdWString(parent))
                                   .arg(r));
                return r;
            }
            folder->pid = parentRecord.id;
        }
        // A dropped folder is not entered, so its children go to the database lookup instead of
        // taking the id of a removed record.
        known[folder->absPath] = folder->id;
        kept.push_back(folder);
    }
    if (!vanished.empty()) {
        // Deferred, because each way out below flushes: with nothing kept, after a failed request,
        // and in the final release.
        notifyShellForFolders(vanished, spaces.rootPath(), true);
    }
    m_folders = kept;
    if (m_folders.empty()) {
        flushShellNotifications();
        return KD_CANCLE;
    }
    std::vector<qint64> ids(m_folders.size());
    std::vector<qint64> parentIds(m_folders.size());
    const int r = TervioAPI::getInstance().addDirs(groupId, m_folders, ids, parentIds);
    if (r != 0) {
        flushShellNotifications();
        return r;
    }
    const int saved = db->saveFolderRecords(groupId, m_folders, ids, parentIds);
    // Runs whatever the save returned; the save's result is still the task's.
    notifyShellForFolders(m_folders, spaces.rootPath(), false);
    return saved;
}

int UpAddDirsTask::notifyShellForFolders(const std::vector<boost::shared_ptr<FolderMetaInfo>>& folders,
                                         const std::wstring& root, bool deferFlush) {
    IDBAccessor* db = shellNotifyDB();
    if (db) {
        // One transaction covers the status writes of the whole loop. It is committed before the
        // flush, so the notifications go out after the released statuses are stored.
        db->beginTransaction();
    }
    int released = 0;
    for (const boost::shared_ptr<FolderMetaInfo>& folder : folders) {
        released += releaseShellItemAndParents(folder->absPath, root, true);
    }
    if (db) {
        db->commitTransaction();
    }
    if (!deferFlush) {
        flushShellNotifications();
    }
    return released;
}

void UpAddDirsTask::OnSucceed() {
    size_t added = 0;
    // Walks from the end and stops after five, the length of the recent list. Each call puts its
    // path in front, so of f1 to f7 the list ends up as f3, f4, f5, f6, f7.
    for (auto it = m_folders.rbegin(); it != m_folders.rend() && added < 5; ++it, ++added) {
        RecordFileHelper::instance().addRecentFile((*it)->absPath);
    }
    SharedMemoryForShell::updateActionStamp();
    kdLog::sLog(kCategory, kdLog::KD_INFO, "批量上传文件夹成功");
}

void UpAddDirsTask::OnCancel() {
    IDBAccessor* db = syncDB();
    for (const boost::shared_ptr<FolderMetaInfo>& folder : m_folders) {
        // An id below zero is still the temporary one; a folder with a server id keeps its record.
        if (db && folder->id < 0) {
            db->removeFolderRecord(folder->id, folder->absPath);
        }
    }
    notifyShellForFolders(m_folders, SyncSourcerManager::instance().rootPath(), false);
}

void UpAddDirsTask::OnFailed() {
    kdLog::sLog(kCategory, kdLog::KD_ERROR, "批量上传文件夹失败");
}
