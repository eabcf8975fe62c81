#include "kdsync/sync/tasks/up/UpFileTask.h"

#include <sys/stat.h>

#include <QFile>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "kddb/DbTransaction.h"
#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/model/LocalFailure.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync/sync/tasks/up/UpTaskSupport.h"
#include "kdtransfer/ITransfer.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/PathRules.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/FileHandle.h"

namespace {

constexpr int kBriefNameLength = 40;

std::mutex g_seamMutex;
UpFileTask::FileProbe g_probe;
std::atomic<TaskProcessor*> g_processor{nullptr};

// Opens the file at |path| for reading, as the upload does; a failure that is not the file's
// absence is noted as the reason it waits.
bool openForReading(const QString& path, kdfs::FileHandle& file) {
    if (file.open(path, kdfs::AccessRead, kdfs::Disposition::OpenExisting,
                  kdfs::OpenSequential | kdfs::OpenNonBlocking | kdfs::OpenNoFollow)) {
        return true;
    }
    if (file.openError() != kdfs::OpenError::NotFound) {
        localfailure::note(file.lastErrno());
    }
    return false;
}

UpFileTask::ProbeResult realProbe(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return UpFileTask::FileMissing;
        }
        localfailure::note(errno);
        return UpFileTask::FileInUse;
    }
    if (!S_ISREG(st.st_mode)) {
        return UpFileTask::FileMissing;  // a link or a special file is never uploaded
    }
    kdfs::FileHandle file;
    if (openForReading(path, file)) {
        return UpFileTask::FileUsable;
    }
    return file.openError() == kdfs::OpenError::NotFound ? UpFileTask::FileMissing : UpFileTask::FileInUse;
}

// Whether every byte of the open |file| can be read (nothing is computed from them); a failure is
// noted as the reason it waits.
bool readsToTheEnd(kdfs::FileHandle& file) {
    constexpr size_t kBlock = 1 << 20;
    std::vector<char> buffer(kBlock);
    for (int64_t offset = 0;;) {
        const kdfs::IoResult r = file.readAt(buffer.data(), kBlock, offset);
        if (r.error != 0) {
            localfailure::note(r.error);
            return false;
        }
        if (r.bytes < int64_t(kBlock)) {
            return true;
        }
        offset += r.bytes;
    }
}

}  // namespace

UpFileTask::UpFileTask(TaskType type, qint64 groupId, const FileMetaInfo& info)
    : ITask(type, groupId), m_info(info) {}

UpFileTask::~UpFileTask() = default;

std::wstring UpFileTask::briefNameOf(const FileMetaInfo& info) {
    QString name = QString::fromStdWString(info.fileName);
    if (!info.extension.empty()) {
        name += QLatin1Char('.') + QString::fromStdWString(info.extension);
    }
    if (name.size() > kBriefNameLength) {
        name = name.left(kBriefNameLength) + QStringLiteral("...");
    }
    return name.toStdWString();
}

std::wstring UpFileTask::getBriefName() const {
    return briefNameOf(m_info);
}

void UpFileTask::showStatus(const char* text) {
    setStatusText(QString::fromUtf8(text).arg(QString::fromStdWString(getBriefName())));
}

void UpFileTask::abandonRegistration(qint64 fileId, qint64 version, int reason) {
    kdLog::logText("kdsync", kdLog::KD_ERROR,
                   QStringLiteral("记录%1的上传信息失败（%2），放弃服务端的登记")
                       .arg(QString::fromStdWString(m_info.absPath))
                       .arg(reason));
    TervioAPI::getInstance().restoreUpgoingBreakdownFile(groupId, fileId, version);
}

namespace {

// Only an answer of the service is a refusal; a network failure says nothing of the file.
bool isRefusal(int failure) {
    return failure == KD_API_SERVER_EXCEPTION || failure == KD_API_QVS_FAILED ||
           failure == KD_API_UNKNOWN_SERVER_ERROR;
}

}  // namespace

bool UpFileTask::isForgottenByService(int failure) {
    return isRefusal(failure) && registrationForgotten();
}

bool UpFileTask::overtakenOnService() {
    if (m_baseVersion <= 0 || m_info.id <= 0) {
        return false;  // a new file: no version of it to be overtaken
    }
    FileMetaInfo current;
    if (TervioAPI::getInstance().getFileInfoByID(groupId, m_info.id, current) != KD_OK ||
        current.status == 0 || current.version == m_baseVersion || current.version == m_info.version) {
        return false;
    }
    kdLog::logText(
        "kdsync", kdLog::KD_WARN,
        QStringLiteral("云端的%1已有另一设备先提交的版本%2（本机基于版本%3），本机的修改作为冲突副本保留")
            .arg(kdLog::escapeControls(QString::fromStdWString(m_info.absPath)))
            .arg(current.version)
            .arg(m_baseVersion));
    return true;
}

int UpFileTask::cancelIfOvertaken(int r) {
    return r != KD_OK && r != KD_CANCLE && isRefusal(r) && overtakenOnService() ? int(KD_CANCLE) : r;
}

bool UpFileTask::registrationForgotten() {
    if (m_info.id <= 0) {
        return false;  // nothing registered yet
    }
    ChunkStatusList chunks;
    const int r = TervioAPI::getInstance().getServerFileChunkInfo(groupId, m_info.id, m_info.version, chunks);
    if (r != KD_CANCLE && r != KD_API_VERSION_MISMATCH) {
        return false;
    }
    kdLog::logText("kdsync", kdLog::KD_WARN,
                   QStringLiteral("服务端已没有%1的上传（文件%2版本%3），放弃该上传，文件留待重新比较")
                       .arg(QString::fromStdWString(m_info.absPath))
                       .arg(m_info.id)
                       .arg(m_info.version));
    return true;
}

