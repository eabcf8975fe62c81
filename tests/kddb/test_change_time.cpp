// The inode change time kept with a file's record: written by every writer of a whole record,
// read back by every reader, and added with 0 (not known) to the rows of a database written
// before the column existed.

#include <sqlite3.h>

#include "DbFixture.h"
#include "kdutils/LeanTrees.h"

using namespace kddbtest;

namespace {

TEST_F(PlainDbFixture, ChangeTimeIsRecordedAndAnOlderDatabaseGainsIt) {
    FileMetaInfo f = fileRec(70, 1, "s.txt");
    f.changeTime = 444;
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 1));
    FileMetaInfo out;
    ASSERT_EQ(0, db->loadFileRecord(70, P("s.txt"), out));
    EXPECT_EQ(444, out.changeTime);
    ASSERT_EQ(0, db->updateModifiedFileRecord(70, P("s.txt"), 1, 2, 3, 555));
    kd::RecordedTree tree;
    ASSERT_EQ(0, db->getRecordedPaths(kUser, tree));
    ASSERT_EQ(1u, tree.files.size());
    EXPECT_EQ(555, tree.files[0].changeTime);

    // The file as an older version wrote it: no such column.
    db.reset();
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(dbPath().toUtf8().constData(), &raw));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(raw,
                                      "ALTER TABLE kd_files DROP COLUMN change_time;"
                                      " UPDATE kd_meta SET value = 1 WHERE key = 'schema_version'",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(raw);

    open();
    ASSERT_EQ(0, db->loadFileRecord(70, P("s.txt"), out));
    EXPECT_EQ(0, out.changeTime);
    EXPECT_EQ(2, out.mtime);
    qint64 mtime = 9, ctime = 8, atime = 7, changeTime = 666;
    ASSERT_EQ(0, db->completeDownloadRecord(70, P("s.txt"), &mtime, &ctime, &atime, &changeTime));
    ASSERT_EQ(0, db->loadFileRecord(70, P("s.txt"), out));
    EXPECT_EQ(666, out.changeTime);
    out.changeTime = 777;
    ASSERT_EQ(0, db->replaceFileRecord(70, &out));
    ASSERT_EQ(0, db->findPathRecord(P("s.txt"), out));
    EXPECT_EQ(777, out.changeTime);
}

}  // namespace
