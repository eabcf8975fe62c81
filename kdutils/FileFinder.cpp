/*
 * Walks a local folder tree depth first and turns its entries into records, either heap objects
 * pushed into the caller's vectors or the flat arrays of a LocalTree. Find, FindFile and FindTree
 * start the recursive walkers findIn, findFileIn and treeIn, which all read a folder through
 * listFolder; it filters the entries and hands the rest to the walker's callback. One path buffer
 * serves the whole recursion: a callback appends a name, uses the path and cuts it back before it
 * returns. What listFolder leaves out, hidden entries aside, goes to m_skipped, which grows from
 * call to call, so each call remembers where its own part begins.
 */
#include "kdutils/FileFinder.h"

#include <QString>

#include <algorithm>
#include <memory>

#include "kdutils/LeanTrees.h"
#include "kdutils/PathRules.h"
#include "kdutils/SyncRootFolders.h"
#include "platform/base/DirLister.h"

namespace {

// Compared exactly, letter case included, unlike the cache folder name below.
const std::wstring kMarkerName = L".tervio";
// The client's cache folder name, in lower case.
const std::wstring kCacheName = kd::toLowerAscii(kdsyncroot::kCacheFolderName);

// Bytes that are no valid UTF-8 become U+FFFD, so the result is for reporting: it may not open the
// entry again, and two raw names can give the same text.
std::wstring lossyName(const std::string& raw) {
    return QString::fromUtf8(raw.data(), int(raw.size())).toStdWString();
}

// One entry of a folder while the folder is listed for a LocalTree.
struct TreeChild {
    // The '/' counts in key.size(), which is why treeIn takes 1 off for a folder's nameLength.
    std::string key;    // the UTF-8 name, a folder's with '/' appended: the entry's place in path order
    std::wstring name;  // the name
    bool isDir = false;
    uint8_t flags = 0;
    // UTF-8 length without the '/', as listFolder measured it; the recursion adds 1 for the '/'.
    size_t nameBytes = 0;
    qint64 size = 0;
    qint64 ctime = 0;
    qint64 mtime = 0;
    qint64 atime = 0;
    qint64 changeTime = 0;
    FileIdentity identity;
};

// The name with its letter case folded, as the service compares names.
std::wstring foldedName(const std::wstring& name) {
    // For pure ASCII the cheap folding gives the same result without a round trip through QString.
    // The cast to unsigned keeps a negative wchar_t from passing as less than 0x80.
    const bool ascii = std::all_of(name.begin(), name.end(), [](wchar_t c) { return uint32_t(c) < 0x80; });
    return ascii ? kd::toLowerAscii(name) : QString::fromStdWString(name).toCaseFolded().toStdWString();
}

}  // namespace

// The three vectors are kept by reference and must outlive the finder. The records pushed into
// them are raw pointers that nothing here deletes, so they are the caller's to free.
FileFinder::FileFinder(const std::wstring& cacheFolder, std::vector<FolderMetaInfo*>& folders,
                       std::vector<FileMetaInfo*>& files, std::vector<std::wstring>& markers)
    : m_folders(folders), m_files(files), m_markers(markers), m_cacheFolder(cacheFolder) {}

// Records are appended to what the vectors already hold. A null |dir| is taken as an empty path.
bool FileFinder::Find(const wchar_t* dir, bool skipHidden) {
    // Skips of earlier calls lie before this index and do not spoil the result of this call.
    const size_t before = m_skipped.size();
    std::wstring path(dir ? dir : L"");
    findIn(path, kd::utf8Length(path), skipHidden, true);
    return completeSince(before);
}

bool FileFinder::FindFile(const wchar_t* dir, std::wstring name) {
    const size_t before = m_skipped.size();
    std::wstring path(dir ? dir : L"");
    findFileIn(path, kd::utf8Length(path), name, true);
    return completeSince(before);
}

