// The transfer assistant's slots, limits, retry rules and control, with scripted chunk requests.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTest>
#include <algorithm>

#include "FakeChunkApi.h"
#include "TransferRig.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/clock.h"

using kdtest::chunkList;
using kdtest::evenSizes;
using kdtest::FakeChunkApi;
using kdtest::patternBytes;
using kdtest::recordOf;
using kdtest::TransferRig;

namespace {

// A source file on disk with its record. The file id 555 is what the finish signal reports later,
// and |content| stays in memory for comparison with the uploaded bytes.
struct Upload {
    kdtest::TempDir dir;
    QByteArray content;
    QString path;
    FileMetaInfo info;

    explicit Upload(const std::vector<int>& sizes, int seed = 1) {
        qint64 total = 0;
        for (int s : sizes) {
            total += s;
        }
        content = patternBytes(total, seed);
        path = dir.write("upload.dat", content);
        info = recordOf(path, 555, total);
    }
};

// Passes no second argument object and a fixed |tuid| of 77, which the rig finds again in lastTuid
// when the file finishes.
int start(TransferRig& rig, const FileMetaInfo& info, const QString& path, TransferTaskType type,
          qint64 tuid = 77) {
    return rig.ta->initTaskAndStart(tuid, nullptr, info, path.toStdWString(), type);
}

// An upload of a file cut into |sizes| through a rig whose progress list holds every chunk, with
// scripted chunk requests; script |api| before start().
struct ScriptedUpload {
    // Members are built in declaration order, so |up| and |api| exist before |rig| takes the
    // pointer, and |rig| is destroyed before both.
    explicit ScriptedUpload(const std::vector<int>& sizes, int seed = 1) : up(sizes, seed), rig(&api) {
        rig.ta->getProgress() = chunkList(up.content, sizes);
    }
    int start() { return ::start(rig, up.info, up.path, TransferUpload); }

    Upload up;
    FakeChunkApi api;
    TransferRig rig;
};

// Sets access and modification time alike. The milliseconds are split for utimes: 1500 ms becomes
// 1 s and 500000 µs.
void setMtime(const QString& path, qint64 ms) {
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = ms / 1000;
    tv[0].tv_usec = tv[1].tv_usec = (ms % 1000) * 1000;
    ASSERT_EQ(0, utimes(QFile::encodeName(path).constData(), tv));
}

}  // namespace

TEST(TransferAssistantRules, UploadOfTwelvePreparedChunksKeepsSixInFlightAndSendsEachOnce) {
    const std::vector<int> sizes = evenSizes(12, 3000, 1234);
    ScriptedUpload u(sizes);
    qint64 offset = 0;
    for (int i = 0; i < 12; ++i) {
        // Fills the buffers before the start, so the first ten chunks need no disk read; the two
        // that find no buffer have to come from the source file later.
        u.rig.ta->saveToBuff(static_cast<unsigned>(i), u.up.content.constData() + offset,
                             static_cast<unsigned>(sizes[i]));
        offset += sizes[i];
    }
    EXPECT_EQ(10u, u.rig.ta->buffedCount());  // the 11th and 12th are ignored
    // Holding the results freezes the transfer at its first step. As the data is already buffered,
    // the requests go out within start() and can be counted without running the event loop.
    u.api.hold = true;
    ASSERT_EQ(KD_ASYNC_STARTED, u.start());
    EXPECT_EQ(6, u.api.held.size());
    EXPECT_EQ(6u, u.rig.ta->inFlight());
    int buffered = 0;
    for (int i = 0; i < TransferAssistant::kSlotCount; ++i) {
        buffered += u.rig.ta->slot(i).status() == IOBuffered ? 1 : 0;
    }
    // Ten chunks were buffered and six of them moved on to a request, which leaves four.
    EXPECT_EQ(4, buffered);
    // Must be cleared before the release, otherwise the requests that follow the first six would
    // be held too and the transfer would not end.
    u.api.hold = false;
    u.api.releaseAll();
    ASSERT_TRUE(u.rig.waitEnd());
    ASSERT_EQ(1u, u.rig.filesDone.size());
    EXPECT_TRUE(u.rig.errors.empty());
    EXPECT_EQ(555, u.rig.filesDone[0]);
    EXPECT_EQ(77, u.rig.lastTuid);
    EXPECT_TRUE(u.rig.idleAtEnd);
    EXPECT_LE(u.api.maxOutstanding, 6);
    EXPECT_EQ(12u, u.rig.chunksDone.size());
    // The set drops duplicates, so 12 here together with 12 signals above proves that each chunk
    // was reported exactly once.
    EXPECT_EQ(12, QSet<long long>(u.rig.chunksDone.begin(), u.rig.chunksDone.end()).size());
    offset = 0;
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(1, u.api.attempts.value(1000 + i)) << i;
        EXPECT_EQ(u.up.content.mid(int(offset), sizes[i]), u.api.uploaded.value(1000 + i)) << i;
        offset += sizes[i];
    }
}

