// The inode change time and the identity kept with a file's record: written by every writer of a
// whole record, read back by every reader, and added as not known to the rows of a database
// written before the columns existed.

#include <sqlite3.h>

#include "DbFixture.h"
#include "kdutils/LeanTrees.h"

using namespace kddbtest;

namespace {

class RecordColumnsTest : public PlainDbFixture {
protected:
    // The database rewritten by |sql| as an older version left it, then opened again.
    void reopenAsOlderVersionLeftIt(const char* sql) {
        db.reset();
        sqlite3* raw = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(dbPath().toUtf8().constData(), &raw));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(raw, sql, nullptr, nullptr, nullptr));
        sqlite3_close(raw);
        open();
    }
};

TEST_F(RecordColumnsTest, ChangeTimeIsRecordedAndAnOlderDatabaseGainsIt) {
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
    reopenAsOlderVersionLeftIt(
        "ALTER TABLE kd_files DROP COLUMN change_time; UPDATE kd_meta SET value = 1 WHERE key = "
        "'schema_version'");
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

// The file's identity (device and inode number), kept like the change time; a database written
// before it existed gains it as not known, and such a record takes the identity of a look that
// found the file as recorded, only while the record still holds what was compared.
TEST_F(RecordColumnsTest, IdentityIsRecordedAndAnOlderDatabaseGainsIt) {
    FileMetaInfo f = fileRec(70, 1, "s.txt");
    f.identity = FileIdentity{3, 400};
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 1));
    FileMetaInfo out;
    ASSERT_EQ(0, db->loadFileRecord(70, P("s.txt"), out));
    EXPECT_EQ(out.identity, (FileIdentity{3, 400}));
    ASSERT_EQ(0, db->updateModifiedFileRecord(70, P("s.txt"), 1, 2, 3, 555, FileIdentity{3, 401}));
    kd::RecordedTree tree;
    ASSERT_EQ(0, db->getRecordedPaths(kUser, tree));
    ASSERT_EQ(1u, tree.files.size());
    EXPECT_EQ(tree.files[0].identity, (FileIdentity{3, 401}));

    reopenAsOlderVersionLeftIt(
        "ALTER TABLE kd_files DROP COLUMN device; ALTER TABLE kd_files DROP COLUMN inode;"
        " UPDATE kd_meta SET value = 2 WHERE key = 'schema_version'");
    ASSERT_EQ(0, db->loadFileRecord(70, P("s.txt"), out));
    EXPECT_FALSE(out.identity.known());
    EXPECT_EQ(555, out.changeTime);

    // Taken where the record is still as compared, and nowhere else.
    const FileStamp recorded = out.stamp();
    FileStamp seen = recorded;
    seen.identity = FileIdentity{4, 402};
    FileStamp stale = recorded;
    stale.mtime += 1;
    ASSERT_EQ(0, db->adoptFileStamps(kUser, {FileSighting{P("s.txt"), stale, seen}}));
    ASSERT_EQ(0, db->loadFileRecord(70, P("s.txt"), out));
    EXPECT_FALSE(out.identity.known());
    ASSERT_EQ(0, db->adoptFileStamps(kUser, {FileSighting{P("s.txt"), recorded, seen}}));
    ASSERT_EQ(0, db->loadFileRecord(70, P("s.txt"), out));
    EXPECT_EQ(out.identity, (FileIdentity{4, 402}));

    qint64 mtime = 9, ctime = 8, atime = 7, changeTime = 666;
    const FileIdentity placed{4, 403};
    ASSERT_EQ(0, db->completeDownloadRecord(70, P("s.txt"), &mtime, &ctime, &atime, &changeTime, &placed));
    ASSERT_EQ(0, db->loadFileRecord(70, P("s.txt"), out));
    EXPECT_EQ(out.identity, placed);
    out.identity = FileIdentity{4, 404};
    ASSERT_EQ(0, db->replaceFileRecord(70, &out));
    ASSERT_EQ(0, db->findPathRecord(P("s.txt"), out));
    EXPECT_EQ(out.identity, (FileIdentity{4, 404}));
}

}  // namespace
