#include "kdsync/sync/analyze/CaseClashFilter.h"

#include <QString>

#include <map>
#include <set>

#include "kdutils/PathRules.h"

namespace {

// The folder of |path| as it stands, and its last name with letter case folded.
std::wstring clashKey(const std::wstring& path) {
    return getDirPath(path) + QString::fromStdWString(getFileName(path)).toCaseFolded().toStdWString();
}

}  // namespace

void filtLocalObjWithCaseClash(FolderList& folders, FileList& files, FolderList& clashFolders,
                               FileList& clashFiles,
                               const std::function<bool(const std::wstring&)>& isRecorded) {
    // The entries of each name, folders first, each kind in path order.
    std::map<std::wstring, std::vector<std::wstring>> byKey;
    for (const auto& folder : folders)
        byKey[clashKey(folder->absPath)].push_back(folder->absPath);
    for (const auto& file : files)
        byKey[clashKey(file->absPath)].push_back(file->absPath);
    // Of each group the entry the service already holds (recorded) keeps its name, else the
    // first one; the others are set aside.
    std::set<std::wstring> dropped;
    for (const auto& group : byKey) {
        const std::vector<std::wstring>& paths = group.second;
        if (paths.size() < 2)
            continue;
        size_t keep = 0;
        if (isRecorded) {
            for (size_t i = 0; i < paths.size(); ++i) {
                if (isRecorded(paths[i])) {
                    keep = i;
                    break;
                }
            }
        }
        for (size_t i = 0; i < paths.size(); ++i) {
            if (i != keep)
                dropped.insert(paths[i]);
        }
    }
    if (dropped.empty())
        return;
    std::vector<std::wstring> droppedFolders;  // in path order
    FolderList keptFolders;
    for (auto& folder : folders) {
        if (isAtOrBelowAny(folder->absPath, droppedFolders)) {
            clashFolders.push_back(folder);
        } else if (dropped.count(folder->absPath) != 0) {
            droppedFolders.push_back(folder->absPath);
            clashFolders.push_back(folder);
        } else {
            keptFolders.push_back(folder);
        }
    }
    FileList keptFiles;
    for (auto& file : files) {
        if (isAtOrBelowAny(file->absPath, droppedFolders) || dropped.count(file->absPath) != 0)
            clashFiles.push_back(file);
        else
            keptFiles.push_back(file);
    }
    folders.swap(keptFolders);
    files.swap(keptFiles);
}
