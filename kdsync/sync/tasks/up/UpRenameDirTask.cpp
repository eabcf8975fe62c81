/*
 * Renames the folder on the service, then its records, and stops at the first failure. The folder
 * keeps its parent, so unlike a move no parent id is looked up.
 */
#include "kdsync/sync/tasks/up/UpRenameDirTask.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/tasks/up/UpTaskSupport.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/Conversions.h"
#include "kdutils/PathRules.h"

// "/s/a/old/" renamed to "new" gives "/s/a/new/"; folder paths keep their closing '/'. The base is
// built before the members, hence the parameter |newName| here, not m_newName.
UpRenameDirTask::UpRenameDirTask(qint64 groupId, qint64 dirId, const std::wstring& oldPath,
                                 const std::wstring& newName)
    : UpPathChangeTask(UpRenameDir, groupId, oldPath, getDirPath(oldPath) + newName + L"/"),
      m_dirId(dirId),
      m_newName(newName) {}

UpRenameDirTask::~UpRenameDirTask() = default;

int UpRenameDirTask::processTask() {
    logTask2(UpTaskLogText::RenameDirStart, m_oldPath, m_dirId, m_newName);
    setStatusText(UpTask::statusText());
    const int r = TervioAPI::getInstance().renameDir(groupId, m_dirId, ToQstr(m_newName));
    if (r != KD_OK)
        return r;
    return changeDone(syncDB()->renameFolderRecord(m_dirId, m_newName, m_oldPath, m_newPath));
}

void UpRenameDirTask::OnSucceed() {
    addRecentFiles();
    logTask2(UpTaskLogText::RenameDirSuccess, m_oldPath, m_dirId, m_newName);
}

void UpRenameDirTask::OnFailed() {
    logTask2(UpTaskLogText::RenameDirFailure, m_oldPath, m_dirId, m_newName);
}
