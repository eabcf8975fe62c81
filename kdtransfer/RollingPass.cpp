// The rolling weak-checksum pass shared by the incremental transfers: a block of one chunk is
// looked up among the service's chunks; when it matches nothing, a window of one chunk slides on
// byte by byte until a match.

#include <algorithm>

#include "kdtransfer/internal/ChunkListPass.h"
#include "kdtransfer/internal/DeltaSupport.h"
#include "kdutils/kdErrorCode.h"

namespace {

using kddelta::logError;

// Folds the sum to 16 bits for the filter: 0x12345678 gives 0x444C, which is bit 12 of word 273.
inline unsigned foldCheckSum(quint32 checkSum) {
    return (checkSum ^ (checkSum >> 16)) & 0xFFFFu;
}

}  // namespace

namespace kdchunk {

// Must run before a scan and again when m_serverChunks changes, as mayMatch knows only the sums
// entered here. Null chunks stay out but still count in the positions; chunks with equal sums
// share one entry.
void RollingPass::indexServerChunks() {
    m_checkSumIndex.clear();
    m_weakFilter.assign(65536 / 64, 0);
    const int n = m_serverChunks.size();
    m_reusedServerChunks = QBitArray(n);
    for (int i = 0; i < n; ++i) {
        if (!m_serverChunks.at(i))
            continue;
        const quint32 cs = m_serverChunks.at(i)->checkSum;
        m_checkSumIndex[cs].push_back(i);
        const unsigned f = foldCheckSum(cs);
        m_weakFilter[f / 64] |= quint64(1) << (f % 64);
    }
}

// False is certain, true only a hint, since different sums can fold to one bit. Before indexing
// the filter is empty and nothing matches.
bool RollingPass::mayMatch(quint32 checkSum) const {
    const unsigned f = foldCheckSum(checkSum);
    return f / 64 < m_weakFilter.size() && (m_weakFilter[f / 64] >> (f % 64) & 1u) != 0;
}

// Both parts are kept because weakRoll needs them, not the combined value, to move on by a byte.
void RollingPass::startWeakSums(const char* data, qint64 length) {
    quint32 a = 0;
    quint32 b = 0;
    kdchunk::weakSums(data, length, a, b);
    m_sumA = a;
    m_sumB = b;
    m_checkSum = kdchunk::weakValue(a, b);
}

// Mode 0 gives the chunk behind the prefix, mode 2 the prefix, any other mode all of m_chunkData.
// Mode 2 also replaces the running sums with the prefix's, so a slide cannot go on from them.
const char* RollingPass::lookupData(int mode, qint64& length) {
    const qint64 k = m_prefix.size();
    const char* base = m_chunkData.constData();
    length = m_chunkData.size();
    if (mode == 0) {
        length = kdchunk::kChunkSize;
        return base + k;
    }
    if (mode == 2) {
        length = k;
        startWeakSums(base, k);
    }
    return base;
}

int RollingPass::fileZoneMap(kdchunk::ZoneStream& stream, qint64 start, qint64 end) {
    if (start < 0 || end <= start)
        return KD_CANCLE;
    const qint64 length = end - start;
    m_position = 0;
    m_windowCount = length / kdchunk::kWindowSize;
    m_tailBytes = length % kdchunk::kWindowSize;
    m_windowIndex = 0;
    return stream.addZone(start, end) ? KD_OK : KD_CANCLE;
}

// |lookup| returns below 0 to end the scan with that code, 0 for no match, above 0 for a match.
// |miss| runs once for a block when neither it nor its slide matched; |done| is asked only between
// blocks.
int RollingPass::rollingScan(kdchunk::ZoneStream& stream, const QString& path, QCryptographicHash* digest,
                             const std::function<int(int mode)>& lookup, const std::function<void()>& miss,
                             const std::function<bool()>& done) {
    const qint64 C = kdchunk::kChunkSize;
    const qint64 total = stream.length();
    qint64 s = 0;  // block start
    m_needBlock = true;
    while (s < total) {
        if (done && done())
            break;
        m_matched = false;
        m_needBlock = false;
        const qint64 m = std::min(C, total - s);
        // The block and every byte a slide may take in.
        const qint64 available = std::min(total - s, m + C - 1);
        // With C = 4 and 20 bytes left this asks for 7: the last slide, k = 3, takes in data[6].
        const char* data = stream.at(s, available);
        if (!data) {
            logError(QString::fromUtf8("%1 文件映射视图创建失败").arg(path));
            m_cursor = nullptr;
            return KD_CANCLE;
        }
        m_view = data;
        m_cursor = data + m;
        if (!fileUnchanged(path)) {
            logError(QString::fromUtf8("%1 文件不存在或者被修改").arg(path));
            m_cursor = nullptr;
            return KD_CANCLE;
        }
        m_prefix.clear();
        // Wraps the bytes without copying, so it is good only as long as the view.
        m_chunkData = QByteArray::fromRawData(data, int(m));
        startWeakSums(data, m);
        // Keeps the block's own sum, because sliding overwrites m_checkSum.
        m_lastCheckSum = m_checkSum;
        m_lastMd5.clear();
        int r = mayMatch(m_checkSum) ? lookup(1) : 0;
        if (r < 0)
            return r;
        qint64 taken = m;
        if (r == 0 && m == C) {
            qint64 k = 1;
            for (; k < C && s + k + C <= total; ++k) {
                m_outByte = data[k - 1];
                m_inByte = data[C + k - 1];
                kdchunk::weakRoll(m_sumA, m_sumB, m_outByte, m_inByte);
                m_checkSum = kdchunk::weakValue(m_sumA, m_sumB);
                if (!mayMatch(m_checkSum))
                    continue;
                m_prefix = QByteArray::fromRawData(data, int(k));
                m_chunkData = QByteArray::fromRawData(data, int(k + C));
                m_cursor = data + k + C;
                r = lookup(0);
                if (r < 0)
                    return r;
                if (r > 0)
                    break;
            }
            if (r > 0) {
                // With C = 4 and a match at k = 2, six bytes are used up: two of prefix, four
                // matched.
                taken = k + C;
            } else {
                // Without a match only the block is used up; the next one starts at s + C, over
                // bytes the slide has already seen.
                m_prefix.clear();
                m_chunkData = QByteArray::fromRawData(data, int(m));
                m_cursor = data + m;
            }
        }
        if (r == 0 && miss)
            miss();
        if (digest)
            digest->addData(data, int(taken));
        m_position = s + taken;
        s += taken;
        m_needBlock = true;
    }
    m_prefix.clear();
    m_chunkData.clear();
    m_view = nullptr;
    m_cursor = nullptr;
    return KD_OK;
}

}  // namespace kdchunk
