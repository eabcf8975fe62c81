#include "kdsync/sync/tasks/up/UpDelFileTask.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/model/TaskLog.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "kdsync/sync/tasks/up/UpTaskSupport.h"
#include "kdtvsdk/TervioAPI.h"

UpDelFileTask::UpDelFileTask(qint64 groupId, qint64 fileId, qint64 version, qint64 size, const qint64& mtime,
                             const qint64& ctime, const std::wstring& path)
    : ITask(UpDelFile, groupId),
      m_fileId(fileId),
      m_version(version),
      m_size(size),
      m_mtime(mtime),
      m_ctime(ctime),
      m_path(path) {}

UpDelFileTask::~UpDelFileTask() = default;

int UpDelFileTask::processTask() {
    logTask(UpTaskLogText::DelFileStart, m_path, m_fileId);
    setStatusText(UpTask::statusText());
    if (!UpTask::mayDeleteOnServer(groupId, m_path, false)) {
        // Back since the scan, or the space's folder is not there: the next pass decides.
        logTask(UpTaskLogText::DeleteDropped, m_path, m_fileId);
        return KD_TASK_IGNORED;
    }
    const int r = TervioAPI::getInstance().removeFile(groupId, m_fileId, m_version);
    qint64 current = 0;
    if (r != KD_OK && UpTask::newerOnServer(groupId, m_fileId, m_version, current)) {
        // Nothing is removed. The record keeps the old version, and the task is given up as
        // invalid, which has both sides compared again: the newer version comes down.
        logTask(UpTaskLogText::DeleteStale, m_path, m_fileId);
        return KD_CANCLE;
    }
    if (r != KD_OK)
        return r;
    const int saved = syncDB()->deleteFileRecord(m_fileId, 0, m_version, m_path, 0);
    SharedMemoryForShell::updateActionStamp();
    return saved;
}

void UpDelFileTask::OnSucceed() {
    RecordFileHelper::instance().addRecentFile(m_path);
    logTask(TaskLogText::UpDelFileSuccess, m_path, m_fileId);
}

void UpDelFileTask::OnFailed() {
    logTask(TaskLogText::UpDelFileFailure, m_path, m_fileId);
}
