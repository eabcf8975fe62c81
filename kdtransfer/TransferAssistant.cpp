#include "kdtransfer/TransferAssistant.h"

#include <sys/mman.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "kdtransfer/internal/ChunkDigest.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/ThreadHandoff.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/SignalStack.h"
#include "platform/base/clock.h"
#include "platform/log/kdLog.h"

namespace {

const char* const kLogCategory = "kdtransfer";

void logLine(int priority, const QString& text) {
    kdLog::logText(kLogCategory, priority, text);
}

QString u(const char* text) {
    return QString::fromUtf8(text);
}

bool isNetworkFailure(int code) {
    return code >= -48 && code <= -41 && code != KD_NETWORK_ABORTED;
}

bool isHexDigest(const QByteArray& md5) {
    if (md5.size() != 32) {
        return false;
    }
    for (char c : md5) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

// The chunk requests through the process-wide API client.
class TervioChunkApi : public IChunkApi {
public:
    int sendChunk(CSendChunkHandler* handler) override { return TervioAPI::getInstance().sendChunk(handler); }
    int recvChunk(CRecvChunkHandler* handler) override { return TervioAPI::getInstance().recvChunk(handler); }
    void abortAsyncHandlers(QVector<QObject*>* handlers) override {
        TervioAPI::getInstance().abortAsyncHandlers(handlers);
    }
};

}  // namespace

IChunkApi::~IChunkApi() = default;

// ---------------------------------------------------------------------------------------------
// CChunkTask

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// A slot buffer on a 2 MiB boundary, whose first 2 MiB (where a downloaded chunk lands) the kernel
// is asked to back with one huge page: a fresh buffer filled by a download then takes one page
// fault instead of 512, and the copies and digests that read it one TLB entry. The rest of the
// rounded-up allocation is only backed where it is touched.
char* allocateSlotBuffer(size_t size) {
    const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* buffer = std::aligned_alloc(kHugePage, rounded);
    if (!buffer) {
        throw std::bad_alloc();
    }
#ifdef MADV_HUGEPAGE
    // Only advice: without huge pages the buffer is backed by ordinary pages.
    madvise(buffer, kHugePage, MADV_HUGEPAGE);
#endif
    return static_cast<char*>(buffer);
}

}  // namespace

void CChunkTask::FreeBuffer::operator()(char* buffer) const {
    std::free(buffer);
}

CChunkTask::CChunkTask() : m_digest(new ChunkDigest) {}

CChunkTask::~CChunkTask() {
    release();
}

void CChunkTask::allocate(TransferAssistant* owner) {
    m_owner = owner;
    if (m_buff) {
        return;
    }
    m_storage.reset(allocateSlotBuffer(kBufferSize));
    m_buff = m_storage.get();
    m_sendOwner.reset(new MySendChunkHandler(this, m_buff, CSendChunkHandler::kReplyAreaSize));
    m_sendOwner->setBufferBounds(m_buff, kBufferSize);
    m_recvOwner.reset(new MyRecvChunkHandler(this, m_buff, kBufferSize));
    m_sendHandler = m_sendOwner.get();
    m_recvHandler = m_recvOwner.get();
    QObject::connect(m_sendHandler, &MySendChunkHandler::progressNotifySignal, &m_infoHelper,
                     &CTransferInfoHelper::transferProgressSlot);
    QObject::connect(m_recvHandler, &MyRecvChunkHandler::progressNotifySignal, &m_infoHelper,
                     &CTransferInfoHelper::transferProgressSlot);
}

void CChunkTask::release() {
    m_owner = nullptr;
    m_digest->stop();
    if (!m_buff) {
        return;
    }
    m_sendHandler = nullptr;
    m_recvHandler = nullptr;
    m_sendOwner.reset();
    m_recvOwner.reset();
    m_storage.reset();
    m_buff = nullptr;
}

void CChunkTask::reset() {
    m_digest->stop();
    m_status = IOFree;
    m_chunk.reset();
    m_index = -1;
    m_infoHelper.resetCounters();
    m_tuid = 0;
    m_checkFailures = 0;
    m_savedLength = 0;
    if (m_sendHandler) {
        m_sendHandler->clear();
    }
    if (m_recvHandler) {
        m_recvHandler->clear();
    }
}

void CChunkTask::set(qint64 tuid, qint64 fileId, const boost::shared_ptr<ChunkStatus>& chunk, IOStatus status,
                     bool keepStatus) {
    m_tuid = tuid;
    if (m_chunk != chunk) {
        m_checkFailures = 0;
    }
    m_chunk = chunk;
    if (!keepStatus) {
        m_status = status;
    }
    if (!chunk) {
        return;
    }
    const int size = static_cast<int>(chunk->size);
    if (status == IOSending && m_sendHandler) {
        m_sendHandler->setHandlerMember(tuid, fileId, chunk->id, size, m_buff + kDataOffset);
    } else if (status == IOReceiving && m_recvHandler) {
        m_recvHandler->setHandlerMember(tuid, fileId, chunk->id, size);
    }
}

