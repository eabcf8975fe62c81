// Folder watcher: FileManage::StartWatch over the tree of 100,000 files in 10,000 folders (the
// tree of bench_scan). Prints the time to set up the watches (median of 5 starts), the number of
// watches and the memory they take (this process's RSS, and the kernel's inotify marks from
// /proc/slabinfo where it is readable), and then checks that a change anywhere in the tree
// raises the stamp, with the time it took to notice.

#include <malloc.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchTree.h"
#include "kdfilemanage/FileManage.h"

namespace {

constexpr int kRuns = 5;
constexpr int kNoticeTimeoutMs = 10000;

long readLong(const char* path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return f.readAll().trimmed().toLong();
}

// Watches of this process's inotify instances.
long countWatches() {
    long n = 0;
    QDir fdinfo("/proc/self/fdinfo");
    for (const QString& fd : fdinfo.entryList(QDir::Files)) {
        QFile f(fdinfo.filePath(fd));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n'))
            n += line.startsWith("inotify wd:");
    }
    return n;
}

// Bytes of the kernel's inotify marks (all processes) from /proc/slabinfo, else the kernel's
// whole slab from /proc/meminfo (all processes, rougher); -1 when neither can be read.
long long kernelBytes(bool& fromSlabinfo) {
    QFile slab("/proc/slabinfo");
    fromSlabinfo = slab.open(QIODevice::ReadOnly);
    if (fromSlabinfo) {
        for (const QByteArray& line : slab.readAll().split('\n')) {
            const QList<QByteArray> cols = line.simplified().split(' ');
            if (cols.size() > 3 && cols[0] == "inotify_inode_mark")
                return cols[2].toLongLong() * cols[3].toLongLong();  // num_objs * objsize
        }
        fromSlabinfo = false;
    }
    QFile meminfo("/proc/meminfo");
    if (!meminfo.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : meminfo.readAll().split('\n')) {
        if (line.startsWith("Slab:"))
            return line.mid(5).simplified().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Waits until the stamp stays still for 100 ms.
void settle(FileManage& fm, qint64& lastSeen) {
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < 100) {
        QThread::msleep(5);
        if (fm.isModified(lastSeen))
            quiet.restart();
    }
}

// Milliseconds until the stamp moved after |change| ran; -1 when it did not within the time-out.
template <class Change>
double noticeMs(FileManage& fm, qint64& lastSeen, Change&& change) {
    settle(fm, lastSeen);
    QElapsedTimer t;
    t.start();
    if (!change())
        return -1;
    while (!fm.isModified(lastSeen)) {
        if (t.elapsed() > kNoticeTimeoutMs)
            return -1;
        QThread::usleep(200);
    }
    return double(t.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString root = kdbench::openBigTree("bench_watch");
    if (root.isEmpty())
        return 0;
    const QString rootSlash = root + "/";
    // Warm the dentry cache as a running client's scans would.
    QDir(root).entryList();
    {
        FileManage warm;
        warm.InitFolderPath(rootSlash.toStdWString());
        warm.StartWatch();
    }

    FileManage fm;
    fm.InitFolderPath(rootSlash.toStdWString());
    const long rssBefore = kdbench::statusKb("VmRSS:");
    const size_t heapBefore = mallinfo2().uordblks;
    bool fromSlabinfo = false;
    const long long slabBefore = kernelBytes(fromSlabinfo);
    QElapsedTimer t;
    t.start();
    if (fm.StartWatch() != 0) {
        std::printf("bench_watch: StartWatch failed on %s\n", qPrintable(root));
        return 0;
    }
    const double firstMs = double(t.nsecsElapsed()) / 1e6;
    const long rssAfter = kdbench::statusKb("VmRSS:");
    const size_t heapAfter = mallinfo2().uordblks;
    const long long slabAfter = kernelBytes(fromSlabinfo);
    const long watches = countWatches();

    std::vector<double> startMs{firstMs};
    for (int i = 1; i < kRuns; ++i) {
        fm.StopWatch();
        t.restart();
        fm.StartWatch();
        startMs.push_back(double(t.nsecsElapsed()) / 1e6);
    }

    // A change in folders all over the tree, at every depth, and in a folder made after the start.
    std::vector<QString> folders{rootSlash};
    for (int top = 0; top < kdbench::kTopFolders; top += 9) {
        folders.push_back(rootSlash + QString("dir_%1/").arg(top));
        folders.push_back(rootSlash +
                          QString("dir_%1/sub_%2/").arg(top).arg((top * 7) % kdbench::kSubFolders));
    }
    qint64 lastSeen = 0;
    std::vector<double> latencies;
    int missed = 0;
    const auto probe = [&](const QString& file, bool create) {
        const double ms = noticeMs(fm, lastSeen, [&] {
            return create ? kdbench::writeSmallFile(QFile::encodeName(file), 1) : QFile::remove(file);
        });
        if (ms < 0)
            ++missed;
        else
            latencies.push_back(ms);
    };
    for (const QString& dir : folders) {
        probe(dir + "kd_watch_probe", true);
        probe(dir + "kd_watch_probe", false);
    }
    const QString fresh = rootSlash + "dir_3/sub_4/kd_watch_new/";
    const double mkdirMs = noticeMs(fm, lastSeen, [&] { return QDir().mkdir(fresh); });
    probe(fresh + "kd_watch_probe", true);
    probe(fresh + "kd_watch_probe", false);
    QDir(fresh).removeRecursively();
    settle(fm, lastSeen);
    fm.StopWatch();

    const long maxWatches = readLong("/proc/sys/fs/inotify/max_user_watches");
    std::printf(
        "bench_watch: tree of %d folders and %d files, %ld watches (fs.inotify.max_user_watches = %ld)\n",
        kdbench::kTopFolders * (kdbench::kSubFolders + 1) + 1,
        kdbench::kTopFolders * (kdbench::kSubFolders + 1) * kdbench::kFilesPerFolder, watches, maxWatches);
    std::printf("  StartWatch (set up all watches) %9.1f ms (median of %d; first %.1f ms)\n",
                kdbench::median(startMs), kRuns, firstMs);
    std::printf("  starts (ms):                   ");
    for (double ms : startMs)
        std::printf(" %.1f", ms);
    std::printf("\n");
    std::printf("  heap held by the watch          %9.1f KiB (%.0f bytes per watch)\n",
                double(heapAfter - heapBefore) / 1024.0,
                watches > 0 ? double(heapAfter - heapBefore) / double(watches) : 0.0);
    if (rssBefore > 0 && rssAfter > 0)
        std::printf("  process RSS growth              %9.1f KiB (%.0f bytes per watch)\n",
                    double(rssAfter - rssBefore),
                    watches > 0 ? double(rssAfter - rssBefore) * 1024.0 / double(watches) : 0.0);
    if (slabBefore >= 0 && slabAfter >= 0)
        std::printf(
            "  kernel memory growth            %9.1f KiB (%.0f bytes per watch; %s)\n",
            double(slabAfter - slabBefore) / 1024.0,
            watches > 0 ? double(slabAfter - slabBefore) / double(watches) : 0.0,
            fromSlabinfo ? "inotify marks in /proc/slabinfo" : "whole slab in /proc/meminfo, machine-wide");
    else
        std::printf("  kernel memory                   not readable\n");
    std::printf(
        "  changes noticed                 %zu of %zu (creations and deletions in %zu folders, a new "
        "folder)\n",
        latencies.size(), latencies.size() + size_t(missed), folders.size() + 1);
    if (!latencies.empty())
        std::printf("  time to notice a change         %9.2f ms median, %.2f ms max\n",
                    kdbench::median(latencies), *std::max_element(latencies.begin(), latencies.end()));
    std::printf("  new folder noticed after        %9.2f ms\n", mkdirMs);
    std::printf("  every change raised the stamp:  %s\n", missed == 0 && mkdirMs >= 0 ? "yes" : "NO");
    return 0;
}
