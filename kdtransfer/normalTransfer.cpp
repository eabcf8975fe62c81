#include "kdtransfer/normalTransfer.h"

#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <QFile>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kdtransfer/TransferAssistant.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/Md5Hash.h"
#include "kdutils/SyncRootFolders.h"
#include "kdutils/kdErrorCode.h"
#include "platform/log/kdLog.h"

namespace kdchunk {

#if defined(__SSE2__)
namespace {
inline quint32 horizontalSum(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4e));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xb1));
    return quint32(_mm_cvtsi128_si32(v));
}
}  // namespace
#endif

void weakSums(const char* data, qint64 length, quint32& a, quint32& b) {
    // b = sum of (n - i) * s_i = n * a - sum of i * s_i. Every sum is kept modulo 2^32 (unsigned
    // wrap-around), which keeps it exact modulo 65536.
    const signed char* p = reinterpret_cast<const signed char*>(data);
    quint32 sumS = 0;   // sum of s_i
    quint32 sumIS = 0;  // sum of i * s_i
    qint64 i = 0;
#if defined(__SSE2__)
    // 16 bytes per step: sign-extended to 16-bit lanes, summed plainly and weighted by their
    // place in the step; the weight of the step's start is added through the running sums.
    const qint64 steps = length / 16;
    if (steps > 0) {
        const __m128i ones = _mm_set1_epi16(1);
        const __m128i weightLo = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
        const __m128i weightHi = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
        __m128i accS = _mm_setzero_si128();       // sum of s over the steps so far
        __m128i accPrefix = _mm_setzero_si128();  // sum over the steps of accS before each step
        __m128i accWeighted = _mm_setzero_si128();
        for (qint64 j = 0; j < steps; ++j) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
            const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
            const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
            accPrefix = _mm_add_epi32(accPrefix, accS);
            accS = _mm_add_epi32(accS, _mm_madd_epi16(_mm_add_epi16(lo, hi), ones));
            accWeighted = _mm_add_epi32(
                accWeighted, _mm_add_epi32(_mm_madd_epi16(lo, weightLo), _mm_madd_epi16(hi, weightHi)));
        }
        sumS = horizontalSum(accS);
        // Step j starts at byte 16 j: sum of 16 j * (sum of step j) = 16 ((steps - 1) S - prefix).
        sumIS = 16u * (quint32(steps - 1) * sumS - horizontalSum(accPrefix)) + horizontalSum(accWeighted);
        i = steps * 16;
    }
#endif
    for (; i < length; ++i) {
        const quint32 s = quint32(qint32(p[i]));
        sumS += s;
        sumIS += quint32(i) * s;
    }
    a = sumS & 0xFFFFu;
    b = (quint32(length) * sumS - sumIS) & 0xFFFFu;
}

void weakRoll(quint32& a, quint32& b, char out, char in) {
    const quint32 o = quint32(qint32(static_cast<signed char>(out)));
    const quint32 i = quint32(qint32(static_cast<signed char>(in)));
    a = (a - o + i) & 0xFFFFu;
    b = (b - o * quint32(kChunkSize) + a) & 0xFFFFu;
}

quint32 weakCheckSum(const char* data, qint64 length) {
    quint32 a = 0;
    quint32 b = 0;
    weakSums(data, length, a, b);
    return weakValue(a, b);
}

const char* mapWindow(kdfs::FileHandle& file, std::vector<char>& buffer, qint64 offset, qint64 length) {
    if (!file.isOpen() || offset < 0 || length < 0)
        return nullptr;
    if (buffer.size() < size_t(length) || buffer.empty())
        buffer.resize(std::max<size_t>(size_t(length), 1));
    if (length == 0)
        return buffer.data();
    const kdfs::IoResult r = file.readAt(buffer.data(), size_t(length), offset);
    if (r.bytes != length)
        return nullptr;
    return buffer.data();
}

}  // namespace kdchunk

namespace {

const char* const kLogCategory = "kdtransfer";

QByteArray md5Text(const char* data, qint64 length) {
    return QByteArray::fromStdString(Md5Hash::getStringMd5(data, int(length)));
}

// Runs the checksums of one whole-file pass on helper threads: the chunk digests of a block in
// parallel, the file digest block by block in file order on a thread of its own.
class HashPipeline {
public:
    struct ChunkResult {
        quint32 checkSum = 0;
        QByteArray md5;
    };
    struct Block {
        std::vector<char> buffer;
        qint64 length = 0;
        std::vector<ChunkResult> results;
        int pending = 0;  // jobs not finished yet
    };

