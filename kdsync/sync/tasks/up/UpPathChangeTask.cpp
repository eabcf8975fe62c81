/*
 * Keeps the shell's pending mark in step with a move or rename: preprocessTask() sets it on the
 * new path, and changeDone() lifts it after the service accepted.
 */
#include "kdsync/sync/tasks/up/UpPathChangeTask.h"

#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdutils/kdErrorCode.h"

UpPathChangeTask::UpPathChangeTask(TaskType type, qint64 groupId, const std::wstring& oldPath,
                                   const std::wstring& newPath)
    : ITask(type, groupId), m_oldPath(oldPath), m_newPath(newPath) {}

UpPathChangeTask::~UpPathChangeTask() = default;

int UpPathChangeTask::preprocessTask() {
    notifyShellItemAndParents(m_newPath, SyncSourcerManager::instance().rootPath(), true);
    return KD_OK;
}

// Callers pass the database call as the argument, so the records are written before the mark is
// released.
int UpPathChangeTask::changeDone(int dbResult) {
    releaseShellItemAndParents(m_newPath, SyncSourcerManager::instance().rootPath(), false);
    return dbResult;
}

void UpPathChangeTask::addRecentFiles() {
    RecordFileHelper::instance().addRecentFile(m_oldPath);
    RecordFileHelper::instance().addRecentFile(m_newPath);
}
