#pragma once

// The local pass's check for "nothing to do", on the compact trees: the listing of the sync
// folder (kd::LocalTree) against each space's recorded tree (kd::RecordedTree), without building
// a record per entry. Pure: it reads what it is given.
//
// It answers true only where the full pass (exclusions, the name filters, the refused items,
// UploadTaskAnalyzer) would find no task and set nothing aside; whenever it answers false the
// caller runs the full pass, which decides. So it may answer false where the full pass finds
// nothing (duplicate recorded paths, a clash in letter case inside an excluded part), never the
// other way round.

#include <string>
#include <utility>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdutils/LeanTrees.h"

class KDSYNC_EXPORT QuietPassCheck {
public:
    // |excluded|: the exclusion list (folders ending in '/'); |unknown|: the paths the listing
    // could not see, sorted with kd::pathLess. All kept by reference.
    QuietPassCheck(const kd::LocalTree& tree, const std::vector<std::wstring>& excluded,
                   const std::vector<std::wstring>& unknown);

    // False when an entry that is not excluded has a name the service refuses, or shares its
    // folder with a name that differs from it only in letter case.
    bool namesAccepted() const;
    // The index of the listed folder at |path| (ending in '/'); -1 when there is none.
    int findFolder(const std::wstring& path) const;

    // True when a team area's pass finds nothing: the subtree of the listed folder |folder| (its
    // own entry left out), whose path is |root|, against the space's recorded tree.
    bool teamInSync(int folder, const std::wstring& root, const kd::RecordedTree& recorded) const;
    // True when the personal space's pass finds nothing: the whole listing except the subtree of
    // the team-area folder |teamArea| (listed at |teamAreaFolder|, -1 when absent), against the
    // space's recorded tree; nothing at or below |teamArea| is taken for deleted.
    bool personalInSync(const std::wstring& root, const std::wstring& teamArea, int teamAreaFolder,
                        const kd::RecordedTree& recorded) const;

private:
    using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;  // [first, last) index ranges

    bool inSync(const Ranges& folders, const Ranges& files, const std::wstring& root,
                const std::vector<std::wstring>& unknown, const kd::RecordedTree& recorded) const;
    bool isExcluded(const char* path, size_t length) const;

    const kd::LocalTree& m_tree;
    const std::vector<std::wstring>& m_unknown;
    std::vector<std::string> m_excluded;  // UTF-8
    std::vector<bool> m_folderExcluded;   // per listed folder
};
