// A developer's large tree synced by the built client `tervio` (a process of its own, offscreen,
// logged in with an account of devcloud): 300,000 small files by default in folders of 10, and a
// store of loose objects (336 folders of 3 files, as a git repository keeps them). Measured:
// - the client's resident memory while idle (no log line for 10 s) after its first sync (every
//   file uploaded), with the chunk buffers it keeps for the next pass and once more after it has
//   freed them (3 minutes without a transfer, said in its log), against the same after a restart
//   on the synced tree and that of a client idle on an empty space; per entry above the empty
//   client; the peak of the first sync and the restart's time to its first "all synced";
// - folder removes on that space: the object store emptied with rm -rf in rounds of 16, 64 and 256
//   folders; per round the time from the rm to devcloud's answer to the last folder remove, and
//   the requests it took: listings of the whole space (command 1, the server pass that follows
//   the removes reads it too), listings of one folder (command 50) and folder removes (command
//   10); then the idle memory after the rounds.
// The load average is printed with every figure.
// Usage: bench_sync_large [files, default 300000]

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchHost.h"
#include "BenchTree.h"

namespace {

constexpr int kTopFolders = 100;
constexpr int kObjectFolders = 336;  // the three rounds: 16 + 64 + 256
constexpr int kFilesPerObjectFolder = 3;
constexpr int kRounds[] = {16, 64, 256};
constexpr int kQuietMs = 10000;
constexpr int kQuietLimitMs = 300000;
constexpr int kBufferLimitMs = 600000;  // the client frees its chunk buffers after 3 minutes
constexpr int kSyncLimitMs = 4 * 60 * 60 * 1000;

[[noreturn]] void fail(const QString& why) {
    kdbench::failRun("bench_sync_large", why);
}

QString objectFolder(int i) {
    return QStringLiteral("repo/objects/%1").arg(i, 3, 10, QLatin1Char('0'));
}

// The object store under |root|: kObjectFolders folders of kFilesPerObjectFolder files, each
// with content of its own.
void makeObjects(const QString& root) {
    for (int i = 0; i < kObjectFolders; ++i) {
        const QString folder = root + "/" + objectFolder(i);
        if (!QDir().mkpath(folder))
            fail("cannot make " + folder);
        for (int k = 0; k < kFilesPerObjectFolder; ++k) {
            QFile f(QStringLiteral("%1/%2.obj").arg(folder).arg(k));
            const QByteArray data = QByteArray::number(i * kFilesPerObjectFolder + k).repeated(7);
            if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
                fail("cannot write " + f.fileName());
        }
    }
}

// Folders and files under |root|, the client's cache folder left out.
qint64 entriesUnder(const QString& root) {
    qint64 n = 0;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (!it.next().contains(QStringLiteral("/.tervio")))
            ++n;
    }
    return n;
}

qint64 logSize(const kdbench::Host& host) {
    return QFileInfo(host.logFile()).size();
}

// Waits until the client's log holds a line with |text| past |from| (its size at an earlier point);
// false when none came within kBufferLimitMs. Each look reads only what the log gained since the last.
bool waitForLogLine(const kdbench::Host& host, const QString& text, qint64 from) {
    QElapsedTimer total;
    total.start();
    const QByteArray wanted = text.toUtf8();
    QByteArray tail;
    while (total.elapsed() < kBufferLimitMs) {
        if (kdbench::Host::linesSince(host.logFile(), from, tail).contains(wanted))
            return true;
        QThread::msleep(500);
        QCoreApplication::processEvents();
    }
    return false;
}

// Waits until the client has written no log line for kQuietMs; its resident size then (kB).
long idleKb(kdbench::Host& host) {
    QElapsedTimer total;
    total.start();
    QElapsedTimer quiet;
    quiet.start();
    qint64 size = logSize(host);
    while (quiet.elapsed() < kQuietMs && total.elapsed() < kQuietLimitMs) {
        QThread::msleep(200);
        QCoreApplication::processEvents();
        const qint64 now = logSize(host);
        if (now != size) {
            size = now;
            quiet.restart();
        }
    }
    return host.statusKb("VmRSS:");
}

int commandCount(const QJsonObject& counters, int command) {
    return counters.value("byCommand").toObject().value(QString::number(command)).toInt();
}

struct Round {
    int folders = 0;
    double seconds = 0;
    int listings = 0;
    int folderListings = 0;
    int removes = 0;
    QByteArray load;
};

