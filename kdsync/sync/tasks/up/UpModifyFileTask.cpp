/*
 * Uploads the changed content of a file that already has a record, or settles the record without a
 * transfer when the content proves the same. processTask starts afresh or resumes a stored upload;
 * both paths keep the recorded version in m_baseVersion and hand the sending to the shared
 * transfer assistant. m_info.version starts as the recorded version and becomes the registered one
 * once the service accepts the upload, and OnCancel relies on that difference to know whether the
 * service has something to drop.
 */
#include "kdsync/sync/tasks/up/UpModifyFileTask.h"

#include <QString>

#include "kddb/DbTransaction.h"
#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdtransfer/ITransfer.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/kdErrorCode.h"

namespace {

constexpr TaskLogLine kStartNew{kdLog::KD_INFO, "开始直接上传UpModifyFile： %1( %2 )文件"};
constexpr TaskLogLine kStartResume{kdLog::KD_INFO, "开始续上传UpModifyFile： %1( %2 )  文件"};
constexpr TaskLogLine kUnchanged{
    kdLog::KD_INFO,
    "文件修改时间变化，内容未变，更新UpModifyFileTask的db中的时间、状态字段，并直接成功："
    " %1( %2 )文件，并且更新db中的时间记录为新值"};
constexpr TaskLogLine kSucceeded{kdLog::KD_INFO, "本地 %1( %2 ) 文件预处理完成，开始增量上传"};
constexpr TaskLogLine kFailed{kdLog::KD_INFO, "本地 %1( %2 ) 文件预处理失败，增量上传中止"};

constexpr const char* kCategory = "kdsync";

void warn(const char* text, const std::wstring& path) {
    kdLog::logText(kCategory, kdLog::KD_WARN, QString::fromUtf8(text).arg(QString::fromStdWString(path)));
}

}  // namespace

UpModifyFileTask::UpModifyFileTask(qint64 groupId, FileMetaInfo info)
    : UpFileTask(UpModifyFile, groupId, info) {}

UpModifyFileTask::UpModifyFileTask(const UploadTaskDesc& desc) : UpModifyFileTask(desc.groupId, desc.file) {}

UpModifyFileTask::~UpModifyFileTask() = default;

int UpModifyFileTask::preprocessTask() {
    const int r = syncDB()->setFileState(m_info.id, m_info.absPath, kddb::kUploadingChange);
    if (r == KD_OK) {
        // The shell hears of the upload only once the state is stored; onFileTransferFinished and
        // OnCancel release the item again.
        notifyShellItemAndParents(m_info.absPath, syncRoot(), true);
    }
    return r;
}

int UpModifyFileTask::processTask() {
    int kind = -6;
    const int r = syncDB()->getFileRecordByPath(m_info.id, m_info.absPath, &kind);
    if (r != KD_OK) {
        return r;
    }
    // kModifyUpload is what uploadChanged stores with its transfer record, so it marks an upload
    // that was registered but not finished.
    return kind == kddb::kModifyUpload ? continueUpload() : uploadChanged();
}

