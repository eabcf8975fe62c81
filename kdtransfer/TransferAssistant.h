#pragma once

// Moves the contents of one file at a time between the local disk and the cloud service, chunk
// by chunk: at most 10 chunks in memory, at most 6 chunk requests in flight, disk work on an I/O
// thread of its own, fixed retry rules, and the end of every chunk and of the file as signals.

#include <QList>
#include <QObject>
#include <QString>
#include <QThread>
#include <QThreadPool>
#include <QVector>
#include <QtGlobal>

#include <array>
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kdtransfer/ChunkGeometry.h"
#include "kdtransfer/OverlappedIO.h"
#include "kdtransfer/TransferHandlers.h"
#include "kdtransfer/kdtransfer_global.h"
#include "kdtvsdk/TvRecords.h"
#include "kdutils/FileMetaInfo.h"

class ChunkDigest;
class ChunkDigestLanes;
class QEventLoop;
class ITask;  // a task of the sync engine; only kept, never used here
class TransferAssistant;

enum TransferTaskType {
    TransferUpload = 0,
    TransferDownload = 1,
    TransferContinueUpload = 2,
    TransferContinueDownload = 3,
    TransferNone = 4,
};

enum IOStatus {
    IOFree = 0,
    IOReading = 1,       // a read of the chunk from disk is pending
    IOBuffered = 2,      // the chunk's data is in the buffer, waiting for a free request
    IOSending = 3,       // the upload request is in flight
    IOReceiving = 4,     // the download request is in flight
    IOWriting = 5,       // a write of the received chunk to disk is pending
    IOAborted = 6,       // marked by quit; a result for the slot is dropped
    IOParked = 7,        // ended while paused; done again after resume
    IORetryWaiting = 8,  // waiting out the back-off before the chunk is tried again
    IOVerifying = 9,     // the digest of a downloaded chunk is being checked
};

// The chunk requests as the assistant uses them; the default goes to TervioAPI. Tests install
// their own to script results.
class KDTRANSFER_EXPORT IChunkApi {
public:
    virtual ~IChunkApi();
    // 0 when the request is on its way (its handler is called back exactly once later), or a
    // failure code without any callback.
    virtual int sendChunk(CSendChunkHandler* handler) = 0;
    virtual int recvChunk(CRecvChunkHandler* handler) = 0;
    // Each aborted request still calls its handler back (normally with -42).
    virtual void abortAsyncHandlers(QVector<QObject*>* handlers) = 0;
};

// One chunk slot: a buffer, the two requests and the progress helper. Slots have fixed addresses
// (the requests and the I/O thread refer to them by pointer) and are never copied. A slot is used
// in the assistant's thread only, apart from its buffer and chunk during a disk operation (the
// I/O thread) and its requests while they are in flight.
class KDTRANSFER_EXPORT CChunkTask {
public:
    static constexpr int kBufferSize = 2103296;  // 4096 + 2097143 + 2057
    static constexpr int kDataOffset = 4096;     // upload data lies here; room for the request head
    static constexpr int kChunkSize = int(kdchunk::kChunkSize);

    CChunkTask();
    ~CChunkTask();
    CChunkTask(const CChunkTask&) = delete;
    CChunkTask& operator=(const CChunkTask&) = delete;

    // Allocates the buffer and the two requests when missing.
    void allocate(TransferAssistant* owner);
    void release();
    void reset();
    void set(qint64 tuid, qint64 fileId, const boost::shared_ptr<ChunkStatus>& chunk, IOStatus status,
             bool keepStatus = false);
    void saveData(int index, const char* data, unsigned len);
    // Called by the slot's requests (in the API client's thread) when a request has ended.
    void requestFinished(int result);

