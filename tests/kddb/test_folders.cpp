// Folder records: temporary ids replaced in a batch, and the prefix operations with names that
// hold '_', '%' and "'".

#include "DbFixture.h"
#include "kdutils/PathRules.h"

using namespace kddbtest;

namespace {

// Drives the folder operations of the database and reads the outcome back as records or as path
// lists. The first cases replace temporary folder ids by final ones and follow the change into
// children and files. The PrefixFixture cases build sibling folders with awkward names, then list,
// move, rename and delete one of them and check that the others stay as they were. The last cases
// deal with the order of the recorded tree and with its compact form, and the two paths helpers
// turn record lists into plain path vectors for comparison.
std::vector<std::wstring> paths(const DbFolderList& l) {
    std::vector<std::wstring> out;
    for (const auto& r : l)
        out.push_back(r->absPath);
    return out;
}
std::vector<std::wstring> paths(const DbFileList& l) {
    std::vector<std::wstring> out;
    for (const auto& r : l)
        out.push_back(r->absPath);
    return out;
}

}  // namespace

TEST_F(DbFixture, FolderBatchGivesServerIdsToParentAndChild) {
    const qint64 tp = db->newLocalId();
    const qint64 tc = db->newLocalId();
    FolderMetaInfo parent = folderRec(tp, 10, "new/");
    FolderMetaInfo child = folderRec(tc, tp, "new/sub/");
    ASSERT_EQ(0, db->addPendingFolderRecord(kUser, &parent));
    ASSERT_EQ(0, db->addPendingFolderRecord(kUser, &child));
    FileMetaInfo f = fileRec(db->newLocalId(), tc, "new/sub/f.txt");
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &f));
    FolderMetaInfo out;
    EXPECT_EQ(-63, db->getFolderIdByPath(P("new/"), out));  // temporary id: not known yet

    // The batch holds copies that still carry the temporary ids. The two lists beside it run
    // parallel to it: the first folder becomes 2001 under 10, the second 2002 under 2001.
    DbFolderList batch{boost::shared_ptr<FolderMetaInfo>(new FolderMetaInfo(parent)),
                       boost::shared_ptr<FolderMetaInfo>(new FolderMetaInfo(child))};
    ASSERT_EQ(0, db->saveFolderRecords(kUser, batch, {2001, 2002}, {10, 2001}));
    ASSERT_EQ(0, db->getFolderIdByPath(P("new/"), out));
    EXPECT_EQ(2001, out.id);
    EXPECT_EQ(10, out.pid);
    EXPECT_EQ(0, out.status);
    ASSERT_EQ(0, db->getFolderIdByPath(P("new/sub/"), out));
    EXPECT_EQ(2002, out.id);
    EXPECT_EQ(2001, out.pid);
    FileMetaInfo fo;
    ASSERT_EQ(0, db->findPathRecord(P("new/sub/f.txt"), fo));
    // The file was not part of the batch, yet its dirId changes from the temporary id to 2002, so
    // saving folders also updates the files that point at them.
    EXPECT_EQ(2002, fo.dirId);
    // One id for two folders: lists of unequal length are refused with -64.
    EXPECT_EQ(-64, db->saveFolderRecords(kUser, batch, {1}, {1, 2}));
}

TEST_F(DbFixture, SaveFolderRecordRepointsChildren) {
    const qint64 tmp = db->newLocalId();
    FolderMetaInfo d = folderRec(tmp, 1, "x/");
    ASSERT_EQ(0, db->addPendingFolderRecord(kUser, &d));
    FolderMetaInfo sub = folderRec(db->newLocalId(), tmp, "x/y/");
    ASSERT_EQ(0, db->addPendingFolderRecord(kUser, &sub));
    FolderMetaInfo server = d;
    server.id = 4000;
    // The temporary id is passed on its own because the record given already carries the final id
    // 4000; it is what the old row and its children are still known by.
    ASSERT_EQ(0, db->saveFolderRecord(kUser, tmp, P("x/"), &server));
    DbFolderList folders;
    DbFileList files;
    ASSERT_EQ(0, db->getRecordsUnderPath(P("x/"), folders, files));
    ASSERT_EQ(2u, folders.size());
    // The listing includes the folder itself, ahead of its subfolder, so index 0 is x/ and index 1
    // is x/y/.
    EXPECT_EQ(4000, folders[0]->id);
    EXPECT_EQ(0, folders[0]->status);
    EXPECT_EQ(4000, folders[1]->pid);
}

// Sibling folders that a LIKE pattern or a missing '/' would confuse.
class PrefixFixture : public DbFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        qint64 id = 100;
        // Ids follow the order of this list, and later cases use them as literals: a_b/ is 101,
        // a%b/ is 102, axb/ is 103. The file in a folder has the folder's id plus 1000, so
        // axb/f.txt is 1103. Changing the order breaks those cases.
        for (const char* rel : {"a_b/", "a%b/", "axb/", "a'b/", "a_b2/", "a_b/in/", "a%b/in/"}) {
            FolderMetaInfo d = folderRec(++id, 1, rel);
            ASSERT_EQ(0, db->saveFolderRecord(kUser, d.id, d.absPath, &d));
            FileMetaInfo f = fileRec(id + 1000, id, QString(rel) + "f.txt");
            ASSERT_EQ(0, db->saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 1));
        }
    }
    std::vector<std::wstring> allFolders() {
        DbFolderList folders;
        DbFileList files;
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns one.
        EXPECT_EQ(0, db->getRecordedTree(kUser, folders, files));
        return paths(folders);
    }
};

