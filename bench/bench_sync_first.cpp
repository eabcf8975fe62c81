// The first sync of 10,000 files of 4 KiB in 100 folders through the whole engine (sync thread,
// passes, task processor, transfer assistant) against devcloud on the loopback interface: up from
// a filled folder to an empty space, then, with the folder emptied and the records forgotten as
// on a new computer, the same tree down again. Prints files per second each way and devcloud's
// request counts per command (how well the commands batch: far fewer requests than files where a
// command can carry many). The time runs from the engine's start to the end of its last task.
// Usage: bench_sync_first [files, default 10000]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "BenchTree.h"
#include "common/syncharness/SyncHarness.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdsync/sync/run/TaskProcessor.h"

namespace {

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

// Files whose current version devcloud holds in the personal space.
int committedOnServer(kdtest::SyncHarness& sync) {
    const QJsonObject space =
        sync.cloud
            .control("GET", QStringLiteral("/_control/model/space?id=%1").arg(kdtest::SyncHarness::kUser))
            .object();
    int n = 0;
    for (const QJsonValue& f : space.value("files").toArray()) {
        if (f.toObject().value("current").toVariant().toLongLong() > 0)
            ++n;
    }
    return n;
}

// Files of the tree in the sync folder with the expected content.
int matchingLocally(const kdtest::SyncHarness& sync, int files) {
    int n = 0;
    for (int i = 0; i < files; ++i) {
        if (sync.readLocal(relPathOf(i)) == contentOf(i))
            ++n;
    }
    return n;
}

struct Direction {
    double seconds = 0;
    QJsonObject counters;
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
    sync.stop();
    return d;
}

void printDirection(const char* what, int files, const Direction& d) {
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
        "all\n",
        what, double(files) / d.seconds, files, d.seconds, requests, double(requests) / files,
        d.counters.value("total").toVariant().toLongLong());
    std::printf("        requests per command:");
    for (const auto& c : counts)
        std::printf(" %d:%d", c.first, c.second);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    if (!QFileInfo(kdtest::DevCloud::binary()).isExecutable())
        fail("no devcloud at " + kdtest::DevCloud::binary() + " (build the devcloud target)");
    kdtest::SyncHarness sync;  // the engine with its own passes and task factories
    if (!sync.cloud.isRunning())
        fail("devcloud did not start");
    for (int i = 0; i < files; ++i)
        sync.dir.write("sync/" + relPathOf(i), contentOf(i));

    const Direction up = runEngine(sync);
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
    const Direction down = runEngine(sync);
    const int downloaded = matchingLocally(sync, files);
    if (downloaded != files)
        fail(QStringLiteral("%1 of %2 files came back intact").arg(downloaded).arg(files));

    std::printf("bench_sync_first: %d files of %d bytes in %d folders, load average %s\n", files, kFileSize,
                (files + kFilesPerFolder - 1) / kFilesPerFolder, kdbench::loadAverage().constData());
    printDirection("up", files, up);
    printDirection("down", files, down);
    return 0;
}
