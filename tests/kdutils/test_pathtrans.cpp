// Translation of server trees (ids and parent ids) into local paths.
#include <gtest/gtest.h>

#include "kdutils/PathTransHelper.h"

namespace {

typedef std::vector<boost::shared_ptr<FolderMetaInfo>> Folders;
typedef std::vector<boost::shared_ptr<FileMetaInfo>> Files;

// absPath is left unset, since filling it in is the job of the helper under test. A pid of 0
// places the folder directly under the root.
boost::shared_ptr<FolderMetaInfo> folder(qint64 id, qint64 pid, const std::wstring& name) {
    boost::shared_ptr<FolderMetaInfo> f(new FolderMetaInfo);
    f->id = id;
    f->pid = pid;
    f->name = name;
    return f;
}

// dirId refers to a folder's id in the same tree, and 0 again means the root. Name and extension
// are passed apart, as the helper has to join them.
boost::shared_ptr<FileMetaInfo> file(qint64 id, qint64 dirId, const std::wstring& name,
                                     const std::wstring& ext) {
    boost::shared_ptr<FileMetaInfo> f(new FileMetaInfo);
    f->id = id;
    f->dirId = dirId;
    f->fileName = name;
    f->extension = ext;
    return f;
}

// Expects the root in the form the helper reports it, with '/' at the end. Each arg call searches
// the result of the one before, so a name holding a marker such as %2 would spoil the text.
QString folderError(const QString& name, qint64 id, const QString& root) {
    return QString::fromUtf8("无法补全文件夹\"%1\"的路径, ID: %2, 根目录: %3").arg(name).arg(id).arg(root);
}

// Takes the name without its extension: a file "lost" with extension "txt" is reported as "lost".
QString fileError(const QString& name, qint64 id, const QString& root) {
    return QString::fromUtf8("无法补全文件\"%1\"的路径, ID: %2, 根目录: %3").arg(name).arg(id).arg(root);
}

}  // namespace

TEST(PathTrans, CompletesFoldersAndFilesUnderTheRoot) {
    // Children stand before their parents, so the paths cannot be built in one pass from front to
    // back. The id 5000000001 does not fit in 32 bits and would be cut if it were stored in an
    // int.
    Folders folders = {folder(2, 1, L"b"), folder(1, 0, L"a"), folder(5000000001LL, 2, L"深")};
    // An empty extension adds no dot, so "top" stays "top". An empty name with an extension is
    // valid and gives ".cfg".
    Files files = {file(10, 1, L"b", L"txt"), file(11, 0, L"top", L""),
                   file(12, 5000000001LL, L".hidden", L""), file(13, 2, L"", L"cfg")};
    // The root comes with a backslash and no closing separator, yet the paths below must start
    // with "C:/r/".
    CPathTransHelperEx helper(QStringLiteral("C:\\r"), folders, files);
    ASSERT_TRUE(helper.completePath());
    EXPECT_EQ(L"C:/r/a/b/", folders[0]->absPath);
    EXPECT_EQ(L"C:/r/a/", folders[1]->absPath);
    EXPECT_EQ(L"C:/r/a/b/深/", folders[2]->absPath);
    EXPECT_EQ(L"C:/r/a/b.txt", files[0]->absPath);
    EXPECT_EQ(L"C:/r/top", files[1]->absPath);
    EXPECT_EQ(L"C:/r/a/b/深/.hidden", files[2]->absPath);
    EXPECT_EQ(L"C:/r/a/b/.cfg", files[3]->absPath);
    EXPECT_TRUE(helper.getLastErrMsg().isEmpty());
}

TEST(PathTrans, RootFormsAndEmptyTrees) {
    struct Case {
        QString root;
        std::wstring expected;
    };
    // With or without a closing slash, the root must end in exactly one before the folder name is
    // added.
    const Case cases[] = {{QStringLiteral("C:/r/"), L"C:/r/x/"},
                          {QStringLiteral("C:\\r"), L"C:/r/x/"},
                          {QStringLiteral("/home/u/sync"), L"/home/u/sync/x/"}};
    for (const Case& c : cases) {
        Folders folders = {folder(1, 0, L"x")};
        Files files;
        CPathTransHelperEx helper(c.root, folders, files);
        ASSERT_TRUE(helper.completePath()) << c.root.toStdString();
        EXPECT_EQ(c.expected, folders[0]->absPath);
    }
    Folders noFolders;
    Files noFiles;
    // A tree without records has nothing that could fail, so it counts as completed.
    CPathTransHelperEx empty(QStringLiteral("/r"), noFolders, noFiles);
    EXPECT_TRUE(empty.completePath());
}

