// The whole-file hashing pass of an upload: the file is read once in blocks of a few chunks; the
// chunk checksums are taken on helper threads while the next block is read.

#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "kdtransfer/internal/ChunkListPass.h"
#include "kdtransfer/internal/DeltaSupport.h"
#include "kdutils/Md5Hash.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/SignalStack.h"

namespace {

using kddelta::md5Of;

// Runs the checksums of one whole-file pass on helper threads: the chunk digests of a block in
// parallel, the file digest block by block in file order on a thread of its own.
class HashPipeline {
public:
    struct ChunkResult {
        quint32 checkSum = 0;
        QByteArray md5;
    };
    // Owned by the caller. From submit until wait returns, the helpers read the buffer without a
    // lock, so it must neither be changed nor freed.
    struct Block {
        std::vector<char> buffer;
        qint64 length = 0;
        std::vector<ChunkResult> results;
        int pending = 0;  // jobs not finished yet
    };

    // The helpers run on a pool of the pipeline's own: |workers| chunk loops and the file digest.
    explicit HashPipeline(int workers) {
        // Each loop holds its thread until the pipeline stops, so a smaller pool would leave one
        // of them queued and its jobs undone.
        m_pool.setMaxThreadCount(workers + 1);
        m_pool.start([this] {
            kdsys::ensureSignalStack();
            md5Loop();
        });
        for (int i = 0; i < workers; ++i)
            m_pool.start([this] {
                kdsys::ensureSignalStack();
                workerLoop();
            });
    }
    // The loops return only once their queues are empty, so work already submitted is still
    // finished before the destructor returns.
    ~HashPipeline() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_pool.waitForDone();
    }
    HashPipeline(const HashPipeline&) = delete;
    HashPipeline& operator=(const HashPipeline&) = delete;

    // Queues the checksums of |block| (its buffer holds |length| bytes).
    void submit(Block* block) {
        const int chunks = int(kdchunk::chunkCount(block->length));
        block->results.assign(size_t(chunks), ChunkResult());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // One job per chunk plus one for the file digest: a full block of 4 chunks starts at
            // 5. The results were sized before, because helpers may write to them as soon as the
            // jobs are queued.
            block->pending = chunks + 1;
            for (int c = 0; c < chunks; ++c)
                m_jobs.push_back({block, c});
            m_md5Jobs.push_back(block);
        }
        // Both kinds of loop wait on m_cv, so waking a single thread could reach the wrong one.
        m_cv.notify_all();
    }

    void wait(Block* block) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_doneCv.wait(lock, [block] { return block->pending == 0; });
    }

    // The digest of everything submitted; call after every block has been waited for.
    std::string fileMd5() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fileMd5;
    }

    // Call after the last submit: it blocks until the digest thread has taken in all queued blocks
    // and stored the result that fileMd5 returns.
    void finishFileMd5() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_md5Finish = true;
        m_cv.notify_all();
        m_doneCv.wait(lock, [this] { return m_md5Finished; });
    }

