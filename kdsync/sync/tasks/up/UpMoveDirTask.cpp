/*
 * Moves the folder on the service first and rewrites the local records only after the service
 * accepted, so a refused move leaves them untouched. The first failing step ends the run with its
 * own code.
 */
#include "kdsync/sync/tasks/up/UpMoveDirTask.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/model/TaskLog.h"
#include "kdsync/sync/tasks/up/UpTaskSupport.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/PathRules.h"

// The parent is cut from the new path: "/s/b/x/" gives "/s/b/".
UpMoveDirTask::UpMoveDirTask(qint64 groupId, const std::wstring& oldPath, qint64 dirId,
                             const std::wstring& newPath)
    : UpPathChangeTask(UpMoveDir, groupId, oldPath, newPath),
      m_dirId(dirId),
      m_newParentPath(getDirPath(newPath)) {}

UpMoveDirTask::~UpMoveDirTask() = default;

int UpMoveDirTask::processTask() {
    logTask2(UpTaskLogText::MoveDirStart, m_oldPath, m_dirId, m_newParentPath);
    setStatusText(UpTask::statusText());
    qint64 parentId = 0;
    int r = UpTask::lookupParentId(groupId, m_newPath, true, parentId);
    if (r != KD_OK)
        return r;
    // Set only once the look-up succeeded: -1 means no parent was found yet, 0 the space's root
    // folder.
    m_newParentId = parentId;
    r = TervioAPI::getInstance().moveDir(groupId, m_dirId, m_newParentId);
    if (r != KD_OK)
        return r;
    return changeDone(syncDB()->moveFolderRecord(m_dirId, m_newParentId, m_oldPath, m_newPath));
}

void UpMoveDirTask::OnSucceed() {
    addRecentFiles();
    logTask2(TaskLogText::UpMoveDirSuccess, m_oldPath, m_dirId, m_newParentPath);
}

void UpMoveDirTask::OnFailed() {
    logTask2(TaskLogText::UpMoveDirFailure, m_oldPath, m_dirId, m_newParentPath);
}

void UpMoveDirTask::OnCancel() {}
