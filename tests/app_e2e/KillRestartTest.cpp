// The client killed (SIGKILL) at one point of a first sync that goes both ways at once, then
// started again on the same database and folder:
// - between the kill and the restart every file at its user-visible path holds either what it
//   held before the sync or its whole new content (partial downloads only in the cache folder);
// - the restarted client completes the work: every file on both sides with the right content,
//   nothing deleted on either side;
// - a chunk that the service had confirmed is not sent again (only the chunks whose requests
//   were still open at the kill may travel twice).

#include <gtest/gtest.h>
#include <signal.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QThread>
#include <QUrlQuery>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "HostFixture.h"

namespace kdtest {
namespace {

// The service's chunk size; the large files span several chunks.
constexpr qint64 kChunk = 2097143;
// Chunk requests that the client keeps open at once: only their chunks may be sent again.
constexpr int kOpenChunkRequests = 6;
constexpr int kSmallFiles = 30;  // per side
constexpr qint64 kLargeUploads[] = {2 * kChunk + 300000, 8 * kChunk - 5000};
constexpr qint64 kLargeDownloads[] = {2 * kChunk + 300000, 3 * kChunk - 1000};

// Bytes of one test file: every file and every chunk of it differ from all others.
QByteArray contentOf(qint64 size, quint32 seed) {
    QByteArray data(int(size), Qt::Uninitialized);
    std::mt19937_64 gen(seed);
    for (qint64 i = 0; i < size; i += 8) {
        const quint64 v = gen();
        memcpy(data.data() + i, &v, size_t(std::min<qint64>(8, size - i)));
    }
    return data;
}

// Where a run is killed: |delayMs| after its start, or right after the service has logged the
// run's |nth| request of |command| that moves at least |minBytes| (chunk bytes of a 300 or 1200,
// the file size of a 700 commit). A run with neither is not killed.
struct Kill {
    int delayMs;
    int command;
    int nth;
    qint64 minBytes;
    bool any() const { return delayMs > 0 || command > 0; }
};

// The first run is killed at |first|; the run after it, which resumes the work, at |again| when
// given; the last run completes the sync.
struct KillPoint {
    std::string name;
    Kill first;
    Kill again;
};

std::ostream& operator<<(std::ostream& out, const KillPoint& k) {
    return out << k.name;
}

class KillRestartTest : public HostTest, public ::testing::WithParamInterface<KillPoint> {
protected:
    // path relative to the sync root -> MD5 (hex) of the content it must end with.
    QMap<QString, QByteArray> expected;

    void SetUp() override {
        ASSERT_TRUE(cloud.isRunning());
        quint32 seed = 1;
        for (int i = 0; i < kSmallFiles; ++i) {
            const qint64 size = 1000 + (i * 997) % 9000;
            addLocal(QStringLiteral("up/small%1/s%2.txt").arg(i % 3).arg(i, 3, 10, QLatin1Char('0')), size,
                     seed++);
            addRemote(QStringLiteral("down/small%1/t%2.txt").arg(i % 3).arg(i, 3, 10, QLatin1Char('0')), size,
                      seed++);
        }
        int n = 0;
        for (qint64 size : kLargeUploads) {
            addLocal(QStringLiteral("up/large/b%1.bin").arg(n++), size, seed++);
        }
        n = 0;
        for (qint64 size : kLargeDownloads) {
            addRemote(QStringLiteral("down/large/d%1.bin").arg(n++), size, seed++);
        }
    }

    void addLocal(const QString& rel, qint64 size, quint32 seed) {
        const QByteArray data = contentOf(size, seed);
        const QString path = root + rel;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(data), data.size());
        f.close();
        expected.insert(rel, md5Hex(data));
    }

    void addRemote(const QString& rel, qint64 size, quint32 seed) {
        const QByteArray data = contentOf(size, seed);
        ASSERT_EQ(putRawOnServer(rel, data), 200) << rel.toStdString();
        expected.insert(rel, md5Hex(data));
    }