    explicit HashPipeline(int workers) {
        m_md5Thread = std::thread([this] { md5Loop(); });
        for (int i = 0; i < workers; ++i)
            m_workers.emplace_back([this] { workerLoop(); });
    }
    ~HashPipeline() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        for (std::thread& t : m_workers)
            t.join();
        m_md5Thread.join();
    }
    HashPipeline(const HashPipeline&) = delete;
    HashPipeline& operator=(const HashPipeline&) = delete;

    // Queues the checksums of |block| (its buffer holds |length| bytes).
    void submit(Block* block) {
        const int chunks = int(kdchunk::chunkCount(block->length));
        block->results.assign(size_t(chunks), ChunkResult());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            block->pending = chunks + 1;
            for (int c = 0; c < chunks; ++c)
                m_jobs.push_back({block, c});
            m_md5Jobs.push_back(block);
        }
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
        if (--block->pending == 0)
            m_doneCv.notify_all();
    }

    void workerLoop() {
        for (;;) {
            Job job{nullptr, 0};
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
                if (m_jobs.empty())
                    return;
                job = m_jobs.front();
                m_jobs.pop_front();
            }
            const qint64 offset = qint64(job.chunk) * kdchunk::kChunkSize;
            const qint64 length = std::min(kdchunk::kChunkSize, job.block->length - offset);
            const char* data = job.block->buffer.data() + offset;
            ChunkResult& r = job.block->results[size_t(job.chunk)];
            r.checkSum = kdchunk::weakCheckSum(data, length);
            r.md5 = md5Text(data, length);
            done(job.block);
        }
    }

    void md5Loop() {
        Md5Hash::getFileMd5Ini();
        for (;;) {
            Block* block = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock,
                          [this] { return m_stop || (m_md5Finish && !m_md5Finished) || !m_md5Jobs.empty(); });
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
    std::vector<std::thread> m_workers;
    std::thread m_md5Thread;
};

void logReadFailure(const QString& path) {
    kdLog::logText(kLogCategory, kdLog::KD_ERROR, QString::fromUtf8("%1 文件映射视图创建失败").arg(path));
}

void logChanged(const QString& path) {
    kdLog::logText(kLogCategory, kdLog::KD_ERROR, QString::fromUtf8("%1 文件不存在或者被修改").arg(path));
}

// Blocks of a whole-file pass: 4 chunks each (windows hold exactly 8 of them), 4 in flight.
constexpr qint64 kBlockChunks = 4;
constexpr int kBlocksInFlight = 4;

}  // namespace

normalTransfer::normalTransfer() {
    clearTaskInfo();
}

normalTransfer::~normalTransfer() = default;

void normalTransfer::clearTaskInfo() {
    m_reusedChunks = 0;
    m_chunkStates.clear();
    m_reusedServerChunks.clear();
    m_serverChunks.clear();
    m_replyDeltas.clear();
    m_checkSumIndex.clear();
    m_prefix.clear();
    m_sendDeltas.clear();
    m_chunkData.clear();
    m_progress = nullptr;
    m_view = nullptr;
    m_cursor = nullptr;
}

void normalTransfer::weakCheckSumCalculate(QByteArray* data, unsigned long& a, unsigned long& b) {
    quint32 sa = 0;
    quint32 sb = 0;
    if (data)
        kdchunk::weakSums(data->constData(), data->size(), sa, sb);
    a = sa;
    b = sb;
}

void normalTransfer::weakCheckSumCalculate(unsigned long& a, unsigned long& b, char out, char in) {
    quint32 sa = quint32(a);
    quint32 sb = quint32(b);
    kdchunk::weakRoll(sa, sb, out, in);
    a = sa;
    b = sb;
}

boost::shared_ptr<ChunkStatus> normalTransfer::createNewChunkInfo(QByteArray* data, int mode) {
    boost::shared_ptr<ChunkStatus> rec(new ChunkStatus);
    ChunkStatusList empty;
    ChunkStatusList& list = m_progress ? *m_progress : empty;
    const int n = list.size();
    rec->state = 1;
    rec->id = n;
    rec->size = data ? data->size() : 0;

    if (mode == 0) {
        quint32 a = 0;
        quint32 b = 0;
        if (data)
            kdchunk::weakSums(data->constData(), data->size(), a, b);
        m_sumA = a;
        m_sumB = b;
        m_checkSum = kdchunk::weakValue(m_sumA, m_sumB);
        rec->checkSum = m_checkSum;
        rec->md5 = data ? md5Text(data->constData(), data->size()) : QByteArray(kdchunk::kEmptyMd5);
    }

    // Inserting before the last entry needs one; on an empty list the record is placed first.
    if (mode == 0 || mode == 1 || (mode == 2 && n == 0)) {
        if (n == 0) {
            rec->pre = -1;
            rec->offset = 0;
        } else {
            const ChunkStatus& last = *list.last();
            rec->pre = last.id;
            rec->offset = last.offset + last.size;
        }
        if (mode == 2) {
            rec->checkSum = m_checkSum;
            rec->md5 = m_windowMd5;
        }
        m_chunkStates.append('1');
    } else if (mode == 2) {
        rec->checkSum = m_checkSum;
        rec->md5 = m_windowMd5;
        ChunkStatus& last = *list.last();
        if (n >= 2) {
            const ChunkStatus& prev = *list.at(n - 2);
            rec->pre = last.pre;
            rec->offset = prev.offset + prev.size;
        } else {
            rec->pre = -1;
            rec->offset = 0;
        }
        last.pre = rec->id;
        last.offset = rec->offset + rec->size;
        m_chunkStates.insert(std::min(n - 1, m_chunkStates.size()), '1');
        if (last.state == 0) {
            last.state = 3;
            if (n < m_chunkStates.size())
                m_chunkStates[n] = '3';
        }
    }
    return rec;
}

