// The first sync of 10,000 files of 4 KiB in 100 folders against devcloud on the loopback
// interface, up from a filled folder to an empty space, then down to an empty folder on a new
// computer (no records), measured twice:
// - the built client `tervio`, a process of its own started as a user starts it (offscreen, first
//   login with the account), from its start to its first "all synced": files per second each way
//   (the start-up included), how much of the time the client's own processor time and devcloud's
//   are, and the start-up alone (start to "all synced" on an empty space);
// - the engine in this process (sync thread, passes, task processor, transfer assistant, through
//   the tests' sync harness), from the engine's start to the end of its last task: the library's
//   figure that the program's is set against.
// Beside each: devcloud's request counts per command (how well the commands batch), the floor that
// the requests alone set (requests per file one after another, each taking the median time of one
// command on a reused connection) and, for the engine, the fdatasync and fsync calls of this
// process per file. At the end: a copy of the same tree with one fsync per file, as cp -r and a
// sync would do it, as the disk's own figure. The load average is printed with every figure.
// Usage: bench_sync_first [files, default 10000] [--no-engine]

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "BenchHost.h"
#include "BenchTree.h"
#include "common/syncharness/SyncHarness.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdtvsdk/TervioAPI.h"

// Every fdatasync and fsync of this process goes through these (the program exports them, so the
// shared SQLite library calls them too) and is counted on its way to the C library.
namespace {
std::atomic<long> g_syncCalls{0};

template <class Fn>
Fn nextSymbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
    static const auto real = nextSymbol<int (*)(int)>("fdatasync");
    ++g_syncCalls;
    return real(fd);
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
    static const auto real = nextSymbol<int (*)(int)>("fsync");
    ++g_syncCalls;
    return real(fd);
}