TEST_F(PrefixFixture, RecordsUnderPathMatchOnlyTheFolder) {
    struct Case {
        const char* folder;
        std::vector<QString> folders;
        std::vector<QString> files;
    };
    // As a LIKE pattern, "a_b/" would also take in axb/, a%b/ and a'b/, since '_' stands for any
    // one character, and '%' for any run of them. An unescaped "'" would end the SQL string.
    const Case cases[] = {
        {"a_b/", {"a_b/", "a_b/in/"}, {"a_b/f.txt", "a_b/in/f.txt"}},
        {"a%b/", {"a%b/", "a%b/in/"}, {"a%b/f.txt", "a%b/in/f.txt"}},
        {"a'b/", {"a'b/"}, {"a'b/f.txt"}},
        {"axb/", {"axb/"}, {"axb/f.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        DbFolderList folders;
        DbFileList files;
        ASSERT_EQ(0, db->getRecordsUnderPath(P(c.folder), folders, files));
        std::vector<std::wstring> wantFolders, wantFiles;
        for (const QString& r : c.folders)
            wantFolders.push_back(P(r));
        for (const QString& r : c.files)
            wantFiles.push_back(P(r));
        // The vectors are compared element by element, so the order of the rows counts as well as
        // their number.
        EXPECT_EQ(wantFolders, paths(folders));
        EXPECT_EQ(wantFiles, paths(files));
    }
}

TEST_F(PrefixFixture, MoveRewritesOnlyTheFolderSubtree) {
    ASSERT_EQ(0, db->setShellStatus(P("a_b/in/"), -1));
    // 101 is a_b/ and 7 its new parent. The subfolder and the files below must get the new prefix,
    // while a_b2/ and axb/ keep their paths.
    ASSERT_EQ(0, db->moveFolderRecord(101, 7, P("a_b/"), P("moved/a_b/")));
    const std::vector<std::wstring> got = allFolders();
    std::vector<std::wstring> want = {P("a%b/"), P("a%b/in/"),    P("a'b/"),         P("a_b2/"),
                                      P("axb/"), P("moved/a_b/"), P("moved/a_b/in/")};
    // The recorded tree comes back in the order of kd::PathLess, so the expected list is sorted by
    // the same rule before it is compared.
    std::sort(want.begin(), want.end(), kd::PathLess());
    EXPECT_EQ(want, got);
    FileMetaInfo f;
    ASSERT_EQ(0, db->findPathRecord(P("moved/a_b/in/f.txt"), f));
    ASSERT_EQ(0, db->findPathRecord(P("a%b/in/f.txt"), f));
    FolderMetaInfo d;
    ASSERT_EQ(0, db->getFolderIdByPath(P("moved/a_b/"), d));
    EXPECT_EQ(7, d.pid);
    ASSERT_EQ(0, db->renameFolderRecord(102, L"pct", P("a%b/"), P("pct/")));
    ASSERT_EQ(0, db->findPathRecord(P("pct/in/f.txt"), f));
    // axb/ would match a%b/ if '%' were taken as a wildcard, and its file would then have moved to
    // pct/ too.
    ASSERT_EQ(0, db->findPathRecord(P("axb/f.txt"), f));
}

TEST_F(PrefixFixture, DeletableAndRemovalStayInsideTheFolder) {
    ASSERT_EQ(0, db->setFileState(1103, P("axb/f.txt"), -4));  // work under axb/ only
    // a_b/ and a%b/ would both match axb/ as patterns and be refused with -3 for its pending file;
    // 0 shows that they are judged by their own content.
    EXPECT_EQ(0, db->checkFolderDeletable(P("a_b/")));
    EXPECT_EQ(0, db->checkFolderDeletable(P("a%b/")));
    EXPECT_EQ(-3, db->checkFolderDeletable(P("axb/")));
    ASSERT_EQ(0, db->removeRecordsUnderPath(P("a_b/")));
    std::vector<std::wstring> want = {P("a%b/"), P("a%b/in/"), P("a'b/"), P("a_b2/"), P("axb/")};
    std::sort(want.begin(), want.end(), kd::PathLess());
    EXPECT_EQ(want, allFolders());
    ASSERT_EQ(0, db->deleteFolderTree(102, P("a%b/")));
    // Deleting the tree leaves a to-do entry for the folder: the check finds it for a%b/ and
    // answers -28 for axb/, which has none.
    EXPECT_EQ(0, db->checkTodoFolder(P("a%b/")));
    EXPECT_EQ(-28, db->checkTodoFolder(P("axb/")));
    // A path below the folder in the to-do entry is refused with -66, even though the records
    // under it are gone; axb/g.txt lies outside and passes.
    EXPECT_EQ(-66, db->checkCacheRecord(P("a%b/in/f.txt")));
    EXPECT_EQ(0, db->checkCacheRecord(P("axb/g.txt")));
    ASSERT_EQ(0, db->dropTodoFolderRecord(P("a%b/")));
    EXPECT_EQ(-28, db->checkTodoFolder(P("a%b/")));
}

TEST_F(DbFixture, RecordedTreeIsInUtf16Order) {
    // U+FF5E sorts after U+1F600 in code-point order but before it in UTF-16 order.
    const QString high = QString::fromUtf8("\xF0\x9F\x98\x80/");  // U+1F600
    const QString bmp = QString::fromUtf8("\xEF\xBD\x9E/");       // U+FF5E
    FolderMetaInfo a = folderRec(1, 0, high);
    FolderMetaInfo b = folderRec(2, 0, bmp);
    ASSERT_EQ(0, db->saveFolderRecord(kUser, 1, a.absPath, &a));
    ASSERT_EQ(0, db->saveFolderRecord(kUser, 2, b.absPath, &b));
    DbFolderList folders;
    DbFileList files;
    // In UTF-16, U+1F600 begins with the unit D83D, which is below FF5E, so it comes first. In
    // UTF-8 its first byte F0 is above EF, so sorting the stored bytes would give the opposite
    // order.
    ASSERT_EQ(0, db->getRecordedTree(kUser, folders, files));
    ASSERT_EQ(2u, folders.size());
    EXPECT_EQ(P(high), folders[0]->absPath);
    EXPECT_EQ(P(bmp), folders[1]->absPath);
}

// The compact rows of a space are those of getRecordedTree: paths, sizes, times and statuses, in
// the same order, other spaces' rows left out.
TEST_F(DbFixture, RecordedPathsAreTheRecordedTreeInCompactForm) {
    int id = 100;
    // The names are picked for their order: '-' and '.' come just before '/', so b-c/ and b.txt
    // test how a separator compares with characters inside a name.
    for (const QString& rel : {QString("b/"), QString("b-c/"), QString::fromUtf8("\xee\x80\x80/"),
                               QString::fromUtf8("\xf0\x9f\x98\x80/"), QString("a/")}) {
        FolderMetaInfo d = folderRec(++id, 1, rel);
        ASSERT_EQ(0, db->saveFolderRecord(kUser, d.id, d.absPath, &d));
    }
    qint64 size = 1;
    for (const QString& rel : {QString("b/x.txt"), QString("b.txt"), QString::fromUtf8("\xee\x80\x80/e"),
                               QString::fromUtf8("\xf0\x9f\x98\x80/s"), QString("B.txt")}) {
        FileMetaInfo f = fileRec(++id, 1, rel, 1, ++size);
        // Each file gets its own size and time, 2 and 1002 for the first, 3 and 1003 for the next,
        // so that rows paired wrongly cannot pass by chance.
        f.mtime = 1000 + size;
        ASSERT_EQ(0, db->addPendingFileRecord(kUser, &f));
    }
    FileMetaInfo settled;
    ASSERT_EQ(0, db->findPathRecord(P("b.txt"), settled));
    // One file is settled while the others stay pending, so the comparison of statuses below meets
    // more than one value.
    ASSERT_EQ(0, db->setFileState(settled.id, settled.absPath, 0));
    FileMetaInfo other = fileRec(++id, 1, "team.txt");
    ASSERT_EQ(0, db->addPendingFileRecord(kUser + 1, &other));

    DbFolderList folders;
    DbFileList files;
    ASSERT_EQ(0, db->getRecordedTree(kUser, folders, files));
    kd::RecordedTree tree;
    ASSERT_EQ(0, db->getRecordedPaths(kUser, tree));
    // Equal sizes are asserted first, because the loops use one index for both lists.
    ASSERT_EQ(tree.folders.size(), folders.size());
    ASSERT_EQ(tree.files.size(), files.size());
    for (size_t i = 0; i < folders.size(); ++i) {
        const auto& e = tree.folders[i];
        // The compact path is UTF-8 taken by pointer and length, so it is converted with
        // pathLength and not up to a terminating zero.
        EXPECT_EQ(QString::fromUtf8(tree.path(e), int(e.pathLength)).toStdWString(), folders[i]->absPath);
        EXPECT_EQ(e.status, folders[i]->status);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& e = tree.files[i];
        EXPECT_EQ(QString::fromUtf8(tree.path(e), int(e.pathLength)).toStdWString(), files[i]->absPath);
        EXPECT_EQ(e.size, files[i]->size);
        EXPECT_EQ(e.mtime, files[i]->mtime);
        EXPECT_EQ(e.status, files[i]->status);
    }
    EXPECT_EQ(paths(files).back(), P(QString::fromUtf8("\xee\x80\x80/e")));  // U+E000 after U+1F600
}
