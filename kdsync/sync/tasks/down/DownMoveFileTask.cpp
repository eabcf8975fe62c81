/*
 * Moves a local file into another folder, under a new name if that changed too, and then updates
 * its record. processTask checks permission, relocates the file and writes the database in that
 * order; any result but 0 from the relocation is returned as it is, before a record changes. When
 * the task has to be split, degradeTask passes on the same ids and paths that processTask worked
 * with.
 */
#include "kdsync/sync/tasks/down/DownMoveFileTask.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"
#include "kdsync/sync/model/TaskLog.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/tasks/down/DownFileRelocation.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdsync/sync/tasks/down/LocalPlacement.h"
#include "kdutils/PathRules.h"
#include "platform/log/kdLog.h"

namespace {

constexpr TaskLogLine kStart{kdLog::KD_INFO, "开始把本地的 %1( %2 ) 文件移动到 %3 目录"};

}  // namespace

// newFolderPath is computed from the parameter, since the member newPath is declared later and is
// still unset at that point.
DownMoveFileTask::DownMoveFileTask(qint64 groupId, qint64 id_, qint64 version_, const std::wstring& oldPath_,
                                   qint64 newDirId_, const std::wstring& newPath_)
    : ITask(DownMoveFile, groupId),
      id(id_),
      version(version_),
      oldPath(oldPath_),
      newDirId(newDirId_),
      newFolderPath(getDirPath(newPath_)),
      newPath(newPath_) {}

DownMoveFileTask::DownMoveFileTask(const DownloadTaskDesc& desc)
    : DownMoveFileTask(desc.groupId, desc.id, desc.version, desc.oldPath, desc.newParentId, desc.newPath) {}

int DownMoveFileTask::processTask() {
    logTask2(kStart, oldPath, id, newFolderPath);
    setStatusText(downtask::statusText());
    const std::wstring newName = getFileName(newPath);
    if (!downtask::mayRelocate(oldPath, newPath, newName, groupId))
        return KD_CANCLE;
    const int moved = relocateLocalFile(id, oldPath, newPath);
    if (moved != 0)
        return moved;

    IDBAccessor* db = syncDB();
    // Stores the new folder and path but not a new name, which needs the second call below.
    int r = db->moveFileRecord(id, version, oldPath, newDirId, newPath);
    // Moved and renamed in one step: the record takes the new name too.
    if (r == 0 && newName != getFileName(oldPath)) {
        // The record keeps name and extension apart, so the last part of the path is split first:
        // for "/s/a/x.txt" moved to "/s/b/y.txt" the new name "y.txt" is what gets divided.
        std::wstring fileName;
        std::wstring extension;
        downtask::splitFileName(newName, fileName, extension);
        // Serves as both old and new path of the rename, because the move above has already put
        // the record there.
        const QString path = QString::fromStdWString(newPath);
        r = db->renameFileRecord(id, version, path, QString::fromStdWString(fileName),
                                 QString::fromStdWString(extension), path);
    }
    // Runs whatever the database answered, as the file is at its new path by now.
    refreshShellItem(newPath, downtask::syncRoot());
    return r;
}

void DownMoveFileTask::OnSucceed() {
    RecordFileHelper::instance().addRecentFile(newPath);
    logTask2(TaskLogText::DownMoveFileSuccess, oldPath, id, newFolderPath);
}

void DownMoveFileTask::OnFailed() {
    logTask2(TaskLogText::DownMoveFileFailure, oldPath, id, newFolderPath);
}

int DownMoveFileTask::degradeTask(std::deque<ITask*>& front, std::deque<ITask*>& back) {
    // Hands over the new folder's id, which the split of a mere rename leaves null.
    return splitFileRelocation(groupId, id, version, oldPath, newPath, &newDirId, front, back);
}
