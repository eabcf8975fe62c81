/*
 * Checks that the compact UTF-8 trees agree with the wide-string path rules and with the finder
 * that returns one record per entry. Comparison comes first, over pairs of short paths, because it
 * defines the order that sorting and subtree ranges are then held to. The finder tests build a
 * real folder in a temporary directory. One lists it with both Find and FindTree and compares the
 * two results entry by entry; index ranges and name flags are checked directly on the tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "common/support/TempDir.h"
#include "kdutils/FileFinder.h"
#include "kdutils/LeanTrees.h"
#include "kdutils/PathRules.h"
#include "platform/base/DirLister.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, so that two comparers agreeing on the order but
// returning different magnitudes count as equal.
int sign(int v) {
    return (v > 0) - (v < 0);
}

// Every path of up to three characters from a pool whose UTF-8 order differs from its UTF-16
// order in every way there is: '/', '.', '-', ASCII in both cases, U+00E9, U+6211, U+E000, U+FFFD,
// U+10000, U+1F600.
std::vector<std::wstring> poolPaths() {
    // The loops take each element as a whole code point, which needs a 32-bit wchar_t. The 11
    // characters give 1 + 11 + 121 + 1331 = 1464 paths.
    const std::wstring pool = L"/.-aA\u00e9\u6211\ue000\ufffd\U00010000\U0001F600";
    std::vector<std::wstring> out{L""};
    for (size_t length = 1; length <= 3; ++length) {
        // New paths wait here because growing out inside the range loop would invalidate its
        // iterators.
        std::vector<std::wstring> next;
        for (const std::wstring& p : out) {
            // out still holds all shorter paths, so only those of length - 1 are extended;
            // otherwise the same path would be made more than once.
            if (p.size() + 1 != length)
                continue;
            for (wchar_t c : pool)
                next.push_back(p + c);
        }
        out.insert(out.end(), next.begin(), next.end());
    }
    return out;
}

TEST(PathCompareUtf8, OrdersAsTheWidePathComparison) {
    const std::vector<std::wstring> paths = poolPaths();
    std::vector<std::string> utf8;
    for (const std::wstring& p : paths)
        utf8.push_back(kdplatform::wideToUtf8(p));
    // The full square covers both argument orders and equal paths, about 2.1 million pairs.
    for (size_t i = 0; i < paths.size(); ++i) {
        for (size_t j = 0; j < paths.size(); ++j) {
            ASSERT_EQ(sign(kd::pathCompareUtf8(utf8[i], utf8[j])), sign(kd::pathCompare(paths[i], paths[j])))
                << utf8[i] << " vs " << utf8[j];
        }
    }
}

TEST(RecordedTree, SortsInThePathOrder) {
    kd::RecordedTree tree;
    // In UTF-16, U+1F600 starts with the surrogate D83D, below E000, but its UTF-8 form starts
    // with F0, above the EE of U+E000. A plain byte sort would therefore swap the last two entries
    // expected below.
    for (const wchar_t* p : {L"/r/\U0001F600", L"/r/b", L"/r/\ue000", L"/r/b.txt", L"/r/a", L"/r/B"}) {
        const std::string s = kdplatform::wideToUtf8(p);
        tree.add(tree.files, s.data(), s.size(), 0, 1, 2);
    }
    tree.sort();
    std::vector<std::wstring> got;
    for (const auto& e : tree.files)
        got.push_back(QString::fromUtf8(tree.path(e), int(e.pathLength)).toStdWString());
    EXPECT_EQ(got, (std::vector<std::wstring>{L"/r/B", L"/r/a", L"/r/b", L"/r/b.txt", L"/r/\U0001F600",
                                              L"/r/\ue000"}));
}

// A tree whose path order is not the order of its names: folder keys end in '/', which sorts
// after '-' and '.' and before '0'.
struct TreeFixture {
    kdtest::TempDir tmp;
    std::wstring root;
    std::wstring cache;

    TreeFixture() {
        root = tmp.path().toStdWString();
        // The temporary path already ends in '/', so the cache path is made by plain joining.
        cache = root + L".tervio.cache/";
        // Among the names starting with a small b, path order is b!, b-c/, b.txt, b/, b0/, while
        // bare names would put b first. Inside b/, x.txt also comes before x/ because '.' sorts
        // before '/'.
        for (const char* rel : {"b!", "b.txt", "b-c/y.txt", "b/x.txt", "b/x/deep.txt", "b0/z", "B.TXT",
                                "Thumbs.db", ".hidden/h.txt", "sub/.tervio", "\xe6\x96\x87/\xe5\x90\x8d.txt",
                                "\xee\x80\x80.txt", "\xf0\x9f\x98\x80.txt", ".tervio.cache/chunk"}) {
            tmp.write(QString::fromUtf8(rel), "data");
        }
        // A folder without files, whose file range has to be empty.
        tmp.mkdir("empty");
    }
};

TEST(FindTree, ListsWhatFindListsWithSubtreeRangesInPathOrder) {
    TreeFixture fx;
    std::vector<FolderMetaInfo*> rawFolders;
    std::vector<FileMetaInfo*> rawFiles;
    std::vector<std::wstring> markers;
    FileFinder(fx.cache, rawFolders, rawFiles, markers).Find(fx.root.c_str(), false);
    // Find hands out raw pointers that the caller has to free, so the unique_ptr vectors take them
    // over at once.
    std::vector<std::unique_ptr<FolderMetaInfo>> folders(rawFolders.begin(), rawFolders.end());
    std::vector<std::unique_ptr<FileMetaInfo>> files(rawFiles.begin(), rawFiles.end());
    // Only Find's results are sorted here. The tree's records are taken as they come, so their
    // path order is part of what is checked.
    std::sort(folders.begin(), folders.end(),
              [](const auto& a, const auto& b) { return kd::pathLess(a->absPath, b->absPath); });
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return kd::pathLess(a->absPath, b->absPath); });

    std::vector<FolderMetaInfo*> none1;
    std::vector<FileMetaInfo*> none2;
    std::vector<std::wstring> treeMarkers;
    kd::LocalTree tree;
    ASSERT_TRUE(FileFinder(fx.cache, none1, none2, treeMarkers).FindTree(fx.root.c_str(), tree));
    // Markers are compared unsorted: both walks must report them in the same order.
    EXPECT_EQ(treeMarkers, markers);
    EXPECT_TRUE(none1.empty() && none2.empty());

    std::vector<boost::shared_ptr<FolderMetaInfo>> outFolders;
    std::vector<boost::shared_ptr<FileMetaInfo>> outFiles;
    tree.toRecords(outFolders, outFiles);
    ASSERT_EQ(outFolders.size(), folders.size());
    ASSERT_EQ(outFiles.size(), files.size());
    for (size_t i = 0; i < folders.size(); ++i) {
        EXPECT_EQ(outFolders[i]->absPath, folders[i]->absPath);
        EXPECT_EQ(outFolders[i]->name, folders[i]->name);
        EXPECT_EQ(outFolders[i]->ctime, folders[i]->ctime);
        EXPECT_EQ(outFolders[i]->mtime, folders[i]->mtime);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(outFiles[i]->absPath, files[i]->absPath);
        EXPECT_EQ(outFiles[i]->fileName, files[i]->fileName);
        EXPECT_EQ(outFiles[i]->extension, files[i]->extension);
        EXPECT_EQ(outFiles[i]->size, files[i]->size);
        EXPECT_EQ(outFiles[i]->ctime, files[i]->ctime);
        EXPECT_EQ(outFiles[i]->mtime, files[i]->mtime);
        EXPECT_EQ(outFiles[i]->atime, files[i]->atime);
        EXPECT_EQ(outFiles[i]->birthTime, files[i]->birthTime);
    }

    // Each folder's ranges hold exactly the entries below it.
    std::string path;
    for (size_t i = 0; i < tree.folders.size(); ++i) {
        const kd::LocalTree::Folder& f = tree.folders[i];
        // Folder paths end in '/', so "b/" is a prefix of "b/x/deep.txt" but not of "b-c/y.txt".
        const std::string prefix(tree.folderPath(f), f.pathLength);
        for (size_t j = 0; j < tree.folders.size(); ++j) {
            const kd::LocalTree::Folder& g = tree.folders[j];
            // A folder's path begins with itself, so j > i leaves it out. Its subfolders must be
            // exactly the indexes from i + 1 up to, but not including, endFolder.
            const bool below = j > i && std::string(tree.folderPath(g), g.pathLength).rfind(prefix, 0) == 0;
            EXPECT_EQ(below, j > i && j < f.endFolder) << prefix;
        }
        for (size_t j = 0; j < tree.files.size(); ++j) {
            tree.filePath(tree.files[j], path);
            // The file range is half open as well, and it includes files in deeper folders, not
            // just direct children.
            EXPECT_EQ(path.rfind(prefix, 0) == 0, j >= f.firstFile && j < f.endFile) << prefix << " " << path;
        }
    }
}

TEST(FindTree, FlagsRefusedNamesAndFoldersWithCaseTwins) {
    kdtest::TempDir tmp;
    // twins/ holds a folder Doc and a file doc that differ only in case, which needs a
    // case-sensitive file system.
    for (const char* rel : {"ok/a.txt", "ok/b.txt", "twins/Doc/x.txt", "twins/doc", "bad/a:b.txt", "bad/con",
                            "bad/x .txt", "trail /f.txt"}) {
        tmp.write(QString::fromUtf8(rel), "1");
    }
    const std::wstring root = tmp.path().toStdWString();
    std::vector<FolderMetaInfo*> none1;
    std::vector<FileMetaInfo*> none2;
    std::vector<std::wstring> markers;
    kd::LocalTree tree;
    ASSERT_TRUE(FileFinder(root + L".tervio.cache/", none1, none2, markers).FindTree(root.c_str(), tree));
    std::map<std::string, int> folderFlags;
    // Both paths are UTF-8 here, so the root is cut off by its byte count, not by its character
    // count.
    for (const auto& f : tree.folders)
        folderFlags[std::string(tree.folderPath(f), f.pathLength).substr(tmp.path().toUtf8().size())] =
            f.flags;
    EXPECT_EQ(folderFlags["ok/"], 0);
    // The clash is recorded on the parent folder; Doc/ itself stays at 0.
    EXPECT_EQ(folderFlags["twins/"], kd::LocalTree::CaseClash);
    EXPECT_EQ(folderFlags["twins/Doc/"], 0);
    // A space at the end of a folder name is refused, while the space before the extension in
    // "bad/x .txt" is accepted below.
    EXPECT_EQ(folderFlags["trail /"], kd::LocalTree::IllegalName);
    std::map<std::string, int> fileFlags;
    std::string path;
    for (const auto& f : tree.files) {
        tree.filePath(f, path);
        // Whether the file system keeps birth times is not this test's.
        fileFlags[path.substr(tmp.path().toUtf8().size())] = f.flags & ~kd::LocalTree::BirthTime;
    }
    EXPECT_EQ(fileFlags["ok/a.txt"], 0);
    EXPECT_EQ(fileFlags["bad/x .txt"], 0);
    EXPECT_EQ(fileFlags["bad/a:b.txt"], kd::LocalTree::IllegalName);
    EXPECT_EQ(fileFlags["bad/con"], kd::LocalTree::IllegalName);
}

}  // namespace