boost::shared_ptr<ChunkStatus> normalTransfer::createExistedChunkInfo(int serverIndex,
                                                                      bool insertBeforeLast) {
    boost::shared_ptr<ChunkStatus> rec(new ChunkStatus);
    if (serverIndex < 0 || serverIndex >= m_serverChunks.size())
        return rec;
    const ChunkStatus& s = *m_serverChunks.at(serverIndex);
    ChunkStatusList empty;
    ChunkStatusList& list = m_progress ? *m_progress : empty;
    const int n = list.size();
    rec->id = s.id;
    rec->checkSum = s.checkSum;
    rec->md5 = s.md5;
    rec->size = s.size;

    if (!insertBeforeLast || n == 0) {
        if (n == 0) {
            rec->offset = 0;
            rec->pre = -1;
        } else {
            const ChunkStatus& last = *list.last();
            rec->offset = last.offset + last.size;
            rec->pre = last.id;
        }
        if (rec->pre == s.pre) {
            rec->state = 0;
            rec->next = s.next;
            m_chunkStates.append('0');
        } else {
            rec->state = 3;
            m_chunkStates.append('3');
        }
        return rec;
    }

    ChunkStatus& last = *list.last();
    int at = 0;
    if (n < 2) {
        rec->pre = -1;
        rec->next = last.id;
        rec->offset = 0;
        last.pre = rec->id;
        last.offset = rec->size;
        rec->state = s.pre == -1 ? 0 : 3;
        at = 0;
    } else {
        const ChunkStatus& prev = *list.at(n - 2);
        rec->pre = last.pre;
        rec->next = last.id;
        rec->offset = prev.offset + prev.size;
        last.pre = rec->id;
        last.offset = rec->offset + rec->size;
        rec->state = (rec->pre == s.pre && rec->next == s.next) ? 0 : 3;
        at = n - 1;
    }
    m_chunkStates.insert(std::min(at, m_chunkStates.size()), rec->state == 0 ? '0' : '3');
    if (last.state == 0) {
        last.state = 3;
        if (n < m_chunkStates.size())
            m_chunkStates[n] = '3';
    } else if (last.state == 3 && s.next == last.id) {
        last.state = 0;
        if (n < m_chunkStates.size())
            m_chunkStates[n] = '0';
    }
    return rec;
}

void normalTransfer::directCreateNewProgress() {
    if (!m_progress)
        return;
    for (const boost::shared_ptr<ChunkStatus>& s : m_serverChunks) {
        boost::shared_ptr<ChunkStatus> rec(new ChunkStatus);
        rec->id = s->id;
        rec->pre = s->pre;
        rec->next = s->next;
        rec->offset = s->offset;
        rec->size = s->size;
        rec->checkSum = s->checkSum;
        rec->md5 = s->md5;
        rec->state = 1;
        m_progress->append(rec);
    }
}

void normalTransfer::fillProgress(bool markRelinked) {
    if (!m_progress || m_progress->isEmpty())
        return;
    ChunkStatusList& list = *m_progress;
    const int n = list.size();
    auto relink = [&](int i) {
        if (markRelinked && i < m_chunkStates.size() && m_chunkStates.at(i) == '0') {
            m_chunkStates[i] = '3';
            list[i]->state = 3;
        }
    };
    if (list.at(n - 1)->next != -1)
        relink(n - 1);
    list[n - 1]->next = -1;
    for (int i = n - 2; i >= 0; --i) {
        if (list.at(i)->next != list.at(i + 1)->id)
            relink(i);
        list[i]->next = list.at(i + 1)->id;
    }
}

