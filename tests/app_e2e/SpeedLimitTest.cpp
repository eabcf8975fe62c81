// The speed limits of the preferences in the built client: with an upload limit of 64 KB/s and a
// download limit of 128 KB/s stored as the preferences store them, a 1 MB and a 3 MB file go up and
// come down at their limit, and no connection stays silent for more than a couple of seconds
// (devcloud logs when each request body's bytes came); without a limit the same transfers run at
// full speed. Also: the program carries the limiter among its own libraries, ahead of the C
// library, which is what puts the limiter between the process's sockets and the system.

#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <cstdio>
#include <map>

#include "HostFixture.h"
#include "common/support/SpeedLimitRuns.h"

namespace kdtest {
namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kUploadKBps = 64;
constexpr int kDownloadKBps = 128;
// The longest a connection may go without moving bytes while it is throttled.
constexpr qint64 kLongestSilenceMs = 2000;

class SpeedLimitTest : public HostTest {
protected:
    void storeLimits(int uploadKBps, int downloadKBps) {
        ASSERT_TRUE(storeSpeedLimits(env.value("TERVIO_DATA_DIR"), kAlice, uploadKBps, downloadKBps));
    }

    // A first start logs alice in and records her settings; the client is ended again.
    void firstLogin() {
        QProcess& first = startHost();
        ASSERT_TRUE(waitDone()) << first.readAll().toStdString();
        ASSERT_EQ(terminate(first), 0);
    }

    void writeLocal(const QString& name, qint64 size, quint32 seed) {
        QByteArray data(int(size), Qt::Uninitialized);
        QRandomGenerator random(seed);
        random.fillRange(reinterpret_cast<quint32*>(data.data()), int(size / 4));
        QFile f(root + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(data), size);
    }

    qint64 seedOnServer(const QString& name, qint64 size, int seed) {
        int status = 0;
        const QJsonObject reply = cloud
                                      .control("POST", "/_control/model/files",
                                               {{"space", kAlice},
                                                {"path", "/" + name},
                                                {"pattern", QJsonObject{{"size", size}, {"seed", seed}}}},
                                               &status)
                                      .object();
        EXPECT_EQ(status, 200);
        return qint64(reply.value("id").toDouble());
    }

    bool onServer(const QString& name, qint64 size) {
        const auto tree = cloud.spaceTree(kAlice);
        const auto it = tree.files.find(name);
        return it != tree.files.end() && it->second.size == size;
    }

    // Waits for |names| (with their sizes) to arrive complete in the sync folder, in any order;
    // the time each arrived.
    std::map<QString, qint64> waitArrivals(const std::map<QString, qint64>& sizes, int limitMs) {
        std::map<QString, qint64> arrived;
        waitUntil(
            [&]() {
                for (const auto& s : sizes) {
                    if (!arrived.count(s.first) && QFileInfo(root + s.first).size() == s.second) {
                        arrived[s.first] = monotonicMs();
                    }
                }
                return arrived.size() == sizes.size();
            },
            limitMs);
        return arrived;
    }

    struct Measured {
        double upload = 0;  // bytes per second, as devcloud received the bodies
        qint64 longestGapMs = 0;
    };

    // Uploads |name| (already in the sync folder, the client running) and measures it.
    void measureUpload(const QString& name, qint64 size, const QJsonArray& log, Measured& m) {
        const auto tree = cloud.spaceTree(kAlice);
        ASSERT_TRUE(tree.files.count(name)) << name.toStdString();
        const auto traffic = chunkTraffic(log, 300);
        const auto it = traffic.find(tree.files.at(name).id);
        ASSERT_NE(it, traffic.end()) << name.toStdString();
        const FileTraffic& f = it->second;
        EXPECT_GE(f.bodyBytes, size);
        m.upload = f.bodyRate();
        m.longestGapMs = f.longestGapMs;
    }
};

// What readelf -d --wide / --dyn-syms --wide prints for |program|.
QList<QByteArray> readelfLines(const QString& option, const QString& program) {
    QProcess readelf;
    readelf.start("readelf", {option, "--wide", program});
    EXPECT_TRUE(readelf.waitForFinished(60000));
    EXPECT_EQ(readelf.exitCode(), 0) << program.toStdString();
    return readelf.readAllStandardOutput().split('\n');
}

// The libraries |program| names itself (NEEDED), in order.
QStringList neededLibraries(const QString& program) {
    QStringList needed;
    for (const QByteArray& line : readelfLines("-d", program)) {
        const int open = line.indexOf("Shared library: [");
        if (line.contains("(NEEDED)") && open >= 0) {
            needed << QString::fromUtf8(line.mid(open + 17, line.indexOf(']', open) - open - 17));
        }
    }
    return needed;
}

// The functions |program| takes from its libraries, without their versions.
QStringList importedFunctions(const QString& program) {
    QStringList imported;
    for (const QByteArray& line : readelfLines("--dyn-syms", program)) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 8 && fields[3] == "FUNC" && fields[6] == "UND") {
            imported << QString::fromUtf8(fields[7].left(fields[7].indexOf('@')));
        }
    }
    return imported;
}