// Counts from the first record, so one failed call keeps this false for the rest of the finder's
// life, even when later calls return true.
bool FileFinder::complete() const {
    return completeSince(0);
}

// No folder left unread and no path too long since the skip record |firstSkipped|.
bool FileFinder::completeSince(size_t firstSkipped) const {
    // The min keeps the start inside the vector; an empty range gives true. If a call adds only a
    // Link record it still succeeds, while one TooLong record makes it fail.
    return std::none_of(
        m_skipped.begin() + std::min(firstSkipped, m_skipped.size()), m_skipped.end(),
        [](const Skipped& s) { return s.kind == Skipped::Unreadable || s.kind == Skipped::TooLong; });
}

std::vector<std::wstring> FileFinder::incompletePaths() const {
    return skippedPaths({Skipped::Unreadable, Skipped::TooLong, Skipped::MountPoint, Skipped::CacheFolder});
}

std::vector<std::wstring> FileFinder::mountPoints() const {
    return skippedPaths({Skipped::MountPoint});
}

std::vector<std::wstring> FileFinder::skippedPaths(std::initializer_list<Skipped::Kind> kinds) const {
    std::vector<std::wstring> out;
    for (const Skipped& s : m_skipped) {
        if (std::find(kinds.begin(), kinds.end(), s.kind) != kinds.end())
            out.push_back(s.path);
    }
    // unique drops only equal neighbours, so the sort must come first. A folder recorded by two
    // calls on the same finder then comes out once.
    std::sort(out.begin(), out.end(), kd::PathLess());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Lists the folder |dir| (|dirBytes| its length in UTF-8 bytes) and hands |visit| each entry that
// is to be looked at: hidden entries are left out with |skipHidden|, and links and entries whose
// path would be too long are recorded as skipped. A folder that cannot be read, or not completely,
// is recorded too.
void FileFinder::listFolder(std::wstring& dir, size_t dirBytes, bool skipHidden, bool top,
                            const EntryVisitor& visit) {
    // Entries are measured below, with the same sum, before they are visited, so this test can
    // only stop the folder handed in by the caller.
    if (dirBytes >= KD_PATH_MAX_BYTES) {
        m_skipped.push_back({Skipped::TooLong, dir, 0});
        return;
    }
    // The folder handed in may itself be a link (a sync folder placed elsewhere); links inside
    // the tree are never followed.
    kdplatform::DirLister lister(kdplatform::wideToUtf8(dir), top);
    if (!lister.isOpen()) {
        m_skipped.push_back({Skipped::Unreadable, dir, lister.error()});
        return;
    }
    // Mounted over since the folder above was listed: left out as a mount point found there.
    if (!top && lister.isMountRoot()) {
        m_skipped.push_back({Skipped::MountPoint, dir, 0});
        return;
    }
    WIN32_FIND_DATAW entry;
    while (lister.next(entry)) {
        const std::wstring& name = entry.cFileName;
        // Left out without a skip record, so a hidden entry does not show in skipped() either, not
        // even a hidden link.
        if (skipHidden && (entry.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN))
            continue;
        // Tested before the folder flag: an entry that carries both is taken as a link and not
        // entered.
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            m_skipped.push_back({Skipped::Link, dir + name, 0});
            continue;
        }
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (entry.mountRoot) {
                m_skipped.push_back({Skipped::MountPoint, dir + name + L'/', 0});
                continue;
            }
            // At the top such a folder passes this test; findIn and treeIn then compare its full
            // path with m_cacheFolder and leave out the client's own without a record.
            if (!top && kd::toLowerAscii(name) == kCacheName) {
                m_skipped.push_back({Skipped::CacheFolder, dir + name + L'/', 0});
                continue;
            }
        }
        const size_t nameBytes = kd::utf8Length(name);
        const bool isDir = entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        // A folder's path goes to the system with its trailing '/'.
        if (dirBytes + nameBytes + (isDir ? 1 : 0) >= KD_PATH_MAX_BYTES) {
            Skipped skipped{Skipped::TooLong, isDir ? dir + name + L'/' : dir + name, 0};
            if (!isDir) {
                // The size comes in two 32-bit halves: high 1 and low 5 give 4294967296 + 5 =
                // 4294967301.
                skipped.size = (qint64(entry.nFileSizeHigh) << 32) + qint64(entry.nFileSizeLow);
                skipped.ctime = ft2t64(entry.ftCreationTime);
                skipped.mtime = ft2t64(entry.ftLastWriteTime);
            }
            m_skipped.push_back(std::move(skipped));
            continue;
        }
        // findIn and findFileIn recurse from here while this lister is still in use, one per
        // level. The visitor must leave |dir| as it found it, since the next entry's path is built
        // from it.
        visit(entry, nameBytes);
    }
    // Called after the last entry, so that errors and skipped entries met anywhere in the listing
    // are seen.
    noteListing(dir, lister);
}

