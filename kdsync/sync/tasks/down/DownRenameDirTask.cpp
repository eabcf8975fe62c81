/*
 * Gives a local folder a new name within the same parent and then renames its record. processTask
 * changes the disk before the database, so a refused rename returns KD_TASK_MUST_SPLIT with the
 * records untouched, and degradeTask then supplies the tasks that take its place.
 */
#include "kdsync/sync/tasks/down/DownRenameDirTask.h"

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

constexpr TaskLogLine kStart{kdLog::KD_INFO, "开始把本地的 %1( %2 ) 文件夹重命名 %3"};

}  // namespace

// The new path keeps the parent and ends in a slash, as folder paths do here: "/s/a/x/" with the
// new name "y" gives "/s/a/y/". It is built from the parameters, so it does not depend on the
// order of the members.
DownRenameDirTask::DownRenameDirTask(qint64 groupId, qint64 id_, const std::wstring& oldPath_,
                                     const std::wstring& newName_)
    : ITask(DownRenameDir, groupId),
      oldPath(oldPath_),
      id(id_),
      newName(newName_),
      newPath(getDirPath(oldPath_) + newName_ + L"/") {}

DownRenameDirTask::DownRenameDirTask(const DownloadTaskDesc& desc)
    : DownRenameDirTask(desc.groupId, desc.id, desc.oldPath, desc.newName) {}

int DownRenameDirTask::processTask() {
    logTask2(kStart, oldPath, id, newName);
    setStatusText(downtask::statusText());
    if (!downtask::mayRelocate(oldPath, newPath, newName, groupId))
        return KD_CANCLE;
    // Takes the bare new name, not a path, as the folder stays in its parent.
    if (folderwrite::renameItem(oldPath, newName) != 0)
        return KD_TASK_MUST_SPLIT;
    const int r = syncDB()->renameFolderRecord(id, newName, oldPath, newPath);
    // The disk has changed by this point, so the shell is refreshed even if the record could not
    // be written.
    refreshShellItem(newPath, downtask::syncRoot());
    return r;
}

void DownRenameDirTask::OnSucceed() {
    RecordFileHelper::instance().addRecentFile(oldPath);
    RecordFileHelper::instance().addRecentFile(newPath);
    logTask2(TaskLogText::DownRenameDirSuccess, oldPath, id, newName);
}

void DownRenameDirTask::OnFailed() {
    logTask2(TaskLogText::DownRenameDirFailure, oldPath, id, newName);
}

int DownRenameDirTask::degradeTask(std::deque<ITask*>& front, std::deque<ITask*>& back) {
    // Null stands where a move passes the new parent's id: the parent stays the same.
    return splitFolderRelocation(groupId, oldPath, newPath, nullptr, front, back);
}