int UpFileTask::cancelIfForgotten(int r) {
    return r != KD_CANCLE && isForgottenByService(r) ? int(KD_CANCLE) : r;
}

int UpFileTask::waitIfUnreadable(int r) {
    if (r != KD_CANCLE) {
        return r;
    }
    const QString path = QString::fromStdWString(m_info.absPath);
    if (m_info.IsChanged()) {
        // Gone or changed since it was planned: the next pass judges it again. Only a file that
        // cannot even be looked at is not known to be either.
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 && errno != ENOENT && errno != ENOTDIR) {
            localfailure::note(errno);
            return KD_FILEACCESSERR;
        }
        return r;
    }
    // As it was planned, and still given up: whether it can be read at all.
    kdfs::FileHandle file;
    if (!openForReading(path, file)) {
        return file.openError() == kdfs::OpenError::NotFound ? r : int(KD_FILEACCESSERR);
    }
    return readsToTheEnd(file) ? r : int(KD_FILEACCESSERR);
}

int UpFileTask::continueStoredTransfer() {
    // A transfer stored before a stop may have lost its file on the service meanwhile: sending
    // its chunks again could never succeed.
    if (registrationForgotten()) {
        return KD_CANCLE;
    }
    TransferAssistant& ta = assistant();
    syncDB()->loadChunkProgress(m_info.id, m_info.version, ta.getProgress());
    const int r = transfer().continueUploadFile(m_info, ta);
    if (r != KD_OK) {
        ta.clear();
        return r;
    }
    showStatus("正在续上传：%1...");
    return ta.initTaskAndStart(groupId, this, m_info, m_info.absPath, TransferContinueUpload);
}

UpFileTask::ProbeResult UpFileTask::probeFile(const QString& path) {
    FileProbe probe;
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        probe = g_probe;
    }
    return probe ? probe(path) : realProbe(path);
}

void UpFileTask::setFileProbe(FileProbe probe) {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_probe = std::move(probe);
}

void UpFileTask::setTaskProcessor(TaskProcessor* processor) {
    g_processor = processor;
}

TransferAssistant& UpFileTask::assistant() {
    TaskProcessor* processor = g_processor.load();
    if (!processor) {
        processor = TaskProcessor::current();
    }
    return processor ? processor->transferAssistant() : TaskProcessor::instance().transferAssistant();
}

ITransfer& UpFileTask::transfer() {
    return *kdlib_wrapper<ITransfer, ITransConstructor>::getInstance();
}

std::wstring UpFileTask::syncRoot() {
    return SyncSourcerManager::instance().rootPath();
}

int UpFileTask::processTodoTask() {
    switch (probeFile(QString::fromStdWString(m_info.absPath))) {
        case FileMissing:
            return KD_CANCLE;
        case FileInUse:
            return KD_FILEACCESSERR;
        case FileUsable:
            break;
    }
    if (getTodoReason() != KD_TODO_LOW_QUOTA) {
        return KD_CANCLE;  // the file can be read again: a fresh scan takes over
    }
    QuotaInfoList quotas;
    const int r = TervioAPI::getInstance().syncGetQuotaInfo(groupId, quotas, false);
    if (r != KD_OK) {
        return r;
    }
    const CQuotaInfo* space = nullptr;
    for (const boost::shared_ptr<CQuotaInfo>& q : quotas) {
        if (q && q->id == groupId) {
            space = q.get();
            break;
        }
    }
    if (!space) {
        return KD_CANCLE;
    }
    const qint64 freeBytes = (space->maxQuota - space->currentQuota) * 1024;
    int result = KD_OK;
    const qint64 needed = requiredQuota(result);
    if (result != KD_OK) {
        return result;
    }
    return freeBytes > needed ? KD_CANCLE : KD_API_OUT_OF_QUOTA;
}

int UpFileTask::onFileTransferFinished() {
    if (m_info.IsChanged()) {
        // Sent content that the file no longer has is never committed; the cancel abandons it.
        return KD_CANCLE;
    }
    int r = TervioAPI::getInstance().commit(groupId, m_info.id, m_info.version, m_info.size);
    if (r != KD_OK) {
        return cancelIfForgotten(cancelIfOvertaken(r));
    }
    m_info.status = 0;
    r = recordCommit();
    if (r != KD_OK) {
        // The service holds the new version, the record still the unfinished transfer: the
        // transfer is taken up again after a restart, finds every chunk sent and commits the same
        // version again, which the service accepts. Nothing is sent twice or deleted meanwhile,
        // since the local passes leave a file with an unfinished transfer alone.
        return r;
    }
    // The shell hears of the file once its record is on disk.
    releaseShellItemAndParents(m_info.absPath, syncRoot(), false);
    logTask(UpFileLogText::TransferDone, m_info.absPath, m_info.id);
    return KD_OK;
}

int UpFileTask::recordCommit() {
    IDBAccessor* db = syncDB();
    kddb::DbTransaction step(db);
    const int r = db->replaceFileRecord(m_info.id, &m_info);
    if (r != KD_OK) {
        return r;
    }
    RecordFileHelper::instance().addRecentFile(m_info.absPath);
    afterCommit();
    return step.commit();
}
