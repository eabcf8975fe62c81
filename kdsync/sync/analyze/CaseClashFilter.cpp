#include "kdsync/sync/analyze/CaseClashFilter.h"

#include <QString>

#include <set>

#include "kdutils/PathRules.h"

namespace {

// The folder of |path| as it stands, and its last name with letter case folded.
std::wstring clashKey(const std::wstring& path) {
    return getDirPath(path) + QString::fromStdWString(getFileName(path)).toCaseFolded().toStdWString();
}

}  // namespace

void filtLocalObjWithCaseClash(FolderList& folders, FileList& files, FolderList& clashFolders,
                               FileList& clashFiles) {
    std::set<std::wstring> seen;
    std::vector<std::wstring> dropped;  // folders dropped, in path order
    FolderList keptFolders;
    for (auto& folder : folders) {
        if (isAtOrBelowAny(folder->absPath, dropped)) {
            clashFolders.push_back(folder);
        } else if (!seen.insert(clashKey(folder->absPath)).second) {
            dropped.push_back(folder->absPath);
            clashFolders.push_back(folder);
        } else {
            keptFolders.push_back(folder);
        }
    }
    FileList keptFiles;
    for (auto& file : files) {
        if (isAtOrBelowAny(file->absPath, dropped) || !seen.insert(clashKey(file->absPath)).second)
            clashFiles.push_back(file);
        else
            keptFiles.push_back(file);
    }
    folders.swap(keptFolders);
    files.swap(keptFiles);
}