// Faulty trees: every affected record is left without a path (never a wrong one), the others are
// completed, and the error names the first affected record, folders first.
TEST(PathTrans, FaultyTreesFailOnlyTheAffectedRecords) {
    struct Case {
        const char* what;
        Folders folders;
        Files files;
        // Runs parallel to folders, one flag per record in the same order; fileDone does the same
        // for files.
        std::vector<bool> folderDone;
        std::vector<bool> fileDone;
        QString error;
    };
    const QString root = QStringLiteral("/r/");
    std::vector<Case> cases;
    // The broken link is at folder 2, whose parent 99 does not exist. Folder 3 depends on it and
    // comes first in the vector, so the error names 3. File 7 falls with folder 3, while file 8 in
    // folder 1 is completed.
    cases.push_back({"missing parent names the first dependent folder in vector order",
                     {folder(3, 2, L"child"), folder(2, 99, L"orphan"), folder(1, 0, L"ok")},
                     {file(7, 3, L"f", L"txt"), file(8, 1, L"g", L"")},
                     {false, false, true},
                     {false, true},
                     folderError(QStringLiteral("child"), 3, root)});
    // Folders 1 and 2 are each other's parent, so following the parents never reaches the root.
    // Folder 3 is outside the loop and must still get its path.
    cases.push_back({"cycle",
                     {folder(1, 2, L"a"), folder(2, 1, L"b"), folder(3, 0, L"c")},
                     {},
                     {false, false, true},
                     {},
                     folderError(QStringLiteral("a"), 1, root)});
    cases.push_back(
        {"self parent", {folder(1, 1, L"a")}, {}, {false}, {}, folderError(QStringLiteral("a"), 1, root)});
    // With two folders of id 1 there is no telling which one a child means. Both are refused, and
    // so are folder 2 and file 9, which refer to that id.
    cases.push_back({"duplicate id is refused, not misplaced",
                     {folder(1, 0, L"a"), folder(1, 0, L"b"), folder(2, 1, L"under"), folder(3, 99, L"x"),
                      folder(4, 3, L"y")},
                     {file(9, 1, L"in", L"dup")},
                     {false, false, false, false, false},
                     {false},
                     folderError(QStringLiteral("a"), 1, root)});
    // All folders succeed here, so the error comes from the first file that failed.
    cases.push_back({"missing folder of a file",
                     {folder(1, 0, L"a")},
                     {file(5, 1, L"ok", L""), file(6, 42, L"lost", L"txt")},
                     {true},
                     {true, false},
                     fileError(QStringLiteral("lost"), 6, root)});
    // Folder 2 has a harmless name but lies under "..", so it gets no path either. The explicit
    // length 4 keeps the NUL inside the name; without it the string would end after "n".
    cases.push_back({"unsafe folder names",
                     {folder(1, 0, L".."), folder(2, 1, L"below"), folder(3, 0, L"a/b"), folder(4, 0, L"."),
                      folder(5, 0, L""), folder(6, 0, std::wstring(L"n\0ul", 4)), folder(7, 0, L"fine")},
                     {},
                     {false, false, false, false, false, false, true},
                     {},
                     folderError(QStringLiteral(".."), 1, root)});
    // The extension counts as well: "x" with "/y" would add a path level. File 10 passes, because
    // "." and "x" join to "..x", which is an ordinary name.
    cases.push_back({"unsafe file names",
                     {folder(1, 0, L"a")},
                     {file(5, 1, L"..", L""), file(6, 0, L".", L""), file(7, 0, L"", L""),
                      file(8, 1, L"x", L"/y"), file(9, 1, L"a/..", L"z"), file(10, 1, L".", L"x")},
                     {true},
                     {false, false, false, false, false, true},
                     fileError(QStringLiteral(".."), 5, root)});
    // '\' is a separator to the service's other clients: refused like '/'.
    cases.push_back({"names with a backslash",
                     {folder(1, 0, L"..\\..\\evil"), folder(2, 0, L"fine")},
                     {file(5, 0, L"..\\escape", L"bin"), file(6, 2, L"ok", L"txt"), file(7, 2, L"x", L"\\y")},
                     {false, true},
                     {false, true, false},
                     folderError(QStringLiteral("..\\..\\evil"), 1, root)});
    for (Case& c : cases) {
        for (auto& f : c.folders) {
            // Starts with an old path in each record, so one that fails must have its path
            // cleared; merely skipping it would leave "/stale/" behind and fail the check.
            f->absPath = L"/stale/";
        }
        for (auto& f : c.files) {
            f->absPath = L"/stale";
        }
        CPathTransHelperEx helper(root, c.folders, c.files);
        EXPECT_FALSE(helper.completePath()) << c.what;
        EXPECT_EQ(c.error, helper.getLastErrMsg()) << c.what;
        for (size_t i = 0; i < c.folders.size(); ++i) {
            const std::wstring& p = c.folders[i]->absPath;
            if (c.folderDone[i]) {
                // find must return 0, meaning that the path begins with the root and does not just
                // contain it.
                EXPECT_EQ(0u, p.find(L"/r/")) << c.what << " folder " << i;
                EXPECT_EQ(std::wstring::npos, p.find(L"/../")) << c.what;
            } else {
                EXPECT_TRUE(p.empty()) << c.what << " folder " << i;
            }
        }
        for (size_t i = 0; i < c.files.size(); ++i) {
            const std::wstring& p = c.files[i]->absPath;
            if (c.fileDone[i]) {
                EXPECT_EQ(0u, p.find(L"/r/")) << c.what << " file " << i;
            } else {
                EXPECT_TRUE(p.empty()) << c.what << " file " << i;
            }
        }
    }
}

