#include "kdsync/sync/tasks/up/UpRenameDirTask.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync/sync/tasks/up/UpTaskSupport.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/Conversions.h"
#include "kdutils/PathRules.h"

UpRenameDirTask::UpRenameDirTask(qint64 groupId, qint64 dirId, const std::wstring& oldPath,
                                 const std::wstring& newName)
    : ITask(UpRenameDir, groupId),
      m_dirId(dirId),
      m_oldPath(oldPath),
      m_newName(newName),
      m_newPath(getDirPath(oldPath) + newName + L"/") {}

UpRenameDirTask::~UpRenameDirTask() = default;

int UpRenameDirTask::preprocessTask() {
    notifyShellItemAndParents(m_newPath, SyncSourcerManager::instance().rootPath(), true);
    return KD_OK;
}

int UpRenameDirTask::processTask() {
    logTask2(UpTaskLogText::RenameDirStart, m_oldPath, m_dirId, m_newName);
    setStatusText(UpTask::statusText());
    int r = TervioAPI::getInstance().renameDir(groupId, m_dirId, ToQstr(m_newName));
    if (r != KD_OK)
        return r;
    r = syncDB()->renameFolderRecord(m_dirId, m_newName, m_oldPath, m_newPath);
    releaseShellItemAndParents(m_newPath, SyncSourcerManager::instance().rootPath(), false);
    return r;
}

void UpRenameDirTask::OnSucceed() {
    RecordFileHelper::instance().addRecentFile(m_oldPath);
    RecordFileHelper::instance().addRecentFile(m_newPath);
    logTask2(UpTaskLogText::RenameDirSuccess, m_oldPath, m_dirId, m_newName);
}

void UpRenameDirTask::OnFailed() {
    logTask2(UpTaskLogText::RenameDirFailure, m_oldPath, m_dirId, m_newName);
}
