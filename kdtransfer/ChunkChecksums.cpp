// The weak chunk checksum (block sums and the rolling step) and the window reads of the chunk
// passes.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>

#include "kdtransfer/ChunkGeometry.h"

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
