/*
 * Uploads a new local file, either from the start or by continuing a stored transfer.
 * preprocessTask records the file under a temporary id; uploadNew then registers it with the
 * service, stores the new id together with the transfer, and only after that lets the assistant
 * send the chunks. The sign of m_info.id tells the stages apart: negative before registration,
 * positive after it. Failure paths therefore put the temporary id back, and OnCancel uses the sign
 * to decide whether the service must be told.
 */
#include "kdsync/sync/tasks/up/UpAddFileTask.h"

#include <QString>

#include "kddb/DbTransaction.h"
#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/tasks/up/UpTaskSupport.h"
#include "kdtransfer/ITransfer.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/kdErrorCode.h"

namespace {

constexpr TaskLogLine kStartNew{kdLog::KD_INFO, "开始直接上传UpAddFile： %1( %2 )文件"};
constexpr TaskLogLine kStartResume{kdLog::KD_INFO, "开始续上传UpAddFile： %1( %2 )  文件"};
constexpr TaskLogLine kSucceeded{kdLog::KD_INFO, "本地 %1( %2 ) 新文件预处理完成，开始上传"};
constexpr TaskLogLine kFailed{kdLog::KD_INFO, "本地 %1( %2 ) 新文件预处理失败，上传中止"};

constexpr const char* kCategory = "kdsync";

}  // namespace

UpAddFileTask::UpAddFileTask(qint64 groupId, FileMetaInfo info) : UpFileTask(UpAddFile, groupId, info) {}

UpAddFileTask::UpAddFileTask(const UploadTaskDesc& desc) : UpAddFileTask(desc.groupId, desc.file) {}

UpAddFileTask::~UpAddFileTask() = default;

int UpAddFileTask::preprocessTask() {
    IDBAccessor* db = syncDB();
    m_info.id = db->newLocalId();
    m_info.status = kddb::kPendingAdd;
    const int r = db->addPendingFileRecord(groupId, &m_info);
    // The shell is told only once the pending record is stored.
    if (r == KD_OK) {
        notifyShellItemAndParents(m_info.absPath, syncRoot(), true);
    }
    return r;
}

int UpAddFileTask::processTask() {
    // A negative id means that no registration was recorded, so the file is indexed and registered
    // first; otherwise the stored transfer goes on.
    return m_info.id < 0 ? uploadNew() : continueUpload();
}

int UpAddFileTask::uploadNew() {
    qint64 dirId = 0;
    const int parent = UpTask::lookupParentId(groupId, m_info.absPath, true, dirId);
    if (parent != KD_OK) {
        return parent;
    }
    m_info.dirId = dirId;
    logTask(kStartNew, m_info.absPath, m_info.id);
    showStatus("正在索引：%1...");

    // Saved before the registration, which puts the service's id into m_info; the pending record
    // is still stored under this one.
    const qint64 tempId = m_info.id;
    TransferAssistant& ta = assistant();
    ta.getProgress().clear();  // an empty file fills no list: nothing of an earlier file may stay
    int r = transfer().uploadNewFile(groupId, m_info, ta);
    if (r != KD_OK) {
        // With the temporary id back, another run takes the uploadNew path again instead of
        // looking for a stored transfer.
        m_info.id = tempId;
        ta.clear();
        return waitIfUnreadable(r);
    }
    showStatus("正在上传：%1...");
    // Recorded before any chunk is sent, so that a restart during the sending finds a transfer to
    // continue.
    r = recordRegistration(tempId, ta.getProgress());
    if (r != KD_OK) {
        // The pending record kept its temporary id, so that the task starts afresh.
        abandonRegistration(m_info.id, m_info.version, r);
        // Comes after abandonRegistration, which needs the service's id that m_info still holds.
        m_info.id = tempId;
        ta.clear();
        return r;
    }
    return ta.initTaskAndStart(groupId, this, m_info, m_info.absPath, TransferUpload);
}

int UpAddFileTask::recordRegistration(qint64 tempId, const ChunkStatusList& chunks) {
    // The server id and the transfer are recorded together: a record under the server id without
    // its transfer would be dropped as a pending add at the next start, and the registration
    // with it.
    IDBAccessor* db = syncDB();
    kddb::DbTransaction step(db);
    if (!step.isOpen()) {
        return KD_DB_FAILED;
    }
    // m_info already carries the service's id here, so the pending record has to be named by
    // tempId.
    int r = db->replaceFileRecord(tempId, &m_info);
    if (r == KD_OK) {
        r = db->saveTransferRecord(groupId, &m_info, kddb::kNewUpload, chunks, 0);
    }
    // The commit is reached only when both writes succeeded, and its own result counts as well: a
    // failed commit makes uploadNew abandon the registration.
    return r == KD_OK ? step.commit() : r;
}

int UpAddFileTask::continueUpload() {
    setStatusText(QStringLiteral("正在索引：%1...").arg(QString::fromStdWString(m_info.absPath)));
    logTask(kStartResume, m_info.absPath, m_info.id);
    return continueStoredTransfer();
}

qint64 UpAddFileTask::requiredQuota(int& result) const {
    // A new file replaces no earlier version, so its full size counts: 5000 bytes need 5000.
    // Nothing is looked up, hence the result is KD_OK in every case.
    result = KD_OK;
    return m_info.size;
}

void UpAddFileTask::OnSucceed() {
    logTask(kSucceeded, m_info.absPath, m_info.id);
}

void UpAddFileTask::OnFailed() {
    logTask(kFailed, m_info.absPath, m_info.id);
}

void UpAddFileTask::OnCancel() {
    kdLog::logText(kCategory, kdLog::KD_WARN,
                   QStringLiteral("Cancel掉%1的UpAddFile").arg(QString::fromStdWString(m_info.absPath)));
    // With a temporary id there is no registration to drop, so no request is made.
    if (m_info.id > 0) {
        // The service registered the file: its unfinished upload is dropped there.
        TervioAPI::getInstance().restoreUpgoingBreakdownFile(groupId, m_info.id, m_info.version);
    }
    syncDB()->removeTransferRecord(&m_info, UpAddFile);
    releaseShellItemAndParents(m_info.absPath, syncRoot(), false);
}

void UpAddFileTask::OnCancelTodo() {
    kdLog::logText(
        kCategory, kdLog::KD_WARN,
        QStringLiteral("Cancel掉%1的UpAddFile的todo任务").arg(QString::fromStdWString(m_info.absPath)));
    // A task that has not run yet needs the same cleanup; the sign of its id decides there whether
    // the service is involved.
    OnCancel();
}
