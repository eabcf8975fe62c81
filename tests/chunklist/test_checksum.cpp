/*
 * Checks the library's weak checksum as computed over a block, by the member functions that the
 * peer reaches, and by rolling a window on byte by byte. Fixed numbers and naiveWeak() supply the
 * expected values. The rolling test compares each shift with the block checksum, then ties that to
 * naiveWeak() at a few shifts.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "NormalTransferPeer.h"

using chunktest::naiveWeak;

namespace {

std::vector<char> randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<char> v(n);
    for (char& c : v)
        c = static_cast<char>(byte(gen));
    return v;
}

}  // namespace

TEST(WeakChecksum, KnownValues) {
    EXPECT_EQ(kdchunk::weakCheckSum("", 0), 0u);
    // Starting at 7 shows that weakSums() sets the sums and does not add to them: otherwise a
    // would end at 301, not 294.
    quint32 a = 7;
    quint32 b = 7;
    kdchunk::weakSums("abc", 3, a, b);
    EXPECT_EQ(a, 294u);
    EXPECT_EQ(b, 586u);
    EXPECT_EQ(kdchunk::weakCheckSum("abc", 3), 0x024A0126u);
    EXPECT_EQ(kdchunk::weakCheckSum("abc", 3), 38404390u);
    // One byte of -1 makes both sums -1, which is 65535 modulo 65536.
    EXPECT_EQ(kdchunk::weakCheckSum("\xFF", 1), 0xFFFFFFFFu);
    // 0x80 is -128: a = -128, b = -128 modulo 65536.
    EXPECT_EQ(kdchunk::weakCheckSum("\x80", 1), 0xFF80FF80u);
}

TEST(WeakChecksum, MatchesDefinitionOnRandomData) {
    // Lengths around the wrap of the 16-bit sums and a whole chunk; bytes >= 0x80 are signed.
    const std::vector<size_t> lengths = {
        1, 2, 3, 255, 256, 257, 65535, 65536, 65537, 1000003, size_t(kdchunk::kChunkSize)};
    unsigned seed = 1;
    for (size_t n : lengths) {
        const std::vector<char> data = randomBytes(n, seed++);
        EXPECT_EQ(kdchunk::weakCheckSum(data.data(), qint64(n)), naiveWeak(data.data(), qint64(n))) << n;
    }
    // All bytes 0xFF: large negative sums.
    const std::vector<char> ff(size_t(kdchunk::kChunkSize), '\xFF');
    EXPECT_EQ(kdchunk::weakCheckSum(ff.data(), qint64(ff.size())), naiveWeak(ff.data(), qint64(ff.size())));
}

TEST(WeakChecksum, MemberBlockSumsAgreeWithFreeFunction) {
    normalTransfer t;
    normalTransferPeer peer(t);
    const std::vector<char> data = randomBytes(5000, 42);
    QByteArray bytes(data.data(), int(data.size()));
    unsigned long a = 1;
    unsigned long b = 1;
    peer.blockSums(&bytes, a, b);
    EXPECT_EQ(quint32(b << 16 | a), naiveWeak(data.data(), qint64(data.size())));
    // The 32-bit cast above drops whatever b holds beyond 16 bits, so the range of both sums is
    // checked separately.
    EXPECT_LT(a, 65536ul);
    EXPECT_LT(b, 65536ul);
}

TEST(WeakChecksum, RollingStepEqualsBlockChecksumAtEveryOffset) {
    const qint64 c = kdchunk::kChunkSize;
    const int shifts = 96;
    // The extra bytes feed the window: the last shift takes in data[c + 95], the final byte.
    const std::vector<char> data = randomBytes(size_t(c + shifts), 7);
    quint32 a = 0;
    quint32 b = 0;
    kdchunk::weakSums(data.data(), c, a, b);
    ASSERT_EQ(kdchunk::weakValue(a, b), naiveWeak(data.data(), c));
    normalTransfer t;
    normalTransferPeer peer(t);
    unsigned long ma = a;
    unsigned long mb = b;
    for (int k = 1; k <= shifts; ++k) {
        // Moves the window from k - 1 to k: at k = 1, data[0] leaves and data[c] enters.
        kdchunk::weakRoll(a, b, data[size_t(k - 1)], data[size_t(k - 1 + c)]);
        peer.roll(ma, mb, data[size_t(k - 1)], data[size_t(k - 1 + c)]);
        const quint32 expected = kdchunk::weakCheckSum(data.data() + k, c);
        // Each step starts from the sums of the one before, so a wrong value would spoil later
        // shifts too; the test stops at the first.
        ASSERT_EQ(kdchunk::weakValue(a, b), expected) << "offset " << k;
        ASSERT_EQ(quint32(mb << 16 | ma), expected) << "offset " << k;
    }
    // The block checksum itself is checked against the definition at a few offsets.
    for (int k : {1, shifts / 2, shifts})
        EXPECT_EQ(kdchunk::weakCheckSum(data.data() + k, c), naiveWeak(data.data() + k, c));
}
