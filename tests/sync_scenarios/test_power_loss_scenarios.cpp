// A power loss while the database writes through its log synced only at checkpoints: the last
// commits since the log was last synced may be gone. The engine syncs files up and down, its
// database files are copied as they are, and the log is cut back to where it stood N commits
// earlier (exactly what a power loss can leave); the next start on those files converges with
// nothing lost, finding every lost record again by comparing content: no delete sent to the
// service, no chunk sent or fetched again, no conflict copy.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "ScenarioEnv.h"
#include "kddb/SqliteDbAccessor.h"

namespace kdtest {
namespace {

constexpr int kFrameSize = 1024 + 24;  // a page of the database and its frame header
constexpr int kWalHeader = 32;

// The log's frame count after each commit of the database's connections, recorded from before
// the harness opens its database to the end of the test.
class CommitLog {
public:
    CommitLog() {
        kddb::setWalCommitHookForTests([this](const kddb::WalCommit& c) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_frames.push_back(c.frames);
        });
    }
    ~CommitLog() { kddb::setWalCommitHookForTests(nullptr); }
    std::vector<int> commitFrames() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_frames;
};

// Frames already copied into the database file by a checkpoint: the log's index says so (the
// checkpoint's record after the index header's two copies). A power loss cannot take them: the
// checkpoint synced the log before it copied.
int backfilledFrames(const QByteArray& shm) {
    if (shm.size() < 100) {
        return 0;
    }
    quint32 n = 0;
    std::memcpy(&n, shm.constData() + 96, sizeof n);
    return int(n);
}

// How many commits the power loss takes.
struct Loss {
    const char* name;
    int commits;  // -1: every commit since the last checkpoint; -2: half of them
};

QByteArray patterned(int size, int seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        data[i] = char((i * 131 + seed * 7 + i / 977) & 0xff);
    }
    return data;
}

// The harness with the real tasks of both directions; the commits are recorded from before it
// opens its database (the first base is made first).
class PowerLossScenario : public CommitLog,
                          public TwoWayScenario,
                          public ::testing::WithParamInterface<Loss> {
protected:
    // Every file on one side, relative path -> content.
    std::map<QString, QByteArray> localFiles() {
        std::map<QString, QByteArray> out;
        for (const auto& f : files) {
            if (sync.existsLocal(f.first)) {
                out[f.first] = sync.readLocal(f.first);
            }
        }
        return out;
    }
    std::map<QString, QByteArray> serverFiles() {
        std::map<QString, QByteArray> out;
        for (const auto& f : files) {
            const QByteArray data = sync.readServer(f.first);
            if (!data.isNull()) {
                out[f.first] = data;
            }
        }
        return out;
    }
    int requestsOf(int command) {
        return sync.cloud.counters().value("byCommand").toObject().value(QString::number(command)).toInt();
    }
    // File changes that remove something, sent after |since|.
    int removesSent(qint64 since) {
        int n = 0;
        for (const QJsonValue& v : sync.cloud.requests(since)) {
            const QJsonObject r = v.toObject();
            if (r.value("command").toInt() != 700) {
                continue;
            }
            for (const QJsonValue& e : r.value("json").toObject().value("files").toArray()) {
                n += e.toObject().value("operation").toInt() == 4 ? 1 : 0;
            }
        }
        return n;
    }

    std::map<QString, QByteArray> files;  // the expected set
};

TEST_P(PowerLossScenario, NextStartConvergesWithNothingLost) {
    const Loss loss = GetParam();
    // Files to send up, files to fetch, two chunks or one each.
    for (int i = 0; i < 4; ++i) {
        const QString up = QString("up/u%1.bin").arg(i);
        const QString down = QString("down/d%1.bin").arg(i);
        files[up] = patterned(i % 2 ? 5 * 1024 * 1024 : 3000 + i, i);
        files[down] = patterned(i % 2 ? 3000 + i : 5 * 1024 * 1024, 100 + i);
        sync.create(Side::Local, up, files[up]);
        sync.create(Side::Server, down, files[down]);
    }
    // A checkpoint before the sync: what the sync records is then in the log alone.
    sync.reopenDatabase();
    const size_t before = commitFrames().size();
    sync.start();
    expectConverged();
    ASSERT_EQ(files, localFiles());
    ASSERT_EQ(files, serverFiles());
    sync.stop();

    // The files as a power loss finds them: copied while the database is still open (its close
    // would copy the log into the file), the log cut back to the end of the commit N back.
    const QString path = sync.dir.file("Kedvault.db");
    const QByteArray file = readAll(path);
    const QByteArray wal = readAll(path + "-wal");
    const int floor = backfilledFrames(readAll(path + "-shm"));
    const std::vector<int> all = commitFrames();
    const std::vector<int> frames(all.begin() + long(before), all.end());
    // This log's commits: after its last restart, past what a checkpoint already copied.
    std::vector<int> ends;
    for (int f : frames) {
        if (!ends.empty() && f < ends.back()) {
            ends.clear();  // the log started over
        }
        if (f > floor) {
            ends.push_back(f);
        }
    }
    ASSERT_GE(ends.size(), 4u) << "too few commits in the log to take some";
    ASSERT_EQ(wal.size() >= kWalHeader + qint64(ends.back()) * kFrameSize, true);
    const size_t back = loss.commits == -2 ? ends.size() / 2 : size_t(loss.commits);
    const int keep = loss.commits == -1 ? floor : ends[ends.size() - 1 - back];
    const QByteArray cut = wal.left(kWalHeader + keep * kFrameSize);

    sync.reopenDatabase([&](const QString& db) {
        QFile::remove(db + "-wal");
        QFile::remove(db + "-shm");
        QFile f(db);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(file), file.size());
        f.close();
        QFile w(db + "-wal");
        ASSERT_TRUE(w.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(w.write(cut), cut.size());
    });

    // The records of the lost commits are gone.
    DbFolderList folders;
    DbFileList recorded;
    ASSERT_EQ(sync.db().getRecordedTree(SyncHarness::kUser, folders, recorded), 0);
    SCOPED_TRACE(QString("%1 commits, log cut to %2 of %3 frames, %4 files recorded")
                     .arg(ends.size())
                     .arg(keep)
                     .arg(ends.back())
                     .arg(recorded.size())
                     .toStdString());
    if (loss.commits < 0) {
        EXPECT_LT(recorded.size(), files.size()) << "the cut took no file's record";
    }
    sync.cloud.control("DELETE", "/_control/counters");
    const QJsonArray log = sync.cloud.requests();
    const qint64 since = log.isEmpty() ? 0 : log.last().toObject().value("seq").toVariant().toLongLong();
    sync.start();
    expectConverged();
    EXPECT_EQ(files, localFiles()) << "local contents";
    EXPECT_EQ(files, serverFiles()) << "service contents";
    EXPECT_EQ(0, requestsOf(1200)) << "chunks fetched again";
    EXPECT_EQ(0, requestsOf(300)) << "chunks sent again";
    EXPECT_EQ(0, removesSent(since)) << "removes sent to the service";
    EXPECT_TRUE(sync.differences().isEmpty());  // nothing more on either side: no conflict copy
}

INSTANTIATE_TEST_SUITE_P(Commits, PowerLossScenario,
                         ::testing::Values(Loss{"last", 1}, Loss{"lastThree", 3}, Loss{"half", -2},
                                           Loss{"allSinceCheckpoint", -1}),
                         [](const ::testing::TestParamInfo<Loss>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kdtest