TEST(TransferAssistantRules, UploadReadFromDiskSkipsChunksTheServiceHas) {
    const std::vector<int> sizes = evenSizes(15, 2000, 10);
    Upload up(sizes, 4);
    FakeChunkApi api;
    TransferRig rig(&api);
    auto list = chunkList(up.content, sizes);
    // State 0 marks a chunk as already present. The four picks cover the first, two adjacent ones
    // and the short last one, leaving 15 - 4 = 11 to send.
    for (int i : {0, 3, 4, 14}) {
        list[i]->state = 0;
    }
    rig.ta->getProgress() = list;
    ASSERT_EQ(KD_ASYNC_STARTED, start(rig, up.info, up.path, TransferContinueUpload));
    ASSERT_TRUE(rig.waitEnd());
    ASSERT_EQ(1u, rig.filesDone.size());
    EXPECT_EQ(11u, rig.chunksDone.size());
    EXPECT_EQ(11, api.calls);
    EXPECT_FALSE(api.uploaded.contains(1000));
    // Chunk 1005 follows two skipped ones; its bytes must still start at 10000, so the read
    // position comes from the chunk and not from the amount sent so far.
    EXPECT_EQ(up.content.mid(2000 * 5, 2000), api.uploaded.value(1005));
    EXPECT_LE(api.maxOutstanding, 6);
}

TEST(TransferAssistantRules, DownloadOfEightChunksStartsSixAndWritesTheFile) {
    const std::vector<int> sizes = evenSizes(8, 4000, 77);
    const QByteArray content = patternBytes(4000 * 7 + 77, 9);
    kdtest::TempDir dir;
    // The old content is 50 bytes and the new one 4000 * 7 + 77 = 28077, so the final comparison
    // also shows that nothing of the old file is left over.
    const QString target = dir.write("target.part", QByteArray(50, 'q'));  // another length before
    FakeChunkApi api;
    TransferRig rig(&api);
    rig.ta->getProgress() = chunkList(content, sizes);
    for (const auto& c : rig.ta->getProgress()) {
        api.chunkData[c->id] = content.mid(int(c->offset), int(c->size));
    }
    api.hold = true;
    FileMetaInfo info = recordOf(target, 888, content.size());
    ASSERT_EQ(KD_ASYNC_STARTED, start(rig, info, target, TransferDownload));
    // A download has nothing to read first, so six requests are out as soon as the start returns,
    // without an event loop run.
    EXPECT_EQ(6, api.held.size());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(IOReceiving, rig.ta->slot(i).status()) << i;
    }
    // The remaining two chunks wait in the progress list: unlike an upload, a download does not
    // occupy a slot ahead of its request.
    EXPECT_EQ(IOFree, rig.ta->slot(6).status());
    api.hold = false;
    api.releaseAll();
    ASSERT_TRUE(rig.waitEnd());
    ASSERT_EQ(1u, rig.filesDone.size());
    EXPECT_EQ(8u, rig.chunksDone.size());
    EXPECT_EQ(content, kdtest::readAll(target));
}

TEST(TransferAssistantRules, NetworkFailuresAreRetriedEighteenTimesInARow) {
    struct Case {
        int failures;
        bool succeeds;
    };
    // With 18 failures the 19th call succeeds; with 19 failures the last of them is one more than
    // the allowed row and ends the transfer.
    for (const Case& c : std::vector<Case>{{18, true}, {19, false}}) {
        SCOPED_TRACE(c.failures);
        const std::vector<int> sizes = {700};
        ScriptedUpload u(sizes);
        u.api.script = [&](qint64, int attempt) { return attempt <= c.failures ? -43 : 0; };
        ASSERT_EQ(KD_ASYNC_STARTED, u.start());
        ASSERT_TRUE(u.rig.waitEnd());
        // Runs the event loop a little longer, so that a second end signal or a stray retry would
        // still be recorded before the checks.
        QTest::qWait(20);
        if (c.succeeds) {
            EXPECT_EQ(1u, u.rig.filesDone.size());
            EXPECT_TRUE(u.rig.errors.empty());
        } else {
            EXPECT_EQ(std::vector<int>{KD_NETWORK_ERR_OF_OTHER_REASON}, u.rig.errors);
            EXPECT_TRUE(u.rig.filesDone.empty());
            EXPECT_TRUE(u.rig.chunksDone.empty());
        }
        EXPECT_TRUE(u.rig.idleAtEnd);
        EXPECT_TRUE(u.rig.ta->isIdle());
    }
}

