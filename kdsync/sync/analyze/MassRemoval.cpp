#include "kdsync/sync/analyze/MassRemoval.h"

#include <QString>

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

std::vector<SpaceRemovals> findMassRemovals(const UploadTaskList& descs,
                                            const RecordedFilesOf& recordedFilesOf,
                                            const MassRemovalRule& rule) {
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
    std::vector<SpaceRemovals> held;
    std::vector<std::string> recorded;
    for (const auto& space : bySpace) {
        const Removes& removes = space.second;
        if (removes.folders.empty() && qint64(removes.files.size()) < floor) {
            continue;
        }
        recorded.clear();
        if (!recordedFilesOf || !recordedFilesOf(space.first, recorded)) {
            held.push_back(SpaceRemovals{space.first, -1, -1});
            continue;
        }
        const qint64 count = qint64(recorded.size());
        const qint64 covered = coveredFiles(removes, recorded);
        if (rule.holds(count, covered)) {
            held.push_back(SpaceRemovals{space.first, count, covered});
        }
    }
    return held;
}
