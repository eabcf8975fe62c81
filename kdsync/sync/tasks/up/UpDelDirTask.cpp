#include "kdsync/sync/tasks/up/UpDelDirTask.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/model/TaskLog.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "kdsync/sync/tasks/up/UpTaskSupport.h"
#include "kdtvsdk/TervioAPI.h"

UpDelDirTask::UpDelDirTask(qint64 groupId, qint64 dirId, const std::wstring& path)
    : ITask(UpDelDir, groupId), m_dirId(dirId), m_path(path) {}

UpDelDirTask::~UpDelDirTask() = default;

int UpDelDirTask::processTask() {
    logTask(TaskLogText::UpDelDirStart, m_path, m_dirId);
    setStatusText(UpTask::statusText());
    if (!UpTask::mayDeleteOnServer(groupId, m_path, true)) {
        // Back since the scan, or the space's folder is not there: the next pass decides.
        logTask(UpTaskLogText::DeleteDropped, m_path, m_dirId);
        return KD_TASK_IGNORED;
    }
    const int r = TervioAPI::getInstance().removeDir(groupId, m_dirId);
    if (r != KD_OK)
        return r;
    const int saved = syncDB()->deleteFolderRecord(m_dirId, m_path);
    SharedMemoryForShell::updateActionStamp();
    return saved;
}

void UpDelDirTask::OnSucceed() {
    RecordFileHelper::instance().addRecentFile(m_path);
    logTask(TaskLogText::UpDelDirSuccess, m_path, m_dirId);
}

void UpDelDirTask::OnFailed() {
    logTask(TaskLogText::UpDelDirFailure, m_path, m_dirId);
}