void normalTransfer::completeProgress(ChunkStatusList* progress, int mode) {
    if (!progress)
        return;
    ChunkStatusList& list = *progress;
    const ChunkDeltaList& r = m_replyDeltas;
    const QByteArray& c = m_chunkStates;

    auto takeAll = [&](int i, int j) {
        list[i]->id = r.at(j)->id;
        list[i]->pre = r.at(j)->pre;
        list[i]->next = r.at(j)->next;
        if (!r.at(j)->needUpload)
            list[i]->state = 0;
    };

    if (mode == 1) {
        // The reply holds one entry per chunk in chunk order; extra entries are ignored.
        const int n = std::min(r.size(), list.size());
        for (int i = 0; i < n; ++i)
            takeAll(i, i);
        return;
    }
    if (mode != 5)
        return;

    const int states = std::min(c.size(), list.size());
    if (r.size() == m_sendDeltas.size()) {
        int j = 0;
        for (int i = 0; i < states && j < r.size(); ++i) {
            if (c.at(i) == '1') {
                takeAll(i, j);
                ++j;
            } else if (c.at(i) == '3') {
                list[i]->pre = r.at(j)->pre;
                list[i]->next = r.at(j)->next;
                list[i]->state = 0;
                ++j;
            }
        }
        return;
    }

    // The reply names only the new chunks: a kept chunk takes the ids of its new neighbours.
    // Every index into the reply is checked; an entry the reply does not cover stays unchanged.
    const int L = states;
    if (L == 0)
        return;
    auto has = [&](int j) { return j >= 0 && j < r.size(); };
    int b = 0;
    if (c.at(0) == '1') {
        if (has(0))
            takeAll(0, 0);
        b = 1;
    } else if (c.at(0) == '3' && L > 1 && c.at(1) == '1') {
        if (has(0)) {
            list[0]->next = r.at(0)->id;
            list[0]->state = 0;
        }
    }
    if (L < 2)
        return;
    for (int i = 1; i <= L - 2; ++i) {
        if (c.at(i) == '1') {
            if (has(b))
                takeAll(i, b);
            ++b;
        } else if (c.at(i) == '3') {
            if (c.at(i - 1) == '1' && has(b - 1))
                list[i]->pre = r.at(b - 1)->id;
            if (c.at(i + 1) == '1' && has(b))
                list[i]->next = r.at(b)->id;
            list[i]->state = 0;
        }
    }
    const int last = L - 1;
    if (c.at(last) == '1') {
        if (has(b))
            takeAll(last, b);
    } else if (c.at(last) == '3' && c.at(L - 2) == '1') {
        if (has(b - 1))
            list[last]->pre = r.at(b - 1)->id;
        list[last]->state = 0;
    }
}

bool normalTransfer::fileUnchanged(const QString& path) const {
    if (::access(QFile::encodeName(path).constData(), F_OK) != 0)
        return false;
    const kdQFileInfoWinT info(path);
    return info.lastModified().toMSecsSinceEpoch() == m_expectedMtime;
}

int normalTransfer::calWeakHash(const FileMetaInfo& file, int mode) {
    if (mode == 1) {
        quint32 a = 0;
        quint32 b = 0;
        kdchunk::weakSums(m_chunkData.constData(), m_chunkData.size(), a, b);
        m_sumA = a;
        m_sumB = b;
        m_checkSum = kdchunk::weakValue(m_sumA, m_sumB);
        m_lastCheckSum = m_checkSum;
        m_lastMd5 = md5Text(m_chunkData.constData(), m_chunkData.size());
        return KD_OK;
    }
    if (mode == 2) {
        quint32 a = 0;
        quint32 b = 0;
        const int n = std::min(m_prefix.size(), m_chunkData.size());
        kdchunk::weakSums(m_chunkData.constData(), n, a, b);
        m_sumA = a;
        m_sumB = b;
        m_checkSum = kdchunk::weakValue(m_sumA, m_sumB);
        return KD_OK;
    }
    if (mode != 0)
        return KD_OK;

    if (!m_cursor)
        return KD_CANCLE;
    m_inByte = *m_cursor;
    if (!m_prefix.isEmpty()) {
        const int out = m_prefix.size() - 1;
        if (out < m_chunkData.size())
            m_outByte = m_chunkData.at(out);
    }
    m_chunkData.append(*m_cursor);
    if (m_prefix.isEmpty()) {
        const QString path = QString::fromStdWString(file.absPath);
        if (!fileUnchanged(path)) {
            kdLog::logText(kLogCategory, kdLog::KD_ERROR,
                           QString::fromUtf8("%1 文件不存在或者被修改").arg(path));
            return KD_CANCLE;
        }
    }
    ++m_cursor;
    ++m_position;
    kdchunk::weakRoll(m_sumA, m_sumB, m_outByte, m_inByte);
    m_checkSum = kdchunk::weakValue(m_sumA, m_sumB);
    if (m_prefix.isEmpty()) {
        m_lastCheckSum = m_checkSum;
        m_lastMd5 = md5Text(m_chunkData.constData(), m_chunkData.size());
    }
    return KD_OK;
}

