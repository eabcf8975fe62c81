// MD5 over whole blocks, one message or eight side by side, against the library digest.
#include <gtest/gtest.h>

#include <QByteArray>
#include <array>
#include <string>

#include "common/support/TransferFiles.h"
#include "kdtransfer/internal/Md5Lanes.h"
#include "kdutils/Md5Hash.h"

using kdtest::patternBytes;

namespace {

std::string reference(const QByteArray& bytes, int from, int length) {
    return Md5Hash::getStringMd5(bytes.constData() + from, length);
}

const unsigned char* bytesAt(const QByteArray& bytes, int at) {
    return reinterpret_cast<const unsigned char*>(bytes.constData()) + at;
}

// The digest of |length| bytes: whole blocks first, the rest through finish.
std::string scalar(const QByteArray& bytes, int length) {
    kdmd5::State s;
    kdmd5::init(s);
    const size_t whole = size_t(length) / kdmd5::kBlock;
    kdmd5::blocks(s, bytesAt(bytes, 0), whole);
    return kdmd5::finish(s, bytesAt(bytes, int(whole * kdmd5::kBlock)),
                         size_t(length) - whole * kdmd5::kBlock);
}

}  // namespace

// Every length around the padding's edges, and a chunk's.
TEST(Md5Lanes, OneMessageHasTheLibrarysDigest) {
    const QByteArray bytes = patternBytes(2097143, 5);
    for (int length : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65536, 2097143}) {
        EXPECT_EQ(reference(bytes, 0, length), scalar(bytes, length)) << length;
    }
    // finish alone over any number of bytes.
    kdmd5::State s;
    kdmd5::init(s);
    EXPECT_EQ(reference(bytes, 0, 5000), kdmd5::finish(s, bytesAt(bytes, 0), 5000));
}

// Eight messages of different contents and lengths side by side, with lanes left out and lanes
// joining at different points: each lane ends with its own message's digest, however the
// processor runs the lanes.
class LanesTest : public ::testing::TestWithParam<kdmd5::Lanes> {
protected:
    void TearDown() override { kdmd5::useLanes(kdmd5::Lanes::Avx512); }
};

TEST_P(LanesTest, LanesSideBySideKeepTheirOwnDigests) {
    if (kdmd5::useLanes(GetParam()) != GetParam()) {
        GTEST_SKIP() << "this processor does not run these lanes";
    }
    constexpr int kLength = 64 * 1000 + 37;
    std::array<QByteArray, kdmd5::kLanes> messages;
    for (int lane = 0; lane < kdmd5::kLanes; ++lane) {
        messages[size_t(lane)] = patternBytes(kLength, 100 + lane);
    }
    for (unsigned mask : {0xffu, 0x01u, 0x80u, 0x5au, 0x7fu, 0x03u}) {
        std::array<kdmd5::State, kdmd5::kLanes> states;
        std::array<size_t, kdmd5::kLanes> done{};
        for (auto& s : states) {
            kdmd5::init(s);
        }
        // Rounds of different sizes; in odd rounds only the lanes of |mask| take part.
        size_t round = 0;
        for (size_t count : {1u, 7u, 100u, 3u, 400u, 489u}) {
            kdmd5::State* take[kdmd5::kLanes];
            const unsigned char* data[kdmd5::kLanes];
            for (int lane = 0; lane < kdmd5::kLanes; ++lane) {
                const bool in = (round % 2 == 0 || (mask >> lane) & 1u) &&
                                done[size_t(lane)] + count <= size_t(kLength) / kdmd5::kBlock;
                take[lane] = in ? &states[size_t(lane)] : nullptr;
                data[lane] =
                    in ? bytesAt(messages[size_t(lane)], int(done[size_t(lane)] * kdmd5::kBlock)) : nullptr;
                if (in) {
                    done[size_t(lane)] += count;
                }
            }
            kdmd5::blocksInLanes(take, data, count);
            ++round;
        }
        for (int lane = 0; lane < kdmd5::kLanes; ++lane) {
            const size_t at = done[size_t(lane)] * kdmd5::kBlock;
            const std::string got = kdmd5::finish(
                states[size_t(lane)], bytesAt(messages[size_t(lane)], int(at)), size_t(kLength) - at);
            EXPECT_EQ(reference(messages[size_t(lane)], 0, kLength), got)
                << "mask " << mask << " lane " << lane;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LanesTest,
                         ::testing::Values(kdmd5::Lanes::OneByOne, kdmd5::Lanes::Avx2, kdmd5::Lanes::Avx512));