int UpModifyFileTask::uploadChanged() {
    showStatus("正在索引：%1...");
    logTask(kStartNew, m_info.absPath, m_info.id);
    IDBAccessor* db = syncDB();
    TransferAssistant& ta = assistant();
    // The chunk list stored with the recorded version is the base of an incremental upload.
    db->loadChunkProgress(m_info.id, m_info.version, ta.getProgress());
    // uploadModifiedFile moves m_info on to the registered version, so the recorded state is
    // copied first. With version 7 recorded and 8 registered, m_baseVersion stays 7 and
    // m_info.version is 8.
    const FileMetaInfo recorded = m_info;
    m_baseVersion = recorded.version;
    bool unchanged = false;
    int r = transfer().uploadModifiedFile(groupId, m_info, ta, unchanged);
    if (r == KD_OK) {
        showStatus("正在上传：%1...");
        // Stored before any chunk is sent, so that a stop during the transfer leaves something to
        // resume.
        r = db->saveTransferRecord(groupId, &m_info, kddb::kModifyUpload, ta.getProgress(), 0);
        if (r != KD_OK) {
            // Must come before m_info is put back, since it needs the registered version.
            abandonRegistration(m_info.id, m_info.version, r);
            m_info = recorded;  // the task keeps the recorded state
            ta.clear();
            return r;
        }
        return ta.initTaskAndStart(groupId, this, m_info, m_info.absPath, TransferUpload);
    }
    // KD_CANCLE alone means the upload was given up; only together with |unchanged| is it a
    // success.
    if (r == KD_CANCLE && unchanged) {
        logTask(kUnchanged, m_info.absPath, m_info.id);
        {
            kddb::DbTransaction step(db);
            // The change time and identity of the listing: they were taken before the content was
            // read.
            db->updateModifiedFileRecord(m_info.id, m_info.absPath, m_info.ctime, m_info.mtime, m_info.atime,
                                         m_info.changeTime, m_info.identity);
            db->setFileState(m_info.id, m_info.absPath, kddb::kSynced);
            step.commit();
        }
        ta.clear();
        return KD_OK;
    }
    ta.clear();
    // The order matters: the two inner checks may turn a refusal into KD_CANCLE, and
    // waitIfUnreadable acts on that code alone. A network failure passes through all three as it
    // is.
    return waitIfUnreadable(cancelIfForgotten(cancelIfOvertaken(r)));
}

int UpModifyFileTask::continueUpload() {
    showStatus("正在索引：%1...");
    logTask(kStartResume, m_info.absPath, m_info.id);
    IDBAccessor* db = syncDB();
    // The record keeps the synced state until the commit; the unfinished transfer knows the
    // version it registered. The chunk check below compares the whole file with that version's
    // chunks, so the file's present size and time are taken as they are.
    qint64 target = 0;
    // Taken before the version is replaced: with 7 recorded and 8 registered, the transfer is
    // looked up under 7 and its chunks are then loaded under 8.
    m_baseVersion = m_info.version;
    if (db->getTransferRecord(m_info.id, m_info.version, &target) == KD_OK && target > 0) {
        m_info.version = target;
    }
    const kdQFileInfoWinT present(QString::fromStdWString(m_info.absPath));
    // The size set here is also the one the commit sends; a missing file keeps the planned values.
    if (present.exists()) {
        m_info.size = present.size();
        m_info.mtime = present.lastModifiedMs();
    }
    return continueStoredTransfer();
}

qint64 UpModifyFileTask::requiredQuota(int& result) const {
    qint64 recordedSize = 0;
    result = syncDB()->checkModifiedFile(m_info.id, m_info.absPath, &recordedSize);
    // Growth only: from 300 to 1000 bytes needs 700, while a file that shrank gives a negative
    // number. The caller checks |result| before using it.
    return m_info.size - recordedSize;
}

void UpModifyFileTask::afterCommit() {
    syncDB()->updateFileVersion(m_info.id, m_info.version);
}

void UpModifyFileTask::OnSucceed() {
    logTask(kSucceeded, m_info.absPath, m_info.id);
}

void UpModifyFileTask::OnFailed() {
    logTask(kFailed, m_info.absPath, m_info.id);
}

void UpModifyFileTask::OnCancel() {
    warn("Cancel掉%1的修改上传任务", m_info.absPath);
    qint64 recordedVersion = 0;
    // Yields the version to compare with: 7 against a registered 8 drops 8, while equal versions
    // leave the service alone.
    syncDB()->restoreFileRecord(m_info.id, &recordedVersion);
    if (m_info.version != recordedVersion) {
        // The preparation had registered a new version: the service drops it.
        warn("Cancel掉%1的UpModifyFileTask时，已经开始了上传处理，回滚服务端废弃数据", m_info.absPath);
        TervioAPI::getInstance().restoreUpgoingBreakdownFile(groupId, m_info.id, m_info.version);
    }
    syncDB()->removeTransferRecord(&m_info, UpModifyFile);
    releaseShellItemAndParents(m_info.absPath, syncRoot(), false);
}

void UpModifyFileTask::OnCancelTodo() {
    warn("Cancel掉%1的修改上传todo任务", m_info.absPath);
    // A waiting task may or may not have registered a version; the comparison in OnCancel covers
    // both.
    OnCancel();
}