void CChunkTask::saveData(int index, const char* data, unsigned len) {
    m_index = index;
    m_status = IOBuffered;
    m_savedLength = len;
    std::memcpy(m_buff + kDataOffset, data, len);
}

void CChunkTask::requestFinished(int result) {
    if (TransferAssistant* owner = m_owner.load()) {
        // Posting the result is the last thing this thread does with the slot and the assistant.
        owner->chunkTransferFinished(this, result);
    }
}

// ---------------------------------------------------------------------------------------------
// Construction

TransferAssistant::TransferAssistant()
    : QObject(nullptr), m_digestLanes(new ChunkDigestLanes(&m_verifyPool)) {
    qRegisterMetaType<CChunkTask*>("CChunkTask*");
    for (auto& slot : m_chunkTasks) {
        slot.reset(new CChunkTask);
    }
    clear();
    // Every completion and every request result is taken in the assistant's thread, one at a time,
    // never inside the call that produced it.
    // The completions are posted from the I/O thread itself (kdthread::post), so that the slot
    // buffers it filled are handed over visibly.
    connect(
        &m_ioAccessor, &CIOAccessor::readFinishSignal, &m_ioAccessor,
        [this](CChunkTask* task, quint64 ticket) {
            kdthread::post(this, [this, task, ticket]() { readFinishedSlot(task, ticket); });
        },
        Qt::DirectConnection);
    connect(
        &m_ioAccessor, &CIOAccessor::writeFinishSignal, &m_ioAccessor,
        [this](CChunkTask* task, quint64 ticket) {
            kdthread::post(this, [this, task, ticket]() { writeFinishedSlot(task, ticket); });
        },
        Qt::DirectConnection);
    connect(
        &m_ioAccessor, &CIOAccessor::asyncReadErrorSignal, &m_ioAccessor,
        [this](CChunkTask* task, quint64 ticket) {
            kdthread::post(this, [this, task, ticket]() { asyncReadErrorSlot(task, ticket); });
        },
        Qt::DirectConnection);
    kdsys::giveSignalStack(m_ioThread);
    connect(&m_ioThread, &QThread::started, &m_ioAccessor, &CIOAccessor::start, Qt::DirectConnection);
    // Emitted in the assistant's own thread (see chunkTransferFinished).
    connect(this, &TransferAssistant::chunkTransferFinishedSignal, this,
            &TransferAssistant::chunkTransferFinishedSlot, Qt::DirectConnection);
    connect(this, &TransferAssistant::cancelFinishedSignal, this, &TransferAssistant::cancelFinishedSlot);
    m_ioAccessor.moveToThread(&m_ioThread);
    m_ioThread.start(QThread::InheritPriority);
}