TEST(TransferAssistantRules, AnotherResultInBetweenStartsTheNetworkCountAgain) {
    const std::vector<int> sizes = {100};
    ScriptedUpload u(sizes);
    // 15 network failures, one size failure, 15 more network failures, then success: never 19 in a row.
    u.api.script = [](qint64, int attempt) {
        // The size failure at attempt 16 splits 30 network failures into two rows of 15, each
        // below the limit of 18. Without a fresh count the transfer would fail in the second row.
        if (attempt == 16) {
            return -79;
        }
        // Odd attempts give -43 and even ones -41, so the row also consists of changing codes
        // rather than one repeated code.
        return attempt <= 31 ? (attempt % 2 ? -43 : -41) : 0;
    };
    ASSERT_EQ(KD_ASYNC_STARTED, u.start());
    ASSERT_TRUE(u.rig.waitEnd());
    EXPECT_EQ(1u, u.rig.filesDone.size());
    EXPECT_TRUE(u.rig.errors.empty());
    // 15 + 1 + 15 failures and one success.
    EXPECT_EQ(32, u.api.calls);
}

TEST(TransferAssistantRules, EveryNetworkFailureCodeIsRetried) {
    // -41 and -43 to -48 are network failures; -42 (aborted) is not among them.
    for (int code : {-41, -43, -44, -45, -46, -47, -48}) {
        SCOPED_TRACE(code);
        const std::vector<int> sizes = {100};
        ScriptedUpload u(sizes);
        // Two failures and a success make three calls. A code that was not retried would show up
        // in |errors| after the first call.
        u.api.script = [code](qint64, int attempt) { return attempt <= 2 ? code : 0; };
        ASSERT_EQ(KD_ASYNC_STARTED, u.start());
        ASSERT_TRUE(u.rig.waitEnd());
        EXPECT_EQ(1u, u.rig.filesDone.size());
        EXPECT_TRUE(u.rig.errors.empty());
        EXPECT_EQ(3, u.api.calls);
    }
}

namespace {

// Records the back-off of every retry and runs the retry at once.
class BackOffRecorder : public kdtransfer::testing::TestTransferAssistant {
public:
    std::vector<int> delays;

protected:
    void scheduleRetry(int delayMs, std::function<void()> retry) override {
        delays.push_back(delayMs);
        // The zero timer drops the delay but still runs the retry from the event loop, not inside
        // the caller. With |this| as context it does not fire once the assistant is gone.
        QTimer::singleShot(0, this, std::move(retry));
    }
};

}  // namespace

TEST(TransferAssistantRules, TheBackOffOfACheckFailureDoublesWithEveryTry) {
    const std::vector<int> sizes = {500};
    Upload up(sizes);
    FakeChunkApi api;
    auto recorder = std::make_unique<BackOffRecorder>();
    // Taken before the move, because the rig owns the recorder afterwards. It stays valid as long
    // as |rig| lives.
    BackOffRecorder* delays = recorder.get();
    TransferRig rig(&api, std::move(recorder));
    // Replaces the 1 ms set by the rig's constructor; the recorder does not wait, so a realistic
    // base costs no time.
    rig.ta->setRetryBackoffMs(500);
    rig.ta->getProgress() = chunkList(up.content, sizes);
    api.script = [](qint64, int attempt) { return attempt <= 4 ? -79 : 0; };
    ASSERT_EQ(KD_ASYNC_STARTED, start(rig, up.info, up.path, TransferUpload));
    ASSERT_TRUE(rig.waitEnd());
    EXPECT_EQ(1u, rig.filesDone.size());
    // Four failures cause four retries, each delay twice the one before: 500, 500 * 2, 500 * 4,
    // 500 * 8.
    EXPECT_EQ((std::vector<int>{500, 1000, 2000, 4000}), delays->delays);
}

TEST(TransferAssistantRules, SizeAndStorageFailuresAreRetriedWithBackOffUpToALimit) {
    struct Case {
        int code;
        int failures;
        bool succeeds;
    };
    // Taken from the assistant instead of a written number, so the cases on both sides of the
    // limit move along when it changes.
    const int limit = TransferAssistant::kMaxCheckRetries;
    for (const Case& c : std::vector<Case>{
             {-79, limit, true}, {-79, limit + 1, false}, {-80, limit, true}, {-80, limit + 1, false}}) {
        SCOPED_TRACE(testing::Message() << c.code << " x" << c.failures);
        const std::vector<int> sizes = {500};
        ScriptedUpload u(sizes);
        u.api.script = [&](qint64, int attempt) { return attempt <= c.failures ? c.code : 0; };
        ASSERT_EQ(KD_ASYNC_STARTED, u.start());
        ASSERT_TRUE(u.rig.waitEnd());
        // Leaves time for a call beyond the limit, which would break the call counts below.
        QTest::qWait(20);
        if (c.succeeds) {
            EXPECT_EQ(1u, u.rig.filesDone.size());
            // Both outcomes take the same number of calls: |limit| failures plus one last call,
            // which succeeds here and fails in the other branch.
            EXPECT_EQ(limit + 1, u.api.calls);
        } else {
            EXPECT_EQ(std::vector<int>{c.code}, u.rig.errors);
            EXPECT_EQ(limit + 1, u.api.calls);
        }
    }
}

