/*
 * Orders the compact trees and expands their entries into wide-string records. Entries refer to
 * one text buffer by offset, so they stay valid when the buffer grows, while pointers got from
 * path, folderPath or fileName do not survive an append that reallocates. RecordedTree is filled
 * with add in whatever order and then put right by sort, which moves entries but not text.
 * LocalTree makes its records, singly or all together, through the same two helpers, so both ways
 * give equal content.
 */
#include "kdutils/LeanTrees.h"

#include <algorithm>
#include <cstring>

#include "platform/base/DirLister.h"

namespace kd {

namespace {

// Sort key of a byte where two UTF-8 paths first differ. Both paths agree up to there, so both
// bytes are lead bytes or both continue a sequence with the same lead byte; only lead bytes of
// U+E000-U+FFFF (0xEE, 0xEF) move: UTF-16 writes the characters above U+FFFF (lead bytes 0xF0 to
// 0xF4) as surrogates, which sort before them.
inline unsigned byteOrderKey(unsigned char c) {
    // The two bytes become 0xFE and 0xFF, above the highest lead byte 0xF4. So U+E000 (0xEE) sorts
    // after U+10000 (0xF0), just as the unit 0xE000 is above the surrogate 0xD800.
    return (c == 0xEE || c == 0xEF) ? c + 0x10u : c;
}

std::wstring wide(const char* data, size_t length) {
    std::wstring out;
    // When utf8ToWide reports failure, QString's decoder takes over: it replaces or drops invalid
    // sequences instead of failing.
    if (!kdplatform::utf8ToWide(data, length, out))
        out = QString::fromUtf8(data, int(length)).toStdWString();
    return out;
}

}  // namespace

int pathCompareUtf8(const char* a, size_t aLength, const char* b, size_t bLength) {
    const size_t n = std::min(aLength, bLength);
    // memcmp finds a difference fast; its sign is not the order wanted here.
    if (n != 0 && std::memcmp(a, b, n) != 0) {
        size_t i = 0;
        // Needs no bound, since memcmp has just found a difference within the first n bytes.
        while (a[i] == b[i])
            ++i;
        return byteOrderKey(static_cast<unsigned char>(a[i])) < byteOrderKey(static_cast<unsigned char>(b[i]))
                   ? -1
                   : 1;
    }
    // Here one path is a prefix of the other or both are equal. The shorter sorts first, which
    // puts a folder before its content: "a/" before "a/b".
    return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

// The folder path ends in '/', so appending the name completes it. |out| keeps its capacity, so
// one string can serve a loop over many files.
void LocalTree::filePath(const File& f, std::string& out) const {
    const Folder& folder = folders[f.folder];
    out.assign(folderPath(folder), folder.pathLength);
    out.append(fileName(f), f.nameLength);
}

namespace {

boost::shared_ptr<FolderMetaInfo> makeFolder(const LocalTree& tree, const LocalTree::Folder& f,
                                             std::wstring path) {
    boost::shared_ptr<FolderMetaInfo> rec(new FolderMetaInfo());
    // pathLength counts the final '/'. For "/a/bc/" (6 bytes, name of 2) the name starts at 6 - 1
    // - 2 = 3.
    rec->name = wide(tree.folderPath(f) + f.pathLength - 1 - f.nameLength, f.nameLength);
    rec->absPath = std::move(path);
    rec->ctime = f.ctime;
    rec->mtime = f.mtime;
    return rec;
}

boost::shared_ptr<FileMetaInfo> makeFile(const LocalTree& tree, const LocalTree::File& f,
                                         const std::wstring& folderPath) {
    boost::shared_ptr<FileMetaInfo> rec(new FileMetaInfo());
    const std::wstring name = wide(tree.fileName(f), f.nameLength);
    rec->absPath = folderPath + name;
    rec->ctime = f.ctime;
    rec->mtime = f.mtime;
    rec->atime = f.atime;
    rec->changeTime = f.changeTime;
    rec->identity = f.identity;
    rec->birthTime = (f.flags & LocalTree::BirthTime) != 0;
    rec->size = f.size;
    setNameParts(*rec, name);
    return rec;
}

}  // namespace

void LocalTree::toRecords(std::vector<boost::shared_ptr<FolderMetaInfo>>& outFolders,
                          std::vector<boost::shared_ptr<FileMetaInfo>>& outFiles) const {
    outFolders.clear();
    outFiles.clear();
    // size() is unsigned, so an empty tree is handled apart: 0 - 1 would wrap to a huge number.
    outFolders.reserve(folders.empty() ? 0 : folders.size() - 1);
    outFiles.reserve(files.size());
    std::vector<std::wstring> paths(folders.size());  // wide folder paths, for the files
    for (size_t i = 0; i < folders.size(); ++i) {
        const Folder& f = folders[i];
        // Converted once per folder and reused for its files. Index 0 is converted too, although
        // it yields no record, because files directly in the listed folder refer to it.
        paths[i] = wide(folderPath(f), f.pathLength);
        if (i != 0)
            outFolders.push_back(makeFolder(*this, f, paths[i]));
    }
    for (const File& f : files)
        outFiles.push_back(makeFile(*this, f, paths[f.folder]));
}

boost::shared_ptr<FolderMetaInfo> LocalTree::folderRecord(size_t index) const {
    const Folder& f = folders[index];
    return makeFolder(*this, f, wide(folderPath(f), f.pathLength));
}

boost::shared_ptr<FileMetaInfo> LocalTree::fileRecord(size_t index) const {
    const File& f = files[index];
    const Folder& folder = folders[f.folder];
    return makeFile(*this, f, wide(folderPath(folder), folder.pathLength));
}

void LocalTree::clear() {
    // Swapping with an empty temporary releases the memory; a plain clear() would usually keep the
    // capacity allocated.
    std::string().swap(text);
    std::vector<Folder>().swap(folders);
    std::vector<File>().swap(files);
}

// |list| must be one of this tree's own lists, because the offset counts from the start of its
// text. The offset is taken before the append and has 32 bits, so the text has to stay below 4
// GiB.
void RecordedTree::add(std::vector<Entry>& list, const char* path, size_t length, int status, qint64 size,
                       qint64 mtime, qint64 changeTime, const FileIdentity& identity) {
    Entry e;
    e.pathOffset = uint32_t(text.size());
    e.pathLength = uint32_t(length);
    e.status = status;
    e.size = size;
    e.mtime = mtime;
    e.changeTime = changeTime;
    e.identity = identity;
    text.append(path, length);
    list.push_back(e);
}

void RecordedTree::sort() {
    const auto less = [this](const Entry& a, const Entry& b) {
        return pathCompareUtf8(path(a), a.pathLength, path(b), b.pathLength) < 0;
    };
    for (std::vector<Entry>* list : {&folders, &files}) {
        // Entries that were added in order cost one linear pass. Otherwise the stable sort keeps
        // entries with equal paths in the order they were added.
        if (!std::is_sorted(list->begin(), list->end(), less))
            std::stable_sort(list->begin(), list->end(), less);
    }
}

void RecordedTree::clear() {
    std::string().swap(text);
    std::vector<Entry>().swap(folders);
    std::vector<Entry>().swap(files);
}

}  // namespace kd