TransferAssistant::~TransferAssistant() {
    m_destroying = true;
    // Requests still in flight refer to the slots: abort them and wait until each result has been
    // posted back here (a slot stays in request until then). The wait runs an event loop, since
    // the API client may live in this very thread.
    QVector<QObject*> both;
    for (auto& slot : m_chunkTasks) {
        if (slot->inRequest()) {
            both.append(slot->sendHandler());
            both.append(slot->recvHandler());
        }
    }
    if (!both.isEmpty()) {
        QEventLoop loop;
        m_drainLoop = &loop;
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        api().abortAsyncHandlers(&both);
        if (!resultsDrained()) {
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
        m_drainLoop = nullptr;
    }
    waitForVerifications();
    // The I/O thread ends before the objects it uses go away.
    m_ioAccessor.stopLoop();
    m_ioThread.quit();
    m_ioThread.wait();
    for (auto& slot : m_chunkTasks) {
        slot->release();
    }
}

bool TransferAssistant::resultsDrained() const {
    for (const auto& slot : m_chunkTasks) {
        if (slot->inRequest()) {
            return false;
        }
    }
    return true;
}

IChunkApi& TransferAssistant::chunkApi() {
    if (!m_defaultApi) {
        m_defaultApi.reset(new TervioChunkApi);
    }
    return *m_defaultApi;
}

IChunkApi& TransferAssistant::api() {
    // Chosen at a transfer's start; also what the destructor aborts through, when a subclass's
    // override can no longer be called.
    if (!m_requestApi) {
        m_requestApi = &chunkApi();
    }
    return *m_requestApi;
}

// ---------------------------------------------------------------------------------------------
// Buffers

void TransferAssistant::allocBuff() {
    for (auto& slot : m_chunkTasks) {
        slot->allocate(this);
    }
}

void TransferAssistant::releaseBuff() {
    if (!m_isBuffAllocated) {
        return;
    }
    waitForVerifications();
    for (auto& slot : m_chunkTasks) {
        // A request's result may still be on its way to the slot's requests.
        if (!slot->inRequest()) {
            slot->release();
        }
    }
    m_isBuffAllocated = false;
}

bool TransferAssistant::awaitsAbortedResults() const {
    for (const auto& slot : m_chunkTasks) {
        if (slot->awaitsAbortedResult()) {
            return true;
        }
    }
    return false;
}

void TransferAssistant::saveToBuff(unsigned index, const char* data, unsigned len) {
    if (!m_isBuffAllocated) {
        m_isBuffAllocated = true;
        allocBuff();
    }
    if (m_buffedCount >= static_cast<unsigned>(kSlotCount) ||
        len > static_cast<unsigned>(CChunkTask::kChunkSize)) {
        return;
    }
    if (m_chunkTasks[m_buffedCount]->awaitsAbortedResult()) {
        // The slot is held until its aborted request reported back: the chunks from here on are
        // read from disk, as when every slot is full.
        return;
    }
    m_chunkTasks[m_buffedCount]->saveData(static_cast<int>(index), data, len);
    ++m_buffedCount;
    m_chunkCursor = static_cast<int>(index);
}

// ---------------------------------------------------------------------------------------------
// Start

bool TransferAssistant::progressListFits(bool download, QString& why) const {
    bool anyToMove = false;
    for (const auto& entry : m_progressList) {
        anyToMove = anyToMove || (entry && entry->state == 1);
    }
    if (!anyToMove) {
        return true;  // nothing will be read or written
    }
    qint64 sum = 0;
    QSet<qint64> ids;
    for (const auto& entry : m_progressList) {
        if (!entry) {
            why = QStringLiteral("empty entry");
            return false;
        }
        if (entry->size < 1 || entry->size > CChunkTask::kChunkSize) {
            why = QStringLiteral("chunk %1 has size %2").arg(entry->id).arg(entry->size);
            return false;
        }
        sum += entry->size;
        if (entry->state != 1) {
            continue;
        }
        if (ids.contains(entry->id)) {
            why = QStringLiteral("chunk id %1 occurs twice").arg(entry->id);
            return false;
        }
        ids.insert(entry->id);
        if (entry->offset < 0 || entry->offset > m_fileInfo.size - entry->size) {
            why = QStringLiteral("chunk %1 lies outside the file").arg(entry->id);
            return false;
        }
        if (download && !isHexDigest(entry->md5)) {
            why = QStringLiteral("chunk %1 has no digest").arg(entry->id);
            return false;
        }
    }
    if (sum != m_fileInfo.size) {
        why = QStringLiteral("chunks add up to %1 bytes, the file has %2").arg(sum).arg(m_fileInfo.size);
        return false;
    }
    return true;
}

int TransferAssistant::initTaskAndStart(qint64 tuid, ITask* task, const FileMetaInfo& info,
                                        const std::wstring& localPath, TransferTaskType type) {
    m_quitCode = 0;
    m_quitPending = false;
    m_requestApi = &chunkApi();
    if (!m_isBuffAllocated) {
        m_isBuffAllocated = true;
        allocBuff();
    }
    ++m_generation;
    m_tuid = tuid;
    m_task = task;
    m_fileInfo = info;
    m_localPath = QString::fromStdWString(localPath);
    m_taskType = type;

    if (type != TransferUpload && type != TransferDownload && type != TransferContinueUpload &&
        type != TransferContinueDownload) {
        // Starting nothing must not look like a start: nobody would ever hear of its end.
        logLine(kdLog::KD_ERROR, u("未知的传输类型：%1").arg(static_cast<int>(type)));
        clear();
        return KD_CANCLE;
    }
    const bool download = type == TransferDownload || type == TransferContinueDownload;
    QString why;
    if (!progressListFits(download, why)) {
        logLine(kdLog::KD_ERROR, u("文件%1的块列表无效：%2").arg(pathText(), why));
        clear();
        return KD_CANCLE;
    }
    if (!download) {
        m_cmd = 300;
        if (!m_ioAccessor.openFile(m_localPath, CIOAccessor::UploadSource, 0)) {
            clear();
            return KD_CANCLE;
        }
        startSending();
        return KD_ASYNC_STARTED;
    }
    m_cmd = 1200;
    if (!m_ioAccessor.openFile(m_localPath, CIOAccessor::DownloadTarget, m_fileInfo.size)) {
        clear();
        return KD_CANCLE;
    }
    startReceiving();
    return KD_ASYNC_STARTED;
}

unsigned TransferAssistant::calcTotalTasks() {
    unsigned count = 0;
    quint64 done = 0;
    for (const auto& entry : m_progressList) {
        if (entry && entry->state == 1) {
            ++count;
        } else if (entry && entry->size > 0) {
            done += static_cast<quint64>(entry->size);
        }
    }
    std::lock_guard<std::mutex> lock(m_windowMutex);
    m_windowBytes = 0;
    m_doneBytes = done;
    m_windowStart = t64now();
    return count;
}

bool TransferAssistant::hasMoreChunkToProcess(int& cursor) {
    if (cursor == -2) {
        return false;
    }
    while (++cursor < m_progressList.size()) {
        const auto& entry = m_progressList.at(cursor);
        if (entry && entry->state == 1) {
            return true;
        }
    }
    cursor = -2;
    return false;
}

bool TransferAssistant::hasMoreChunkToSend(unsigned& slot) {
    for (unsigned i = 0; i < static_cast<unsigned>(kSlotCount); ++i) {
        if (m_chunkTasks[i]->status() == IOBuffered) {
            slot = i;
            return true;
        }
    }
    return false;
}

bool TransferAssistant::hasFreeBuff(int& slot) {
    for (int i = 0; i < kSlotCount; ++i) {
        if (m_chunkTasks[static_cast<size_t>(i)]->status() == IOFree) {
            slot = i;
            return true;
        }
    }
    return false;
}

bool TransferAssistant::isNeedUpload(unsigned slot) {
    const auto& chunk = m_chunkTasks[slot]->chunk();
    if (!chunk) {
        return false;
    }
    for (const auto& entry : m_progressList) {
        if (entry && entry->id == chunk->id) {
            return entry->state == 1;
        }
    }
    return false;
}

void TransferAssistant::fulfillBuffedChunksStatus() {
    for (unsigned i = 0; i < m_buffedCount; ++i) {
        CChunkTask& slot = *m_chunkTasks[i];
        const int index = slot.index();
        if (index < 0 || index >= m_progressList.size() || !m_progressList.at(index)) {
            slot.reset();
            continue;
        }
        slot.set(m_tuid, m_fileInfo.id, m_progressList.at(index), IOSending, true);
        if (static_cast<qint64>(slot.savedLength()) != slot.chunk()->size) {
            // What the preparation placed is not that chunk: read it from disk instead.
            slot.setStatus(IOReading);
        }
    }
}

void TransferAssistant::startSending() {
    m_totalCount = calcTotalTasks();
    if (m_progressList.isEmpty() || m_totalCount == 0) {
        finishFile("%1( %2 ) 文件所有块上传完成");
        return;
    }
    if (m_buffedCount == 0) {
        for (auto& slot : m_chunkTasks) {
            if (slot->awaitsAbortedResult()) {
                continue;
            }
            slot->reset();
            if (!hasMoreChunkToProcess(m_chunkCursor)) {
                break;
            }
            readNextChunk(*slot);
        }
        return;
    }
    fulfillBuffedChunksStatus();
    // Chunks placed by the preparation that need no upload free their slot at once: a slot left
    // buffered would otherwise be sent later and counted as done.
    for (unsigned i = 0; i < m_buffedCount; ++i) {
        CChunkTask& slot = *m_chunkTasks[i];
        if (slot.status() == IOBuffered && !isNeedUpload(i)) {
            slot.reset();
        } else if (slot.status() == IOReading) {
            startRead(slot);
        }
    }
    sendWhileBuffered();
    int free = 0;
    while (hasFreeBuff(free) && hasMoreChunkToProcess(m_chunkCursor)) {
        CChunkTask& slot = *m_chunkTasks[static_cast<size_t>(free)];
        slot.reset();
        readNextChunk(slot);
    }
}

void TransferAssistant::startReceiving() {
    m_totalCount = calcTotalTasks();
    if (m_progressList.isEmpty() || m_totalCount == 0) {
        finishFile("%1( %2 ) 文件所有块下载完成");
        return;
    }
    receiveWhileFree();
}

// ---------------------------------------------------------------------------------------------
// Starting disk operations and requests

void TransferAssistant::readNextChunk(CChunkTask& slot) {
    slot.set(m_tuid, m_fileInfo.id, m_progressList.at(m_chunkCursor), IOReading);
    startRead(slot);
}

void TransferAssistant::receiveNextChunk(CChunkTask& slot) {
    slot.set(m_tuid, m_fileInfo.id, m_progressList.at(m_chunkCursor), IOReceiving);
    issueRecv(slot);
}

void TransferAssistant::sendSlotChunk(CChunkTask& slot) {
    slot.set(m_tuid, m_fileInfo.id, slot.chunk(), IOSending);
    issueSend(slot);
}

void TransferAssistant::sendWhileBuffered() {
    unsigned next = 0;
    while (m_inFlight < kMaxInFlight && hasMoreChunkToSend(next)) {
        sendSlotChunk(*m_chunkTasks[next]);
    }
}

void TransferAssistant::receiveWhileFree() {
    int free = 0;
    while (m_inFlight < kMaxInFlight && hasFreeBuff(free) && hasMoreChunkToProcess(m_chunkCursor)) {
        receiveNextChunk(*m_chunkTasks[static_cast<size_t>(free)]);
    }
}

void TransferAssistant::startRead(CChunkTask& task) {
    task.setTicket(m_generation);
    task.setStatus(IOReading);
    m_ioAccessor.readChunkAsync(task);
}

void TransferAssistant::startWrite(CChunkTask& task) {
    task.setTicket(m_generation);
    task.setStatus(IOWriting);
    m_ioAccessor.writeChunkAsync(task);
}

void TransferAssistant::issueSend(CChunkTask& task) {
    issueRequest(task, true);
}

void TransferAssistant::issueRecv(CChunkTask& task) {
    issueRequest(task, false);
}

void TransferAssistant::issueRequest(CChunkTask& task, bool upload) {
    logLine(kdLog::KD_DEBUG, u(upload ? "开始上传： %1( %2 )  块" : "开始下载： %1( %2 )  块")
                                 .arg(pathText())
                                 .arg(task.chunk()->id));
    updateChunkInfo(task, upload ? IOSending : IOReceiving);
    if (!upload) {
        // The chunk's digest is taken while it arrives.
        task.digest().begin(task.buffer(), m_digestLanes.get());
    }
    const int posted = upload ? api().sendChunk(task.sendHandler()) : api().recvChunk(task.recvHandler());
    if (posted != KD_OK) {
        // No callback will come: hand the failure in like a result.
        chunkTransferFinished(&task, posted);
    }
}

void TransferAssistant::updateChunkInfo(CChunkTask& task, IOStatus status) {
    task.setStatus(status);
    task.setInRequest(true);
    connect(&task.infoHelper(), &CTransferInfoHelper::updateTransferInfo, this,
            &TransferAssistant::updateTransferInfoSlot, Qt::UniqueConnection);
    ++m_inFlight;
}

void TransferAssistant::chunkTransferFinished(CChunkTask* task, int code) {
    // Any thread; the result is taken in the assistant's thread, never inside the call that
    // produced it.
    kdthread::post(this, [this, task, code]() { emit chunkTransferFinishedSignal(task, code); });
}

// ---------------------------------------------------------------------------------------------
// Completions

bool TransferAssistant::parkIfPaused(CChunkTask& task) {
    if (!m_isPaused) {
        return false;
    }
    task.setStatus(IOParked);
    return true;
}

bool TransferAssistant::chunkDone(CChunkTask& task, qint64 chunkId, const char* chunkLine,
                                  const char* fileLine) {
    emit chunkSyncFinished(m_tuid, chunkId);
    logLine(kdLog::KD_DEBUG, u(chunkLine).arg(pathText()).arg(chunkId));
    task.reset();
    ++m_doneCount;
    if (m_doneCount != m_totalCount) {
        return false;
    }
    finishFile(fileLine);
    return true;
}

bool TransferAssistant::currentOperation(quint64 ticket) const {
    return !m_destroying && ticket == m_generation && m_cmd != -1 && m_quitCode == 0;
}

void TransferAssistant::readFinishedSlot(CChunkTask* task, quint64 ticket) {
    if (!currentOperation(ticket) || task->status() != IOReading) {
        return;
    }
    if (parkIfPaused(*task)) {
        return;
    }
    if (m_inFlight >= kMaxInFlight) {
        task->set(m_tuid, m_fileInfo.id, task->chunk(), IOBuffered);
        return;
    }
    sendSlotChunk(*task);
}

void TransferAssistant::writeFinishedSlot(CChunkTask* task, quint64 ticket) {
    if (!currentOperation(ticket) || task->status() != IOWriting) {
        return;
    }
    if (parkIfPaused(*task)) {
        return;
    }
    if (chunkDone(*task, task->chunk()->id, "%1( %2 )  块下载完成", "%1( %2 ) 文件所有块下载完成")) {
        return;
    }
    if (!m_isPaused && m_inFlight < kMaxInFlight && hasMoreChunkToProcess(m_chunkCursor)) {
        receiveNextChunk(*task);
    }
}

void TransferAssistant::asyncReadErrorSlot(CChunkTask*, quint64 ticket) {
    if (!currentOperation(ticket)) {
        return;  // a late report of an earlier or a quitting transfer
    }
    logLine(kdLog::KD_ERROR, u("文件%1读写失败，传输取消").arg(pathText()));
    cancel(KD_CANCLE);
}

bool TransferAssistant::localFileStillValid() const {
    if (m_cmd == 300) {
        const QString path = QString::fromStdWString(m_fileInfo.absPath);
        kdQFileInfoWinT::Status entry;
        if (!kdQFileInfoWinT::entryStatus(path, entry))
            return false;
        if (!entry.isLink)
            return entry.mtimeMs == m_fileInfo.mtime;
        const kdQFileInfoWinT info(path);
        return info.exists() && info.lastModifiedMs() == m_fileInfo.mtime;
    }
    return QFileInfo::exists(m_localPath);
}

void TransferAssistant::chunkTransferFinishedSlot(CChunkTask* task, int code) {
    if (m_destroying) {
        task->setInRequest(false);
        if (m_drainLoop && resultsDrained()) {
            m_drainLoop->quit();
        }
        return;
    }
    if (task->awaitsAbortedResult()) {
        abortedResultTaken(*task);
        return;
    }
    if (!task->inRequest()) {
        return;  // not a request of this assistant's making (cannot happen)
    }
    task->setInRequest(false);
    if (m_inFlight > 0) {
        --m_inFlight;
    }
    if (m_quitCode != 0 || m_cmd == -1) {
        return;
    }
    if (parkIfPaused(*task)) {
        return;
    }
    if (code == KD_NETWORK_ABORTED || task->status() == IOAborted) {
        return;
    }
    if (!localFileStillValid()) {
        task->reset();
        cancel(KD_CANCLE);
        return;
    }
    const qint64 chunkId = task->chunk() ? task->chunk()->id : -1;
    if (isNetworkFailure(code)) {
        ++m_netErrCount;
        if (m_netErrCount > kMaxNetworkRetries) {
            logLine(kdLog::KD_ERROR, u("网络异常情况严重，文件%2传输放弃，等待网络恢复").arg(pathText()));
            task->reset();
            cancel(KD_NETWORK_ERR_OF_OTHER_REASON);
            return;
        }
        logLine(
            kdLog::KD_ERROR,
            u("网络异常，异常原因：%1，文件%2所属文件块(%3)传输重试").arg(code).arg(pathText()).arg(chunkId));
        retryTask(task);
        return;
    }
    m_netErrCount = 0;
    // A download reply longer than the buffer is a size failure like any other wrong length.
    if (code == KD_API_PARSE_ERROR && m_cmd == 1200) {
        code = KD_API_CHUNK_SIZE_ERR;
    }
    if (code == KD_API_CHUNK_SIZE_ERR) {
        handleCheckFailure(
            task, code, u("文件 %1 块（%2）传输失败，大小验证失败，重新传输").arg(pathText()).arg(chunkId));
        return;
    }
    if (code == KD_API_QVS_FAILED) {
        handleCheckFailure(task, code,
                           u("文件 %1 块（%2）传输失败，QVS调用失败，重新传输").arg(pathText()).arg(chunkId));
        return;
    }
    if (code != KD_OK) {
        logLine(kdLog::KD_WARN,
                u("服务端返回异常头，异常字（%1），文件%2传输暂停").arg(code).arg(pathText()));
        task->reset();
        cancel(code);
        return;
    }
    if (m_cmd == 300) {
        if (chunkDone(*task, chunkId, "%1( %2 ) 块上传完成", "%1( %2 ) 文件所有块上传完成")) {
            return;
        }
        if (m_isPaused || m_cmd != 300) {
            return;  // a receiver of chunkSyncFinished paused or quit the transfer
        }
        unsigned waiting = 0;
        if (hasMoreChunkToSend(waiting)) {
            sendSlotChunk(*m_chunkTasks[waiting]);
        }
        if (task->status() == IOFree && hasMoreChunkToProcess(m_chunkCursor)) {
            readNextChunk(*task);
        }
        return;
    }
    // Keep the requests going while this chunk is checked and written.
    int free = 0;
    if (m_inFlight < kMaxInFlight && hasFreeBuff(free) && hasMoreChunkToProcess(m_chunkCursor)) {
        receiveNextChunk(*m_chunkTasks[static_cast<size_t>(free)]);
    }
    startVerify(*task);
}

void TransferAssistant::startVerify(CChunkTask& task) {
    // A downloaded chunk goes to disk only when it is the chunk of the table. The digest is taken
    // on pool threads while the chunk arrives (ChunkDigest), so that only its last piece is left
    // now, several chunks are checked at once and the requests go on. The pool is the assistant's
    // own and is drained (waitForVerifications) before a slot's buffer is reused or freed and
    // before the assistant goes away.
    task.setStatus(IOVerifying);
    task.setTicket(m_generation);
    CChunkTask* slot = &task;
    const quint64 ticket = m_generation;
    task.digest().check(task.buffer(), m_digestLanes.get(), task.chunk()->size, task.chunk()->md5,
                        [this, slot, ticket](bool same) {
                            kdthread::post(
                                this, [this, slot, ticket, same]() { verifyFinished(slot, ticket, same); });
                        });
}

void TransferAssistant::verifyFinished(CChunkTask* task, quint64 ticket, bool same) {
    if (!currentOperation(ticket) || task->status() != IOVerifying) {
        return;
    }
    if (parkIfPaused(*task)) {
        return;
    }
    if (!same) {
        handleCheckFailure(
            task, KD_API_CHUNK_SIZE_ERR,
            u("文件 %1 块（%2）传输失败，MD5校验失败，重新传输").arg(pathText()).arg(task->chunk()->id));
        return;
    }
    task->clearCheckFailures();
    startWrite(*task);
}

void TransferAssistant::waitForVerifications() {
    // The lanes are the pool's only tasks; their threads stay for the next file.
    m_digestLanes->waitIdle();
}

void TransferAssistant::handleCheckFailure(CChunkTask* task, int code, const QString& line) {
    logLine(kdLog::KD_ERROR, line);
    task->addCheckFailure();
    if (task->checkFailures() > kMaxCheckRetries) {
        logLine(kdLog::KD_ERROR, u("文件%1的块（%2）多次传输失败，传输放弃")
                                     .arg(pathText())
                                     .arg(task->chunk() ? task->chunk()->id : -1));
        task->reset();
        cancel(code);
        return;
    }
    const int shift = qMin(task->checkFailures() - 1, 6);
    const int base = retryBackoffBaseMs();
    const int delay = base <= 0 ? 0 : base << shift;
    task->setStatus(IORetryWaiting);
    const quint64 ticket = m_generation;
    scheduleRetry(delay, [this, task, ticket]() {
        if (currentOperation(ticket) && task->status() == IORetryWaiting) {
            retryTask(task);
        }
    });
}

void TransferAssistant::scheduleRetry(int delayMs, std::function<void()> retry) {
    QTimer::singleShot(delayMs, this, std::move(retry));
}

void TransferAssistant::retryTask(CChunkTask* task) {
    revertChunkInfo(*task);
    if (parkIfPaused(*task)) {
        return;
    }
    if (m_cmd == 300) {
        startRead(*task);
        return;
    }
    // The receive request still names the chunk.
    task->set(m_tuid, m_fileInfo.id, task->chunk(), IOReceiving);
    issueRecv(*task);
}

void TransferAssistant::finishFile(const char* doneLine) {
    const qint64 tuid = m_tuid;
    const qint64 fileId = m_fileInfo.id;
    logLine(kdLog::KD_DEBUG, u(doneLine).arg(pathText()).arg(fileId));
    clear();
    emit fileSyncFinished(tuid, fileId);
}

// ---------------------------------------------------------------------------------------------
// Idle

void TransferAssistant::clear() {
    m_netErrCount = 0;
    m_tuid = 0;
    m_taskType = TransferNone;
    m_cmd = -1;
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        m_pauseStart = 0;
        m_windowStart = 0;
        m_doneBytes = 0;
        m_windowBytes = 0;
    }
    m_task = nullptr;
    m_fileInfo.clear();
    m_localPath.clear();
    m_ioAccessor.closeFile();
    dropChunks();
}