int normalTransfer::hashWholeFile(kdfs::FileHandle& file, const QString& path, qint64 size,
                                  std::string& fileMd5, const ChunkBytesHook& onChunk) {
    fileMd5.clear();
    if (!m_progress)
        return KD_CANCLE;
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
            m_windowBuffer = std::vector<char>();
            logReadFailure(path);
            return KD_CANCLE;
        }
        for (qint64 off = 0, i = 0; off < size; off += kdchunk::kChunkSize, ++i) {
            const qint64 len = std::min(kdchunk::kChunkSize, size - off);
            if (onChunk)
                onChunk(i, data + off, len);
            addChunk(data + off, len, kdchunk::weakCheckSum(data + off, len), md5Text(data + off, len));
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

    const int workers = std::max(1, std::min(3, QThread::idealThreadCount() - 2));
    const qint64 blockBytes = kBlockChunks * kdchunk::kChunkSize;
    std::vector<HashPipeline::Block> blocks(kBlocksInFlight);
    std::deque<HashPipeline::Block*> inFlight;
    int result = KD_OK;
    qint64 chunkIndex = 0;
    {
        HashPipeline pipeline(workers);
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
            HashPipeline::Block* block = &blocks[size_t(k % kBlocksInFlight)];
            if (inFlight.size() == size_t(kBlocksInFlight))
                harvest();
            const qint64 len = std::min(blockBytes, size - offset);
            if (block->buffer.size() < size_t(len))
                block->buffer.resize(size_t(blockBytes));
            const kdfs::IoResult r = file.readAt(block->buffer.data(), size_t(len), offset);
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
            if ((offset + len) % kdchunk::kWindowSize == 0 && offset + len < size && !fileUnchanged(path)) {
                logChanged(path);
                result = KD_CANCLE;
                break;
            }
        }
        while (!inFlight.empty())
            harvest();
        pipeline.finishFileMd5();
        if (result == KD_OK)
            fileMd5 = pipeline.fileMd5();
    }
    if (result == KD_OK && !fileUnchanged(path)) {
        logChanged(path);
        result = KD_CANCLE;
    }
    if (result != KD_OK)
        fileMd5.clear();
    return result;
}

// ---------------------------------------------------------------------------------------------
// Service commands

ITransferApi::~ITransferApi() = default;

namespace {

class TervioTransferApi : public ITransferApi {
public:
    int addFile(qint64 tuid, FileMetaInfo& file, ChunkDeltaList& chunks) override {
        return TervioAPI::getInstance().addFile(tuid, file, chunks);
    }
    int incSendChunkDeltaList(qint64 tuid, FileMetaInfo& file, const ChunkDeltaList& in,
                              ChunkDeltaList& out) override {
        return TervioAPI::getInstance().incSendChunkDeltaList(tuid, file, in, out);
    }
    int getServerFileChunkInfo(qint64 tuid, qint64 fileId, qint64 version, ChunkStatusList& chunks) override {
        return TervioAPI::getInstance().getServerFileChunkInfo(tuid, fileId, version, chunks);
    }
};

void logLine(int priority, const QString& text) {
    kdLog::logText(kLogCategory, priority, text);
}

QString pathOf(const FileMetaInfo& info) {
    return QString::fromStdWString(info.absPath);
}

qint64 currentMtime(const QString& path) {
    return kdQFileInfoWinT(path).lastModified().toMSecsSinceEpoch();
}

ChunkDeltaList deepCopy(const ChunkDeltaList& in) {
    ChunkDeltaList out;
    for (const boost::shared_ptr<ChunkDeltaInfo>& d : in)
        out.append(boost::shared_ptr<ChunkDeltaInfo>(new ChunkDeltaInfo(d ? *d : ChunkDeltaInfo())));
    return out;
}

}  // namespace

void normalTransfer::setApi(ITransferApi* api) {
    m_api = api;
}

ITransferApi* normalTransfer::api() const {
    static TervioTransferApi s_api;
    return m_api ? m_api : &s_api;
}

// ---------------------------------------------------------------------------------------------
// Delta lists

