// An upload whose file the service removed while it ran (another device removed the file or its
// folder): the transfer can never finish. It is dropped with its stored state, the local file is
// kept and judged again as the conflict rules say, and the rest of the sync goes on, after a
// restart of the client as well as at once.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include "ScenarioEnv.h"
#include "kdsync/sync/tasks/down/DownTaskFactory.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdtransfer/ChunkGeometry.h"

namespace kdtest {
namespace {

struct LostTransfer {
    const char* name;
    const char* file;     // the file being uploaded
    bool isNew;           // a new file (else a new version of a synced one)
    const char* removed;  // what the service removes meanwhile
};

void PrintTo(const LostTransfer& c, std::ostream* os) {
    *os << c.name;
}

class LostTransferTest : public ::testing::Test, public ::testing::WithParamInterface<LostTransfer> {
protected:
    using Side = SyncHarness::Side;
    static constexpr int kChunks = 4;
    static constexpr int kConfirmed = 1;

    void SetUp() override {
        ASSERT_TRUE(sync.cloud.isRunning());
        downtask::setSplitTaskFactory(&downloads);
        sync.useQuickClock();  // the error handling's pauses are cut short
    }
    void TearDown() override { downtask::setSplitTaskFactory(nullptr); }

    // The lost transfer waits in the to-do queue for its next retry, which finds the file gone.
    void expectConverged() {
        ASSERT_TRUE(sync.runUntilIdleWithRetries())
            << sync.state().toStdString() << "; " << sync.differences().join(" | ").toStdString();
        EXPECT_EQ(sync.differences(), QStringList());
    }
    qint64 lastSeq() { return lastRequestSeq(sync.cloud); }
    int commandCount(int command, qint64 since) { return requestCount(sync.cloud, command, since); }
    int unfinishedTransfers() {
        DbFileList files;
        std::vector<qint64> spaces;
        sync.db().getUnfinishedTransfers(files, spaces);
        return int(files.size());
    }

    UpTaskFactory uploads;
    DownTaskFactory downloads;
    SyncHarness sync{uploads, downloads};
};

// The transfer is half way (the service holds every chunk after the first) when the service
// removes the file: the client stops (exit, log-off) and starts again, or the held requests fail
// at once, as a removal seen by a running client makes them.
TEST_P(LostTransferTest, IsDroppedTheFileKeptAndTheRestSyncs) {
    const LostTransfer& c = GetParam();
    const QString file = QString::fromLatin1(c.file);
    sync.create(Side::Local, "other.txt", "other");
    sync.create(Side::Local, "keep/stay.txt", "stays");
    if (!c.isNew) {
        sync.create(Side::Local, file, patterned(kChunks * int(kdchunk::kChunkSize) - 3, 0));
    } else {
        sync.mkdir(Side::Local, file.left(file.lastIndexOf('/') + 1));
    }
    sync.start();
    expectConverged();

    enum class Stop { Exit, LogOff, None };
    int round = 0;
    for (Stop how : {Stop::Exit, Stop::LogOff, Stop::None}) {
        ++round;
        SCOPED_TRACE(round);
        const QByteArray data = patterned(kChunks * int(kdchunk::kChunkSize) - 7, round);
        const qint64 before = lastSeq();
        if (how == Stop::None) {
            // The chunks after the first are refused as those of a removed file are.
            sync.failServer(300, {{"e", "1"}, {"after", kConfirmed}});
        } else {
            sync.cloud.addFault({{"command", 300}, {"hang", true}, {"after", kConfirmed}, {"count", -1}});
        }
        if (!c.isNew) {
            sync.overwrite(Side::Local, file, data);
        } else {
            if (round > 1) {
                sync.remove(Side::Local, file);
                ASSERT_TRUE(sync.runUntilIdle());
            }
            sync.create(Side::Local, file, data);
        }
        ASSERT_TRUE(QTest::qWaitFor([&]() { return commandCount(300, before) > kConfirmed; }, 300000))
            << sync.state().toStdString();
        sync.remove(Side::Server, QString::fromLatin1(c.removed));
        if (how == Stop::Exit) {
            sync.endAsAtExit();
        } else if (how == Stop::LogOff) {
            sync.stop();
        }
        sync.clearServerFaults();
        const qint64 since = lastSeq();
        sync.append(Side::Local, "other.txt", QByteArray::number(round));
        if (how != Stop::None) {
            sync.start();
        }
        // Nothing else waits for the lost transfer: the unrelated edit goes up.
        const QByteArray edited = sync.readLocal("other.txt");
        EXPECT_TRUE(QTest::qWaitFor([&]() { return sync.readServer("other.txt") == edited; }, 120000))
            << sync.state().toStdString();
        expectConverged();
        EXPECT_EQ(sync.readLocal(file), data);
        EXPECT_EQ(sync.readServer(file), data) << "the kept file did not go up again";
        EXPECT_EQ(sync.readServer("keep/stay.txt"), QByteArray("stays"));
        EXPECT_EQ(unfinishedTransfers(), 0);
        // A fresh upload of the file (after at most one try of the lost transfer still on its way),
        // not a transfer sent again and again.
        EXPECT_LE(commandCount(300, since), 3 * kChunks) << "chunk requests after the removal";
        const int errors = sync.errors().size();
        sync.append(Side::Local, "other.txt", "again");
        expectConverged();
        EXPECT_EQ(sync.errors().size(), errors);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, LostTransferTest,
    ::testing::Values(LostTransfer{"NewVersionFileRemoved", "docs/big.bin", false, "docs/big.bin"},
                      LostTransfer{"NewVersionFolderRemoved", "docs/big.bin", false, "docs/"},
                      LostTransfer{"NewFileFolderRemoved", "fresh/new.bin", true, "fresh/"}),
    [](const ::testing::TestParamInfo<LostTransfer>& info) { return info.param.name; });

}  // namespace
}  // namespace kdtest
