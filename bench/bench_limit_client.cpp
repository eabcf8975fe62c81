// The speed limits of the built client `tervio`, a process of its own against devcloud on the
// loopback interface, set as the preferences store them: for each limit (64 KB/s, 1 MB/s and
// 20 MB/s, upload and download alike) three files of about four seconds of the limit each go up
// and three come down. It prints the median measured rate of each direction beside the set limit
// (goal: within 15 %), the longest silence of an upload connection (goal: at most 2 s) and the
// load average. A last row moves the files of the 20 MB/s row with no limit: what the client and
// the machine carry at all, beside which a high limit can be met only if it is lower.
// - up: devcloud's request log, from the first to the last body byte of the file's chunk requests;
// - down: from the head of the file's first chunk request to the file in place in the sync folder.
// Usage: bench_limit_client

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "BenchHost.h"
#include "BenchTree.h"
#include "tests/common/support/SpeedLimitRuns.h"

namespace {

constexpr qint64 kUserId = 1001;
constexpr int kFiles = 3;

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void writeRandom(const QString& path, qint64 size, quint32 seed) {
    QByteArray data(int(size), Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32*>(data.data()), int(size / 4));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != size)
        kdbench::failRun("bench_limit_client", "cannot write " + path);
}

// One limit (0: none, with files of |size|): files up, then files down; prints the figures.
void runLimit(kdbench::Cloud& cloud, kdbench::Host& host, const QString& dataDir, int kbps, qint64 size,
              quint32& seed) {
    if (!kdtest::storeSpeedLimits(dataDir, kUserId, kbps, kbps))
        kdbench::failRun("bench_limit_client", "cannot store the speed limits");
    const double limit = kbps * 1024.0;
    QStringList upNames;
    for (int i = 0; i < kFiles; ++i) {
        upNames << QStringLiteral("up-%1-%2.bin").arg(kbps).arg(i);
        writeRandom(host.syncRoot + "/" + upNames.last(), size, seed++);
    }
    cloud.control("DELETE", "/_control/requests");
    host.start();
    // The start uploads the new files before its first "all synced".
    if (host.waitDone(600000) < 0)
        kdbench::failRun("tervio", "the client did not finish its uploads:\n" + host.output());
    const QJsonArray upLog = cloud.control("GET", "/_control/requests").value("requests").toArray();
    std::vector<double> up;
    qint64 longestGap = 0;
    for (const auto& f : kdtest::chunkTraffic(upLog, 300)) {
        up.push_back(f.second.bodyRate());
        longestGap = std::max(longestGap, f.second.longestGapMs);
    }

    const qint64 since = upLog.isEmpty() ? 0 : qint64(upLog.last().toObject().value("seq").toDouble());
    std::map<QString, qint64> ids;
    for (int i = 0; i < kFiles; ++i) {
        const QString name = QStringLiteral("down-%1-%2.bin").arg(kbps).arg(i);
        const QJsonObject made =
            cloud.control("POST", "/_control/model/files",
                          {{"space", kUserId},
                           {"path", "/" + name},
                           {"pattern", QJsonObject{{"size", size}, {"seed", int(seed++)}}}});
        ids[name] = qint64(made.value("id").toDouble());
    }
    std::map<QString, qint64> arrived;
    QElapsedTimer clock;
    clock.start();
    while (arrived.size() < ids.size() && clock.elapsed() < 600000) {
        for (const auto& f : ids) {
            if (!arrived.count(f.first) && QFileInfo(host.syncRoot + "/" + f.first).size() == size)
                arrived[f.first] = kdtest::monotonicMs();
        }
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    if (arrived.size() < ids.size())
        kdbench::failRun("tervio", "the client did not finish its downloads:\n" + host.output());
    const QJsonArray downLog = cloud.control("GET", QStringLiteral("/_control/requests?since=%1").arg(since))
                                   .value("requests")
                                   .toArray();
    const auto traffic = kdtest::chunkTraffic(downLog, 1200);
    std::vector<double> down;
    for (const auto& f : ids) {
        const auto it = traffic.find(f.second);
        if (it != traffic.end())
            down.push_back(kdtest::bytesPerSecond(size, arrived.at(f.first) - it->second.firstHeadAt));
    }
    if (host.terminate() != 0)
        kdbench::failRun("tervio", "the client did not end cleanly:\n" + host.output());

    const double upRate = median(up);
    const double downRate = median(down);
    if (kbps == 0) {
        std::printf(
            "  no limit,        files of %7.1f KiB: up %9.1f KB/s, down %9.1f KB/s (what the path "
            "carries)  [load %s]\n",
            size / 1024.0, upRate / 1024.0, downRate / 1024.0, kdbench::loadAverage().constData());
        std::fflush(stdout);
        return;
    }
    auto verdict = [limit](double rate) { return std::abs(rate / limit - 1) <= 0.15 ? "met" : "MISSED"; };
    std::printf(
        "  limit %6d KB/s, files of %7.1f KiB: up %9.1f KB/s (%+5.1f %%, %s), down %9.1f KB/s "
        "(%+5.1f %%, %s), longest upload silence %lld ms (goal 2000: %s)  [load %s]\n",
        kbps, size / 1024.0, upRate / 1024.0, (upRate / limit - 1) * 100, verdict(upRate), downRate / 1024.0,
        (downRate / limit - 1) * 100, verdict(downRate), static_cast<long long>(longestGap),
        longestGap <= 2000 ? "met" : "MISSED", kdbench::loadAverage().constData());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    if (!tmp.isValid())
        kdbench::failRun("bench_limit_client", "no temporary folder");
    kdbench::Cloud cloud(kdbench::devcloudBinary());
    cloud.control("POST", "/_control/users", {{"name", "bench"}, {"password", "pw"}, {"userId", kUserId}});
    kdbench::Host host(cloud, tmp.path() + "/host", "bench", "pw");
    // The first start logs in and records the user's settings.
    host.start();
    if (host.waitDone(120000) < 0 || host.terminate() != 0)
        kdbench::failRun("tervio", "the client's first login failed:\n" + host.output());
    std::printf(
        "bench_limit_client: the built client's speed limits (median of %d files per direction), "
        "devcloud over loopback  [load %s]\n",
        kFiles, kdbench::loadAverage().constData());
    quint32 seed = 1;
    const QString dataDir = host.env.value("TERVIO_DATA_DIR");
    // Files of about four seconds of the limit.
    for (int kbps : {64, 1024, 20480})
        runLimit(cloud, host, dataDir, kbps, qint64(kbps) * 1024 * 4, seed);
    runLimit(cloud, host, dataDir, 0, qint64(20480) * 1024 * 4, seed);
    return 0;
}
