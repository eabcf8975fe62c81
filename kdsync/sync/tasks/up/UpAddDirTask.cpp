/*
 * Creates a local folder on the service and keeps its database record in step. preprocessTask
 * stores a pending record under a temporary id, and processTask later creates the folder below its
 * parent and moves the record to the id the service gave. The id in m_folder carries the state
 * between the calls: while it is negative, OnCancel removes the pending record.
 */
#include "kdsync/sync/tasks/up/UpAddDirTask.h"

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync/sync/tasks/up/UpTaskSupport.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/Conversions.h"

UpAddDirTask::UpAddDirTask(qint64 groupId, const FolderMetaInfo& folder)
    : ITask(UpAddDir, groupId), m_folder(folder) {}

UpAddDirTask::~UpAddDirTask() = default;

int UpAddDirTask::preprocessTask() {
    IDBAccessor* db = syncDB();
    const qint64 tempId = db->newLocalId();
    if (tempId == 0)
        return KD_DB_FAILED;  // no temporary id: nothing is recorded under a made-up one
    m_folder.id = tempId;
    m_folder.status = kddb::kPendingAdd;
    const int r = db->addPendingFolderRecord(groupId, &m_folder);
    if (r == KD_OK)
        notifyShellItemAndParents(m_folder.absPath, SyncSourcerManager::instance().rootPath(), true);
    return r;
}

int UpAddDirTask::processTask() {
    UpTask::logPath(UpTaskLogText::AddDirStart, m_folder.absPath);
    setStatusText(UpTask::statusText());
    qint64 parentId = 0;
    // Looked up when the task runs, not when it is queued, as a parent that was pending then may
    // have its server id by now.
    int r = UpTask::lookupParentId(groupId, m_folder.absPath, false, parentId);
    if (r != KD_OK)
        return r;
    m_folder.pid = parentId;
    // Kept because m_folder.id is overwritten below, while the save still needs the id of the
    // pending record.
    const qint64 tempId = m_folder.id;
    qint64 newId = 0;
    r = TervioAPI::getInstance().addDir(groupId, parentId, ToQstr(m_folder.name), newId);
    if (r != KD_OK)
        return r;
    // Leaving here keeps the temporary id in m_folder, so OnCancel can still remove the pending
    // record.
    if (newId <= 0)
        return KD_API_PARSE_ERROR;  // a reply without the new folder's id is no success
    m_folder.id = newId;
    m_folder.status = kddb::kSynced;
    return syncDB()->saveFolderRecord(groupId, tempId, m_folder.absPath, &m_folder);
}

void UpAddDirTask::OnSucceed() {
    SharedMemoryForShell::updateActionStamp();
    UpTask::logPath(UpTaskLogText::AddDirSuccess, m_folder.absPath);
}

void UpAddDirTask::OnCancel() {
    // A folder that already has the service's id keeps its record; only the shell state is
    // released.
    if (m_folder.id < 0) {
        syncDB()->removeFolderRecord(m_folder.id, m_folder.absPath);
    }
    releaseShellItemAndParents(m_folder.absPath, SyncSourcerManager::instance().rootPath(), false);
}

void UpAddDirTask::OnFailed() {
    UpTask::logPath(UpTaskLogText::AddDirFailure, m_folder.absPath);
}