    // What differs between |files| and the expected tree ("" when nothing).
    QStringList differences(const QMap<QString, QByteArray>& files) const {
        QStringList diffs;
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            if (!files.contains(it.key())) {
                diffs << "missing " + it.key();
            } else if (files.value(it.key()) != it.value()) {
                diffs << "wrong content " + it.key();
            }
        }
        for (auto it = files.begin(); it != files.end(); ++it) {
            if (!expected.contains(it.key())) {
                diffs << "unexpected " + it.key();
            }
        }
        return diffs;
    }

    QJsonArray uploads() {
        return cloud.control("GET", "/_control/uploads").object().value("uploads").toArray();
    }

    // The chunk bytes a 300 sent or a 1200 received; the size of the file a 700 commits.
    static qint64 sizeOf(const QJsonObject& request) {
        switch (request.value("command").toInt()) {
            case 300:
                return request.value("bodySize").toVariant().toLongLong();
            case 1200:
                return request.value("replyBodySize").toVariant().toLongLong();
            case 700:
                return request.value("json")
                    .toObject()
                    .value("files")
                    .toArray()
                    .first()
                    .toObject()
                    .value("size")
                    .toVariant()
                    .toLongLong();
            default:
                return 0;
        }
    }

    // Waits for |kill| while |host| runs; |since| = the request log's last seq when it started.
    bool reachKillPoint(const Kill& kill, QProcess& host, qint64 since) {
        if (kill.command == 0) {
            QElapsedTimer clock;
            clock.start();
            return waitUntil([&]() { return clock.elapsed() >= kill.delayMs; }, kill.delayMs + 1000);
        }
        int seen = 0;
        const QString query = QStringLiteral("/_control/requests?command=%1&since=").arg(kill.command);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 300000 && host.state() != QProcess::NotRunning) {
            for (const QJsonValue& v :
                 cloud.control("GET", query + QString::number(since)).object().value("requests").toArray()) {
                const QJsonObject r = v.toObject();
                since = std::max(since, r.value("seq").toVariant().toLongLong());
                if (sizeOf(r) >= kill.minBytes && ++seen >= kill.nth) {
                    return true;
                }
            }
            // A short pause between looks: the kill may come a few milliseconds late (the
            // requests still open are allowed for), and neither side spins a core meanwhile.
            QThread::msleep(5);
        }
        return false;
    }

    // Starts the client, kills it at |kill| and checks the folder as the kill left it.
    void runAndKill(const Kill& kill) {
        const qint64 since = lastSeq();
        QProcess& host = startHost();
        ASSERT_TRUE(reachKillPoint(kill, host, since)) << "the kill point was not reached";
        ASSERT_TRUE(killHost(host));

        // No partial or foreign file at a user-visible path: every file there is one of the
        // tree's, whole.
        const QMap<QString, QByteArray> between = userFiles(root);
        for (auto it = between.begin(); it != between.end(); ++it) {
            EXPECT_EQ(expected.value(it.key()), it.value()) << it.key().toStdString() << " after the kill";
        }
        // The local files still waiting for their upload are untouched.
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            if (it.key().startsWith("up/")) {
                EXPECT_EQ(between.value(it.key()), it.value()) << it.key().toStdString() << " after the kill";
            }
        }
        // What the service had accepted when the client went.
        restarts.push_back(Restart{uploads().size(), committedVersions()});
    }

    // The upload log's size and the committed versions at each restart.
    struct Restart {
        int uploads;
        QSet<QString> committed;
    };
    std::vector<Restart> restarts;

    static QString versionKey(const QJsonValue& file, const QJsonValue& version) {
        return QStringLiteral("%1/%2")
            .arg(file.toVariant().toLongLong())
            .arg(version.toVariant().toLongLong());
    }

    // "file/version" of every commit (700) the service accepted so far.
    QSet<QString> committedVersions() {
        QSet<QString> committed;
        for (const QJsonValue& v :
             cloud.control("GET", "/_control/requests?command=700").object().value("requests").toArray()) {
            const QJsonObject r = v.toObject();
            bool refused = r.value("status").toInt() != 200;
            for (const QJsonValue& h : r.value("replyHeaders").toArray()) {
                refused = refused || h.toArray().first().toString() == "e";
            }
            if (refused) {
                continue;
            }
            for (const QJsonValue& f : r.value("json").toObject().value("files").toArray()) {
                const QJsonObject o = f.toObject();
                if (o.contains("updateVersion")) {
                    committed.insert(versionKey(o.value("id"), o.value("updateVersion")));
                }
            }
        }
        return committed;
    }

    // Files of alice's space with more than one committed version (content committed twice).
    QStringList recommitted() {
        QStringList names;
        const QJsonObject space =
            cloud.control("GET", QStringLiteral("/_control/model/space?id=%1").arg(kAlice)).object();
        for (const QJsonValue& v : space.value("files").toArray()) {
            int committed = 0;
            for (const QJsonValue& ver : v.toObject().value("versions").toArray()) {
                committed += ver.toObject().value("committed").toBool() ? 1 : 0;
            }
            if (committed > 1) {
                names << v.toObject().value("fileName").toString();
            }
        }
        return names;
    }

    int doneCount() const { return countInLog(QString::fromUtf8(kDone)); }
};