    IOStatus status() const { return m_status; }
    void setStatus(IOStatus status) { m_status = status; }
    // The 2103296-byte buffer; null until allocated.
    char* buffer() const { return m_buff; }
    // Index in the progress list of a chunk placed by saveData; -1 otherwise.
    int index() const { return m_index; }
    const boost::shared_ptr<ChunkStatus>& chunk() const { return m_chunk; }
    qint64 tuid() const { return m_tuid; }
    CTransferInfoHelper& infoHelper() { return m_infoHelper; }
    MySendChunkHandler* sendHandler() const { return m_sendHandler; }
    MyRecvChunkHandler* recvHandler() const { return m_recvHandler; }
    TransferAssistant* owner() const { return m_owner.load(); }
    // The MD5 check of a chunk being downloaded into the buffer, taken as it arrives.
    ChunkDigest& digest() { return *m_digest; }

    // Transfer number that the slot's current disk operation belongs to.
    quint64 ticket() const { return m_ticket; }
    void setTicket(quint64 ticket) { m_ticket = ticket; }
    // A chunk request of the slot is in flight (set when it starts, cleared when its result is
    // taken in the assistant's thread).
    bool inRequest() const { return m_inRequest; }
    void setInRequest(bool inRequest) { m_inRequest = inRequest; }
    // The request in flight was aborted by a quit: its result, still to come, belongs to no
    // transfer, and the slot (its buffer and requests) is not used again before it came.
    bool awaitsAbortedResult() const { return m_inRequest && m_aborted; }
    void setAborted(bool aborted) { m_aborted = aborted; }
    // Failed checks of the current chunk in a row (-79, -80, digest mismatch); cleared when the
    // slot takes another chunk.
    int checkFailures() const { return m_checkFailures; }
    void addCheckFailure() { ++m_checkFailures; }
    void clearCheckFailures() { m_checkFailures = 0; }
    // Bytes placed by saveData.
    unsigned savedLength() const { return m_savedLength; }

private:
    IOStatus m_status = IOFree;
    char* m_buff = nullptr;
    int m_index = -1;
    boost::shared_ptr<ChunkStatus> m_chunk;
    CTransferInfoHelper m_infoHelper;
    qint64 m_tuid = 0;
    MySendChunkHandler* m_sendHandler = nullptr;
    MyRecvChunkHandler* m_recvHandler = nullptr;
    // Read in the API client's thread when a request's result comes; written in the assistant's
    // thread when the buffers are made again, also for a slot whose aborted request is still out.
    std::atomic<TransferAssistant*> m_owner{nullptr};
    quint64 m_ticket = 0;
    bool m_inRequest = false;
    bool m_aborted = false;
    int m_checkFailures = 0;
    unsigned m_savedLength = 0;

    // The buffer comes from std::aligned_alloc (see allocate).
    struct FreeBuffer {
        void operator()(char* buffer) const;
    };

    std::unique_ptr<ChunkDigest> m_digest;
    std::unique_ptr<char, FreeBuffer> m_storage;
    std::unique_ptr<MySendChunkHandler> m_sendOwner;
    std::unique_ptr<MyRecvChunkHandler> m_recvOwner;
};

class KDTRANSFER_EXPORT TransferAssistant : public QObject {
    Q_OBJECT
public:
    static constexpr int kSlotCount = 10;
    static constexpr unsigned kMaxInFlight = 6;
    static constexpr int kMaxNetworkRetries = 18;
    // Tries of one chunk after a size, storage or digest failure before the transfer fails.
    static constexpr int kMaxCheckRetries = 6;

    TransferAssistant();
    // Stops and joins the I/O thread, aborts requests still in flight and frees the buffers.
    ~TransferAssistant() override;
    TransferAssistant(const TransferAssistant&) = delete;
    TransferAssistant& operator=(const TransferAssistant&) = delete;