// Keeps the lister's order: a folder's record, then its content, then the next entry. |dirBytes|
// follows |dir| without measuring it again: "/a/" has 3 bytes, and its child "b" is entered with 3
// + 1 + 1 = 5 for "/a/b/".
void FileFinder::findIn(std::wstring& dir, size_t dirBytes, bool skipHidden, bool top) {
    const size_t base = dir.size();
    listFolder(dir, dirBytes, skipHidden, top, [&](const WIN32_FIND_DATAW& entry, size_t nameBytes) {
        const std::wstring& name = entry.cFileName;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            dir.append(name);
            dir.push_back(L'/');
            // Tested once the '/' is on the path, because a cache folder given with its trailing
            // '/' would not be found in a path without one.
            if (!isTervioCacheFolderOrSubObj(dir, m_cacheFolder)) {
                auto folder = std::make_unique<FolderMetaInfo>();
                folder->name = name;
                folder->absPath = dir;
                folder->ctime = ft2t64(entry.ftCreationTime);
                folder->mtime = ft2t64(entry.ftLastWriteTime);
                // Pushed before release: if push_back throws, the unique_ptr still frees the
                // record. After release the vector's owner holds it.
                m_folders.push_back(folder.get());
                folder.release();
                findIn(dir, dirBytes + nameBytes + 1, skipHidden, false);
            }
            dir.resize(base);
            return;
        }
        dir.append(name);
        // The two tests are independent: a marker is noted even when isExceptFile keeps it out of
        // the file records.
        if (name == kMarkerName)
            m_markers.push_back(dir);
        if (!isExceptFile(name))
            addFile(dir, entry);
        dir.resize(base);
    });
}

// Fills |tree| and the marker vector only; the folder and file vectors stay untouched.
bool FileFinder::FindTree(const wchar_t* dir, kd::LocalTree& tree) {
    const size_t before = m_skipped.size();
    tree.folders.clear();  // the room reserved by the caller stays
    tree.files.clear();
    std::wstring path(dir ? dir : L"");
    tree.text.assign(kdplatform::wideToUtf8(path));
    kd::LocalTree::Folder root;
    // Offsets and lengths in the tree count UTF-8 bytes of tree.text, not wide characters.
    root.pathLength = uint32_t(tree.text.size());
    // Must be in place before treeIn runs, which writes to folders[0] at once.
    tree.folders.push_back(root);
    treeIn(path, kd::utf8Length(path), true, 0, tree);
    return completeSince(before);
}

