/*
 * Moves a local folder to its new place and then makes its database record follow. processTask
 * asks for permission, moves on the disk, and only then touches the records, so a failed disk move
 * leaves them describing the old place. That failure returns KD_TASK_MUST_SPLIT, and degradeTask
 * builds the replacement tasks from the same two paths.
 */
#include "kdsync/sync/tasks/down/DownMoveDirTask.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"
#include "kdsync/sync/model/TaskLog.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/tasks/down/DownDirSplit.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdsync/sync/tasks/down/FolderWrites.h"
#include "kdsync/sync/tasks/down/LocalPlacement.h"
#include "kdutils/FolderOps.h"
#include "kdutils/PathRules.h"
#include "platform/log/kdLog.h"

namespace {

constexpr TaskLogLine kStart{kdLog::KD_INFO, "开始把本地的%1( %2 ) 文件夹移动到 %3 目录"};

}  // namespace

// newParentPath is taken from the parameter because the member newPath is declared after it and is
// not yet set.
DownMoveDirTask::DownMoveDirTask(qint64 groupId, qint64 id_, const std::wstring& oldPath_,
                                 qint64 newParentId_, const std::wstring& newPath_)
    : ITask(DownMoveDir, groupId),
      id(id_),
      newParentId(newParentId_),
      oldPath(oldPath_),
      newParentPath(getDirPath(newPath_)),
      newPath(newPath_) {}

DownMoveDirTask::DownMoveDirTask(const DownloadTaskDesc& desc)
    : DownMoveDirTask(desc.groupId, desc.id, desc.oldPath, desc.newParentId, desc.newPath) {}

int DownMoveDirTask::processTask() {
    logTask2(kStart, oldPath, id, newParentPath);
    setStatusText(downtask::statusText());
    const std::wstring newName = getFileName(newPath);
    if (!downtask::mayRelocate(oldPath, newPath, newName, groupId))
        return KD_CANCLE;
    if (folderwrite::moveFolderTo(oldPath, newPath) != 0)
        return KD_TASK_MUST_SPLIT;

    IDBAccessor* db = syncDB();
    // For "/s/a/x/" moved to "/s/b/y/", this call stores the new parent and path, and the rename
    // below stores "y". The rename gets newPath as both old and new path, since the record already
    // lies there.
    int r = db->moveFolderRecord(id, newParentId, oldPath, newPath);
    // Moved and renamed in one step: the record takes the new name too, or the next comparison
    // with the server would see a rename that is already done.
    if (r == 0 && newName != getFileName(oldPath))
        r = db->renameFolderRecord(id, newName, newPath, newPath);
    // Done even when a record write failed, because the folder has already moved on the disk.
    refreshShellItem(newPath, downtask::syncRoot());
    return r;
}

void DownMoveDirTask::OnSucceed() {
    RecordFileHelper::instance().addRecentFile(oldPath);
    RecordFileHelper::instance().addRecentFile(newPath);
    logTask2(TaskLogText::DownMoveDirSuccess, oldPath, id, newParentPath);
}

void DownMoveDirTask::OnFailed() {
    logTask2(TaskLogText::DownMoveDirFailure, oldPath, id, newParentPath);
}

int DownMoveDirTask::degradeTask(std::deque<ITask*>& front, std::deque<ITask*>& back) {
    // The new parent's id goes along here; a plain rename passes null in its place.
    return splitFolderRelocation(groupId, oldPath, newPath, &newParentId, front, back);
}
