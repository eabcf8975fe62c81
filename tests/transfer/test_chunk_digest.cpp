// The MD5 check of a downloaded chunk taken while the chunk arrives: the bytes reported piece by
// piece, a body that begins again, no pieces at all, a length other than the chunk's, and a stop
// while a piece is being digested.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QThreadPool>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/support/TransferFiles.h"
#include "kdtransfer/internal/ChunkDigest.h"
#include "kdutils/Md5Hash.h"

using kdtest::patternBytes;

namespace {

constexpr int kChunk = 2097143;

// The outcome of one check, waited for without a time limit of its own (ctest's applies).
class Outcome {
public:
    std::function<void(bool)> callback() {
        return [this](bool same) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_results.push_back(same);
            m_cv.notify_all();
        };
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this]() { return !m_results.empty(); });
        return m_results.front();
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<bool> m_results;
};

QByteArray md5Of(const QByteArray& bytes) {
    return QByteArray::fromStdString(Md5Hash::getStringMd5(bytes.constData(), bytes.size()));
}

// Copies |bytes| into |buffer| in pieces of |piece| bytes from |from| on, reporting each as the
// transport does.
void arrive(ChunkDigest& digest, QByteArray& buffer, const QByteArray& bytes, int piece, int from = 0) {
    for (int at = from; at < bytes.size(); at += piece) {
        const int n = qMin(piece, bytes.size() - at);
        std::memcpy(buffer.data() + at, bytes.constData() + at, size_t(n));
        digest.written(at + n);
    }
}

struct PieceCase {
    const char* name;
    int size;
    int piece;
};

class PiecesTest : public ::testing::TestWithParam<PieceCase> {};

}  // namespace

// Whatever the pieces, the check is the digest of exactly the chunk's bytes: the right digest (in
// either case of hex digits) passes, any other fails.
TEST_P(PiecesTest, TheDigestTakenOnTheWayIsTheChunksDigest) {
    const PieceCase c = GetParam();
    const QByteArray chunk = patternBytes(c.size, c.size % 97);
    QThreadPool pool;
    ChunkDigestLanes lanes(&pool);
    for (const QByteArray& expected : {md5Of(chunk), md5Of(chunk).toUpper(), md5Of(chunk.left(c.size - 1)),
                                       QByteArray("00000000000000000000000000000000")}) {
        QByteArray buffer(kChunk + 4096, '\0');
        ChunkDigest digest;
        digest.begin(buffer.constData(), &lanes);
        arrive(digest, buffer, chunk, c.piece);
        Outcome outcome;
        digest.check(buffer.constData(), &lanes, c.size, expected, outcome.callback());
        EXPECT_EQ(expected.compare(md5Of(chunk), Qt::CaseInsensitive) == 0, outcome.wait()) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Pieces, PiecesTest,
                         ::testing::Values(PieceCase{"one piece", kChunk, kChunk},
                                           PieceCase{"curl-sized pieces", kChunk, 16384},
                                           PieceCase{"pieces larger than a step", kChunk, 600000},
                                           PieceCase{"uneven pieces", kChunk, 262143},
                                           PieceCase{"a short last chunk", 1000, 7}),
                         [](const ::testing::TestParamInfo<PieceCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (ch == ' ' || ch == '-') {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

// A body that begins again (a resend after a renewed login) replaces what was digested of the
// first one, also when a pool task was digesting it.
TEST(ChunkDigest, ABodyThatBeginsAgainIsDigestedAfresh) {
    const QByteArray first = patternBytes(900000, 1);
    const QByteArray chunk = patternBytes(kChunk, 2);
    QThreadPool pool;
    ChunkDigestLanes lanes(&pool);
    QByteArray buffer(kChunk, '\0');
    ChunkDigest digest;
    digest.begin(buffer.constData(), &lanes);
    arrive(digest, buffer, first, 300000);
    // The first body's whole blocks are digested on the pool before the second begins over it.
    const qint64 whole = first.size() / 64 * 64;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (digest.digested() < whole && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(whole, digest.digested());
    digest.written(0);
    arrive(digest, buffer, chunk, 400000);
    Outcome outcome;
    digest.check(buffer.constData(), &lanes, kChunk, md5Of(chunk), outcome.callback());
    EXPECT_TRUE(outcome.wait());
}

// What the transport reported is not the chunk (no pieces, fewer, more, or the check names
// another buffer): the whole chunk is digested from the buffer.
TEST(ChunkDigest, WithoutTheChunksOwnPiecesTheWholeChunkIsDigested) {
    const QByteArray chunk = patternBytes(kChunk, 3);
    QThreadPool pool;
    ChunkDigestLanes lanes(&pool);
    const std::vector<std::function<void(ChunkDigest&, QByteArray&)>> reports = {
        [&](ChunkDigest&, QByteArray& b) { std::memcpy(b.data(), chunk.constData(), size_t(kChunk)); },
        [&](ChunkDigest& d, QByteArray& b) {
            std::memcpy(b.data(), chunk.constData(), size_t(kChunk));
            d.written(500000);
        },
        [&](ChunkDigest& d, QByteArray& b) {
            std::memcpy(b.data(), chunk.constData(), size_t(kChunk));
            d.written(kChunk + 10);
        },
    };
    for (size_t i = 0; i < reports.size(); ++i) {
        QByteArray buffer(kChunk + 10, 'x');
        ChunkDigest digest;
        digest.begin(buffer.constData(), &lanes);
        reports[i](digest, buffer);
        Outcome right;
        digest.check(buffer.constData(), &lanes, kChunk, md5Of(chunk), right.callback());
        EXPECT_TRUE(right.wait()) << i;
    }
    // Never begun for this buffer.
    QByteArray other(kChunk, '\0');
    std::memcpy(other.data(), chunk.constData(), size_t(kChunk));
    ChunkDigest digest;
    Outcome unbegun;
    digest.check(other.constData(), &lanes, kChunk, md5Of(chunk), unbegun.callback());
    EXPECT_TRUE(unbegun.wait());
    Outcome wrong;
    digest.check(other.constData(), &lanes, kChunk, md5Of(chunk.left(10)), wrong.callback());
    EXPECT_FALSE(wrong.wait());
}

// stop() returns only when no task reads the buffer any more, and a check it overtook reports
// nothing; the object is used again afterwards.
TEST(ChunkDigest, AStoppedCheckReportsNothingAndTheObjectIsUsedAgain) {
    const QByteArray chunk = patternBytes(kChunk, 4);
    QThreadPool pool;
    ChunkDigestLanes lanes(&pool);
    ChunkDigest digest;
    Outcome stopped;
    {
        QByteArray buffer(chunk);
        digest.begin(buffer.constData(), &lanes);
        digest.written(kChunk);
        digest.check(buffer.constData(), &lanes, kChunk, md5Of(chunk), stopped.callback());
        digest.stop();
        // The buffer goes now: nothing may read it any more.
    }
    pool.waitForDone();
    EXPECT_LE(stopped.count(), 1u);
    QByteArray buffer(kChunk, '\0');
    digest.begin(buffer.constData(), &lanes);
    arrive(digest, buffer, chunk, 100000);
    Outcome again;
    digest.check(buffer.constData(), &lanes, kChunk, md5Of(chunk), again.callback());
    EXPECT_TRUE(again.wait());
}