void normalTransfer::createNewChunkDeltaList(bool incremental) {
    if (!m_progress)
        return;
    const ChunkStatusList& list = *m_progress;
    const int n = list.size();
    for (int i = 0; i < n; ++i) {
        const ChunkStatus& c = *list.at(i);
        if (incremental && c.state == 0)
            continue;
        boost::shared_ptr<ChunkDeltaInfo> d(new ChunkDeltaInfo);
        d->checkSum = c.checkSum;
        d->md5 = c.md5;
        d->size = c.size;
        d->id = c.id;
        d->pre = c.pre;
        d->next = c.next;
        if (!incremental) {
            d->isNewChunk = d->generPre = d->generNext = d->needUpload = true;
            d->operation = 1;
        } else {
            const bool isNew = c.state == 1;
            d->isNewChunk = isNew;
            d->needUpload = isNew;
            d->operation = isNew ? 1 : 3;
            d->generPre = i > 0 && list.at(i - 1)->state == 1;
            d->generNext = i + 1 < n && list.at(i + 1)->state == 1;
        }
        m_sendDeltas.append(d);
    }
    if (!incremental)
        return;
    for (int j = 0; j < m_serverChunks.size(); ++j) {
        if (j < m_reusedServerChunks.size() && m_reusedServerChunks.testBit(j))
            continue;
        const ChunkStatus& s = *m_serverChunks.at(j);
        boost::shared_ptr<ChunkDeltaInfo> d(new ChunkDeltaInfo);
        d->id = s.id;
        d->checkSum = s.checkSum;
        d->md5 = s.md5;
        d->size = s.size;
        d->pre = d->next = -1;
        d->operation = 2;
        m_sendDeltas.append(d);
    }
}

void normalTransfer::createChunkDelList(ChunkDeltaList& out) {
    if (!m_progress)
        return;
    for (const boost::shared_ptr<ChunkStatus>& c : *m_progress) {
        boost::shared_ptr<ChunkDeltaInfo> d(new ChunkDeltaInfo);
        d->id = c->id;
        d->size = c->size;
        d->md5 = c->md5;
        d->checkSum = c->checkSum;
        d->pre = d->next = -1;
        d->operation = 2;
        out.append(d);
    }
}