void TransferAssistant::dropChunks() {
    m_inFlight = 0;
    m_doneCount = 0;
    m_totalCount = 0;
    m_buffedCount = 0;
    m_chunkCursor = -1;
    m_progressList.clear();
    // A digest still being taken reads its slot's buffer.
    waitForVerifications();
    for (auto& slot : m_chunkTasks) {
        if (slot->awaitsAbortedResult()) {
            // The API client may still read the slot's request while it hands the result over.
            slot->setStatus(IOAborted);
            continue;
        }
        slot->reset();
        slot->setInRequest(false);
    }
}

// ---------------------------------------------------------------------------------------------
// Control

void TransferAssistant::pause() {
    if (m_isPaused) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_windowMutex);
    m_pauseStart = t64now();
    m_isPaused = true;
}

void TransferAssistant::resume() {
    m_isPaused = false;
    if (m_taskType == TransferNone || m_quitCode != 0) {
        return;
    }
    adjustTime();
    for (auto& slot : m_chunkTasks) {
        if (slot->status() == IOParked) {
            retryTask(slot.get());
        }
    }
    if (m_cmd == 300) {
        sendWhileBuffered();
        int free = 0;
        if (hasFreeBuff(free) && hasMoreChunkToProcess(m_chunkCursor)) {
            readNextChunk(*m_chunkTasks[static_cast<size_t>(free)]);
        }
        return;
    }
    receiveWhileFree();
}