    // -2 started (the end comes as fileSyncFinished or transferChunkError); -4 after clear when the
    // local file cannot be opened, the type is unknown or the progress list does not fit the record.
    // A quit still waiting for its aborted requests then ends without its transferChunkError; the
    // slots of those requests join the new transfer as their results come back.
    int initTaskAndStart(qint64 tuid, ITask* task, const FileMetaInfo& info, const std::wstring& localPath,
                         TransferTaskType type);
    void clear();
    QList<boost::shared_ptr<ChunkStatus>>& getProgress() { return m_progressList; }
    void saveToBuff(unsigned index, const char* data, unsigned len);
    void allocBuff();
    // Frees the slot buffers and requests, except those of slots still waiting for the result of
    // an aborted request (they go when it came, or with the assistant).
    void releaseBuff();
    // Called by a slot's request when it ended (any thread); queued into the assistant's thread.
    void chunkTransferFinished(CChunkTask* task, int code);
    void updateChunkInfo(CChunkTask& task, IOStatus status);

    void pause();
    void resume();
    void quit(int code);
    void cancel(int code);
    void restart() {}
    // Restarts the speed measurement (may be called from another thread).
    void adjustTime();
    void revertChunkInfo(CChunkTask& task);

    // State, for the sync engine's checks and for tests; safe from any thread.
    bool isPaused() const { return m_isPaused; }
    bool isIdle() const { return m_taskType == TransferNone; }
    TransferTaskType taskType() const { return m_taskType; }
    int currentCommand() const { return m_cmd; }
    unsigned inFlight() const { return m_inFlight; }
    unsigned buffedCount() const { return m_buffedCount; }
    bool isBuffAllocated() const { return m_isBuffAllocated; }
    // Results of requests that a quit aborted are still to come (assistant's thread only); when
    // the last one came, abortedRequestsDrained is emitted.
    bool awaitsAbortedResults() const;
    // A chunk slot; only in the assistant's thread.
    const CChunkTask& slot(int i) const { return *m_chunkTasks[static_cast<size_t>(i)]; }

protected:
    // Runs |retry| in the assistant's thread after |delayMs| (the back-off before a chunk is
    // tried again); a QTimer by default.
    virtual void scheduleRetry(int delayMs, std::function<void()> retry);
    // The chunk requests of the transfers started from now on (TervioAPI by default). Requests
    // are aborted through the one that started them.
    virtual IChunkApi& chunkApi();
    // The back-off before a chunk is tried again after a size, storage or digest failure:
    // attempt n waits retryBackoffBaseMs() * 2^(n-1) ms.
    virtual int retryBackoffBaseMs() const { return 500; }

signals:
    void chunkSyncFinished(long long tuid, long long chunkId);
    void fileSyncFinished(long long tuid, long long fileId);
    void transferChunkError(int code);
    void chunkTransferFinishedSignal(CChunkTask* task, int code);
    void realtimeTransferInfo(const QString& text);
    void cancelFinishedSignal();
    // Every request that a quit aborted has reported back; nothing refers to the slots any more.
    void abortedRequestsDrained();

private slots:
    void readFinishedSlot(CChunkTask* task, quint64 ticket);
    void writeFinishedSlot(CChunkTask* task, quint64 ticket);
    void chunkTransferFinishedSlot(CChunkTask* task, int code);
    void asyncReadErrorSlot(CChunkTask* task, quint64 ticket);
    void updateTransferInfoSlot(int begin, int end);
    void cancelFinishedSlot();

private:
    void startSending();
    void startReceiving();
    unsigned calcTotalTasks();
    bool hasMoreChunkToProcess(int& cursor);
    bool hasMoreChunkToSend(unsigned& slot);
    bool hasFreeBuff(int& slot);
    bool isNeedUpload(unsigned slot);
    void fulfillBuffedChunksStatus();
    void retryTask(CChunkTask* task);