TEST_P(KillRestartTest, TheNextStartCompletesTheSyncWithoutLossOrResend) {
    const KillPoint point = GetParam();
    QElapsedTimer clock;
    clock.start();
    ASSERT_NO_FATAL_FAILURE(runAndKill(point.first));
    if (point.again.any()) {
        ASSERT_NO_FATAL_FAILURE(runAndKill(point.again));
    }

    const int doneBefore = doneCount();
    QProcess& last = startHost();
    ASSERT_TRUE(
        waitUntil([&]() { return doneCount() > doneBefore || last.state() == QProcess::NotRunning; }, 300000))
        << "no end of the sync after the restart";
    ASSERT_EQ(last.state(), QProcess::Running) << last.readAll().toStdString();

    EXPECT_EQ(differences(userFiles(root)).join(", ").toStdString(), "") << "the sync folder";
    EXPECT_EQ(differences(serviceFiles()).join(", ").toStdString(), "") << "the service";

    // Nothing was removed on the service.
    for (const QJsonValue& v : cloud.requests()) {
        const QJsonObject r = v.toObject();
        const int command = r.value("command").toInt();
        if (command != 700 && command != 10) {
            continue;
        }
        for (const QJsonValue& e :
             r.value("json").toObject().value(command == 10 ? "dirs" : "files").toArray()) {
            EXPECT_NE(e.toObject().value("operation").toInt(), 4) << "a removal was sent";
        }
    }

    // A chunk travels again only after a kill, only when its request was one of those still open
    // at the kill, and never when the service had committed its file version.
    const QJsonArray all = uploads();
    QMap<QByteArray, int> lastSent;  // MD5 -> index of its last upload
    int resent = 0;
    int held = 0;
    for (int i = 0; i < all.size(); ++i) {
        const QJsonObject u = all.at(i).toObject();
        const QByteArray md5 = u.value("md5").toString().toLatin1();
        held += u.value("held").toBool() ? 1 : 0;
        if (lastSent.contains(md5)) {
            ++resent;
            const int j = lastSent.value(md5);
            const QJsonObject earlier = all.at(j).toObject();
            const Restart* between = nullptr;
            for (const Restart& r : restarts) {
                if (j < r.uploads && r.uploads <= i) {
                    between = &r;
                }
            }
            if (!between) {
                // A request of a killed run that the service finished only after the next
                // run had begun stands just after that restart.
                const bool lateOfKilledRun = std::any_of(
                    restarts.begin(), restarts.end(),
                    [&](const Restart& r) { return r.uploads <= j && j < r.uploads + kOpenChunkRequests; });
                EXPECT_TRUE(lateOfKilledRun) << "a chunk was sent twice without a kill: " << md5.constData();
                lastSent.insert(md5, i);
                continue;
            }
            // The service logs a chunk just before it answers, on the thread of its connection:
            // the answers of the open requests can reach the client in another order than the log
            // has them, and the client goes on with the requests answered first. So the chunks
            // that may travel again lie among the last two rounds of open requests in the log.
            EXPECT_GE(j, between->uploads - 2 * kOpenChunkRequests)
                << "a confirmed chunk was sent again: " << md5.constData();
            EXPECT_FALSE(
                between->committed.contains(versionKey(earlier.value("file"), earlier.value("version"))))
                << "a chunk of a committed file was sent again: " << md5.constData();
        }
        lastSent.insert(md5, i);
    }
    EXPECT_LE(resent, kOpenChunkRequests * int(restarts.size()));
    EXPECT_EQ(cloud.counters().value("heldChunkUploads").toInt(), held);
    EXPECT_LE(held, resent);
    // Every commit the service accepted was known to the client: no file was committed twice.
    EXPECT_EQ(recommitted().join(", ").toStdString(), "");

    RecordProperty("resentChunks", resent);
    std::cout << "[ kill     ] " << point.name << ": " << restarts.back().uploads
              << " chunks up before the last restart, " << resent << " sent again (" << held
              << " held), total " << clock.elapsed() << " ms" << std::endl;
    EXPECT_EQ(terminate(last), 0);
}