namespace {

constexpr double kGoalFilesPerSecond = 300;
constexpr double kGoalSyncsPerFile = 2;

constexpr int kFileSize = 4096;
constexpr int kFilesPerFolder = 100;
constexpr int kTimeoutMs = 2 * 60 * 60 * 1000;

[[noreturn]] void fail(const QString& why) {
    std::printf("bench_sync_first: %s\n", qPrintable(why));
    std::exit(1);
}

QString relPathOf(int i) {
    return QStringLiteral("d%1/f%2.bin")
        .arg(i / kFilesPerFolder, 3, 10, QChar('0'))
        .arg(i, 5, 10, QChar('0'));
}

// 4 KiB that differ from file to file.
QByteArray contentOf(int i) {
    QByteArray data(kFileSize, '\0');
    quint32 x = 2654435761u * quint32(i + 1);
    for (int k = 0; k < kFileSize; ++k) {
        x = x * 1664525u + 1013904223u;
        data[k] = char(x >> 24);
    }
    return data;
}

// Files whose current version devcloud holds in the space |space| (the control API's answer).
int committedIn(const QJsonObject& space) {
    int n = 0;
    for (const QJsonValue& f : space.value("files").toArray()) {
        if (f.toObject().value("current").toVariant().toLongLong() > 0)
            ++n;
    }
    return n;
}

// Files whose current version devcloud holds in the personal space.
int committedOnServer(kdtest::SyncHarness& sync) {
    return committedIn(
        sync.cloud
            .control("GET", QStringLiteral("/_control/model/space?id=%1").arg(kdtest::SyncHarness::kUser))
            .object());
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Files of the tree under |root| (ending in '/') with the expected content.
int matchingUnder(const QString& root, int files) {
    int n = 0;
    for (int i = 0; i < files; ++i) {
        if (readFile(root + relPathOf(i)) == contentOf(i))
            ++n;
    }
    return n;
}

// Files of the tree in the sync folder with the expected content.
int matchingLocally(const kdtest::SyncHarness& sync, int files) {
    return matchingUnder(sync.root, files);
}

void writeTree(const QString& root, int files) {
    for (int i = 0; i < files; ++i) {
        const QString path = root + relPathOf(i);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(contentOf(i)) != kFileSize)
            fail("cannot write " + path);
    }
}

// ---- the built program ----

constexpr qint64 kProgramUser = 1001;

struct ProgramRun {
    double seconds = 0;
    double clientCpu = 0;
    double cloudCpu = 0;
    QJsonObject counters;
    QByteArray load;
};

// Starts |host| and waits for its first "all synced"; then ends it.
ProgramRun runProgram(kdbench::Cloud& cloud, kdbench::Host& host) {
    cloud.control("DELETE", "/_control/counters");
    const double cloudBefore = kdbench::processCpuSeconds(cloud.pid());
    host.start();
    const double ms = host.waitDone(kTimeoutMs);
    if (ms < 0)
        fail("the program did not reach its first all synced; its log: " + host.logFile());
    ProgramRun r;
    r.seconds = ms / 1e3;
    r.clientCpu = host.cpuSeconds();
    r.cloudCpu = kdbench::processCpuSeconds(cloud.pid()) - cloudBefore;
    r.counters = cloud.control("GET", "/_control/counters");
    r.load = kdbench::loadAverage();
    if (host.terminate() != 0)
        fail("the program did not end cleanly");
    return r;
}

// Requests of the command envelope (/clouddrive) in |counters|, and the line of their counts.
int commandRequests(const QJsonObject& counters, QByteArray* line) {
    const QJsonObject byCommand = counters.value("byCommand").toObject();
    std::vector<std::pair<int, int>> counts;  // (command, requests)
    int requests = 0;
    for (auto it = byCommand.begin(); it != byCommand.end(); ++it) {
        counts.emplace_back(it.key().toInt(), it.value().toInt());
        requests += it.value().toInt();
    }
    std::sort(counts.begin(), counts.end());
    for (const auto& c : counts)
        *line += ' ' + QByteArray::number(c.first) + ':' + QByteArray::number(c.second);
    return requests;
}

void printProgram(const char* what, int files, const ProgramRun& r, double startup, double latency) {
    QByteArray line;
    const int requests = commandRequests(r.counters, &line);
    const double perFile = double(requests) / files;
    std::printf(
        "  %-5s %8.1f files/s (%d files in %.2f s, start-up included; goal >= %.0f), load average %s\n", what,
        double(files) / r.seconds, files, r.seconds, kGoalFilesPerSecond, r.load.constData());
    std::printf(
        "        of the %.2f s: the client's processor time %.2f s (%.0f%%), devcloud's %.2f s (%.0f%%), "
        "the start-up %.2f s\n",
        r.seconds, r.clientCpu, 100.0 * r.clientCpu / r.seconds, r.cloudCpu, 100.0 * r.cloudCpu / r.seconds,
        startup);
    std::printf("        %d command requests (%.2f per file), %lld requests in all; per command:%s\n",
                requests, perFile, r.counters.value("total").toVariant().toLongLong(), line.constData());
    std::printf("        request floor %.1f files/s (%.2f requests per file x %.3f ms per command)\n",
                1.0 / (perFile * latency), perFile, latency * 1e3);
}

struct ProgramFigures {
    ProgramRun startup;
    ProgramRun up;
    ProgramRun down;
};

// The program's first sync both ways, on a devcloud of its own.
ProgramFigures measureProgram(int files) {
    if (!QFileInfo(kdbench::hostBinary()).isExecutable())
        fail("no tervio at " + kdbench::hostBinary() + " (build the tervio target)");
    kdbench::Cloud cloud(kdbench::devcloudBinary());
    const QString password = QString::number(QRandomGenerator::global()->generate64(), 36);
    cloud.control("POST", "/_control/users",
                  {{"name", "bench"}, {"password", password}, {"userId", kProgramUser}});
    QTemporaryDir dir;
    if (!dir.isValid())
        fail("no temporary folder");
    ProgramFigures f;
    {
        kdbench::Host idle(cloud, dir.path() + "/idle", "bench", password);
        f.startup = runProgram(cloud, idle);
    }
    {
        kdbench::Host up(cloud, dir.path() + "/up", "bench", password);
        writeTree(up.syncRoot + "/", files);
        f.up = runProgram(cloud, up);
        const int uploaded = committedIn(
            cloud.control("GET", QStringLiteral("/_control/model/space?id=%1").arg(kProgramUser)));
        if (uploaded != files)
            fail(QStringLiteral("the program: %1 of %2 files reached devcloud at its first all synced")
                     .arg(uploaded)
                     .arg(files));
    }
    {
        kdbench::Host down(cloud, dir.path() + "/down", "bench", password);
        f.down = runProgram(cloud, down);
        const int downloaded = matchingUnder(down.syncRoot + "/", files);
        if (downloaded != files)
            fail(QStringLiteral("the program: %1 of %2 files came down intact at its first all synced")
                     .arg(downloaded)
                     .arg(files));
    }
    return f;
}

struct Direction {
    double seconds = 0;
    QJsonObject counters;
    long syncCalls = 0;
    QByteArray load;
};

// How often the main thread looks at the processor, and how long the processor must stay idle
// (longer than one turn of the sync loop) before the confirmation of the harness starts.
constexpr int kLookMs = 5;
constexpr int kSettleMs = 2 * CKdSyncThread::kPollIntervalMs;

// Starts the engine and waits until it is idle; the time runs to the end of its last task (the last
// look that found the processor busy). The main thread waits in an event loop, as the client's
// does: the API client hands its replies over through it, and a wait that sleeps between looks
// would add its sleep to every request.
Direction runEngine(kdtest::SyncHarness& sync) {
    sync.cloud.control("DELETE", "/_control/counters");
    QElapsedTimer timer;
    qint64 lastBusyNs = -1;
    QEventLoop loop;
    QTimer look;
    look.setInterval(kLookMs);
    QObject::connect(&look, &QTimer::timeout, &loop, [&]() {
        const qint64 now = timer.nsecsElapsed();
        if (!sync.processor().isCompletelyIdle())
            lastBusyNs = now;
        else if (lastBusyNs >= 0 && now - lastBusyNs > qint64(kSettleMs) * 1000000)
            loop.quit();
    });
    QTimer::singleShot(kTimeoutMs, &loop, &QEventLoop::quit);
    const long syncsBefore = g_syncCalls.load();
    timer.start();
    look.start();
    sync.start();
    loop.exec();
    // The harness confirms: the sync loop has come round several times with nothing to do.
    if (!sync.runUntilIdle(kTimeoutMs))
        fail("the engine did not become idle: " + sync.state());
    look.stop();
    if (lastBusyNs < 0)
        fail("the engine never started to work");
    Direction d;
    d.seconds = double(lastBusyNs) / 1e9;
    d.counters = sync.cloud.counters();
    d.syncCalls = g_syncCalls.load() - syncsBefore;
    d.load = kdbench::loadAverage();
    sync.stop();
    return d;
}

// The median time of one blocking command (command 5) on the API client's reused connection, in
// seconds, as bench_blocking measures it.
double commandLatency() {
    qint64 stamp = 0;
    std::vector<double> times;
    for (int i = 0; i < 205; ++i) {
        QElapsedTimer t;
        t.start();
        if (TervioAPI::getInstance().getServerTimestamp(0, stamp) != 0)
            fail("command 5 failed");
        if (i >= 5)  // the first ones open the connection
            times.push_back(double(t.nsecsElapsed()) / 1e9);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Copies the tree under |from| to |to| file by file, each written, fsync'ed and closed, as cp -r
// followed by a sync of every file; files per second.
double copyWithSync(const QString& from, const QString& to, int files) {
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < files; ++i) {
        QFile source(from + relPathOf(i));
        const QByteArray data = source.open(QIODevice::ReadOnly) ? source.readAll() : QByteArray();
        const QString target = to + relPathOf(i);
        QDir().mkpath(QFileInfo(target).path());
        const int fd =
            ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, data.constData(), size_t(data.size())) != data.size() || ::fsync(fd) != 0)
            fail("cannot copy " + target);
        ::close(fd);
    }
    return double(files) / (double(t.nsecsElapsed()) / 1e9);
}

