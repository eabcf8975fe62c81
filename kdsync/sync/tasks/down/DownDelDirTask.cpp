#include "kdsync/sync/tasks/down/DownDelDirTask.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"
#include "kdsync/sync/model/TaskLog.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdsync/sync/tasks/down/LocalPlacement.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/PathRules.h"
#include "platform/log/kdLog.h"

DownDelDirTask::DownDelDirTask(qint64 groupId, qint64 id_, const std::wstring& path_)
    : ITask(DownDelDir, groupId), id(id_), path(path_) {}

DownDelDirTask::DownDelDirTask(const DownloadTaskDesc& desc)
    : DownDelDirTask(desc.groupId, desc.id, desc.oldPath) {}

int DownDelDirTask::processTask() {
    logTask(TaskLogText::DownDelDirStart, path, id);
    setStatusText(downtask::statusText());
    if (!downtask::isInsideSpace(path, groupId)) {
        downtask::log(kdLog::KD_WARN,
                      QStringLiteral("%1 不在所属空间的目录中，不删除").arg(downtask::logPath(path)));
        return KD_CANCLE;
    }

    IDBAccessor* db = syncDB();
    const int deletable = db->checkFolderDeletable(path);
    if (deletable == KD_FILEACCESSERR) {
        // Unfinished work below: the folder stays, its content counts as new local items.
        const int r = db->deleteFolderTree(id, path);
        id = 0;
        return r;
    }
    if (deletable != 0)
        return deletable;
    FolderKeptFor keptFor = FolderKeptFor::Unknown;
    const int removed = removeEmptyLocalFolder(path, &keptFor);
    if (removed == 0)
        return db->removeFolderRecord(id, path);
    if (removed == KD_SYNC_ROOT_LOST)
        return removed;  // not the recorded folder: nothing recorded
    if (keptFor == FolderKeptFor::UsersItems) {
        // The user's new items keep the folder on purpose: with its records gone it goes to the
        // server again with them, and nothing waits.
        const int r = db->deleteFolderRecord(id, path);
        id = 0;
        keptForUsersItems = r == KD_OK;
        return r;
    }
    // Kept for a program's work file (or not removable now): the folder stays, is not sent to the
    // server again (the local pass leaves a waiting folder removal out while it holds nothing else)
    // and is removed once it is empty.
    db->deleteFolderTree(id, path);
    id = 0;
    return KD_FILEACCESSERR;
}

int DownDelDirTask::processTodoTask() {
    IDBAccessor* db = syncDB();
    const int r = db->checkTodoFolder(path);
    if (r != 0)
        return r;
    // The same server path form as the folder creation's look-up: without the final '/'.
    std::wstring serverPath;
    if (!downtask::serverPathOf(downtask::withoutSlash(path), groupId, serverPath))
        return KD_CANCLE;  // the space is gone: the folder stays as it is
    FolderMetaInfo found;
    if (TervioAPI::getInstance().getDirInfoByAbsPath(groupId, serverPath, found) == 0 && found.status != 0)
        return KD_CANCLE;  // back on the server: not removed
    FolderKeptFor keptFor = FolderKeptFor::Unknown;
    const int removed = removeEmptyLocalFolder(path, &keptFor);
    if (removed == 0)
        db->dropTodoFolderRecord(path);
    else if (removed == KD_FILEACCESSERR && keptFor == FolderKeptFor::UsersItems)
        return KD_TASK_IGNORED;  // the user's items came: the folder is theirs now, and goes up
    return removed;
}

void DownDelDirTask::OnSucceed() {
    if (keptForUsersItems) {
        downtask::log(
            kdLog::KD_INFO,
            QStringLiteral("本地 %1 文件夹中有尚未同步的新项目，保留该文件夹，它将随这些项目重新上传")
                .arg(downtask::logPath(path)));
        return;
    }
    RecordFileHelper::instance().addRecentFile(path);
    logTask(TaskLogText::DownDelDirSuccess, path, id);
}

void DownDelDirTask::OnFailed() {
    logTask(TaskLogText::DownDelDirFailure, path, id);
}

void DownDelDirTask::OnCancelTodo() {
    downtask::log(kdLog::KD_WARN,
                  QStringLiteral("Cancel掉%1的下行删除todo任务").arg(downtask::logPath(path)));
    syncDB()->dropTodoFolderRecord(path);
    releaseShellItemAndParents(path, downtask::syncRoot(), false);
}

std::wstring DownDelDirTask::getBriefName() const {
    return downtask::briefName(getFileName(path));
}
