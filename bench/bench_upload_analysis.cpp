// Upload analysis of the large tree (100,000 files in 10,000 folders): the tree's listing against
// a recorded tree that differs in 1,000 files spread over it (modified, renamed, new, deleted).
// Prints the analysis time against the listing time (goal: the analysis stays below the
// listing) and the peak memory the analysis adds.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <memory>
#include <vector>

#include "BenchTree.h"
#include "kdsync/sync/analyze/UploadTaskAnalyzer.h"
#include "kdutils/FileFinder.h"
#include "kdutils/PathRules.h"

namespace {

constexpr int kRuns = 5;
// Of 100,000 files, those at index 0, 100, 200 and so on change: 1,000 files, 250 for each of the
// four kinds in makeRecorded.
constexpr size_t kChangeEvery = 100;  // 1,000 changes in 100,000 files

struct Listing {
    FolderList folders;
    FileList files;
    double ms = 0;
};

// The root must end with a slash, because the cache folder's name is appended to it directly. The
// clock covers the walk, the handover of the found entries to the lists and both sorts.
Listing listOnce(const std::wstring& root) {
    std::vector<FolderMetaInfo*> folders;
    std::vector<FileMetaInfo*> files;
    std::vector<std::wstring> markers;
    QElapsedTimer timer;
    timer.start();
    FileFinder finder(root + L".tervio.cache/", folders, files, markers);
    finder.Find(root.c_str(), false);
    Listing l;
    // The finder fills plain vectors of raw pointers; from here on the lists own the entries.
    for (FolderMetaInfo* f : folders)
        l.folders.emplace_back(f);
    for (FileMetaInfo* f : files)
        l.files.emplace_back(f);
    std::sort(l.folders.begin(), l.folders.end(), kd::PathLess());
    std::sort(l.files.begin(), l.files.end(), kd::PathLess());
    l.ms = double(timer.nsecsElapsed()) / 1e6;
    return l;
}

// The recorded tree: the listing with every kChangeEvery-th file changed in one of four ways.
void makeRecorded(const Listing& local, FolderList& folders, FileList& files) {
    // Entries are copied, not shared, so that the edits below leave the local listing as it was
    // found.
    for (const auto& f : local.folders)
        folders.push_back(boost::make_shared<FolderMetaInfo>(*f));
    for (size_t k = 0; k < local.files.size(); ++k) {
        auto rec = boost::make_shared<FileMetaInfo>(*local.files[k]);
        rec->id = qint64(k) + 1;
        if (k % kChangeEvery == 0) {
            // Index 0 is modified, 100 renamed, 200 new, 300 deleted, and 400 starts over with
            // modified.
            switch ((k / kChangeEvery) % 4) {
                case 0:  // modified locally
                    rec->size += 1;
                    break;
                case 1:  // renamed locally
                    rec->absPath += L"~old";
                    break;
                case 2:  // new locally
                    // This continues the for loop and so skips the push below: the file is listed
                    // but has no record.
                    continue;
                // The listed file keeps its own unchanged record; the extra one has a path taken
                // from it that the listing lacks. With 250 records left out and 250 added, the
                // recorded list is as long as the local one.
                default: {  // deleted locally
                    auto gone = boost::make_shared<FileMetaInfo>(*rec);
                    gone->absPath += L"~gone";
                    gone->size += 7;
                    files.push_back(gone);
                }
            }
        }
        files.push_back(rec);
    }
    // The suffixed paths break the listing's order; a "~gone" record, for one, is pushed ahead of
    // the file it was copied from.
    std::sort(files.begin(), files.end(), kd::PathLess());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString root = kdbench::openBigTree("bench_upload_analysis");
    if (root.isEmpty())
        return 0;
    const std::wstring rootW = (root + "/").toStdWString();

    listOnce(rootW);  // warm-up
    std::vector<double> listMs;
    Listing local;
    for (int i = 0; i < kRuns; ++i) {
        // The last run's listing stays as the local side of every analysis.
        local = listOnce(rootW);
        listMs.push_back(local.ms);
    }
    FolderList recordedFolders;
    FileList recordedFiles;
    makeRecorded(local, recordedFolders, recordedFiles);

    std::vector<double> analysisMs;
    size_t taskCount = 0;
    long hwmGrowthKb = -1;
    for (int i = 0; i < kRuns; ++i) {
        // VmHWM is a high-water mark that does not fall when memory is freed, so only the first
        // analysis can show the growth; later ones run below the peak it has already set.
        const long hwmBefore = kdbench::statusKb("VmHWM:");
        QElapsedTimer timer;
        timer.start();
        // No ranges are skipped, so the whole tree is analysed. The iterators are made anew for
        // each run, within the timed part.
        const std::vector<PathRange> none;
        RangeSkipIterator<FolderMetaInfo> folderIt(none, local.folders);
        RangeSkipIterator<FileMetaInfo> fileIt(none, local.files);
        UploadTaskList tasks;
        UploadTaskAnalyzer(recordedFolders, recordedFiles, 1).getTask(rootW, tasks, folderIt, fileIt);
        // Read before the task list goes out of scope, so freeing the tasks is not counted.
        analysisMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        taskCount = tasks.size();
        if (i == 0)
            hwmGrowthKb = kdbench::statusKb("VmHWM:") - hwmBefore;
    }
    const double listing = kdbench::median(listMs);
    const double analysis = kdbench::median(analysisMs);
    std::printf("bench_upload_analysis: %zu folders, %zu files, %zu tasks\n", local.folders.size(),
                local.files.size(), taskCount);
    std::printf("  listing (sorted)       %9.1f ms (median of %d)\n", listing, kRuns);
    std::printf("  analysis               %9.1f ms (median of %d; goal below the listing: %s)\n", analysis,
                kRuns, analysis < listing ? "met" : "NOT met");
    std::printf("  peak memory added      %9ld kB (VmHWM growth during the first analysis)\n", hwmGrowthKb);
    // A missed goal shows only in the printed text; the exit code stays 0.
    return 0;
}