TEST(TransferAssistantRules, OtherServiceResultsEndTheTransferOnce) {
    for (int code : {-78, -73, -112, -9999}) {
        SCOPED_TRACE(code);
        const std::vector<int> sizes = evenSizes(9, 300);
        ScriptedUpload u(sizes);
        // Just the third of nine chunks fails, so other requests are under way when the error
        // arrives and their later results must not add a second end.
        u.api.script = [&](qint64 id, int) { return id == 1002 ? code : 0; };
        ASSERT_EQ(KD_ASYNC_STARTED, u.start());
        ASSERT_TRUE(u.rig.waitEnd());
        QTest::qWait(50);
        EXPECT_EQ(std::vector<int>{code}, u.rig.errors);
        EXPECT_TRUE(u.rig.filesDone.empty());
        EXPECT_TRUE(u.rig.idleAtEnd);
        // The cancelling text has to appear although the test does not call quit(): the failing
        // result itself starts the cancellation.
        EXPECT_TRUE(u.rig.texts.contains(QString::fromUtf8("文件传输取消中...")));
    }
}

TEST(TransferAssistantRules, AnUploadSourceChangedDuringTheTransferEndsItWithMinusFour) {
    const std::vector<int> sizes = evenSizes(3, 1000);
    ScriptedUpload u(sizes);
    u.api.hold = true;
    ASSERT_EQ(KD_ASYNC_STARTED, u.start());
    // Upload data is read from disk before it is requested, so the requests appear only while the
    // event loop runs; the wait makes sure that all three are out before the file changes.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return u.api.held.size() == 3; }, 30000));
    // The file's bytes stay the same; the modification time, moved 5 s ahead of the recorded one,
    // is enough to count as a change.
    setMtime(u.up.path, u.up.info.mtime + 5000);
    u.api.releaseAll();
    ASSERT_TRUE(u.rig.waitEnd());
    QTest::qWait(50);
    EXPECT_EQ(std::vector<int>{KD_CANCLE}, u.rig.errors);
    // The three released results are all successes, yet none is reported: the source has to be
    // checked before a chunk is counted as done.
    EXPECT_TRUE(u.rig.chunksDone.empty());
}

TEST(TransferAssistantRules, AShortReadOfACutSourceFailsTheTransferInsteadOfStalling) {
    // 20000 bytes in four chunks. After the cut to 12000 the first two are whole, the third has
    // 2000 of its 5000 bytes and the fourth has none.
    const std::vector<int> sizes = evenSizes(4, 5000);
    ScriptedUpload u(sizes);
    // The file was cut after its chunk list was made (the modification time is put back).
    ASSERT_TRUE(QFile::resize(u.up.path, 12000));
    // With the old time back in place the changed-source rule cannot end the transfer, so the
    // short read has to.
    setMtime(u.up.path, u.up.info.mtime);
    ASSERT_EQ(KD_ASYNC_STARTED, u.start());
    ASSERT_TRUE(u.rig.waitEnd());
    QTest::qWait(50);
    EXPECT_EQ(std::vector<int>{KD_CANCLE}, u.rig.errors);
    EXPECT_TRUE(u.rig.filesDone.empty());
}

TEST(TransferAssistantRules, NothingToTransferFinishesBeforeTheStartReturns) {
    const std::vector<int> sizes = evenSizes(2, 100);
    Upload up(sizes);
    FakeChunkApi api;
    TransferRig rig(&api);
    auto list = chunkList(up.content, sizes);
    for (auto& c : list) {
        c->state = 0;
    }
    rig.ta->getProgress() = list;
    EXPECT_EQ(KD_ASYNC_STARTED, start(rig, up.info, up.path, TransferUpload));
    // Checked without waitEnd(), so the finish signal must have been emitted inside the start
    // call.
    EXPECT_EQ(1u, rig.filesDone.size());
    EXPECT_TRUE(rig.idleAtEnd);
    // An empty list (an empty file) likewise.
    EXPECT_EQ(KD_ASYNC_STARTED, start(rig, up.info, up.path, TransferUpload));
    EXPECT_EQ(2u, rig.filesDone.size());
    EXPECT_EQ(0, api.calls);
}

