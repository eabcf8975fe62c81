#pragma once

// Compact forms of the two trees that the local pass compares: the listing of the sync folder
// and the recorded tree of one space. Paths are UTF-8 bytes in one buffer per tree (a folder's
// path is kept once, its files hold only their names), so that a pass over a large tree holds a
// few dozen bytes per entry instead of a record with wide strings.
//
// Order: every list here is in the order of kd::pathLess (UTF-16 code units), compared on the
// UTF-8 bytes by pathCompareUtf8.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "kdutils/FileMetaInfo.h"
#include "kdutils/kdutils_global.h"

namespace kd {

// Three-way comparison of two UTF-8 paths in UTF-16 code-unit order (<0, 0, >0): the order of
// kd::pathCompare on the same paths as wide strings.
KDUTILS_EXPORT int pathCompareUtf8(const char* a, size_t aLength, const char* b, size_t bLength);
inline int pathCompareUtf8(const std::string& a, const std::string& b) {
    return pathCompareUtf8(a.data(), a.size(), b.data(), b.size());
}

// The listing of a local tree. folders[0] is the listed folder itself; every other folder comes
// before its content and after its parent, in path order. A folder's subtree is the folders
// [index, endFolder) and the files [firstFile, endFile).
struct KDUTILS_EXPORT LocalTree {
    enum Flags : uint8_t {
        IllegalName = 1,  // a name the service's clients refuse (isIllegalObjName)
        CaseClash = 2,    // (folders) two entries of this folder differ only in letter case
        BirthTime = 4,    // (files) ctime is the file's birth time (FileMetaInfo::birthTime)
    };
    struct Folder {
        uint32_t pathOffset = 0;  // path in |text|, ending in '/'
        uint32_t pathLength = 0;
        uint32_t nameLength = 0;  // the last component, before the final '/'
        uint32_t parent = 0;
        uint32_t endFolder = 0;
        uint32_t firstFile = 0;
        uint32_t endFile = 0;
        uint8_t flags = 0;
        qint64 ctime = 0;
        qint64 mtime = 0;
    };
    struct File {
        uint32_t folder = 0;
        uint32_t nameOffset = 0;  // name in |text|
        uint32_t nameLength = 0;
        uint8_t flags = 0;
        qint64 size = 0;
        qint64 ctime = 0;
        qint64 mtime = 0;
        qint64 atime = 0;
        qint64 changeTime = 0;  // the inode's change time
        FileIdentity identity;
    };

    std::string text;
    std::vector<Folder> folders;
    std::vector<File> files;

    const char* folderPath(const Folder& f) const { return text.data() + f.pathOffset; }
    const char* fileName(const File& f) const { return text.data() + f.nameOffset; }
    // The path of |f| written into |out| (replaced).
    void filePath(const File& f, std::string& out) const;
    // The records of the listing, without folders[0], each list in path order, as the record
    // listing of the same tree holds them.
    void toRecords(std::vector<boost::shared_ptr<FolderMetaInfo>>& outFolders,
                   std::vector<boost::shared_ptr<FileMetaInfo>>& outFiles) const;
    // The record of folders[index] (index > 0) or files[index] alone, as toRecords makes it.
    boost::shared_ptr<FolderMetaInfo> folderRecord(size_t index) const;
    boost::shared_ptr<FileMetaInfo> fileRecord(size_t index) const;
    void clear();
};

// The recorded folders and files of one space: path, size, modification time, the recorded change
// time of the inode (0 unknown), the file's identity (unknown: not recorded) and status.
struct KDUTILS_EXPORT RecordedTree {
    struct Entry {
        uint32_t pathOffset = 0;
        uint32_t pathLength = 0;
        int status = 0;
        qint64 size = 0;
        qint64 mtime = 0;
        qint64 changeTime = 0;
        FileIdentity identity;
    };

    std::string text;
    std::vector<Entry> folders;
    std::vector<Entry> files;

    const char* path(const Entry& e) const { return text.data() + e.pathOffset; }
    // Appends an entry with a copy of |path|.
    void add(std::vector<Entry>& list, const char* path, size_t length, int status, qint64 size, qint64 mtime,
             qint64 changeTime = 0, const FileIdentity& identity = FileIdentity());
    // Puts both lists in path order.
    void sort();
    void clear();
};

}  // namespace kd