// The first sync of this tree under the test build (AddressSanitizer): the log-in, the listings
// and the folders take about the first 3 s, the downloads the next 2, the uploads the last 3.
constexpr Kill after(int ms) {
    return Kill{ms, 0, 0, 0};
}
constexpr Kill atRequest(int command, int nth, qint64 minBytes = 0) {
    return Kill{0, command, nth, minBytes};
}
constexpr Kill kNoKill{0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    KillPoints, KillRestartTest,
    ::testing::Values(
        KillPoint{"after1s", after(1000), kNoKill}, KillPoint{"after2500ms", after(2500), kNoKill},
        KillPoint{"after3500ms", after(3500), kNoKill}, KillPoint{"after4500ms", after(4500), kNoKill},
        KillPoint{"after5500ms", after(5500), kNoKill}, KillPoint{"after6500ms", after(6500), kNoKill},
        KillPoint{"after7500ms", after(7500), kNoKill},
        // Right after the service logged a request of the first sync.
        KillPoint{"firstFolderUp", atRequest(10, 1), kNoKill},
        KillPoint{"firstAdd", atRequest(100, 1), kNoKill},
        KillPoint{"firstChunkUp", atRequest(300, 1), kNoKill},
        KillPoint{"secondFullChunkUp", atRequest(300, 2, kChunk - 1000), kNoKill},
        KillPoint{"fifthFullChunkUp", atRequest(300, 5, kChunk - 1000), kNoKill},
        KillPoint{"ninthFullChunkUp", atRequest(300, 9, kChunk), kNoKill},
        KillPoint{"firstChunkDown", atRequest(1200, 1), kNoKill},
        KillPoint{"thirdChunkDown", atRequest(1200, 3), kNoKill},
        KillPoint{"secondFullChunkDown", atRequest(1200, 2, kChunk - 1000), kNoKill},
        KillPoint{"firstCommit", atRequest(700, 1), kNoKill},
        KillPoint{"tenthCommit", atRequest(700, 10), kNoKill},
        KillPoint{"firstLargeCommit", atRequest(700, 1, kChunk), kNoKill},
        // Killed again while the next start resumes the work.
        KillPoint{"chunkUpTwice", atRequest(300, 5, kChunk), atRequest(300, 2)},
        KillPoint{"chunkDownTwice", atRequest(1200, 2, kChunk - 1000), atRequest(1200, 1, kChunk - 1000)},
        KillPoint{"commitTwice", atRequest(700, 5), atRequest(700, 1)},
        KillPoint{"addThenDelay", atRequest(100, 3), after(1500)}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return info.param.name; });

}  // namespace
}  // namespace kdtest