TEST(TransferAssistantRules, AnUnknownTypeOrAnUnfitChunkListIsRefusedAtOnce) {
    const std::vector<int> sizes = evenSizes(3, 1000);
    Upload up(sizes);
    struct Case {
        const char* name;
        // Changes a valid list of three 1000-byte chunks for a 3000-byte file. For example, size
        // 999 makes the sum 2999, and offset 2500 lets the last chunk end at 3500.
        std::function<void(QList<boost::shared_ptr<ChunkStatus>>&)> spoil;
        TransferTaskType type;
    };
    const std::vector<Case> cases = {
        {"unknown type", [](auto&) {}, TransferNone},
        {"type 5", [](auto&) {}, static_cast<TransferTaskType>(5)},
        {"size 0", [](auto& l) { l[1]->size = 0; }, TransferUpload},
        {"size above a chunk", [](auto& l) { l[1]->size = 2097144; }, TransferDownload},
        {"sum differs", [](auto& l) { l[2]->size = 999; }, TransferUpload},
        {"duplicate id", [](auto& l) { l[2]->id = l[0]->id; }, TransferUpload},
        {"outside the file", [](auto& l) { l[2]->offset = 2500; }, TransferDownload},
        {"download without digest", [](auto& l) { l[0]->md5.clear(); }, TransferDownload},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChunkApi api;
        TransferRig rig(&api);
        auto list = chunkList(up.content, sizes);
        c.spoil(list);
        rig.ta->getProgress() = list;
        EXPECT_EQ(KD_CANCLE, start(rig, up.info, up.path, c.type));
        // A refusal is told by the return value alone; the wait would let a signal sent later from
        // the event loop show up.
        QTest::qWait(10);
        EXPECT_EQ(0, rig.ended());
        EXPECT_EQ(0, api.calls);
        EXPECT_TRUE(rig.ta->isIdle());
        // A refused start also empties the progress list, so a caller has to fill it again before
        // the next try.
        EXPECT_TRUE(rig.ta->getProgress().isEmpty());
    }
}

TEST(TransferAssistantRules, AMissingLocalFileIsMinusFourWithoutSignal) {
    kdtest::TempDir dir;
    FakeChunkApi api;
    TransferRig rig(&api);
    const QByteArray content = patternBytes(100, 1);
    rig.ta->getProgress() = chunkList(content, {100});
    FileMetaInfo info = recordOf(dir.file("gone.dat"), 1, 100);
    EXPECT_EQ(KD_CANCLE, start(rig, info, dir.file("gone.dat"), TransferUpload));
    // Filled again because a refused start empties the list; otherwise the second call would be
    // tested with no chunks.
    rig.ta->getProgress() = chunkList(content, {100});
    // The folder does not exist, so the target file cannot be created there. For a download, that
    // is the matching failure to a missing source.
    EXPECT_EQ(KD_CANCLE, start(rig, info, dir.file("no/folder/x.part"), TransferDownload));
    QTest::qWait(10);
    EXPECT_EQ(0, rig.ended());
    EXPECT_TRUE(rig.ta->isIdle());
}

TEST(TransferAssistantRules, AlteredDownloadedChunksAreRetriedAndNeverWritten) {
    struct Case {
        int corrupted;
        bool succeeds;
    };
    const int limit = TransferAssistant::kMaxCheckRetries;
    // Two altered replies are within the limit and the third attempt delivers good bytes; |limit|
    // + 1 of them use up every try.
    for (const Case& c : std::vector<Case>{{2, true}, {limit + 1, false}}) {
        SCOPED_TRACE(c.corrupted);
        const std::vector<int> sizes = {3000, 3000, 10};
        const QByteArray content = patternBytes(6010, 5);
        kdtest::TempDir dir;
        const QString target = dir.file("t.part");
        FakeChunkApi api;
        // Just the middle chunk is altered, so its neighbours can complete and the damage would be
        // visible between them. The lambda reads |c| by reference, which lives as long as this
        // round of the loop.
        api.corrupt = [&](qint64 id, int attempt) { return id == 1001 && attempt <= c.corrupted; };
        TransferRig rig(&api);
        rig.ta->getProgress() = chunkList(content, sizes);
        for (const auto& ch : rig.ta->getProgress()) {
            api.chunkData[ch->id] = content.mid(int(ch->offset), int(ch->size));
        }
        ASSERT_EQ(KD_ASYNC_STARTED, start(rig, recordOf(target, 3, 6010), target, TransferDownload));
        ASSERT_TRUE(rig.waitEnd());
        QTest::qWait(20);
        if (c.succeeds) {
            EXPECT_EQ(1u, rig.filesDone.size());
            EXPECT_EQ(content, kdtest::readAll(target));
        } else {
            // The request itself succeeds with code 0, but bytes that do not match the chunk's
            // digest count as a check failure and end with the size error code.
            EXPECT_EQ(std::vector<int>{KD_API_CHUNK_SIZE_ERR}, rig.errors);
            // The altered bytes never reached the file.
            const QByteArray onDisk = kdtest::readAll(target);
            // Chunk 1001 covers bytes 3000 to 5999. They must exist and read as zeros, so the file
            // has its length there while the rejected data was kept out.
            EXPECT_EQ(QByteArray(3000, '\0'), onDisk.mid(3000, 3000));
        }
    }
}

