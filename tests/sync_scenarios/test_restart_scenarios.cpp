// The client ends while a file is half way through its transfer and starts again on the same
// database: the unfinished work is restored, the chunks the service had confirmed do not travel
// again, and no partial file ever reaches either side.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <set>

#include "ScenarioEnv.h"
#include "kdsync/sync/tasks/down/DownTaskFactory.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdtransfer/ChunkGeometry.h"

namespace kdtest {
namespace {

class RestartScenarioTest : public ::testing::Test {
protected:
    using Side = SyncHarness::Side;
    // Four chunks: the service confirms two, then holds every further chunk request.
    static constexpr int kChunks = 4;
    static constexpr int kConfirmed = 2;

    void SetUp() override {
        ASSERT_TRUE(sync.cloud.isRunning());
        downtask::setSplitTaskFactory(&downloads);
    }
    void TearDown() override { downtask::setSplitTaskFactory(nullptr); }

    // The client ends (exit) or the user logs off (the engine stops, the processor stays).
    enum class Stop { Exit = 1, LogOff = 2 };
    static QString nameOf(Stop how) { return how == Stop::Exit ? "exit" : "logoff"; }
    void stopEngine(Stop how) {
        if (how == Stop::Exit) {
            sync.endAsAtExit();
        } else {
            sync.stop();
        }
    }

    void expectConverged() {
        ASSERT_TRUE(sync.runUntilIdle())
            << sync.state().toStdString() << "; " << sync.differences().join(" | ").toStdString();
        EXPECT_EQ(sync.differences(), QStringList());
    }
    qint64 lastSeq() { return lastRequestSeq(sync.cloud); }
    // The chunk ids of the requests of |command| (300 or 1200) after |since|.
    std::multiset<qint64> chunkRequests(int command, qint64 since) {
        std::multiset<qint64> ids;
        for (const QJsonValue& v : sync.cloud.requests(since)) {
            const QJsonObject r = v.toObject();
            if (r.value("command").toInt() != command) {
                continue;
            }
            const QJsonObject file = r.value("json").toObject().value("files").toArray().first().toObject();
            ids.insert(
                file.value("chunks").toArray().first().toObject().value("id").toVariant().toLongLong());
        }
        return ids;
    }
    int commandCount(int command, qint64 since) { return requestCount(sync.cloud, command, since); }
    // Waits until the transfer of |rel| has |kConfirmed| chunks recorded as done and further chunk
    // requests of |command| after |since| are held by devcloud; the ids of the confirmed chunks.
    std::set<qint64> waitHalfWay(const QString& rel, int command, qint64 since) {
        std::set<qint64> confirmed;
        const bool reached = QTest::qWaitFor(
            [&]() {
                FileMetaInfo record;
                if (sync.db().findPathRecord((sync.root + rel).toStdWString(), record) != 0 ||
                    record.id <= 0) {
                    return false;
                }
                qint64 version = record.version;
                sync.db().getTransferRecord(record.id, record.version, &version);
                ChunkStatusList progress;
                sync.db().loadChunkProgress(record.id, version, progress);
                confirmed.clear();
                for (const auto& c : progress) {
                    if (c && c->state == 0) {
                        confirmed.insert(c->id);
                    }
                }
                return confirmed.size() == size_t(kConfirmed) && commandCount(command, since) > kConfirmed;
            },
            300000);
        EXPECT_TRUE(reached) << sync.state().toStdString();
        return confirmed;
    }

    // Lifts the faults and starts the engine again: both sides end with |data| at |rel|, and the
    // chunk requests of |command| move exactly the chunks not in |confirmed|. The log position
    // before the start.
    qint64 startAgainAndConverge(const QString& rel, const QByteArray& data, int command,
                                 const std::set<qint64>& confirmed) {
        sync.cloud.control("DELETE", "/_control/faults");
        const qint64 since = lastSeq();
        sync.start();
        expectConverged();
        EXPECT_EQ(sync.readLocal(rel), data);
        EXPECT_EQ(sync.readServer(rel), data);
        const std::multiset<qint64> moved = chunkRequests(command, since);
        EXPECT_EQ(std::set<qint64>(moved.begin(), moved.end()).size(), size_t(kChunks - kConfirmed));
        for (qint64 id : confirmed) {
            EXPECT_EQ(moved.count(id), 0u) << "confirmed chunk " << id << " moved again";
        }
        return since;
    }

    UpTaskFactory uploads;
    DownTaskFactory downloads;
    SyncHarness sync{uploads, downloads};
};

TEST_F(RestartScenarioTest, UploadCutOffByAStopIsResumedOnTheNextStart) {
    sync.start();
    expectConverged();
    for (Stop how : {Stop::Exit, Stop::LogOff}) {
        SCOPED_TRACE(nameOf(how).toStdString());
        const QString rel = nameOf(how) + ".bin";
        const QByteArray data = patterned(kChunks * int(kdchunk::kChunkSize) - 5, int(how));
        sync.cloud.addFault({{"command", 300}, {"hang", true}, {"after", kConfirmed}, {"count", -1}});
        const qint64 before = lastSeq();
        // Written beside the folder and moved in whole: a turn of the engine during the write
        // would register the part written so far and, once it is complete, the file again.
        ASSERT_TRUE(QDir().rename(sync.dir.write("staging/" + rel, data), sync.root + rel));
        const std::set<qint64> confirmed = waitHalfWay(rel, 300, before);
        ASSERT_EQ(confirmed.size(), size_t(kConfirmed));

        stopEngine(how);
        EXPECT_TRUE(sync.readServer(rel).isNull()) << "a partial upload was committed";
        EXPECT_EQ(sync.readLocal(rel), data);

        const qint64 since = startAgainAndConverge(rel, data, 300, confirmed);
        EXPECT_EQ(commandCount(100, since), 0) << "the file was registered again";
    }
}

TEST_F(RestartScenarioTest, DownloadCutOffByAStopIsResumedOnTheNextStart) {
    sync.create(Side::Local, "other.txt", "stays as it is");
    sync.start();
    expectConverged();
    for (Stop how : {Stop::Exit, Stop::LogOff}) {
        SCOPED_TRACE(nameOf(how).toStdString());
        const QString rel = nameOf(how) + ".bin";
        const qint64 synced = lastSeq();
        const QByteArray data = patterned(kChunks * int(kdchunk::kChunkSize) - 9, 10 + int(how));
        sync.cloud.addFault({{"command", 1200}, {"hang", true}, {"after", kConfirmed}, {"count", -1}});
        sync.create(Side::Server, rel, data);
        const std::set<qint64> confirmed = waitHalfWay(rel, 1200, synced);
        ASSERT_EQ(confirmed.size(), size_t(kConfirmed));

        stopEngine(how);
        EXPECT_FALSE(sync.existsLocal(rel)) << "a partial download is visible in the folder";
        startAgainAndConverge(rel, data, 1200, confirmed);
        EXPECT_EQ(sync.readLocal("other.txt"), QByteArray("stays as it is"));
        // Nothing went back to the service: no partial or empty file over the good copy.
        for (int command : {100, 300, 700, 710}) {
            EXPECT_EQ(commandCount(command, synced), 0) << "command " << command;
        }
    }
}

}  // namespace
}  // namespace kdtest
