#include "kdsync/sync/analyze/MassRemoval.h"

#include <QString>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

namespace {

std::string utf8(const std::wstring& path) {
    return QString::fromStdWString(path).toStdString();
}

// One space's removes in a pass.
struct Removes {
    std::vector<std::string> files;
    std::vector<std::string> folders;  // ending in '/'
    // Files and folders (ending in '/') the pass moves or renames: not removed with their folder.
    std::vector<std::string> movedOut;
};

// Whether |path| is one of |paths| or lies below one of them that ends in '/'.
bool atOrBelow(std::string_view path, const std::unordered_set<std::string_view>& paths) {
    if (paths.count(path) != 0) {
        return true;
    }
    for (size_t slash = path.find('/', 1); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
        if (paths.count(path.substr(0, slash + 1)) != 0) {
            return true;
        }
    }
    return false;
}

// The files of |recorded| the removes cover: one named by a file remove, or one below a removed
// folder that the pass does not move out of it first (itself or with a folder).
std::vector<std::string> coveredFiles(const Removes& removes, const std::vector<std::string>& recorded) {
    const std::unordered_set<std::string_view> files(removes.files.begin(), removes.files.end());
    const std::unordered_set<std::string_view> folders(removes.folders.begin(), removes.folders.end());
    const std::unordered_set<std::string_view> moved(removes.movedOut.begin(), removes.movedOut.end());
    std::vector<std::string> covered;
    for (const std::string& path : recorded) {
        const std::string_view whole(path);
        if (!atOrBelow(whole, moved) && (files.count(whole) != 0 || atOrBelow(whole, folders))) {
            covered.push_back(path);
        }
    }
    return covered;
}

// How many of |paths| are not in |earlier|.
qint64 notIn(const std::vector<std::string>& paths, const std::set<std::string>* earlier) {
    if (!earlier) {
        return qint64(paths.size());
    }
    return std::count_if(paths.begin(), paths.end(),
                         [earlier](const std::string& p) { return earlier->count(p) == 0; });
}

}  // namespace

bool MassRemovalRule::holds(qint64 recorded, qint64 removed) const {
    return recorded >= minRecordedFiles && removed * 100 >= qint64(percent) * recorded;
}

bool isRemoval(const UploadTaskDesc& desc) {
    return desc.type == UpDelFile || desc.type == UpDelDir;
}

std::vector<SpaceRemovals> judgeRemovals(const UploadTaskList& descs, const RecordedFilesOf& recordedFilesOf,
                                         const MassRemovalRule& rule, const EarlierRemovals& earlier) {
    std::map<qint64, Removes> bySpace;
    for (const UploadTaskDesc& desc : descs) {
        if (desc.type == UpDelFile) {
            bySpace[desc.groupId].files.push_back(utf8(desc.getRemovePartPath()));
        } else if (desc.type == UpDelDir) {
            bySpace[desc.groupId].folders.push_back(utf8(desc.getRemovePartPath()));
        }
    }
    for (const UploadTaskDesc& desc : descs) {
        const auto space = bySpace.find(desc.groupId);
        if (space != bySpace.end() && (desc.type == UpMoveFile || desc.type == UpRenameFile ||
                                       desc.type == UpMoveDir || desc.type == UpRenameDir)) {
            space->second.movedOut.push_back(utf8(desc.getRemovePartPath()));
        }
    }
    // The fewest removed files that can be held: the share of the smallest space the rule holds.
    const qint64 floor = (qint64(rule.percent) * rule.minRecordedFiles + 99) / 100;
    std::vector<SpaceRemovals> judged;
    std::vector<std::string> recorded;
    for (auto& space : bySpace) {
        Removes& removes = space.second;
        const auto before = earlier.find(space.first);
        const std::set<std::string>* removedBefore = before == earlier.end() ? nullptr : &before->second;
        const qint64 countBefore = removedBefore ? qint64(removedBefore->size()) : 0;
        SpaceRemovals s;
        s.spaceId = space.first;
        s.held = false;
        if (removes.folders.empty() && qint64(removes.files.size()) + countBefore < floor) {
            // Each file remove covers at most one recorded file; too few to be held in any space.
            s.passFiles = qint64(removes.files.size());
            s.removedFiles = notIn(removes.files, removedBefore) + countBefore;
            s.passPaths = std::move(removes.files);
            judged.push_back(std::move(s));
            continue;
        }
        recorded.clear();
        if (!recordedFilesOf || !recordedFilesOf(space.first, recorded)) {
            s.recordedFiles = s.removedFiles = s.passFiles = -1;
            s.held = true;
            judged.push_back(std::move(s));
            continue;
        }
        // A file the run removed before counts once, whether its record went since or not (a
        // remove that failed comes again with a later pass).
        s.passPaths = coveredFiles(removes, recorded);
        s.passFiles = qint64(s.passPaths.size());
        s.recordedFiles = notIn(recorded, removedBefore) + countBefore;
        s.removedFiles = notIn(s.passPaths, removedBefore) + countBefore;
        s.held = rule.holds(s.recordedFiles, s.removedFiles);
        judged.push_back(std::move(s));
    }
    return judged;
}

std::vector<SpaceRemovals> findMassRemovals(const UploadTaskList& descs,
                                            const RecordedFilesOf& recordedFilesOf,
                                            const MassRemovalRule& rule) {
    std::vector<SpaceRemovals> held = judgeRemovals(descs, recordedFilesOf, rule, {});
    held.erase(std::remove_if(held.begin(), held.end(), [](const SpaceRemovals& s) { return !s.held; }),
               held.end());
    return held;
}