TEST(PathTrans, DeepChainsNeedNoRecursion) {
    // A chain of 200000 folders whose top has no parent: every folder fails, none overflows the
    // stack.
    const int depth = 200000;
    Folders broken;
    broken.reserve(depth);
    for (int i = depth; i >= 1; --i) {
        // Folder 1 gets the parent -5, which no folder has, so the failure has to travel from
        // there to all 200000 records.
        broken.push_back(folder(i, i == 1 ? -5 : i - 1, L"d"));
    }
    Files none;
    CPathTransHelperEx failing(QStringLiteral("/r"), broken, none);
    EXPECT_FALSE(failing.completePath());
    // The deepest folder was added first and is therefore the one named. The root was given as
    // "/r" but is reported as "/r/".
    EXPECT_EQ(folderError(QStringLiteral("d"), depth, QStringLiteral("/r/")), failing.getLastErrMsg());
    EXPECT_TRUE(broken.back()->absPath.empty());

    // A complete chain, deepest first, so that the first folder walks the whole chain.
    const int complete = 3000;
    // This chain is much shorter because the paths are really built: 3000 of them hold about 9
    // million characters in total, and the sum grows with the square of the depth.
    Folders folders;
    for (int i = complete; i >= 1; --i) {
        folders.push_back(folder(i, i - 1, L"d"));
    }
    Files files = {file(1, complete, L"leaf", L"bin")};
    CPathTransHelperEx helper(QStringLiteral("/r"), folders, files);
    ASSERT_TRUE(helper.completePath());
    // "/r/" has 3 characters and each level adds the 2 of "d/", so the deepest path has 3 + 2 *
    // 3000 = 6003.
    EXPECT_EQ(3u + 2u * complete, folders[0]->absPath.size());
    EXPECT_EQ(L"/r/d/", folders.back()->absPath);
    EXPECT_EQ(folders[0]->absPath + L"leaf.bin", files[0]->absPath);
}

TEST(PathTrans, EmptyRootIsRefused) {
    Folders folders = {folder(1, 0, L"a")};
    Files files = {file(2, 0, L"b", L"")};
    // Without a root the results would be relative paths such as "a/", so the whole call fails and
    // no record gets a path, although the tree itself is sound.
    CPathTransHelperEx helper(QString(), folders, files);
    EXPECT_FALSE(helper.completePath());
    EXPECT_TRUE(folders[0]->absPath.empty());
    EXPECT_TRUE(files[0]->absPath.empty());
}

TEST(PathTrans, IndexMapAndNameCheck) {
    CIndexHashMap<qint64> map;
    // getIndex hands out indexes in order of first use: 50 gets 0 and 7 gets 1. Asking for 50
    // again returns the same 0.
    EXPECT_EQ(0, map.getIndex(50));
    EXPECT_EQ(1, map.getIndex(7));
    EXPECT_EQ(0, map.getIndex(50));
    // find only looks up. It returns -1 for an unknown key without adding it, which is why the
    // size is still 2.
    EXPECT_EQ(-1, map.find(8));
    EXPECT_EQ(2, map.size());
    // A key already present is refused, and the false return is how a caller can notice a repeated
    // id.
    EXPECT_FALSE(map.insert(7, 9));
    map.clear();
    EXPECT_EQ(0, map.size());

    EXPECT_TRUE(isSafeServerName(L"a b"));
    EXPECT_TRUE(isSafeServerName(L"..."));
    EXPECT_FALSE(isSafeServerName(L"a\\b"));
    EXPECT_FALSE(isSafeServerName(L"..\\escape.bin"));
    EXPECT_FALSE(isSafeServerName(L""));
    EXPECT_FALSE(isSafeServerName(L"."));
    EXPECT_FALSE(isSafeServerName(L".."));
    EXPECT_FALSE(isSafeServerName(L"x/y"));
    // The length 2 is needed to carry the NUL. Built from the bare literal, the string would be
    // just "x", which is a valid name.
    EXPECT_FALSE(isSafeServerName(std::wstring(L"x\0", 2)));
}

