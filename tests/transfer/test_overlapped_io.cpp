// The I/O thread of a transfer: whole-chunk reads and writes in request order.
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "common/support/TempDir.h"
#include "kdtransfer/OverlappedIO.h"
#include "kdtransfer/TransferAssistant.h"

namespace {

// Since 31 is odd, each run of 256 bytes holds every byte value once, and the seed shifts where
// the run starts. Data read from a wrong offset therefore differs unless it is off by a multiple
// of 256.
QByteArray pattern(int size, int seed) {
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 31 + seed) & 0xff);
    }
    return data;
}

// An accessor with its I/O thread running.
struct IoRig {
    // started is emitted in the new thread, so the direct connection runs start() there, and its
    // request loop then occupies that thread. The connection and the move have to be in place
    // before the thread starts.
    IoRig() {
        QObject::connect(&thread, &QThread::started, &io, &CIOAccessor::start, Qt::DirectConnection);
        io.moveToThread(&thread);
        thread.start();
    }
    // The order matters: stopLoop() lets start() return, quit() then ends the thread's event loop,
    // and wait() joins it before the members are destroyed. Without stopLoop() the wait would not
    // end, as the thread would still be inside start(). A test may have stopped the loop already,
    // so these calls must bear repeating.
    ~IoRig() {
        io.stopLoop();
        thread.quit();
        thread.wait();
    }
    CIOAccessor io;
    QThread thread;
};

// The accessor's completions, taken in the test's thread (queued from the I/O thread).
struct Completions {
    // The context object lives in the test's thread, so signals emitted by the I/O thread are
    // queued to it and the lists are touched by one thread only; they need no lock. Create this
    // before the first request whose completion matters, since earlier signals are not recorded.
    explicit Completions(CIOAccessor& io) {
        QObject::connect(&io, &CIOAccessor::readFinishSignal, &context,
                         [this](CChunkTask* t, quint64 ticket) { reads.emplace_back(t, ticket); });
        QObject::connect(&io, &CIOAccessor::writeFinishSignal, &context,
                         [this](CChunkTask* t, quint64 ticket) { writes.emplace_back(t, ticket); });
        QObject::connect(&io, &CIOAccessor::asyncReadErrorSignal, &context,
                         [this](CChunkTask* t, quint64 ticket) { errors.emplace_back(t, ticket); });
    }
    // Runs the event loop while waiting, which is what delivers the queued completions; a plain
    // sleep would never see them. Returns false after 30 seconds.
    bool waitFor(const std::vector<std::pair<CChunkTask*, quint64>>& list, size_t n) {
        return QTest::qWaitFor([&]() { return list.size() >= n; }, 30000);
    }
    QObject context;
    std::vector<std::pair<CChunkTask*, quint64>> reads, writes, errors;
};

boost::shared_ptr<ChunkStatus> chunk(qint64 id, qint64 offset, qint64 size) {
    boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
    c->id = id;
    c->offset = offset;
    c->size = size;
    c->state = 1;
    return c;
}

}  // namespace

TEST(OverlappedIO, ReadsWholeChunksIncludingAShortLastOne) {
    kdtest::TempDir dir;
    const int total = CChunkTask::kChunkSize * 2 + 1000;
    const QByteArray content = pattern(total, 3);
    const QString path = dir.write("src.bin", content);
    IoRig rig;
    ASSERT_TRUE(rig.io.openFile(path, CIOAccessor::UploadSource, 0));
    std::array<CChunkTask, 3> tasks;
    Completions c(rig.io);
    for (int i = 0; i < 3; ++i) {
        tasks[i].allocate(nullptr);
        const qint64 offset = qint64(i) * CChunkTask::kChunkSize;
        // The last request is cut to what remains of the file: for i = 2 that is min(kChunkSize,
        // 1000) = 1000 bytes.
        tasks[i].set(0, 0, chunk(i, offset, qMin<qint64>(CChunkTask::kChunkSize, total - offset)), IOFree);
        tasks[i].setTicket(77);
        ASSERT_TRUE(rig.io.readChunkAsync(tasks[i]));
    }
    ASSERT_TRUE(c.waitFor(c.reads, 3));
    EXPECT_TRUE(c.errors.empty());
    for (int i = 0; i < 3; ++i) {
        // Completions come in request order and carry the ticket.
        EXPECT_EQ(&tasks[i], c.reads[i].first);
        EXPECT_EQ(77u, c.reads[i].second);
        const CChunkTask& s = tasks[i];
        // An upload chunk is read to kDataOffset and not to the start of the slot's buffer, which
        // leaves room in front of the bytes.
        EXPECT_EQ(content.mid(int(s.chunk()->offset), int(s.chunk()->size)),
                  QByteArray(s.buffer() + CChunkTask::kDataOffset, int(s.chunk()->size)));
    }
    rig.io.closeFile();
}

TEST(OverlappedIO, AReadPastTheEndIsAnErrorNotAStall) {
    kdtest::TempDir dir;
    const QString path = dir.write("src.bin", pattern(5000, 1));
    IoRig rig;
    ASSERT_TRUE(rig.io.openFile(path, CIOAccessor::UploadSource, 0));
    // The source was cut after the chunk list was made.
    ASSERT_TRUE(QFile::resize(path, 3000));
    CChunkTask slot;
    slot.allocate(nullptr);
    slot.set(0, 0, chunk(1, 0, 5000), IOFree);
    Completions c(rig.io);
    rig.io.readChunkAsync(slot);
    ASSERT_TRUE(c.waitFor(c.errors, 1));
    // The 3000 bytes that could be read do not count as a result: a short read is reported as an
    // error alone.
    EXPECT_TRUE(c.reads.empty());
    EXPECT_EQ(&slot, c.errors[0].first);
}