// The limiter reaches the process's sockets only from the program's own library list, ahead of
// the C library (see app/CMakeLists.txt). That holds for the client, and for a program linked as
// the client is that calls none of the limiter's functions itself: the client gets it from its
// link rule, not from whatever its own code happens to call.
TEST(SpeedLimitBinding, TheLimiterLibraryComesBeforeTheCLibrary) {
    const QStringList hooked = {"read",       "write",      "readv",         "writev",  "send",
                                "recv",       "sendto",     "recvfrom",      "sendmsg", "recvmsg",
                                "__read_chk", "__recv_chk", "__recvfrom_chk"};
    const QStringList probeImports = importedFunctions(QStringLiteral(KD_LINK_PROBE));
    ASSERT_FALSE(probeImports.isEmpty());
    for (const QString& call : hooked) {
        EXPECT_FALSE(probeImports.contains(call)) << call.toStdString();
    }
    for (const QString& program : {hostBinary(), QStringLiteral(KD_LINK_PROBE)}) {
        SCOPED_TRACE(program.toStdString());
        const QStringList needed = neededLibraries(program);
        const int limiter = needed.indexOf("libkdtransfer.so");
        const int libc = needed.indexOf("libc.so.6");
        EXPECT_GE(limiter, 0) << needed.join(' ').toStdString();
        EXPECT_GE(libc, 0) << needed.join(' ').toStdString();
        EXPECT_LT(limiter, libc) << needed.join(' ').toStdString();
    }
}

TEST_F(SpeedLimitTest, LimitsHoldBothWaysAndNoConnectionFallsSilent) {
    ASSERT_NO_FATAL_FAILURE(firstLogin());
    ASSERT_NO_FATAL_FAILURE(storeLimits(kUploadKBps, kDownloadKBps));
    const std::map<QString, qint64> up = {{"up1.bin", kMiB}, {"up3.bin", 3 * kMiB}};
    quint32 seed = 7;
    for (const auto& f : up) {
        ASSERT_NO_FATAL_FAILURE(writeLocal(f.first, f.second, seed++));
    }
    cloud.control("DELETE", "/_control/requests");

    // Up: 4 MiB at 64 KB/s take about 64 s.
    QProcess& host = startHost();
    ASSERT_TRUE(
        waitUntil([&]() { return onServer("up1.bin", kMiB) && onServer("up3.bin", 3 * kMiB); }, 300000))
        << host.readAll().toStdString();
    const QJsonArray upLog = cloud.requests();
    for (const auto& f : up) {
        SCOPED_TRACE(f.first.toStdString());
        Measured m;
        ASSERT_NO_FATAL_FAILURE(measureUpload(f.first, f.second, upLog, m));
        std::printf("  up %s: %.1f KB/s, longest silence %lld ms\n", qPrintable(f.first), m.upload / 1024.0,
                    static_cast<long long>(m.longestGapMs));
        EXPECT_NEAR(m.upload, kUploadKBps * 1024.0, kUploadKBps * 1024.0 * 0.15);
        EXPECT_LE(m.longestGapMs, kLongestSilenceMs);
    }

    // Down: 4 MiB at 128 KB/s take about 32 s; each file from its first chunk request to the
    // moment it is in place.
    const qint64 since = qint64(upLog.last().toObject().value("seq").toDouble());
    const std::map<QString, qint64> down = {{"down1.bin", kMiB}, {"down3.bin", 3 * kMiB}};
    std::map<QString, qint64> ids;
    for (const auto& f : down) {
        ids[f.first] = seedOnServer(f.first, f.second, int(seed++));
    }
    const auto arrived = waitArrivals(down, 300000);
    ASSERT_EQ(arrived.size(), down.size()) << host.readAll().toStdString();
    const auto traffic = chunkTraffic(cloud.requests(since), 1200);
    for (const auto& f : down) {
        SCOPED_TRACE(f.first.toStdString());
        const auto it = traffic.find(ids.at(f.first));
        ASSERT_NE(it, traffic.end());
        const double speed = bytesPerSecond(f.second, arrived.at(f.first) - it->second.firstHeadAt);
        std::printf("  down %s: %.1f KB/s\n", qPrintable(f.first), speed / 1024.0);
        EXPECT_NEAR(speed, kDownloadKBps * 1024.0, kDownloadKBps * 1024.0 * 0.15);
    }
    EXPECT_EQ(terminate(host), 0);
}

TEST_F(SpeedLimitTest, WithoutALimitTransfersRunAtFullSpeed) {
    ASSERT_NO_FATAL_FAILURE(firstLogin());
    ASSERT_NO_FATAL_FAILURE(writeLocal("up3.bin", 3 * kMiB, 11));
    cloud.control("DELETE", "/_control/requests");
    QProcess& host = startHost();
    ASSERT_TRUE(waitUntil([&]() { return onServer("up3.bin", 3 * kMiB); })) << host.readAll().toStdString();
    Measured m;
    const QJsonArray upLog = cloud.requests();
    ASSERT_NO_FATAL_FAILURE(measureUpload("up3.bin", 3 * kMiB, upLog, m));
    // Far above either limit of the test above, even on a loaded machine.
    EXPECT_GT(m.upload, 16.0 * kUploadKBps * 1024.0);

    const qint64 since = qint64(upLog.last().toObject().value("seq").toDouble());
    const qint64 id = seedOnServer("down3.bin", 3 * kMiB, 12);
    const auto arrived = waitArrivals({{"down3.bin", 3 * kMiB}}, 60000);
    ASSERT_EQ(arrived.size(), 1u) << host.readAll().toStdString();
    const auto traffic = chunkTraffic(cloud.requests(since), 1200);
    ASSERT_TRUE(traffic.count(id));
    EXPECT_GT(bytesPerSecond(3 * kMiB, arrived.at("down3.bin") - traffic.at(id).firstHeadAt),
              8.0 * kDownloadKBps * 1024.0);
    EXPECT_EQ(terminate(host), 0);
}

}  // namespace
}  // namespace kdtest