    // Checks the progress list against the record before a transfer starts.
    bool progressListFits(bool download, QString& why) const;
    bool currentOperation(quint64 ticket) const;
    bool localFileStillValid() const;
    void startRead(CChunkTask& task);
    void startWrite(CChunkTask& task);
    void issueSend(CChunkTask& task);
    void issueRecv(CChunkTask& task);
    // Starts the slot's upload (|upload|) or download request.
    void issueRequest(CChunkTask& task, bool upload);
    void handleCheckFailure(CChunkTask* task, int code, const QString& line);
    void startVerify(CChunkTask& task);
    void verifyFinished(CChunkTask* task, quint64 ticket, bool same);
    void waitForVerifications();
    void finishFile(const char* doneLine);
    // The slot steps shared by upload and download: the chunk at the cursor into |slot|, read
    // from disk (readNextChunk) or requested (receiveNextChunk); the chunk |slot| holds sent.
    void readNextChunk(CChunkTask& slot);
    void receiveNextChunk(CChunkTask& slot);
    void sendSlotChunk(CChunkTask& slot);
    // Sends buffered chunks, or requests chunks into free slots, while fewer than kMaxInFlight
    // requests are out.
    void sendWhileBuffered();
    void receiveWhileFree();
    // Parks |task| while the transfer is paused; true when it did.
    bool parkIfPaused(CChunkTask& task);
    // Reports chunk |chunkId| of |task| as done (|chunkLine| in the log) and frees the slot; true
    // when it was the file's last chunk, which finishes the file with |fileLine|.
    bool chunkDone(CChunkTask& task, qint64 chunkId, const char* chunkLine, const char* fileLine);
    // The chunk requests through which the current requests were started.
    IChunkApi& api();
    // No slot waits for the result of a request any more.
    bool resultsDrained() const;
    // Forgets the chunks of the transfer and frees the slots, except those whose aborted request
    // has not reported back yet.
    void dropChunks();
    // The result of an aborted request came back to |task|.
    void abortedResultTaken(CChunkTask& task);
    QString pathText() const;
    QString transferText() const;

    // The members that the state getters read are atomic: the sync engine and tests ask from
    // other threads.
    std::atomic<bool> m_isPaused{false};
    std::atomic<bool> m_isBuffAllocated{false};
    std::array<std::unique_ptr<CChunkTask>, kSlotCount> m_chunkTasks;
    ITask* m_task = nullptr;
    FileMetaInfo m_fileInfo;
    QString m_localPath;
    QList<boost::shared_ptr<ChunkStatus>> m_progressList;
    std::atomic<unsigned> m_inFlight{0};
    unsigned m_doneCount = 0;
    unsigned m_totalCount = 0;
    std::atomic<unsigned> m_buffedCount{0};
    int m_chunkCursor = -1;
    CIOAccessor m_ioAccessor;
    QThread m_ioThread;
    std::atomic<int> m_cmd{-1};
    qint64 m_windowStart = 0;
    quint64 m_doneBytes = 0;
    quint64 m_windowBytes = 0;
    std::atomic<TransferTaskType> m_taskType{TransferNone};
    qint64 m_tuid = 0;
    int m_netErrCount = 0;
    qint64 m_pauseStart = 0;
    int m_quitCode = 0;

    // Transfer number, raised by every start; disk completions and delayed retries of an earlier
    // transfer carry an older number and are dropped.
    quint64 m_generation = 0;
    // A quit is waiting for its aborted requests to come back.
    bool m_quitPending = false;
    bool m_destroying = false;
    // The destructor's wait for the results of aborted requests, while it runs.
    QEventLoop* m_drainLoop = nullptr;
    IChunkApi* m_requestApi = nullptr;
    std::unique_ptr<IChunkApi> m_defaultApi;
    // Guards the speed window, which adjustTime may change from another thread.
    mutable std::mutex m_windowMutex;
    // Takes the digests of downloaded chunks; drained before slots are reused or freed.
    QThreadPool m_verifyPool;
    // Takes the digests of the chunks arriving at once side by side, on m_verifyPool.
    std::unique_ptr<ChunkDigestLanes> m_digestLanes;
};