bool normalTransfer::takeWholeReply() {
    if (!m_progress)
        return false;
    if (m_replyDeltas.size() < m_progress->size()) {
        kdLog::log(kLogCategory, kdLog::KD_ERROR, "%s%s%-40s", "", "",
                   qPrintable(QStringLiteral("chunk list reply names %1 of %2 chunks")
                                  .arg(m_replyDeltas.size())
                                  .arg(m_progress->size())));
        return false;
    }
    completeProgress(m_progress, 1);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Uploads

int normalTransfer::openSource(const FileMetaInfo& info, kdfs::FileHandle& file) {
    const QString path = pathOf(info);
    // A link is not a file to upload: its target may lie anywhere.
    if (file.open(path, kdfs::AccessRead, kdfs::Disposition::OpenExisting,
                  kdfs::OpenSequential | kdfs::OpenNoFollow))
        return KD_OK;
    if (file.openError() == kdfs::OpenError::NotFound) {
        logLine(kdLog::KD_WARN, QString::fromUtf8("%1( %2 ) 文件不存在").arg(path).arg(info.id));
        return KD_CANCLE;
    }
    logLine(kdLog::KD_ERROR, QString::fromUtf8("%1 文件不存在或者读锁，句柄创建失败").arg(path));
    return KD_FILEACCESSERR;
}

int normalTransfer::hashForUpload(kdfs::FileHandle& file, const QString& path, TransferAssistant& assistant,
                                  std::string& fileMd5) {
    const qint64 size = kdQFileInfoWinT(path).size();
    if (size < 0) {
        logLine(kdLog::KD_ERROR, QString::fromUtf8("%1 文件不存在或者被修改").arg(path));
        return KD_CANCLE;
    }
    return hashWholeFile(file, path, size, fileMd5,
                         [&assistant](qint64 index, const char* data, qint64 length) {
                             assistant.saveToBuff(unsigned(index), data, unsigned(length));
                         });
}

int normalTransfer::uploadNewFile(qint64 tuid, FileMetaInfo& info, TransferAssistant& assistant) {
    clearTaskInfo();
    const QString path = pathOf(info);
    m_expectedMtime = info.mtime;
    if (currentMtime(path) != m_expectedMtime) {
        logLine(kdLog::KD_ERROR, QString::fromUtf8("%1：文件任务生成后，又有了改变").arg(path));
        return KD_CANCLE;
    }
    const std::string oldMd5 = info.md5;
    if (info.size == 0) {
        info.md5 = kdchunk::kEmptyMd5;
        m_replyDeltas.clear();
        const int rc = api()->addFile(tuid, info, m_replyDeltas);
        if (rc != KD_OK)
            info.md5 = oldMd5;
        return rc;
    }
    kdfs::FileHandle file;
    const int opened = openSource(info, file);
    if (opened != KD_OK)
        return opened;
    m_progress = &assistant.getProgress();
    m_progress->clear();

    std::string md5;
    const int hashed = hashForUpload(file, path, assistant, md5);
    file.close();
    if (hashed != KD_OK)
        return hashed;
    info.md5 = md5;
    fillProgress(false);
    createNewChunkDeltaList(false);
    m_replyDeltas = deepCopy(m_sendDeltas);
    const int rc = api()->addFile(tuid, info, m_replyDeltas);
    if (rc != KD_OK) {
        info.md5 = oldMd5;
        return rc;
    }
    if (!takeWholeReply()) {
        info.md5 = oldMd5;
        return KD_API_PARSE_ERROR;
    }
    return KD_OK;
}

int normalTransfer::uploadModifiedFile(qint64 tuid, FileMetaInfo& info, TransferAssistant& assistant,
                                       bool& unchanged) {
    clearTaskInfo();
    const QString path = pathOf(info);
    kdfs::FileHandle file;
    const int opened = openSource(info, file);
    if (opened != KD_OK)
        return opened;
    m_expectedMtime = info.mtime;
    if (currentMtime(path) != m_expectedMtime) {
        logLine(kdLog::KD_WARN,
                QString::fromUtf8("文件%1修改上传任务生成后，上传前，修改时间变了,cancle掉").arg(path));
        return KD_CANCLE;
    }
    m_progress = &assistant.getProgress();
    if (info.size <= kdchunk::kIncrementalThreshold)
        return directUploadFile(tuid, info, file, assistant, unchanged);
    if (!m_progress->isEmpty()) {
        // The chunk table stored with the recorded version is the base.
        m_serverChunks = *m_progress;
        m_serverChunks.removeAll(boost::shared_ptr<ChunkStatus>());
        m_progress->clear();
        return increUploadFile(tuid, info, file, assistant, unchanged);
    }
    const int rc = api()->getServerFileChunkInfo(tuid, info.id, info.version, m_serverChunks);
    if (rc != KD_OK)
        return rc;
    m_progress->clear();
    if (m_serverChunks.isEmpty())
        return directUploadFile(tuid, info, file, assistant, unchanged);
    return increUploadFile(tuid, info, file, assistant, unchanged);
}

int normalTransfer::directUploadFile(qint64 tuid, FileMetaInfo& info, kdfs::FileHandle& file,
                                     TransferAssistant& assistant, bool& unchanged) {
    const QString path = pathOf(info);
    const std::string keptMd5 = info.md5;
    ChunkDeltaList drops;
    createChunkDelList(drops);
    m_progress->clear();

    auto sameContent = [&](const char* message) {
        logLine(kdLog::KD_ERROR, QString::fromUtf8(message).arg(path));
        info.atime = QFileInfo(path).lastRead().toMSecsSinceEpoch();
        info.mtime = currentMtime(path);
        unchanged = true;
        return KD_CANCLE;
    };

    if (info.size == 0) {
        info.md5 = kdchunk::kEmptyMd5;
        m_sendDeltas.clear();
        if (keptMd5 == info.md5)
            return sameContent(
                "要修改上传的文件%1大小为0，并且db中旧的MD5和文件当前的MD5一致，该任务无需继续执行");
        const int rc = api()->incSendChunkDeltaList(tuid, info, drops, m_replyDeltas);
        if (rc != KD_OK)
            info.md5 = keptMd5;
        return rc;
    }

    std::string md5;
    const int hashed = hashForUpload(file, path, assistant, md5);
    if (hashed != KD_OK)
        return hashed;
    info.md5 = md5;
    fillProgress(false);
    createNewChunkDeltaList(false);
    m_sendDeltas.append(drops);
    m_replyDeltas.clear();
    if (info.md5 == keptMd5)
        return sameContent("修改上传的文件%1当前的内容和db中旧版本的内容一致，无需继续执行此任务");
    const int rc = api()->incSendChunkDeltaList(tuid, info, m_sendDeltas, m_replyDeltas);
    if (rc != KD_OK) {
        info.md5 = keptMd5;
        return rc;
    }
    if (!takeWholeReply()) {
        info.md5 = keptMd5;
        return KD_API_PARSE_ERROR;
    }
    return KD_OK;
}

// ---------------------------------------------------------------------------------------------
// Downloads

int normalTransfer::openTarget(const QString& savePath, kdfs::FileHandle& target) {
    // The target lies below the sync root and is reached without following any link there.
    const unsigned flags = kdfs::OpenSequential | kdfs::OpenUnderSyncRoot;
    if (target.open(savePath, kdfs::AccessWrite, kdfs::Disposition::CreateAlways, flags))
        return KD_OK;
    const QString folder = savePath.left(savePath.lastIndexOf('/'));
    if (!folder.isEmpty() && ::access(QFile::encodeName(folder).constData(), F_OK) != 0) {
        logLine(kdLog::KD_ERROR, QString::fromUtf8("检测到.tervio.cache目录不存在，开始创建"));
        if (!createSysHidenFolder(folder.toStdWString())) {
            logLine(kdLog::KD_ERROR, QString::fromUtf8("%1 文件写锁，句柄创建失败").arg(savePath));
            return KD_FILEACCESSERR;
        }
        if (target.open(savePath, kdfs::AccessWrite, kdfs::Disposition::CreateAlways, flags))
            return KD_OK;
        // The folder was missing: a local error, not a reason to give the file up.
        logLine(kdLog::KD_ERROR, QString::fromUtf8("%1 文件写锁，句柄创建失败").arg(savePath));
        return KD_FILEACCESSERR;
    }
    logLine(kdLog::KD_ERROR, QString::fromUtf8("%1 文件写锁，句柄创建失败").arg(savePath));
    return KD_CANCLE;
}

int normalTransfer::directDownloadFile(qint64 tuid, const FileMetaInfo& info, const QString& savePath,
                                       qint64 version, qint64 size) {
    const int rc = fetchServerTable(tuid, info.id, version, size);
    if (rc != KD_OK)
        return rc;
    directCreateNewProgress();
    kdfs::FileHandle target;
    const int opened = openTarget(savePath, target);
    if (opened != KD_OK)
        return opened;
    // The target gets the length of the version being downloaded.
    if (!target.setLength(size))
        return KD_SET_LENGTH_FAILED;
    return KD_OK;
}

int normalTransfer::downloadFile(qint64 tuid, const FileMetaInfo& local, const QString& savePathIn,
                                 qint64 version, qint64 size, TransferAssistant& assistant) {
    clearTaskInfo();
    const QString& savePath = savePathIn;
    m_targetPath = savePath;
    const QString path = pathOf(local);
    const bool haveLocal = ::access(QFile::encodeName(path).constData(), F_OK) == 0;
    if (haveLocal)
        m_expectedMtime = currentMtime(path);
    const qint64 oldSize = haveLocal ? kdQFileInfoWinT(path).size() : 0;
    if (!haveLocal || size <= kdchunk::kIncrementalThreshold || oldSize <= 0) {
        if (size == 0)
            return KD_OK;
        m_progress = &assistant.getProgress();
        m_progress->clear();
        return directDownloadFile(tuid, local, savePath, version, size);
    }

    // A changed large file: its chunks are taken from the old local copy where it has them.
    kdfs::FileHandle oldFile;
    if (!oldFile.open(path, kdfs::AccessRead, kdfs::Disposition::OpenExisting, kdfs::OpenSequential)) {
        logLine(kdLog::KD_ERROR, QString::fromUtf8("%1 文件不存在或者读锁，句柄创建失败").arg(path));
        return KD_OLD_COPY_UNREADABLE;
    }
    kdfs::FileHandle newFile;
    const int opened = openTarget(savePath, newFile);
    if (opened != KD_OK)
        return opened;
    if (!newFile.setLength(size))
        return KD_SET_LENGTH_FAILED;

    ChunkStatusList previous = assistant.getProgress();
    previous.removeAll(boost::shared_ptr<ChunkStatus>());
    m_progress = &assistant.getProgress();
    m_progress->clear();

    // The stored table is used only while it still describes the local copy: same last-write
    // time as recorded, and chunk after chunk over the copy's whole length.
    bool tableFits = !previous.isEmpty() && m_expectedMtime == local.mtime;
    qint64 offset = 0;
    for (int i = 0; tableFits && i < previous.size(); ++i) {
        const ChunkStatus& c = *previous.at(i);
        tableFits = c.offset == offset && c.size >= 1 && c.size <= kdchunk::kChunkSize;
        offset += c.size;
    }
    tableFits = tableFits && offset == oldSize;

    int rc = tableFits ? increDownloadFile1(tuid, local, version, size, oldFile, newFile, previous)
                       : increDownloadFile(tuid, local, version, size, oldFile, newFile);
    if (rc == KD_OK && m_reusedChunks > 0 && !newFile.flush()) {
        logLine(kdLog::KD_ERROR, QString::fromUtf8("%1 文件写入失败").arg(savePath));
        rc = KD_FILEACCESSERR;
    }
    return rc;
}
