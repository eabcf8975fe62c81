// Download analysis of a server tree of 100,000 files in 10,000 folders against the recorded tree,
// with 1,000 files changed on the server (new version, renamed, moved, deleted). Prints the
// analysis time (median of 5) with the task count and the peak memory the analysis adds.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <boost/make_shared.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchTree.h"
#include "kdsync/sync/analyze/DownloadTaskAnalyzer.h"

namespace {

constexpr int kRuns = 5;
constexpr int kFolders = 10000;
constexpr int kTopFolders = 100;
constexpr int kFiles = 100000;
constexpr int kChangeEvery = 100;  // 1,000 changes in 100,000 files
constexpr qint64 kFileIds = 1000000;
const std::wstring kRoot = L"/bench/root/";

// The server's tree: kTopFolders folders at the top, the others one level below them.
void makeServerTree(FolderList& folders, FileList& files) {
    for (int i = 0; i < kFolders; ++i) {
        const qint64 pid = i < kTopFolders ? 0 : (i % kTopFolders) + 1;
        folders.push_back(
            boost::make_shared<FolderMetaInfo>(i + 1, pid, L"d" + std::to_wstring(i), 0, 0, 0, 0, L""));
    }
    for (int k = 0; k < kFiles; ++k) {
        files.push_back(boost::make_shared<FileMetaInfo>(kFileIds + k, (k % kFolders) + 1,
                                                         L"f" + std::to_wstring(k), L"txt", 0, 0, 0, L"", 0,
                                                         4096, "0123456789abcdef0123456789abcdef", 1));
    }
}

// Copies of |folders| and |files| (their paths filled in by an analysis) as the recorded tree.
void copyTree(const FolderList& folders, const FileList& files, FolderList& outFolders, FileList& outFiles) {
    for (const auto& f : folders)
        outFolders.push_back(boost::make_shared<FolderMetaInfo>(*f));
    for (const auto& f : files)
        outFiles.push_back(boost::make_shared<FileMetaInfo>(*f));
}

// The local paths of the recorded tree, as the last sync left them.
void recordLocalPaths(FolderList& folders, FileList& files) {
    std::vector<std::wstring> paths(folders.size() + 1, kRoot);
    for (auto& f : folders) {  // parents come first
        f->absPath = paths[size_t(f->pid)] + f->name + L"/";
        paths[size_t(f->id)] = f->absPath;
    }
    for (auto& f : files)
        f->absPath = paths[size_t(f->dirId)] + f->fileName + L"." + f->extension;
}

// Every kChangeEvery-th file of the server tree changed in one of four ways.
void changeOnServer(FileList& files) {
    FileList kept;
    for (int k = 0; k < int(files.size()); ++k) {
        auto& f = files[size_t(k)];
        if (k % kChangeEvery == 0) {
            switch ((k / kChangeEvery) % 4) {
                case 0:
                    f->version += 1;
                    f->md5 = "fedcba9876543210fedcba9876543210";
                    break;
                case 1:
                    f->fileName += L"-renamed";
                    break;
                case 2:
                    f->dirId = (f->dirId % kFolders) + 1;
                    break;
                default:
                    continue;  // deleted on the server
            }
        }
        kept.push_back(f);
    }
    files.swap(kept);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    FolderList serverFolders;
    FileList serverFiles;
    makeServerTree(serverFolders, serverFiles);
    FolderList recordedFolders;
    FileList recordedFiles;
    copyTree(serverFolders, serverFiles, recordedFolders, recordedFiles);
    recordLocalPaths(recordedFolders, recordedFiles);
    changeOnServer(serverFiles);

    std::vector<double> ms;
    size_t taskCount = 0;
    long hwmGrowthKb = -1;
    for (int i = 0; i < kRuns; ++i) {
        FolderList sf;
        FileList sfl;
        FolderList rf;
        FileList rfl;
        copyTree(serverFolders, serverFiles, sf, sfl);
        copyTree(recordedFolders, recordedFiles, rf, rfl);
        const long hwmBefore = kdbench::statusKb("VmHWM:");
        QElapsedTimer timer;
        timer.start();
        DownloadTaskList tasks;
        DownloadTaskAnalyzer(sf, sfl, rf, rfl, 1, kRoot).getTask(tasks);
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        taskCount = tasks.size();
        if (i == 0)
            hwmGrowthKb = kdbench::statusKb("VmHWM:") - hwmBefore;
    }
    std::printf(
        "bench_download_analysis: %zu server folders, %zu server files, %zu recorded files, %zu tasks\n",
        serverFolders.size(), serverFiles.size(), recordedFiles.size(), taskCount);
    std::printf("  analysis               %9.1f ms (median of %d)\n", kdbench::median(ms), kRuns);
    std::printf("  peak memory added      %9ld kB (VmHWM growth during the first analysis)\n", hwmGrowthKb);
    return 0;
}