// Removes |count| folders of the object store from |first| on with rm -rf and waits for the
// service to have taken every remove, then for the client's "all synced" and its quiet.
Round removeFolders(kdbench::Cloud& cloud, kdbench::Host& host, int first, int count) {
    Round r;
    r.folders = count;
    cloud.control("DELETE", "/_control/counters");
    host.nextDone();
    QElapsedTimer t;
    t.start();
    for (int i = first; i < first + count; ++i) {
        if (!QDir(host.syncRoot + "/" + objectFolder(i)).removeRecursively())
            fail("cannot remove " + objectFolder(i));
    }
    while (commandCount(cloud.control("GET", "/_control/counters"), 10) < count) {
        if (t.elapsed() > kSyncLimitMs)
            fail("the folder removes did not reach the service");
        QThread::msleep(50);
    }
    r.seconds = double(t.nsecsElapsed()) / 1e9;
    r.load = kdbench::loadAverage();
    if (host.waitDone(kSyncLimitMs) < 0)
        fail("no all synced after the removes");
    idleKb(host);
    const QJsonObject counters = cloud.control("GET", "/_control/counters");
    r.listings = commandCount(counters, 1);
    r.folderListings = commandCount(counters, 50);
    r.removes = commandCount(counters, 10);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 300000;
    if (!QFileInfo(kdbench::hostBinary()).isExecutable())
        fail("no tervio next to this program (build the tervio target)");
    kdbench::Cloud cloud(kdbench::devcloudBinary());
    cloud.control("POST", "/_control/users", {{"name", "bench"}, {"password", "bench-pw"}, {"userId", 1001}});
    cloud.control("POST", "/_control/users", {{"name", "idle"}, {"password", "idle-pw"}, {"userId", 1002}});
    QTemporaryDir dir;
    if (!dir.isValid())
        fail("no temporary folder");

    long emptyKb = 0;
    QByteArray emptyLoad;
    {
        kdbench::Host idle(cloud, dir.path() + "/idle", "idle", "idle-pw");
        idle.start();
        if (idle.waitDone(600000) < 0)
            fail("the client on an empty space did not reach its first all synced");
        emptyKb = idleKb(idle);
        emptyLoad = kdbench::loadAverage();
        if (idle.terminate() != 0)
            fail("the idle client did not end cleanly");
    }

    kdbench::Host host(cloud, dir.path() + "/tree", "bench", "bench-pw");
    // 100 folders of 10 files, each with |sub| folders of 10 files below it.
    const int sub = std::max(0, files / (kTopFolders * kdbench::kFilesPerFolder) - 1);
    if (!kdbench::makeTree(host.syncRoot, kTopFolders, sub))
        fail("cannot create the tree");
    makeObjects(host.syncRoot);
    const qint64 entries = entriesUnder(host.syncRoot);
    const int treeFiles =
        kTopFolders * (sub + 1) * kdbench::kFilesPerFolder + kObjectFolders * kFilesPerObjectFolder;
    std::printf("bench_sync_large: %d files, %lld entries (files and folders)\n", treeFiles, entries);
    std::fflush(stdout);

    host.start();
    const double firstMs = host.waitDone(kSyncLimitMs);
    if (firstMs < 0)
        fail("the first sync did not reach all synced; its log: " + host.logFile());
    const qint64 syncedLogSize = logSize(host);
    const QByteArray firstLoad = kdbench::loadAverage();
    const long firstPeakKb = host.statusKb("VmHWM:");
    const long firstIdleKb = idleKb(host);
    const QByteArray firstIdleLoad = kdbench::loadAverage();
    if (!waitForLogLine(host, QStringLiteral("传输缓冲区闲置"), syncedLogSize))
        fail("the client did not free its chunk buffers; its log: " + host.logFile());
    const long freedIdleKb = idleKb(host);
    const QByteArray freedIdleLoad = kdbench::loadAverage();
    if (host.terminate() != 0)
        fail("the client did not end cleanly");

    host.start();
    const double restartMs = host.waitDone(kSyncLimitMs);
    if (restartMs < 0)
        fail("the restarted client did not reach all synced");
    const long restartPeakKb = host.statusKb("VmHWM:");
    const long restartIdleKb = idleKb(host);
    const QByteArray restartLoad = kdbench::loadAverage();

    const auto perEntry = [&](long kb) { return double(kb - emptyKb) * 1024.0 / double(entries); };
    std::printf("  idle resident memory of the client (no log line for %d s):\n", kQuietMs / 1000);
    std::printf("  on an empty space            %8ld kB                                   (load %s)\n",
                emptyKb, emptyLoad.constData());
    std::printf("  after its first sync         %8ld kB, %6.0f bytes per entry above it (load %s)\n",
                firstIdleKb, perEntry(firstIdleKb), firstIdleLoad.constData());
    std::printf("    of which chunk buffers kept for the next pass: %ld kB\n", firstIdleKb - freedIdleKb);
    std::printf("  those buffers freed          %8ld kB, %6.0f bytes per entry above it (load %s)\n",
                freedIdleKb, perEntry(freedIdleKb), freedIdleLoad.constData());
    std::printf("  after a restart              %8ld kB, %6.0f bytes per entry above it (load %s)\n",
                restartIdleKb, perEntry(restartIdleKb), restartLoad.constData());
    std::printf(
        "  ratio first sync (buffers freed) / restart above the empty client: %.2fx (goal <= 1.20x)\n",
        double(freedIdleKb - emptyKb) / double(std::max(1L, restartIdleKb - emptyKb)));
    std::printf(
        "  the first sync: %.1f s, peak %ld kB (%.0f bytes per entry above the empty client) (load %s)\n",
        firstMs / 1e3, firstPeakKb, perEntry(firstPeakKb), firstLoad.constData());
    std::printf("  the restart: %.1f s to all synced, peak %ld kB (%.0f bytes per entry)\n", restartMs / 1e3,
                restartPeakKb, perEntry(restartPeakKb));
    std::fflush(stdout);

    std::printf("  folder removes on the space, the folders removed with rm -rf at once:\n");
    std::printf("  %7s %12s %16s %16s %14s   %s\n", "folders", "to the last", "space listings",
                "folder listings", "folder removes", "load");
    int first = 0;
    for (const int count : kRounds) {
        const Round r = removeFolders(cloud, host, first, count);
        first += count;
        std::printf("  %7d %10.1f s %16d %16d %14d   %s\n", r.folders, r.seconds, r.listings,
                    r.folderListings, r.removes, r.load.constData());
        std::fflush(stdout);
    }
    const long afterKb = host.statusKb("VmRSS:");
    std::printf("  idle after the removes %ld kB, %.0f bytes per entry above the empty client (load %s)\n",
                afterKb, perEntry(afterKb), kdbench::loadAverage().constData());
    if (host.terminate() != 0)
        fail("the client did not end cleanly");
    return 0;
}