TEST(OverlappedIO, ACloseComesAfterEverythingQueuedBeforeIt) {
    kdtest::TempDir dir;
    const QByteArray content = pattern(64 * 1024, 9);
    const QString path = dir.write("src.bin", content);
    IoRig rig;
    ASSERT_TRUE(rig.io.openFile(path, CIOAccessor::UploadSource, 0));
    std::array<CChunkTask, 8> tasks;
    int reportedBeforeClose = -1;
    std::atomic<int> completions{0};
    // A direct connection counts in the I/O thread at the moment of the signal, hence the atomic.
    // Queued delivery would not do, because the test's thread blocks in waitClosed() and runs no
    // event loop meanwhile.
    QObject::connect(
        &rig.io, &CIOAccessor::readFinishSignal, &rig.io, [&](CChunkTask*, quint64) { ++completions; },
        Qt::DirectConnection);
    for (int i = 0; i < 8; ++i) {
        tasks[i].allocate(nullptr);
        tasks[i].set(0, 0, chunk(i, i * 8192, 8192), IOFree);
        rig.io.readChunkAsync(tasks[i]);
    }
    // The close takes its place in the queue behind the eight reads, so once waitClosed() returns
    // all of them have been answered.
    rig.io.requestClose();
    rig.io.waitClosed();
    reportedBeforeClose = completions.load();
    EXPECT_EQ(8, reportedBeforeClose);
    // After the close nothing more can be read.
    Completions c(rig.io);
    // A request made after the close is still answered, with an error, so a caller waiting for its
    // completion does not hang.
    rig.io.readChunkAsync(tasks[0]);
    ASSERT_TRUE(c.waitFor(c.errors, 1));
}

TEST(OverlappedIO, ADownloadTargetGetsItsLengthAndIsWrittenInPlace) {
    kdtest::TempDir dir;
    struct Case {
        int existing;  // -1: no file
    };
    // The three cases make openFile() create the file, lengthen it from 10 bytes and shorten it
    // from 100000; each must end at 20000 before any chunk is written.
    for (const Case& c : std::vector<Case>{{-1}, {10}, {100000}}) {
        SCOPED_TRACE(c.existing);
        const QString path = dir.file(QStringLiteral("dst%1.bin").arg(c.existing));
        if (c.existing >= 0) {
            dir.write(QStringLiteral("dst%1.bin").arg(c.existing), QByteArray(c.existing, 'z'));
        }
        IoRig rig;
        ASSERT_TRUE(rig.io.openFile(path, CIOAccessor::DownloadTarget, 20000));
        EXPECT_EQ(20000, QFileInfo(path).size());
        CChunkTask slot;
        slot.allocate(nullptr);
        const QByteArray piece = pattern(5000, 4);
        // Download bytes are written from the start of the slot's buffer, without the kDataOffset
        // used when reading for an upload.
        memcpy(slot.buffer(), piece.constData(), 5000);
        // The piece covers bytes 15000 to 19999, ending exactly at the file's end, so the write
        // must not change the length.
        slot.set(0, 0, chunk(1, 15000, 5000), IOFree);
        Completions c(rig.io);
        rig.io.writeChunkAsync(slot);
        ASSERT_TRUE(c.waitFor(c.writes, 1));
        rig.io.closeFile();
        const QByteArray written = kdtest::readAll(path);
        ASSERT_EQ(20000, written.size());
        EXPECT_EQ(piece, written.mid(15000));
    }
}

TEST(OverlappedIO, OpenFailuresAreReported) {
    kdtest::TempDir dir;
    IoRig rig;
    EXPECT_FALSE(rig.io.openFile(dir.file("missing.bin"), CIOAccessor::UploadSource, 0));
    EXPECT_FALSE(rig.io.openFile(dir.file("no/such/folder/x.bin"), CIOAccessor::DownloadTarget, 10));
    // The file exists and could be read; it is the unknown mode 7 that makes the open fail.
    EXPECT_FALSE(rig.io.openFile(dir.write("a.bin", "abc"), 7, 0));
}

TEST(OverlappedIO, StoppingWithRequestsPendingReturnsPromptly) {
    kdtest::TempDir dir;
    const QString path = dir.write("src.bin", pattern(CChunkTask::kChunkSize, 2));
    // Declared before the rig and so destroyed after it: if an assertion leaves the test early,
    // the I/O thread is joined before the buffers it reads into are freed.
    std::array<CChunkTask, 10> tasks;
    IoRig rig;
    Completions c(rig.io);
    ASSERT_TRUE(rig.io.openFile(path, CIOAccessor::UploadSource, 0));
    for (auto& s : tasks) {
        s.allocate(nullptr);
        s.set(0, 0, chunk(1, 0, CChunkTask::kChunkSize), IOFree);
        ASSERT_TRUE(rig.io.readChunkAsync(s));
    }
    rig.io.stopLoop();
    rig.thread.quit();
    // The loop returns once the reads queued before the stop are done, and each of them is
    // answered.
    ASSERT_TRUE(rig.thread.wait(60000));
    EXPECT_FALSE(rig.io.isLoopRunning());
    // The I/O thread has ended by now, but its completions are still queued for the test's thread
    // and are delivered while this waits.
    ASSERT_TRUE(c.waitFor(c.reads, tasks.size()));
    EXPECT_TRUE(c.errors.empty());
}