// Lists the folder |dir| (tree.folders[index]) and emits its entries in path order, each folder
// followed by its own content.
void FileFinder::treeIn(std::wstring& dir, size_t dirBytes, bool top, uint32_t index, kd::LocalTree& tree) {
    tree.folders[index].firstFile = uint32_t(tree.files.size());
    const size_t base = dir.size();
    // Gathered first and emitted after sorting, as the lister's order need not be path order.
    // Listing has also ended before the recursion starts, so no lister stays in use above it.
    std::vector<TreeChild> children;
    listFolder(dir, dirBytes, false, top, [&](const WIN32_FIND_DATAW& entry, size_t nameBytes) {
        const std::wstring& name = entry.cFileName;
        TreeChild child;
        child.isDir = entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        if (child.isDir) {
            dir.append(name);
            dir.push_back(L'/');
            const bool cache = isTervioCacheFolderOrSubObj(dir, m_cacheFolder);
            // Restored before the decision, so that the early return leaves the buffer as it was.
            dir.resize(base);
            if (cache)
                return;
        } else {
            if (name == kMarkerName)
                m_markers.push_back(dir + name);
            if (isExceptFile(name))
                return;
        }
        child.key = kdplatform::wideToUtf8(name);
        if (child.isDir)
            child.key.push_back('/');
        child.name = name;
        child.nameBytes = nameBytes;
        // An illegal name is only flagged; the entry is emitted all the same, a folder with its
        // content.
        if (isIllegalLocalName(name, child.isDir))
            child.flags |= kd::LocalTree::IllegalName;
        if (!child.isDir && entry.birthTime)
            child.flags |= kd::LocalTree::BirthTime;
        child.ctime = ft2t64(entry.ftCreationTime);
        child.mtime = ft2t64(entry.ftLastWriteTime);
        child.atime = ft2t64(entry.ftLastAccessTime);
        child.changeTime = ft2t64(entry.ftChangeTime);
        child.identity = FileIdentity{entry.device, entry.inode};
        child.size = child.isDir ? 0 : (qint64(entry.nFileSizeHigh) << 32) + qint64(entry.nFileSizeLow);
        children.push_back(std::move(child));
    });
    std::sort(children.begin(), children.end(),
              [](const TreeChild& a, const TreeChild& b) { return kd::pathCompareUtf8(a.key, b.key) < 0; });
    // After the sort equal folded names are neighbours: "Readme" and "README" both give "readme",
    // and the flag goes on the folder that holds them. Files and folders share the list, so a file
    // "Docs" clashes with a folder "docs". Entries left out above do not count.
    if (children.size() > 1) {
        std::vector<std::wstring> folded;
        folded.reserve(children.size());
        for (const TreeChild& c : children)
            folded.push_back(foldedName(c.name));
        std::sort(folded.begin(), folded.end());
        if (std::adjacent_find(folded.begin(), folded.end()) != folded.end())
            tree.folders[index].flags |= kd::LocalTree::CaseClash;
    }
    for (const TreeChild& c : children) {
        if (!c.isDir) {
            kd::LocalTree::File file;
            file.folder = index;
            // Taken before the append, so it points at the name's first byte. A file stores its
            // name alone; its path is its folder's path followed by the name.
            file.nameOffset = uint32_t(tree.text.size());
            file.nameLength = uint32_t(c.key.size());
            file.flags = c.flags;
            file.size = c.size;
            file.ctime = c.ctime;
            file.mtime = c.mtime;
            file.atime = c.atime;
            file.changeTime = c.changeTime;
            file.identity = c.identity;
            tree.text.append(c.key);
            tree.files.push_back(file);
            continue;
        }
        // Holds only until the push_back below, which may move the vector. Code after that goes
        // through |index| again.
        const kd::LocalTree::Folder& parent = tree.folders[index];
        kd::LocalTree::Folder folder;
        folder.pathOffset = uint32_t(tree.text.size());
        // A folder stores its full path: parent "/r/" and key "ab/" give pathLength 3 + 3 = 6 and
        // nameLength 3 - 1 = 2.
        folder.pathLength = uint32_t(parent.pathLength + c.key.size());
        folder.nameLength = uint32_t(c.key.size() - 1);
        folder.parent = index;
        folder.flags = c.flags;
        folder.ctime = c.ctime;
        folder.mtime = c.mtime;
        // Reserved first, so that the parent's path is not moved while it is copied.
        tree.text.reserve(tree.text.size() + folder.pathLength);
        tree.text.append(tree.text.data() + parent.pathOffset, parent.pathLength);
        tree.text.append(c.key);
        // The size before the push is the index the new folder gets.
        const uint32_t child = uint32_t(tree.folders.size());
        tree.folders.push_back(folder);
        dir.append(c.name);
        dir.push_back(L'/');
        treeIn(dir, dirBytes + c.nameBytes + 1, false, child, tree);
        dir.resize(base);
    }
    // The ends are set after all descendants, so they bound the whole subtree. A root with one
    // file and one subfolder that holds one file ends with endFolder 2 and endFile 2; the
    // subfolder has index 1 and endFolder 2 as well.
    tree.folders[index].endFolder = uint32_t(tree.folders.size());
    tree.folders[index].endFile = uint32_t(tree.files.size());
}

