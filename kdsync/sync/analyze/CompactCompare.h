#pragma once

// The local pass's comparison on the compact trees: the listing of the sync folder
// (kd::LocalTree) against each space's recorded tree (kd::RecordedTree), matched by path without
// building a record per entry. What matches (a folder on both sides, a file on both sides that
// has not changed by mayHaveChanged) gives no task in UploadTaskAnalyzer; what is left is handed to it as
// records, and the files whose records may take the stamp seen (mayAdoptStamp) are noted as the
// analyzer notes them. Pure: it reads what it is given.

#include <string>
#include <utility>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdutils/LeanTrees.h"

class KDSYNC_EXPORT CompactCompare {
public:
    // |excluded|: the exclusion list (folders ending in '/'); |unknown|: the paths the listing
    // could not see, sorted with kd::pathLess. All kept by reference.
    CompactCompare(const kd::LocalTree& tree, const std::vector<std::wstring>& excluded,
                   const std::vector<std::wstring>& unknown);

    // False when an entry that is not excluded has a name the service refuses, or shares its
    // folder with a name that differs from it only in letter case.
    bool namesAccepted() const;
    // The index of the listed folder at |path| (ending in '/'); -1 when there is none.
    int findFolder(const std::wstring& path) const;

    // What one space's pass has to compare in full: the listed entries without a recorded entry
    // of the same path, the recorded entries without a listed one, and both sides of every file
    // that may have changed. Entries that match are left out on both sides, which changes
    // nothing the analyzer finds.
    struct Differences {
        std::vector<uint32_t> folders;  // indices into the listing
        std::vector<uint32_t> files;
        std::vector<std::string> recordedFolders;  // recorded paths (UTF-8), in path order
        std::vector<std::string> recordedFiles;
        std::vector<FileSighting> sightings;  // files that match, whose records may take the stamp seen
    };
    // The differences of the passes above; false when a recorded path occurs twice (the full
    // comparison then decides which record counts).
    bool teamDifferences(int folder, const kd::RecordedTree& recorded, Differences& out) const;
    bool personalDifferences(int teamAreaFolder, const kd::RecordedTree& recorded, Differences& out) const;

private:
    using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;  // [first, last) index ranges

    Ranges teamFolders(int folder) const;
    Ranges teamFiles(int folder) const;
    Ranges personalFolders(int teamAreaFolder) const;
    Ranges personalFiles(int teamAreaFolder) const;
    template <class Visitor>
    bool walk(const Ranges& folders, const Ranges& files, const kd::RecordedTree& recorded,
              Visitor& visit) const;
    bool differences(const Ranges& folders, const Ranges& files, const kd::RecordedTree& recorded,
                     Differences& out) const;
    bool isExcluded(const char* path, size_t length) const;

    const kd::LocalTree& m_tree;
    const std::vector<std::wstring>& m_unknown;
    std::vector<std::string> m_excluded;  // UTF-8
    std::vector<bool> m_folderExcluded;   // per listed folder
};
