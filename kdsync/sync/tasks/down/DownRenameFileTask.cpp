/*
 * Renames a local file inside its folder and then brings its record up to date. The full name and
 * the new path are derived once, on construction, and used by the permission check, the
 * relocation, the database write and the split alike. processTask returns early on a refusal or a
 * failed relocation, so the record changes only after the disk has.
 */
#include "kdsync/sync/tasks/down/DownRenameFileTask.h"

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

// newPath is built from the member newName, so newName must stay declared before it in the class.
// For "/s/a/x.txt" with the name "y" and the extension "md" the result is "/s/a/y.md".
DownRenameFileTask::DownRenameFileTask(qint64 groupId, qint64 id_, qint64 version_,
                                       const std::wstring& oldPath_, const std::wstring& newFileName_,
                                       const std::wstring& newExtension_)
    : ITask(DownRenameFile, groupId),
      id(id_),
      version(version_),
      oldPath(oldPath_),
      newFileName(newFileName_),
      newExtension(newExtension_),
      newName(downtask::fullFileName(newFileName_, newExtension_)),
      newPath(getDirPath(oldPath_) + newName) {}

// Here desc.newName is the name without its extension, which comes separately and is joined on by
// the other constructor.
DownRenameFileTask::DownRenameFileTask(const DownloadTaskDesc& desc)
    : DownRenameFileTask(desc.groupId, desc.id, desc.version, desc.oldPath, desc.newName, desc.newExtension) {
}

int DownRenameFileTask::processTask() {
    logTask2(TaskLogText::DownRenameFileStart, oldPath, id, newName);
    setStatusText(downtask::statusText());
    if (!downtask::mayRelocate(oldPath, newPath, newName, groupId))
        return KD_CANCLE;
    const int moved = relocateLocalFile(id, oldPath, newPath);
    if (moved != 0)
        return moved;
    // The name and extension go in separately as the record stores them, while newName, the joined
    // form, serves for the path and the logs.
    const int r = syncDB()->renameFileRecord(
        id, version, QString::fromStdWString(oldPath), QString::fromStdWString(newFileName),
        QString::fromStdWString(newExtension), QString::fromStdWString(newPath));
    // Not tied to the database result: the file already bears its new name on the disk.
    refreshShellItem(newPath, downtask::syncRoot());
    return r;
}

void DownRenameFileTask::OnSucceed() {
    RecordFileHelper::instance().addRecentFile(newPath);
    logTask2(TaskLogText::DownRenameFileSuccess, oldPath, id, newName);
}

void DownRenameFileTask::OnFailed() {
    logTask2(TaskLogText::DownRenameFileFailure, oldPath, id, newName);
}

int DownRenameFileTask::degradeTask(std::deque<ITask*>& front, std::deque<ITask*>& back) {
    // The folder does not change, so null is passed where a move gives the new folder's id.
    return splitFileRelocation(groupId, id, version, oldPath, newPath, nullptr, front, back);
}