// Compares names exactly and asks neither isExceptFile nor m_cacheFolder, so files that Find
// leaves out can be found. A folder called |name| is searched but not reported.
void FileFinder::findFileIn(std::wstring& dir, size_t dirBytes, const std::wstring& name, bool top) {
    const size_t base = dir.size();
    listFolder(dir, dirBytes, false, top, [&](const WIN32_FIND_DATAW& entry, size_t nameBytes) {
        const std::wstring& entryName = entry.cFileName;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            dir.append(entryName);
            dir.push_back(L'/');
            findFileIn(dir, dirBytes + nameBytes + 1, name, false);
            dir.resize(base);
        } else if (entryName == name) {
            dir.append(entryName);
            addFile(dir, entry);
            dir.resize(base);
        }
    });
}

// Adds at most one Unreadable record for the folder. The lister's own error wins; otherwise the
// first failed stat gives the code, so failures 13 and then 5 are recorded as 13. Invalid names
// and special files get records of their own and leave the listing complete.
void FileFinder::noteListing(const std::wstring& dir, const kdplatform::DirLister& lister) {
    bool incomplete = lister.error() != 0;
    int error = lister.error();
    for (const kdplatform::DirSkippedEntry& s : lister.skipped()) {
        switch (s.reason) {
            case kdplatform::DirSkippedEntry::InvalidName:
                m_skipped.push_back({Skipped::InvalidName, dir + lossyName(s.rawName), 0});
                break;
            case kdplatform::DirSkippedEntry::SpecialFile:
                m_skipped.push_back({Skipped::Special, dir + lossyName(s.rawName), 0});
                break;
            case kdplatform::DirSkippedEntry::StatFailed:
                // An entry whose kind is unknown may be a folder with content: the listing of
                // this folder is not complete.
                if (!incomplete)
                    error = s.error;
                incomplete = true;
                break;
        }
    }
    if (incomplete)
        m_skipped.push_back({Skipped::Unreadable, dir, error});
}

// |path| is the full path with the name already on it. The fields known only to the service keep
// the constructor's values, such as -1 for both ids.
void FileFinder::addFile(const std::wstring& path, const WIN32_FIND_DATAW& entry) {
    auto file = std::make_unique<FileMetaInfo>();
    file->absPath = path;
    file->ctime = ft2t64(entry.ftCreationTime);
    file->mtime = ft2t64(entry.ftLastWriteTime);
    file->atime = ft2t64(entry.ftLastAccessTime);
    file->changeTime = ft2t64(entry.ftChangeTime);
    file->identity = FileIdentity{entry.device, entry.inode};
    file->birthTime = entry.birthTime;
    file->size = (qint64(entry.nFileSizeHigh) << 32) + qint64(entry.nFileSizeLow);
    setNameParts(*file, entry.cFileName);
    m_files.push_back(file.get());
    file.release();
}