void printDirection(const char* what, int files, const Direction& d, double latency) {
    const QJsonObject byCommand = d.counters.value("byCommand").toObject();
    std::vector<std::pair<int, int>> counts;  // (command, requests)
    int requests = 0;
    for (auto it = byCommand.begin(); it != byCommand.end(); ++it) {
        counts.emplace_back(it.key().toInt(), it.value().toInt());
        requests += it.value().toInt();
    }
    std::sort(counts.begin(), counts.end());
    std::printf(
        "  %-5s %8.1f files/s (%d files in %.1f s), %d command requests (%.2f per file), %lld requests in "
        "all, load average %s\n",
        what, double(files) / d.seconds, files, d.seconds, requests, double(requests) / files,
        d.counters.value("total").toVariant().toLongLong(), d.load.constData());
    std::printf("        requests per command:");
    for (const auto& c : counts)
        std::printf(" %d:%d", c.first, c.second);
    std::printf("\n");
    const double perFile = double(requests) / files;
    std::printf(
        "        %.2f fdatasync+fsync per file (%ld calls; goal <= %.0f), %.1f files/s (goal >= %.0f)\n",
        double(d.syncCalls) / files, d.syncCalls, kGoalSyncsPerFile, double(files) / d.seconds,
        kGoalFilesPerSecond);
    std::printf("        request floor %.1f files/s (%.2f requests per file x %.3f ms per command)\n",
                1.0 / (perFile * latency), perFile, latency * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int files = 10000;
    bool engine = true;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--no-engine") == 0)
            engine = false;
        else
            files = std::max(1, std::atoi(argv[i]));
    }
    if (!QFileInfo(kdtest::DevCloud::binary()).isExecutable())
        fail("no devcloud at " + kdtest::DevCloud::binary() + " (build the devcloud target)");

    const ProgramFigures program = measureProgram(files);

    kdtest::SyncHarness sync;  // the engine with its own passes and task factories
    if (!sync.cloud.isRunning())
        fail("devcloud did not start");
    Direction up;
    Direction down;
    for (int i = 0; i < files; ++i)
        sync.dir.write("sync/" + relPathOf(i), contentOf(i));
    if (engine) {
        up = runEngine(sync);
        const int uploaded = committedOnServer(sync);
        if (uploaded != files)
            fail(QStringLiteral("%1 of %2 files reached devcloud").arg(uploaded).arg(files));

        // A new computer: an empty folder and no records.
        for (const QString& folder : QDir(sync.root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (!folder.startsWith('.') && !QDir(sync.root + folder).removeRecursively())
                fail("cannot empty the sync folder");
        }
        if (sync.db().removeSpaceRecords(kdtest::SyncHarness::kUser) != 0)
            fail("cannot forget the records");
        down = runEngine(sync);
        const int downloaded = matchingLocally(sync, files);
        if (downloaded != files)
            fail(QStringLiteral("%1 of %2 files came back intact").arg(downloaded).arg(files));
    }

    const double latency = commandLatency();
    const double copied = copyWithSync(sync.root, sync.dir.mkdir("copy") + "/", files);
    std::printf("bench_sync_first: %d files of %d bytes in %d folders, load average %s\n", files, kFileSize,
                (files + kFilesPerFolder - 1) / kFilesPerFolder, kdbench::loadAverage().constData());
    std::printf("  the built program (tervio as a process, from its start to its first all synced):\n");
    printProgram("up", files, program.up, program.startup.seconds, latency);
    printProgram("down", files, program.down, program.startup.seconds, latency);
    std::printf("        start-up to all synced with nothing to do: %.2f s (load average %s)\n",
                program.startup.seconds, program.startup.load.constData());
    if (engine) {
        std::printf("  the engine in this process (from its start to the end of its last task):\n");
        printDirection("up", files, up, latency);
        printDirection("down", files, down, latency);
    }
    std::printf(
        "  copy  %8.1f files/s (the same tree copied with one fsync per file: the disk's own figure)\n",
        copied);
    return 0;
}