TEST(TransferAssistantRules, ARequestThatCannotBeStartedIsHandledLikeAResult) {
    const std::vector<int> sizes = evenSizes(3, 100);
    ScriptedUpload u(sizes);
    // The refusal is a return value without a callback. An assistant that waited for a result of
    // such a request would hang until waitEnd() gives up.
    u.api.refuse = [](qint64 id, int attempt) { return id == 1001 && attempt <= 2 ? -43 : 0; };
    ASSERT_EQ(KD_ASYNC_STARTED, u.start());
    ASSERT_TRUE(u.rig.waitEnd());
    EXPECT_EQ(1u, u.rig.filesDone.size());
    // Refused requests are counted as well: two refusals and the accepted third one.
    EXPECT_EQ(3, u.api.attempts.value(1001));
}

TEST(TransferAssistantRules, QuitWithSixInFlightEndsOnceAfterTheLastResult) {
    const std::vector<int> sizes = evenSizes(8, 100);
    const QByteArray content = patternBytes(800, 2);
    kdtest::TempDir dir;
    const QString target = dir.file("q.part");
    FakeChunkApi api;
    api.hold = true;
    TransferRig rig(&api);
    rig.ta->getProgress() = chunkList(content, sizes);
    ASSERT_EQ(KD_ASYNC_STARTED, start(rig, recordOf(target, 3, 800), target, TransferDownload));
    ASSERT_EQ(6, api.held.size());
    // The fake answers the aborted requests through zero timers, so their results are still queued
    // when quit() returns.
    rig.ta->quit(-10);
    EXPECT_EQ(0, rig.ended());  // the six aborted requests have not come back yet
    EXPECT_FALSE(rig.ta->isIdle());
    ASSERT_TRUE(rig.waitEnd());
    QTest::qWait(20);
    // The error carries the code given to quit(), not the abort code of the six requests.
    EXPECT_EQ(std::vector<int>{-10}, rig.errors);
    EXPECT_TRUE(rig.idleAtEnd);
    // All six requests have come back by the time of the end, so no late callback can reach a
    // finished transfer.
    EXPECT_EQ(0, api.outstanding);
    EXPECT_TRUE(rig.chunksDone.empty());
    // A second quit while idle reports at once.
    rig.ta->quit(-11);
    EXPECT_EQ((std::vector<int>{-10, -11}), rig.errors);
}

// A transfer begun while a quit still waits for its aborted requests: the quit ends without a word,
// and the results of its requests, arriving later, are not taken for the new transfer's own.
TEST(TransferAssistantRules, TransferStartedBeforeAQuitDrainedEndsWhole) {
    const std::vector<int> sizes = evenSizes(8, 100);
    kdtest::TempDir dir;
    FakeChunkApi api;
    TransferRig rig(&api);
    api.hold = true;
    const QByteArray first = patternBytes(800, 2);
    rig.ta->getProgress() = chunkList(first, sizes);
    for (const auto& c : rig.ta->getProgress()) {
        api.chunkData[c->id] = first.mid(int(c->offset), int(c->size));
    }
    const QString firstTarget = dir.file("first.part");
    ASSERT_EQ(KD_ASYNC_STARTED, start(rig, recordOf(firstTarget, 3, 800), firstTarget, TransferDownload));
    ASSERT_EQ(6, api.held.size());
    // No event loop runs between here and waitEnd(), so the aborted results arrive only after the
    // second transfer has begun.
    rig.ta->quit(-10);  // the six aborted results are on their way

    api.hold = false;
    const QByteArray second = patternBytes(800, 5);
    // Other ids, content and file id than in the first transfer, so a mix-up of the two would show
    // in the checks below.
    rig.ta->getProgress() = chunkList(second, sizes, 2000);
    for (const auto& c : rig.ta->getProgress()) {
        api.chunkData[c->id] = second.mid(int(c->offset), int(c->size));
    }
    const QString target = dir.file("second.part");
    ASSERT_EQ(KD_ASYNC_STARTED, start(rig, recordOf(target, 4, 800), target, TransferDownload));
    ASSERT_TRUE(rig.waitEnd());
    QTest::qWait(20);
    // The code -10 must not appear: the start of the second transfer replaces the end report of
    // the pending quit.
    EXPECT_TRUE(rig.errors.empty());
    ASSERT_EQ(std::vector<long long>{4}, rig.filesDone);
    EXPECT_EQ(8u, rig.chunksDone.size());
    EXPECT_EQ(second, kdtest::readAll(target));
    EXPECT_EQ(0, api.outstanding);
    // A result of the first transfer that is ignored must still not leave its slot marked as busy,
    // or later transfers would have fewer slots to use.
    for (int i = 0; i < TransferAssistant::kSlotCount; ++i) {
        EXPECT_FALSE(rig.ta->slot(i).inRequest()) << i;
    }
}