void TransferAssistant::quit(int code) {
    if (code == KD_OK) {
        // Nobody could tell a pending quit from none; a quit always carries a reason.
        code = KD_CANCLE;
    }
    if (m_quitPending) {
        return;  // already draining: its one transferChunkError is on its way
    }
    // Everything queued on the file before is handled first; nothing of this transfer is read or
    // written afterwards.
    m_ioAccessor.requestClose();
    m_ioAccessor.waitClosed();
    QVector<QObject*> handlers;
    for (auto& slot : m_chunkTasks) {
        if (slot->inRequest() && !slot->awaitsAbortedResult()) {
            handlers.append(m_cmd == 1200 ? static_cast<QObject*>(slot->recvHandler())
                                          : static_cast<QObject*>(slot->sendHandler()));
            slot->setAborted(true);
        }
        slot->setStatus(IOAborted);
    }
    m_quitCode = code;
    if (!handlers.isEmpty()) {
        m_quitPending = true;
        api().abortAsyncHandlers(&handlers);
        // The transfer still counts as running until the results came, but nothing of it is used
        // any more: a transfer prepared before then starts from empty slots.
        dropChunks();
        return;
    }
    clear();
    emit transferChunkError(m_quitCode);
}

void TransferAssistant::cancel(int code) {
    emit realtimeTransferInfo(u("文件传输取消中..."));
    quit(code);
}

