#pragma once

// Recursive listing of a local folder tree into records.
//
// Links are never followed: a symbolic link is neither a folder nor a file record (syncing one
// would read or write outside the tree it points from). Paths use '/' only.
//
// What cannot be listed is recorded, not hidden: a folder that cannot be opened or read, and a
// folder or file whose path is too long for the file system (KD_PATH_MAX_BYTES), are listed in
// skipped() with kind Unreadable or TooLong, and Find returns false. The records below such a
// folder are missing from the output, so a caller that compares the output with an earlier state
// must treat those paths as unknown, not as deleted.
//
// Two kinds of folders are not this tree's to list: a folder that is the root of another mount
// (another disk, a network share, a tmpfs, a FUSE or bind mount: it may go away at any time and
// leave an empty folder behind), and a client's cache folder ".tervio.cache" below the top (the
// cache of another client's sync folder nested in this one). Both are listed in skipped() (kinds
// MountPoint and CacheFolder) and their paths are unknown as well; they do not make the listing
// incomplete.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "kdutils/FileMetaInfo.h"
#include "kdutils/kdutils_global.h"
#include "platform/base/finddata.h"

namespace kdplatform {
class DirLister;
}
namespace kd {
struct LocalTree;
}

class KDUTILS_EXPORT FileFinder {
public:
    struct Skipped {
        enum Kind {
            Unreadable,   // a folder that could not be opened or read completely (error = errno)
            TooLong,      // a folder (path with '/') or file whose path breaks the length limit
            InvalidName,  // a name that is not valid UTF-8 (path = folder + name with U+FFFD, a
                          // folder's with '/')
            Link,         // a symbolic link, not followed
            Special,      // a fifo, socket or device
            MountPoint,   // a folder that is the root of another mount (path ends with '/')
            CacheFolder,  // a cache folder below the top (path ends with '/')
        };
        Kind kind;
        std::wstring path;
        int error;
        // A TooLong or InvalidName file: its size, creation and modification time (t64) and its
        // identity, as a listed file's.
        qint64 size = 0;
        qint64 ctime = 0;
        qint64 mtime = 0;
        FileIdentity identity = {};
    };

    FileFinder(const std::wstring& cacheFolder, std::vector<FolderMetaInfo*>& folders,
               std::vector<FileMetaInfo*>& files, std::vector<std::wstring>& markers);
    // The copy refers to the same three vectors.
    FileFinder(const FileFinder& other) = default;
    ~FileFinder() = default;
    FileFinder& operator=(const FileFinder&) = delete;

    // Lists the tree under |dir| (which ends with '/'): folders (before their content), files and
    // the ".tervio" marker files; hidden entries are left out when |skipHidden|. True when every
    // folder of the tree was listed completely and nothing broke the length limit.
    bool Find(const wchar_t* dir, bool skipHidden);
    // Lists the tree under |dir| (which ends with '/') as Find does with hidden entries included,
    // into |tree| (replaced, its reserved room kept; folders[0] is |dir| itself, the rest in path order), and
    // appends the marker files. Names the service refuses are flagged, and so are folders that hold two names
    // differing only in letter case. True as for Find.
    bool FindTree(const wchar_t* dir, kd::LocalTree& tree);
    // Lists every file named exactly |name| in the tree under |dir| into the file vector.
    // True as for Find.
    bool FindFile(const wchar_t* dir, std::wstring name);

    // What was left out by the calls so far (unreadable and over-long paths first of all).
    const std::vector<Skipped>& skipped() const { return m_skipped; }
    // True when no Unreadable or TooLong entry has been recorded.
    bool complete() const;
    // The Unreadable, TooLong, MountPoint and CacheFolder paths, sorted with kd::pathLess (folders
    // end with '/'): a recorded path p is unknown when isPathExcluded(p, incompletePaths()) or
    // when p is listed itself (an over-long file).
    std::vector<std::wstring> incompletePaths() const;
    // The MountPoint paths, sorted.
    std::vector<std::wstring> mountPoints() const;

private:
    using EntryVisitor = std::function<void(const WIN32_FIND_DATAW& entry, size_t nameBytes)>;

    bool completeSince(size_t firstSkipped) const;
    std::vector<std::wstring> skippedPaths(std::initializer_list<Skipped::Kind> kinds) const;
    void listFolder(std::wstring& dir, size_t dirBytes, bool skipHidden, bool top, const EntryVisitor& visit);
    void findIn(std::wstring& dir, size_t dirBytes, bool skipHidden, bool top);
    void treeIn(std::wstring& dir, size_t dirBytes, bool top, uint32_t index, kd::LocalTree& tree);
    void findFileIn(std::wstring& dir, size_t dirBytes, const std::wstring& name, bool top);
    void noteListing(const std::wstring& dir, const kdplatform::DirLister& lister);
    void addFile(const std::wstring& path, const WIN32_FIND_DATAW& entry);

    std::vector<FolderMetaInfo*>& m_folders;
    std::vector<FileMetaInfo*>& m_files;
    std::vector<std::wstring>& m_markers;
    std::wstring m_cacheFolder;
    std::vector<Skipped> m_skipped;
};