TEST(TransferAssistantRules, PausedResultsAreParkedAndRedoneAfterResume) {
    for (TransferTaskType type : {TransferUpload, TransferDownload}) {
        SCOPED_TRACE(static_cast<int>(type));
        const std::vector<int> sizes = evenSizes(9, 1000, 5);
        ScriptedUpload u(sizes, 8);
        const QString target = u.up.dir.file("p.part");
        // The fake uses this data for downloads only; filling it for both types keeps the round
        // the same.
        for (const auto& ch : u.rig.ta->getProgress()) {
            u.api.chunkData[ch->id] = u.up.content.mid(int(ch->offset), int(ch->size));
        }
        u.api.hold = true;
        const bool upload = type == TransferUpload;
        ASSERT_EQ(KD_ASYNC_STARTED,
                  start(u.rig, upload ? u.up.info : recordOf(target, 4, u.up.content.size()),
                        upload ? u.up.path : target, type));
        // A download has its six requests out at once, while an upload first needs its reads to
        // finish, so both are awaited here.
        ASSERT_TRUE(QTest::qWaitFor([&]() { return u.api.held.size() == 6; }, 30000));
        u.rig.ta->pause();
        u.rig.ta->pause();   // twice changes nothing
        u.api.releaseAll();  // successes arrive while paused
        QTest::qWait(50);
        EXPECT_TRUE(u.rig.chunksDone.empty());
        EXPECT_EQ(0, u.rig.ended());
        int parked = 0;
        for (int i = 0; i < TransferAssistant::kSlotCount; ++i) {
            parked += u.rig.ta->slot(i).status() == IOParked ? 1 : 0;
        }
        // Each of the six released results leaves a parked slot. More slots may be parked as well,
        // hence the lower bound.
        EXPECT_GE(parked, 6);
        // Cleared before resume(), so that the repeated requests and the last three chunks can
        // complete.
        u.api.hold = false;
        u.rig.ta->resume();
        ASSERT_TRUE(u.rig.waitEnd());
        ASSERT_EQ(1u, u.rig.filesDone.size());
        // The parked successes are not reported on their own, so nine signals remain although six
        // chunks were requested twice.
        EXPECT_EQ(9u, u.rig.chunksDone.size());
        EXPECT_EQ(9, QSet<long long>(u.rig.chunksDone.begin(), u.rig.chunksDone.end()).size());
        if (upload) {
            EXPECT_EQ(2, u.api.attempts.value(1000));  // once before the pause, once after
        } else {
            EXPECT_EQ(u.up.content, kdtest::readAll(target));
        }
    }
}

TEST(TransferAssistantRules, ResumeOnAnIdleAssistantOnlyClearsTheFlag) {
    FakeChunkApi api;
    TransferRig rig(&api);
    rig.ta->pause();
    EXPECT_TRUE(rig.ta->isPaused());
    rig.ta->resume();
    EXPECT_FALSE(rig.ta->isPaused());
    EXPECT_TRUE(rig.ta->isIdle());
    EXPECT_EQ(0, api.calls);
}

TEST(TransferAssistantRules, DestroyingTheAssistantWithRequestsInFlightAbortsThem) {
    const std::vector<int> sizes = evenSizes(4, 100);
    Upload up(sizes);
    FakeChunkApi api;
    api.hold = true;
    // Held by pointer so that the rig can be destroyed while |api| lives on to be checked.
    auto rig = std::make_unique<TransferRig>(&api);
    rig->ta->getProgress() = chunkList(up.content, sizes);
    ASSERT_EQ(KD_ASYNC_STARTED, start(*rig, up.info, up.path, TransferUpload));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return api.held.size() == 4; }, 30000));
    // The fake delivers aborted results by timer, and the test runs no event loop after this line.
    // For |outstanding| to be 0 below, the assistant's destruction itself has to process events
    // until its requests have returned.
    rig.reset();
    EXPECT_TRUE(api.held.isEmpty());
    EXPECT_EQ(0, api.outstanding);
}

