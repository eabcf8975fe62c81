// Local scan: FileFinder::Find over a tree of 100,000 files in 10,000 folders, against
// `find DIR -printf '%s %T@ %p\n'` on the same tree in the same run. Prints both times, the
// ratio (goal: at most 1.5 times find) and the memory per record.
//
// The tree is generated once under the temporary folder and reused by later runs.

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "BenchTree.h"
#include "kdutils/FileFinder.h"

namespace {

// Timed rounds after the warm-up; each round runs one scan and one find.
constexpr int kRuns = 5;

struct ScanResult {
    double ms = 0;
    size_t folders = 0;
    size_t files = 0;
    size_t heapBytes = 0;
    bool complete = false;
};

// Scans the tree once and frees the records again before returning, so that runs do not pile up on
// each other. |root| must end with a slash, since the cache folder's name is appended to it
// directly.
ScanResult scanOnce(const std::wstring& root) {
    std::vector<FolderMetaInfo*> folders;
    std::vector<FileMetaInfo*> files;
    std::vector<std::wstring> markers;
    folders.reserve(10000);
    files.reserve(10000);
    // Read after the two reserve calls, so the arrays reserved above are not counted as memory of
    // the scan.
    const size_t heapBefore = mallinfo2().uordblks;
    ScanResult r;
    QElapsedTimer timer;
    timer.start();
    FileFinder finder(root + L".tervio.cache/", folders, files, markers);
    r.complete = finder.Find(root.c_str(), false);
    r.ms = double(timer.nsecsElapsed()) / 1e6;
    // Taken while the finder and all records are still alive, and after the clock was read, so
    // that the heap query does not count as scan time.
    r.heapBytes = mallinfo2().uordblks - heapBefore;
    r.folders = folders.size();
    r.files = files.size();
    // Find leaves plain pointers in the vectors and the caller owns them; each temporary owner
    // deletes one record.
    for (FolderMetaInfo* f : folders)
        std::unique_ptr<FolderMetaInfo> owner(f);
    for (FileMetaInfo* f : files)
        std::unique_ptr<FileMetaInfo> owner(f);
    return r;
}

// Milliseconds from before the process start until find has ended, or -1 on a failure. The listing
// goes to the null device, so reading it costs this process nothing.
double findOnce(const QString& root) {
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer timer;
    timer.start();
    p.start("find", {root, "-printf", "%s %T@ %p\n"});
    if (!p.waitForStarted(10000) || !p.waitForFinished(120000) || p.exitCode() != 0)
        return -1;
    return double(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString root = kdbench::openBigTree("bench_scan");
    if (root.isEmpty())
        return 0;
    const std::wstring rootW = (root + "/").toStdWString();

    // Warm-up of both (page cache, dentry cache); the first scan also gives the memory figures.
    const long rssBefore = kdbench::statusKb("VmRSS:");
    const ScanResult first = scanOnce(rootW);
    // VmHWM is the peak of the whole process and does not fall when memory is freed, so it has to
    // be read right after the first scan.
    const long hwmAfter = kdbench::statusKb("VmHWM:");
    findOnce(root);

    std::vector<double> scanMs, findMs;
    ScanResult last;
    for (int i = 0; i < kRuns; ++i) {
        // Scan and find take turns, so a slow phase of the machine touches both series.
        last = scanOnce(rootW);
        scanMs.push_back(last.ms);
        findMs.push_back(findOnce(root));
    }
    const double scan = kdbench::median(scanMs);
    const double find = kdbench::median(findMs);
    const size_t records = first.folders + first.files;

    std::printf("bench_scan: tree of %zu folders and %zu files%s\n", last.folders, last.files,
                last.complete ? "" : " (listing incomplete!)");
    std::printf("  FileFinder::Find       %9.1f ms (median of %d)\n", scan, kRuns);
    // A failed find run is stored as -1; without a positive median there is nothing to divide by,
    // and the ratio is left out.
    if (find > 0) {
        std::printf("  find -printf           %9.1f ms (median of %d)\n", find, kRuns);
        std::printf("  ratio Find / find      %9.2f  (goal <= 1.50: %s)\n", scan / find,
                    scan / find <= 1.5 ? "met" : "NOT met");
    } else {
        std::printf("  find -printf           could not be run\n");
    }
    if (records > 0) {
        // For example, 22,000,000 bytes held for 110,000 records print as 200.0.
        std::printf("  heap per record        %9.1f bytes (records held after the scan)\n",
                    double(first.heapBytes) / double(records));
        if (rssBefore > 0 && hwmAfter > 0)
            std::printf("  peak RSS per record    %9.1f bytes (VmHWM growth during the first scan)\n",
                        double(hwmAfter - rssBefore) * 1024.0 / double(records));
    }
    return 0;
}
