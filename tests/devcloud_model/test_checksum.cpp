// The weak checksum and the chunk table of devcloud against naive implementations.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Checksum.h"

namespace {

using devcloud::kChunkSize;

// a = sum of s(i), b = sum of (n - i) * s(i), each modulo 65536, bytes taken as signed values.
uint32_t naiveWeak(const std::string& data) {
    const int64_t n = static_cast<int64_t>(data.size());
    int64_t a = 0;
    // 64 bits are wide enough without reducing on the way: for 300001 bytes of -128 the sum is
    // about -5.8e12.
    int64_t b = 0;
    for (int64_t i = 0; i < n; ++i) {
        // Whether plain char is signed depends on the platform; the cast makes 0xFF count as -1
        // everywhere.
        const int64_t s = static_cast<signed char>(data[static_cast<size_t>(i)]);
        a += s;
        b += (n - i) * s;
    }
    // The % operator keeps the sign of its left side, so a negative sum is lifted first: -1
    // becomes 65535.
    const uint32_t a16 = static_cast<uint32_t>(((a % 65536) + 65536) % 65536);
    const uint32_t b16 = static_cast<uint32_t>(((b % 65536) + 65536) % 65536);
    // For "abc", a = 97 + 98 + 99 = 0x126 and b = 3 * 97 + 2 * 98 + 99 = 0x24A, which gives
    // 0x024A0126.
    return (b16 << 16) | a16;
}

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(rng() & 0xFF);
    return out;
}

TEST(WeakChecksum, KnownValues) {
    struct Case {
        std::string data;
        uint32_t expected;
    };
    // A lone 0xFF is -1 in both halves and a lone 0x80 is -128, or 0xFF80. In the last row b is
    // 254 - 128 = 126 and a is -1, so the halves are 0x007E and 0xFFFF.
    const Case cases[] = {
        {"", 0u},
        {"abc", 0x024A0126u},
        {std::string(1, '\xFF'), 0xFFFFFFFFu},
        {std::string(1, '\x80'), 0xFF80FF80u},
        {std::string("\x7F\x80", 2), (((2 * 127 - 128) & 0xFFFFu) << 16) | ((127 - 128) & 0xFFFFu)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(devcloud::weakChecksum(c.data.data(), c.data.size()), c.expected) << c.data.size();
        EXPECT_EQ(naiveWeak(c.data), c.expected);
    }
}

TEST(WeakChecksum, MatchesNaiveSumOnRandomBytesWithHighBitSet) {
    // 65536 and 65537 bytes lie where the weight n - i of the first byte reaches and passes the
    // modulus.
    for (size_t size : {1u, 2u, 7u, 255u, 65536u, 65537u, 300001u}) {
        std::string data = randomBytes(size, static_cast<uint32_t>(size));
        EXPECT_EQ(devcloud::weakChecksum(data.data(), data.size()), naiveWeak(data)) << size;
    }
    const std::string high(70000, '\xF3');  // every byte negative as a signed value
    EXPECT_EQ(devcloud::weakChecksum(high.data(), high.size()), naiveWeak(high));
}

TEST(WeakChecksum, RollingStepEqualsBlockChecksumOfTheShiftedWindow) {
    const size_t window = static_cast<size_t>(kChunkSize);
    // The 64 extra bytes are the ones that enter the window during the 64 shifts.
    const std::string data = randomBytes(window + 64, 7);
    uint32_t sum = devcloud::weakChecksum(data.data(), window);
    for (size_t shift = 1; shift <= 64; ++shift) {
        // The step gets the byte that leaves and the byte that enters. At shift 1 these are
        // data[0] and data[window]. Each sum is built on the previous one, so an error in one step
        // would carry into the following ones.
        sum = devcloud::weakChecksumRoll(sum, data[shift - 1], data[shift - 1 + window]);
        ASSERT_EQ(sum, devcloud::weakChecksum(data.data() + shift, window)) << shift;
    }
}

TEST(ChunkTable, CutsChunksFromTheStart) {
    const int64_t c = kChunkSize;
    struct Case {
        int64_t size;
        std::vector<int64_t> sizes;
    };
    // Only the last chunk may be shorter than kChunkSize, an exact multiple leaves no empty chunk
    // behind, and no bytes give no chunks.
    const Case cases[] = {
        {0, {}}, {1, {1}}, {c, {c}}, {c + 1, {c, 1}}, {3 * c + 5, {c, c, c, 5}},
    };
    for (const Case& k : cases) {
        const std::string data = randomBytes(static_cast<size_t>(k.size), 3);
        const std::vector<devcloud::ChunkDigest> table = devcloud::chunkTable(data.data(), data.size());
        // Fatal, since the loop indexes the expected sizes by the table's length.
        ASSERT_EQ(table.size(), k.sizes.size()) << k.size;
        int64_t offset = 0;
        for (size_t i = 0; i < table.size(); ++i) {
            EXPECT_EQ(table[i].offset, offset);
            EXPECT_EQ(table[i].size, k.sizes[i]);
            const std::string piece =
                data.substr(static_cast<size_t>(offset), static_cast<size_t>(k.sizes[i]));
            EXPECT_EQ(table[i].checkSum, naiveWeak(piece));
            EXPECT_EQ(table[i].md5, devcloud::md5Hex(piece.data(), piece.size()));
            offset += k.sizes[i];
        }
    }
}

TEST(Md5, HexOfKnownInputs) {
    EXPECT_EQ(devcloud::md5Hex("", 0), devcloud::kEmptyMd5);
    EXPECT_EQ(devcloud::md5Hex("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
    // Feeding the input in pieces must give the digest of the whole.
    devcloud::Md5Stream stream;
    stream.update("a", 1);
    stream.update("bc", 2);
    EXPECT_EQ(stream.hex(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_TRUE(devcloud::isMd5Hex("900150983cd24fb0d6963f7d28e17f72"));
    // Only the lower-case spelling counts as an MD5 text.
    EXPECT_FALSE(devcloud::isMd5Hex("900150983CD24FB0D6963F7D28E17F72"));
    EXPECT_FALSE(devcloud::isMd5Hex("abc"));
}

}  // namespace
