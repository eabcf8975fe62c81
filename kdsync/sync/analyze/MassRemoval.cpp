#include "kdsync/sync/analyze/MassRemoval.h"

#include <QString>

#include <algorithm>
#include <map>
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
};

// How many of |recorded| the removes cover: a file named by a file remove, or one below a
// removed folder.
qint64 coveredFiles(const Removes& removes, const std::vector<std::string>& recorded) {
    const std::unordered_set<std::string_view> files(removes.files.begin(), removes.files.end());
    const std::unordered_set<std::string_view> folders(removes.folders.begin(), removes.folders.end());
    qint64 covered = 0;
    for (const std::string& path : recorded) {
        const std::string_view whole(path);
        bool hit = files.count(whole) != 0;
        for (size_t slash = whole.find('/', 1); !hit && slash != std::string_view::npos;
             slash = whole.find('/', slash + 1)) {
            hit = folders.count(whole.substr(0, slash + 1)) != 0;
        }
        covered += hit ? 1 : 0;
    }
    return covered;
}

}  // namespace

bool MassRemovalRule::holds(qint64 recorded, qint64 removed) const {
    return recorded >= minRecordedFiles && removed * 100 >= qint64(percent) * recorded;
}

bool isRemoval(const UploadTaskDesc& desc) {
    return desc.type == UpDelFile || desc.type == UpDelDir;
}

std::vector<SpaceRemovals> judgeRemovals(const UploadTaskList& descs, const RecordedFilesOf& recordedFilesOf,
                                         const MassRemovalRule& rule,
                                         const std::map<qint64, qint64>& earlier) {
    std::map<qint64, Removes> bySpace;
    for (const UploadTaskDesc& desc : descs) {
        if (desc.type == UpDelFile) {
            bySpace[desc.groupId].files.push_back(utf8(desc.file.absPath));
        } else if (desc.type == UpDelDir) {
            bySpace[desc.groupId].folders.push_back(utf8(desc.folder.absPath));
        }
    }
    // The fewest removed files that can be held: the share of the smallest space the rule holds.
    const qint64 floor = (qint64(rule.percent) * rule.minRecordedFiles + 99) / 100;
    std::vector<SpaceRemovals> judged;
    std::vector<std::string> recorded;
    for (const auto& space : bySpace) {
        const Removes& removes = space.second;
        const auto before = earlier.find(space.first);
        const qint64 removedBefore = before == earlier.end() ? 0 : before->second;
        SpaceRemovals s{space.first, 0, 0, 0, false};
        if (removes.folders.empty() && qint64(removes.files.size()) + removedBefore < floor) {
            // Each file remove covers one recorded file; too few to be held in any space.
            s.passFiles = qint64(removes.files.size());
            s.removedFiles = s.passFiles + removedBefore;
            judged.push_back(s);
            continue;
        }
        recorded.clear();
        if (!recordedFilesOf || !recordedFilesOf(space.first, recorded)) {
            judged.push_back(SpaceRemovals{space.first, -1, -1, -1, true});
            continue;
        }
        s.passFiles = coveredFiles(removes, recorded);
        s.recordedFiles = qint64(recorded.size()) + removedBefore;
        s.removedFiles = s.passFiles + removedBefore;
        s.held = rule.holds(s.recordedFiles, s.removedFiles);
        judged.push_back(s);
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
