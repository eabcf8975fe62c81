/*
 * Creates the local folder for a folder that exists on the server and keeps its record in step.
 * preprocessTask stores a pending record, processTask makes the folder on disk and completes that
 * record, and processTodoTask runs the same work again for a task that had to wait. The methods
 * share record, whose status moves from -1 to 0 on the way. The return code decides what follows:
 * KD_FILEACCESSERR stands for a path that is blocked for now, KD_CANCLE for a folder that is given
 * up.
 */
#include "kdsync/sync/tasks/down/DownAddDirTask.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"
#include "kdsync/sync/model/TaskLog.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdsync/sync/tasks/down/FolderWrites.h"
#include "kdsync/sync/tasks/down/LocalPlacement.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/FolderOps.h"
#include "kdutils/PathRules.h"
#include "platform/log/kdLog.h"

DownAddDirTask::DownAddDirTask(qint64 groupId, const FolderMetaInfo& record_)
    : ITask(DownAddDir, groupId), record(record_) {}

DownAddDirTask::DownAddDirTask(const DownloadTaskDesc& desc)
    : DownAddDirTask(desc.groupId, desc.serverFolder) {}

int DownAddDirTask::preprocessTask() {
    // Status -1 marks the folder as pending until processTask sets 0. The shell is told only once
    // the record is stored.
    record.status = -1;
    const int r = syncDB()->addPendingFolderRecord(groupId, &record);
    if (r == 0)
        notifyShellItemAndParents(record.absPath, downtask::syncRoot(), true);
    return r;
}

int DownAddDirTask::processTask() {
    downtask::log(kdLog::KD_INFO, QStringLiteral("开始在本地 %1 文件夹中创建文件夹 %2( %3 ) ")
                                      .arg(int64ToQString(record.pid), downtask::logPath(record.absPath),
                                           int64ToQString(record.id)));
    setStatusText(downtask::statusText());

    const std::wstring root = downtask::spaceRoot(groupId);
    if (!downtask::spaceRootExists(root))
        return KD_TASK_IGNORED;  // the space is gone
    // Checked before the disk is touched, so neither the conflict rename nor makeFolders runs for
    // a path outside the space.
    if (!downtask::isInsideSpace(record.absPath, groupId)) {
        downtask::log(
            kdLog::KD_WARN,
            QStringLiteral("%1 不在所属空间的目录中，不创建").arg(downtask::logPath(record.absPath)));
        return KD_CANCLE;
    }

    const std::wstring p = downtask::withoutSlash(record.absPath);
    const downtask::Entry existing = downtask::entryAt(p);
    // An existing folder passes both conditions below untouched and is simply recorded; only
    // something that is not a folder has to make way.
    if (existing == downtask::Entry::File || existing == downtask::Entry::Other) {
        FileMetaInfo pending;
        // Any answer but KD_RECORD_NOT_FOUND leaves the entry where it is, so it is renamed only
        // when surely no delete waits for it.
        if (syncDB()->findPendingDeleteRecord(p, pending) != KD_RECORD_NOT_FOUND)
            return KD_FILEACCESSERR;  // a delete still has to remove it
        if (renameAsConflict(p) != 0)
            return KD_FILEACCESSERR;
    }
    if (existing != downtask::Entry::Folder && !folderwrite::makeFolders(record.absPath))
        return KD_FILEACCESSERR;

    WIN32_FIND_DATAW data;
    // When the times cannot be read, the record keeps those it came with and is saved all the
    // same.
    if (getSpecialFileInfo(p, data) == 0) {
        record.ctime = ft2t64(data.ftCreationTime);
        record.mtime = ft2t64(data.ftLastWriteTime);
    }
    record.status = 0;
    const int r = syncDB()->saveFolderRecord(groupId, record.id, record.absPath, &record);
    refreshShellItem(record.absPath, downtask::syncRoot());
    return r;
}

int DownAddDirTask::processTodoTask() {
    if (syncDB()->checkTodoRecord(record.absPath) == KD_DB_CHECK_HIT)
        return KD_CANCLE;
    const int r = processTask();
    // Only a blocked path leads to the server query; success and other codes go back as they are.
    if (r != KD_FILEACCESSERR)
        return r;

    std::wstring serverPath;
    if (!downtask::serverPathOf(downtask::withoutSlash(record.absPath), groupId, serverPath))
        return KD_CANCLE;
    FolderMetaInfo found;
    const int asked = TervioAPI::getInstance().getDirInfoByAbsPath(groupId, serverPath, found);
    // A failed query is passed on as its own code and not taken as proof that the folder is gone.
    if (asked != 0)
        return asked;
    // Still wanted: keep waiting; gone, or another folder took the path: drop it.
    return found.id == record.id && found.status != 0 ? KD_FILEACCESSERR : KD_CANCLE;
}

void DownAddDirTask::OnSucceed() {
    RecordFileHelper::instance().addRecentFile(record.absPath);
    downtask::log(kdLog::KD_INFO, QStringLiteral("在本地 %1 文件夹中已经创建了文件夹 %2( %3 ) ")
                                      .arg(int64ToQString(record.pid), downtask::logPath(record.absPath),
                                           int64ToQString(record.id)));
}

void DownAddDirTask::OnFailed() {
    downtask::log(kdLog::KD_INFO, QStringLiteral("在本地 %1 文件夹中创建文件夹 %2( %3 ) 失败")
                                      .arg(int64ToQString(record.pid), downtask::logPath(record.absPath),
                                           int64ToQString(record.id)));
}

void DownAddDirTask::OnCancel() {
    downtask::log(kdLog::KD_WARN,
                  QStringLiteral("Cancel掉%1的新增下载任务").arg(downtask::logPath(record.absPath)));
    // Takes back what preprocessTask set up: first the record, then the shell state.
    syncDB()->dropFolderRecord(record.id, record.absPath);
    releaseShellItemAndParents(record.absPath, downtask::syncRoot(), false);
}

void DownAddDirTask::OnCancelTodo() {
    downtask::log(kdLog::KD_WARN, QStringLiteral("Cancel掉%1的新增下载todo任务，由oncancle来完成")
                                      .arg(downtask::logPath(record.absPath)));
    OnCancel();
}

std::wstring DownAddDirTask::getBriefName() const {
    return downtask::briefName(record.name);
}