private:
    struct Job {
        Block* block;
        int chunk;
    };

    void done(Block* block) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // After the count reaches 0 the waiting thread may reuse the block, so nothing may touch
        // it past this point.
        if (--block->pending == 0)
            m_doneCv.notify_all();
    }

    void workerLoop() {
        for (;;) {
            Job job{nullptr, 0};
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
                // An empty queue after the wait means that m_stop is set.
                if (m_jobs.empty())
                    return;
                job = m_jobs.front();
                m_jobs.pop_front();
            }
            // In a block of 7000000 bytes, chunk 3 starts at 6291429 and has the remaining 708571
            // bytes.
            const qint64 offset = qint64(job.chunk) * kdchunk::kChunkSize;
            const qint64 length = std::min(kdchunk::kChunkSize, job.block->length - offset);
            const char* data = job.block->buffer.data() + offset;
            // No lock is needed, since each job writes to a slot of its own and the reader waits
            // for pending to reach 0.
            ChunkResult& r = job.block->results[size_t(job.chunk)];
            r.checkSum = kdchunk::weakCheckSum(data, length);
            r.md5 = md5Of(data, length);
            done(job.block);
        }
    }

    // MD5 depends on the order of the bytes, so a single thread takes the blocks first in, first
    // out. The start, update and final calls are all made on this thread.
    void md5Loop() {
        Md5Hash::getFileMd5Ini();
        for (;;) {
            Block* block = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock,
                          [this] { return m_stop || (m_md5Finish && !m_md5Finished) || !m_md5Jobs.empty(); });
                // The digest is closed only with the queue empty, so it covers every block
                // submitted before finishFileMd5.
                if (m_md5Jobs.empty()) {
                    if (m_md5Finish && !m_md5Finished) {
                        m_fileMd5 = Md5Hash::getFileMd5();
                        m_md5Finished = true;
                        m_doneCv.notify_all();
                    }
                    if (m_stop)
                        return;
                    continue;
                }
                block = m_md5Jobs.front();
                m_md5Jobs.pop_front();
            }
            Md5Hash::updateMd5(block->buffer.data(), int(block->length));
            done(block);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;      // work or stop for the helper threads
    std::condition_variable m_doneCv;  // a block or the file digest finished
    std::deque<Job> m_jobs;
    std::deque<Block*> m_md5Jobs;
    bool m_stop = false;
    bool m_md5Finish = false;
    bool m_md5Finished = false;
    std::string m_fileMd5;
    QThreadPool m_pool;
};

void logReadFailure(const QString& path) {
    kddelta::logError(QString::fromUtf8("%1 文件映射视图创建失败").arg(path));
}

void logChanged(const QString& path) {
    kddelta::logError(QString::fromUtf8("%1 文件不存在或者被修改").arg(path));
}

// Blocks of a whole-file pass: 4 chunks each (windows hold exactly 8 of them), 4 in flight.
constexpr qint64 kBlockChunks = 4;
constexpr int kBlocksInFlight = 4;

}  // namespace