TEST(TransferAssistantRules, BuffersStayUntilReleased) {
    FakeChunkApi api;
    TransferRig rig(&api);
    EXPECT_FALSE(rig.ta->isBuffAllocated());
    const QByteArray data(10, 'x');
    // The first save allocates the buffers; before it the assistant holds none.
    rig.ta->saveToBuff(0, data.constData(), 10);
    EXPECT_TRUE(rig.ta->isBuffAllocated());
    // clear() empties the slots but keeps their memory for the next file; only releaseBuff() gives
    // it back.
    rig.ta->clear();
    EXPECT_TRUE(rig.ta->isBuffAllocated());
    EXPECT_EQ(0u, rig.ta->buffedCount());
    rig.ta->releaseBuff();
    EXPECT_FALSE(rig.ta->isBuffAllocated());
    EXPECT_EQ(nullptr, rig.ta->slot(0).buffer());
}

TEST(TransferAssistantRules, LateCompletionsOfAQuitTransferDoNotTouchTheNextOne) {
    const std::vector<int> sizes = evenSizes(10, 200000);
    Upload first(sizes, 21);
    Upload second(evenSizes(3, 1000), 22);
    FakeChunkApi api;
    TransferRig rig(&api);
    // The ids 1000 to 1009 here and 5000 to 5002 below tell the two uploads apart, since both
    // files carry the id 555.
    rig.ta->getProgress() = chunkList(first.content, sizes, 1000);
    int secondStart = 0;
    // Like the task processor, start the next file from inside the error signal.
    QObject::connect(rig.ta.get(), &TransferAssistant::transferChunkError, [&](int) {
        // The rig connected its own slot first, so -10 is already recorded when this one runs. The
        // new list must be set here, before the nested start reads it.
        rig.ta->getProgress() = chunkList(second.content, evenSizes(3, 1000), 5000);
        secondStart = start(rig, second.info, second.path, TransferUpload);
    });
    ASSERT_EQ(KD_ASYNC_STARTED, start(rig, first.info, first.path, TransferUpload));
    rig.ta->quit(-10);  // ten reads are still queued on the I/O thread
    // No request is out yet, so there is nothing to wait for and quit() reports within the call,
    // which also runs the nested start.
    EXPECT_EQ(std::vector<int>{-10}, rig.errors);
    EXPECT_EQ(KD_ASYNC_STARTED, secondStart);
    // waitEnd() is of no use here: the recorded -10 already makes ended() 1, so it would return at
    // once.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !rig.filesDone.empty(); }, 30000));
    QTest::qWait(50);
    EXPECT_EQ(std::vector<long long>{555}, rig.filesDone);
    EXPECT_EQ((std::vector<long long>{5000, 5001, 5002}), [&]() {
        auto v = rig.chunksDone;
        // The order in which chunks complete is not fixed, so the ids are sorted before the
        // comparison.
        std::sort(v.begin(), v.end());
        return v;
    }());
    // The reads of the first file finish after the second upload has taken over the slots; a
    // request for one of these ids would mean that a late read was accepted.
    for (qint64 id = 1000; id < 1010; ++id) {
        EXPECT_FALSE(api.uploaded.contains(id)) << id;
    }
    EXPECT_EQ(second.content.mid(1000, 1000), api.uploaded.value(5001));
}

TEST(TransferAssistantRules, ADownloadReplyLongerThanTheBufferCountsAsASizeFailure) {
    struct Case {
        int failures;
        bool succeeds;
    };
    const int limit = TransferAssistant::kMaxCheckRetries;
    for (const Case& c : std::vector<Case>{{2, true}, {limit + 1, false}}) {
        SCOPED_TRACE(c.failures);
        const QByteArray content = patternBytes(400, 3);
        kdtest::TempDir dir;
        const QString target = dir.file("long.part");
        FakeChunkApi api;
        // The code stands in for the overlong reply. The fake then skips the copy and unpack(), so
        // the receive buffer stays untouched in a failing attempt.
        api.script = [&](qint64, int attempt) { return attempt <= c.failures ? KD_API_PARSE_ERROR : 0; };
        TransferRig rig(&api);
        rig.ta->getProgress() = chunkList(content, {400});
        api.chunkData[1000] = content;
        ASSERT_EQ(KD_ASYNC_STARTED, start(rig, recordOf(target, 6, 400), target, TransferDownload));
        ASSERT_TRUE(rig.waitEnd());
        if (c.succeeds) {
            EXPECT_EQ(1u, rig.filesDone.size());
            EXPECT_EQ(content, kdtest::readAll(target));
        } else {
            // The parse error is not passed on: it follows the retry limit of size failures and is
            // reported with their code.
            EXPECT_EQ(std::vector<int>{KD_API_CHUNK_SIZE_ERR}, rig.errors);
        }
    }
}
