/*
 * Finds the new parent's service id, sends the move with the recorded version, and updates the
 * record once the service accepted it. A refusal is repeated once at most, with the version the
 * service holds now.
 */
#include "kdsync/sync/tasks/up/UpMoveFileTask.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/tasks/up/UpTaskSupport.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/PathRules.h"

UpMoveFileTask::UpMoveFileTask(qint64 groupId, const std::wstring& oldPath, qint64 fileId, qint64 version,
                               const std::wstring& newPath)
    : UpPathChangeTask(UpMoveFile, groupId, oldPath, newPath),
      m_fileId(fileId),
      m_version(version),
      m_newParentPath(getDirPath(newPath)) {}

UpMoveFileTask::~UpMoveFileTask() = default;

int UpMoveFileTask::processTask() {
    logTask2(UpTaskLogText::MoveFileStart, m_oldPath, m_fileId, m_newParentPath);
    setStatusText(UpTask::statusText());
    qint64 dirId = 0;
    int r = UpTask::lookupParentId(groupId, m_newPath, true, dirId);
    if (r != KD_OK)
        return r;
    m_newDirId = dirId;
    TervioAPI& api = TervioAPI::getInstance();
    r = api.moveFile(groupId, m_fileId, m_version, m_newDirId);
    // Another client changed the file meanwhile: its newer version is moved and then comes down at
    // the new place (the record keeps the old version until it has).
    qint64 current = 0;
    // Recorded version 3, service at 5: the second request carries 5. When the service has no
    // other version, the first refusal's code stands.
    if (r != KD_OK && UpTask::newerOnServer(groupId, m_fileId, m_version, current))
        r = api.moveFile(groupId, m_fileId, current, m_newDirId);
    if (r != KD_OK)
        return r;
    // Deliberately m_version, not |current|: recording 5 while the disk holds the content of 3
    // would make the newer content look already downloaded.
    return changeDone(syncDB()->moveFileRecord(m_fileId, m_version, m_oldPath, m_newDirId, m_newPath));
}

void UpMoveFileTask::OnSucceed() {
    addRecentFiles();
    logTask2(UpTaskLogText::MoveFileSuccess, m_oldPath, m_fileId, m_newParentPath);
}

void UpMoveFileTask::OnFailed() {
    logTask2(UpTaskLogText::MoveFileFailure, m_oldPath, m_fileId, m_newParentPath);
}

void UpMoveFileTask::OnCancel() {}