namespace kdchunk {

// Appends one record per chunk to m_progress in file order and gives the MD5 of the whole file.
// onChunk runs on the calling thread, in chunk order. On failure fileMd5 is empty, but records
// already appended stay in the list.
int ChunkListPass::hashWholeFile(kdfs::FileHandle& file, const QString& path, qint64 size,
                                 std::string& fileMd5, const ChunkBytesHook& onChunk) {
    fileMd5.clear();
    if (!m_progress)
        return KD_CANCLE;
    // For 70000000 bytes this gives 1 whole window and a tail of 2891424 bytes.
    m_windowCount = size / kdchunk::kWindowSize;
    m_tailBytes = size % kdchunk::kWindowSize;
    if (size <= 0) {
        if (!fileUnchanged(path)) {
            logChanged(path);
            return KD_CANCLE;
        }
        fileMd5 = kdchunk::kEmptyMd5;
        return KD_OK;
    }

    // The span wraps the bytes without copying them; mode 1 reads only its size. The record must
    // be appended before the next one is created, because that one takes its pre and offset from
    // the last entry.
    auto addChunk = [this](const char* data, qint64 length, quint32 checkSum, const QByteArray& md5) {
        QByteArray span = QByteArray::fromRawData(data, int(length));
        boost::shared_ptr<ChunkStatus> rec = createNewChunkInfo(&span, 1);
        rec->checkSum = checkSum;
        rec->md5 = md5;
        m_progress->append(rec);
    };

    // Small files: one read, hashed on this thread.
    if (size <= 2 * kdchunk::kChunkSize) {
        const char* data = kdchunk::mapWindow(file, m_windowBuffer, 0, size);
        if (!data) {
            // Assigning a new vector gives the memory back, which clear() would not do.
            m_windowBuffer = std::vector<char>();
            logReadFailure(path);
            return KD_CANCLE;
        }
        for (qint64 off = 0, i = 0; off < size; off += kdchunk::kChunkSize, ++i) {
            const qint64 len = std::min(kdchunk::kChunkSize, size - off);
            if (onChunk)
                onChunk(i, data + off, len);
            addChunk(data + off, len, kdchunk::weakCheckSum(data + off, len), md5Of(data + off, len));
        }
        fileMd5 = Md5Hash::getStringMd5(data, int(size));
        m_windowBuffer = std::vector<char>();
        if (!fileUnchanged(path)) {
            fileMd5.clear();
            logChanged(path);
            return KD_CANCLE;
        }
        return KD_OK;
    }

    // Two threads are left out of the count, for reading and for the file digest: 8 hardware
    // threads give 3 workers, 4 give 2, and 2 or fewer give 1.
    const int workers = std::max(1, std::min(3, QThread::idealThreadCount() - 2));
    const qint64 blockBytes = kBlockChunks * kdchunk::kChunkSize;
    // Declared ahead of the pipeline so that its destructor has ended the helpers before the
    // buffers are freed.
    std::vector<HashPipeline::Block> blocks(kBlocksInFlight);
    std::deque<HashPipeline::Block*> inFlight;
    int result = KD_OK;
    qint64 chunkIndex = 0;
    {
        HashPipeline pipeline(workers);
        // Takes the oldest block first, so the records follow file order whatever order the
        // workers finish in.
        auto harvest = [&]() {
            HashPipeline::Block* done = inFlight.front();
            inFlight.pop_front();
            pipeline.wait(done);
            for (size_t c = 0; c < done->results.size(); ++c) {
                const qint64 len =
                    std::min(kdchunk::kChunkSize, done->length - qint64(c) * kdchunk::kChunkSize);
                addChunk(done->buffer.data() + qint64(c) * kdchunk::kChunkSize, len,
                         done->results[c].checkSum, done->results[c].md5);
            }
        };
        qint64 k = 0;
        for (qint64 offset = 0; offset < size; offset += blockBytes, ++k) {
            // The slots are used in turn. At k = 4 slot 0 comes round again; it is then the oldest
            // block in flight, and the harvest below frees it before its buffer is overwritten.
            HashPipeline::Block* block = &blocks[size_t(k % kBlocksInFlight)];
            if (inFlight.size() == size_t(kBlocksInFlight))
                harvest();
            const qint64 len = std::min(blockBytes, size - offset);
            if (block->buffer.size() < size_t(len))
                block->buffer.resize(size_t(blockBytes));
            const kdfs::IoResult r = file.readAt(block->buffer.data(), size_t(len), offset);
            // A short read means an error or a file that became shorter. The block is not
            // submitted, while those already in flight are still harvested below.
            if (r.bytes != len) {
                logReadFailure(path);
                result = KD_CANCLE;
                break;
            }
            block->length = len;
            if (onChunk) {
                for (qint64 off = 0; off < len; off += kdchunk::kChunkSize)
                    onChunk(chunkIndex + off / kdchunk::kChunkSize, block->buffer.data() + off,
                            std::min(kdchunk::kChunkSize, len - off));
            }
            chunkIndex += kdchunk::chunkCount(len);
            pipeline.submit(block);
            inFlight.push_back(block);
            // The file is checked after each full window, that is every 8 blocks, so a change ends
            // a long pass early. The end of the file is left to the check after the loop.
            if ((offset + len) % kdchunk::kWindowSize == 0 && offset + len < size && !fileUnchanged(path)) {
                logChanged(path);
                result = KD_CANCLE;
                break;
            }
        }
        // Also runs after a failure, so that no helper is still using a block.
        while (!inFlight.empty())
            harvest();
        pipeline.finishFileMd5();
        if (result == KD_OK)
            fileMd5 = pipeline.fileMd5();
    }
    // Covers changes made since the last window check.
    if (result == KD_OK && !fileUnchanged(path)) {
        logChanged(path);
        result = KD_CANCLE;
    }
    if (result != KD_OK)
        fileMd5.clear();
    return result;
}

}  // namespace kdchunk