TEST(PathTrans, NamesLongerThanAFileSystemTakesAreRefused) {
    // 255 bytes is the last length accepted.
    EXPECT_TRUE(isSafeServerName(std::wstring(255, L'n')));
    EXPECT_FALSE(isSafeServerName(std::wstring(256, L'n')));
    // Counted in UTF-8 bytes: 85 characters of three bytes fit, 86 do not.
    EXPECT_TRUE(isSafeServerName(std::wstring(85, L'龙')));
    // 86 * 3 is 258 bytes, over the limit of 255 although there are far fewer than 255 characters.
    EXPECT_FALSE(isSafeServerName(std::wstring(86, L'龙')));
    // A NUL anywhere, however far in, refuses the whole name.
    EXPECT_FALSE(isSafeServerName(std::wstring(L"safe.txt\0x", 10)));
    // The length 9 counts "x", the NUL and the seven characters after it.
    EXPECT_FALSE(isSafeServerName(std::wstring(L"x\0-in.txt", 9)));
}

// Records that lack a path only because of an unusable name (theirs or one above them) leave the
// rest of the tree whole; a missing parent, a cycle or a repeated id make it incomplete.
TEST(PathTrans, UnusableNamesAreToldApartFromIncompleteTrees) {
    struct Case {
        const char* name;
        Folders folders;
        Files files;
        bool incomplete;
        // Folder ids come first, then file ids, each in vector order, because the check below
        // collects them that way.
        std::vector<qint64> unplaced;  // ids without a path
    };
    const std::wstring nul(L"n\0x", 3);
    // When both kinds of fault meet, the structural one decides: in "missing parent" the name ".."
    // alone would leave the flag false, but the absent folder 99 sets it. In "cycle" folder 3
    // fails only for its name, yet the flag is still true.
    const Case cases[] = {
        {"unusable folder and below",
         {folder(1, 0, L".."), folder(2, 1, L"b"), folder(3, 0, L"ok")},
         {file(10, 2, L"f", L"txt"), file(11, 3, L"g", L"")},
         false,
         {1, 2, 10}},
        {"unusable file names",
         {folder(1, 0, L"ok")},
         {file(10, 1, L"a\\b", L""), file(11, 0, nul, L"txt"), file(12, 1, L"fine", L"txt")},
         false,
         {10, 11}},
        {"child listed first", {folder(2, 1, L"b"), folder(1, 0, L"a\\b")}, {}, false, {2, 1}},
        {"missing parent", {folder(1, 0, L".."), folder(2, 99, L"b")}, {}, true, {1, 2}},
        {"missing folder of a file", {folder(1, 0, L"ok")}, {file(10, 99, L"f", L"")}, true, {10}},
        {"cycle", {folder(1, 2, L"a"), folder(2, 1, L"b"), folder(3, 0, nul)}, {}, true, {1, 2, 3}},
        {"repeated id", {folder(1, 0, L"a"), folder(1, 0, L"b")}, {}, true, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies the vectors out of the const table. The elements are shared pointers, so the
        // paths are still written into the table's own records, and each case can run only once
        // from a fresh state.
        Folders folders = c.folders;
        Files files = c.files;
        CPathTransHelperEx helper(QStringLiteral("/r"), folders, files);
        EXPECT_FALSE(helper.completePath());
        // completePath returns false for both kinds of fault, so this flag is the only way to tell
        // them apart. It is read after that call, which does the analysis.
        EXPECT_EQ(c.incomplete, helper.isTreeIncomplete());
        std::vector<qint64> unplaced;
        for (const auto& f : folders) {
            if (f->absPath.empty()) {
                unplaced.push_back(f->id);
            } else {
                EXPECT_EQ(0u, f->absPath.find(L"/r/"));
            }
        }
        for (const auto& f : files) {
            if (f->absPath.empty()) {
                unplaced.push_back(f->id);
            }
        }
        // An exact match works both ways: a record that should have been placed but was not fails
        // the test, and so does one that got a path it must not have.
        EXPECT_EQ(c.unplaced, unplaced);
    }
}