void TransferAssistant::abortedResultTaken(CChunkTask& task) {
    task.setInRequest(false);
    task.setAborted(false);
    const bool drained = !awaitsAbortedResults();
    if (m_quitPending) {
        if (drained) {
            emit cancelFinishedSignal();
        }
    } else {
        // A transfer begun since the quit may use the slot from now on.
        task.reset();
        const bool running = m_cmd != -1 && m_quitCode == 0 && !m_isPaused;
        if (running && m_cmd == 300) {
            if (hasMoreChunkToProcess(m_chunkCursor)) {
                readNextChunk(task);
            }
        } else if (running) {
            receiveWhileFree();
        }
    }
    if (drained) {
        emit abortedRequestsDrained();
    }
}

void TransferAssistant::cancelFinishedSlot() {
    if (m_destroying || !m_quitPending) {
        return;
    }
    m_quitPending = false;
    clear();
    emit transferChunkError(m_quitCode);
}

// ---------------------------------------------------------------------------------------------
// Progress

void TransferAssistant::adjustTime() {
    std::lock_guard<std::mutex> lock(m_windowMutex);
    const qint64 now = t64now();
    if (m_pauseStart == 0) {
        m_doneBytes += m_windowBytes;
        m_windowBytes = 0;
        m_windowStart = now;
        return;
    }
    m_windowStart += now - m_pauseStart;
    m_pauseStart = 0;
}

void TransferAssistant::revertChunkInfo(CChunkTask& task) {
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        const quint64 reported = static_cast<quint64>(qMax(0, task.infoHelper().reported()));
        m_windowBytes = m_windowBytes > reported ? m_windowBytes - reported : 0;
    }
    // The next request of the slot reports from 0 again.
    task.infoHelper().resetCounters();
}

QString TransferAssistant::pathText() const {
    return QString::fromStdWString(m_fileInfo.absPath);
}

void TransferAssistant::updateTransferInfoSlot(int begin, int end) {
    if (m_destroying || m_taskType == TransferNone) {
        return;
    }
    QString progress;
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        const qint64 delta = static_cast<qint64>(end) - static_cast<qint64>(begin);
        if (delta >= 0) {
            m_windowBytes += static_cast<quint64>(delta);
        } else {
            const quint64 back = static_cast<quint64>(-delta);
            m_windowBytes = m_windowBytes > back ? m_windowBytes - back : 0;
        }
        const qint64 size = m_fileInfo.size;
        double share = size > 0 ? double(m_windowBytes + m_doneBytes) / double(size) * 100.0 : 100.0;
        // The request bodies include the multipart envelope, so the count can pass the file size.
        share = qBound(0.0, share, 100.0);
        progress = u("\n完成：") + QString::number(static_cast<int>(share)) + QLatin1Char('%');
        if (size > CChunkTask::kChunkSize) {
            const qint64 elapsed = qMax<qint64>(1, t64now() - m_windowStart);
            const double kbPerSecond = (double(m_windowBytes) / 1024.0) / (double(elapsed) / 1000.0);
            progress += u("   速度：");
            if (kbPerSecond > 1024.0) {
                progress += QString::number(kbPerSecond / 1024.0, 'f', 1) + QStringLiteral("M/s");
            } else {
                progress += QString::number(kbPerSecond, 'f', 1) + QStringLiteral("KB/s");
            }
        }
    }
    emit realtimeTransferInfo(transferText() + progress);
}

QString TransferAssistant::transferText() const {
    QString name = QString::fromStdWString(m_fileInfo.fileName);
    if (!m_fileInfo.extension.empty()) {
        name += QLatin1Char('.') + QString::fromStdWString(m_fileInfo.extension);
    }
    if (name.size() > 40) {
        name = name.left(40);
    }
    switch (m_taskType) {
        case TransferUpload:
            return u("正在上传：%1...").arg(name);
        case TransferDownload:
            return u("正在下载：%1...").arg(name);
        case TransferContinueUpload:
            return u("正在续上传：%1...").arg(name);
        case TransferContinueDownload:
            return u("正在续下载：%1...").arg(name);
        default:
            return QString();
    }
}
