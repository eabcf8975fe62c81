/*
 * Checks what becomes of transfers and deletions left unfinished in the database when
 * resumeUnfinishedTasks() runs. The fixture puts a database of its own, FlakyDb, in place of the
 * environment's; transfer() writes the unfinished rows, the pass turns them into tasks or gives
 * them up, and transfersLeft() reads what remains. The files are put on the scripted server first,
 * because the version found there decides whether a download is still worth restoring.
 */
#include "PassesEnv.h"

namespace {

using kdtest::PassesTest;

// The database, with a lookup of the transfers' target versions that can be made to fail.
class FlakyDb : public kdtest::RecordingDb {
public:
    using RecordingDb::RecordingDb;
    // While failLookups is set, the lookup fails without touching outVersion; otherwise the real
    // record is read.
    int getTransferRecord(qint64 id, qint64 version, qint64* outVersion) override {
        return failLookups ? KD_DB_FAILED : RecordingDb::getTransferRecord(id, version, outVersion);
    }
    std::atomic<bool> failLookups{false};
};

class ResumeTest : public PassesTest {
protected:
    void SetUp() override {
        PassesTest::SetUp();
        // The base SetUp() has to come first, as it provides env and root. The new database gets
        // the same user and root before it becomes the sync database.
        flaky = std::make_unique<FlakyDb>(env.dir.file("Flaky.db"));
        flaky->openUser(kUser);
        flaky->setRootDir(root);
        setSyncDB(flaky.get());
    }
    void TearDown() override {
        PassesTest::TearDown();
        // The base teardown still runs with flaky in place. Then the pointer is handed back to
        // env.db, since flaky is destroyed with the fixture and must not stay registered.
        setSyncDB(env.db.get());
    }

    // A transfer of |kind| for the file |rel| (synced first at |synced| for kinds 3 and 4).
    void transfer(const QString& rel, qint64 id, int kind, qint64 version, qint64 synced = 0) {
        FileMetaInfo f;
        f.id = id;
        f.absPath = (root + rel).toStdWString();
        f.fileName = QFileInfo(rel).completeBaseName().toStdWString();
        f.extension = QFileInfo(rel).suffix().toStdWString();
        // Kinds 3 and 4 replace content that is already synced, so a settled record (state 0) must
        // exist first. For mod.txt with version 2 and synced 1, the record is stored at version 1
        // and the transfer is then saved with target version 2.
        if (synced > 0) {
            f.version = synced;
            ASSERT_EQ(flaky->addPendingFileRecord(kUser, &f), 0);
            ASSERT_EQ(flaky->setFileState(id, f.absPath, 0), 0);
        }
        f.version = version;
        ASSERT_EQ(flaky->saveTransferRecord(kUser, &f, kind, ChunkStatusList(), 0), 0);
    }
    // "path:kind" of every unfinished transfer left.
    QStringList transfersLeft() {
        DbFileList files;
        std::vector<qint64> spacesOf;
        flaky->getUnfinishedTransfers(files, spacesOf);
        QStringList out;
        for (const auto& f : files) {
            out << QString::fromStdWString(f->absPath).mid(root.size()) + ":" + QString::number(f->status);
        }
        return out;
    }

    std::unique_ptr<FlakyDb> flaky;
};

}  // namespace

// Eight transfers go in and four come back as tasks. The two under skip/ are dropped for the
// exclusion, the two "-old" downloads because the server's version (2 and 3) is past their target
// (1 and 2).
TEST_F(ResumeTest, EachKindOfUnfinishedTransferIsRestoredOrGivenUp) {
    const qint64 down = serverFile("/down.txt", "d1");
    const qint64 downOld = serverFile("/down-old.txt", "o1");
    serverFile("/down-old.txt", "o2");  // version 2 on the server
    const qint64 replace = serverFile("/replace.txt", "r1");
    serverFile("/replace.txt", "r2");
    const qint64 replaceOld = serverFile("/replace-old.txt", "x1");
    serverFile("/replace-old.txt", "x2");
    serverFile("/replace-old.txt", "x3");
    ASSERT_EQ(flaky->addExcludedPath("skip/"), 0);

    transfer("up.txt", -11, kddb::kNewUpload, 1);
    transfer("skip/up.txt", -12, kddb::kNewUpload, 1);
    transfer("mod.txt", 13, kddb::kModifyUpload, 2, 1);
    transfer("skip/mod.txt", 14, kddb::kModifyUpload, 2, 1);
    transfer("down.txt", down, kddb::kNewDownload, 1);
    transfer("down-old.txt", downOld, kddb::kNewDownload, 1);  // the server moved on
    transfer("replace.txt", replace, kddb::kReplaceDownload, 2, 1);
    transfer("replace-old.txt", replaceOld, kddb::kReplaceDownload, 2, 1);  // the server has 3

    // Either result is accepted; the tasks made and the rows left decide the case.
    const int r = passes.resumeUnfinishedTasks();
    EXPECT_TRUE(r == 0 || r == -1) << r;
    QStringList made = factories.made();
    made.sort();
    EXPECT_EQ(made, (QStringList{"DownAddFile down.txt", "DownModifyFile replace.txt", "UpAddFile up.txt",
                                 "UpModifyFile mod.txt"}));
    for (const UploadTaskDesc& d : factories.up()) {
        if (d.type == UpModifyFile) {
            EXPECT_EQ(d.file.version, 2);  // the transfer's target version
        }
    }
    for (const DownloadTaskDesc& d : factories.down()) {
        if (d.type == DownModifyFile) {
            EXPECT_EQ(d.serverFile.absPath, (root + "replace.txt").toStdWString());
            EXPECT_EQ(d.serverFile.status, kddb::kReplaceDownload);
            EXPECT_EQ(d.serverFile.version, 2);
        }
    }
    QStringList left = transfersLeft();
    left.sort();
    // Restored transfers keep their rows, since the tasks have yet to finish them, while those
    // given up lose theirs. The number is the kind: 1 new upload, 2 new download, 3 replacing
    // download, 4 modifying upload.
    EXPECT_EQ(left, (QStringList{"down.txt:2", "mod.txt:4", "replace.txt:3", "up.txt:1"}));
}

TEST_F(ResumeTest, ReplacingDownloadWithoutItsTargetVersionIsGivenUp) {
    const qint64 replace = serverFile("/replace.txt", "r1");
    serverFile("/replace.txt", "r2");
    transfer("replace.txt", replace, kddb::kReplaceDownload, 2, 1);
    // The same replace.txt setup is restored in the test above, so only the failing lookup makes
    // the difference here.
    flaky->failLookups = true;
    EXPECT_EQ(passes.resumeUnfinishedTasks(), -1);
    EXPECT_TRUE(factories.made().isEmpty());
    flaky->failLookups = false;
    EXPECT_TRUE(transfersLeft().isEmpty());
    FileMetaInfo kept;
    ASSERT_EQ(flaky->loadFileRecord(replace, (root + "replace.txt").toStdWString(), kept), 0);
    EXPECT_EQ(kept.version, 1);  // the synced version stays; the next server pass sees version 2
}

TEST_F(ResumeTest, ServerFailureRestoresNothingAndPendingDeletionsWaitForTheRetry) {
    const qint64 down = serverFile("/down.txt", "d1");
    transfer("down.txt", down, kddb::kNewDownload, 1);
    transfer("up.txt", -11, kddb::kNewUpload, 1);
    env.cloud.addFault({{"command", 1000}, {"status", 500}});
    EXPECT_NE(passes.resumeUnfinishedTasks(), 0);
    // Both rows must survive the failure, the upload's too, or a later run would have nothing to
    // resume.
    EXPECT_EQ(transfersLeft().size(), 2);
    EXPECT_EQ(processor->normalTaskCount(), 0);

    // Deletions the server asked for that could not be carried out yet.
    FileMetaInfo f;
    f.id = 51;
    f.version = 1;
    f.absPath = (root + "del.txt").toStdWString();
    ASSERT_EQ(flaky->addPendingFileRecord(kUser, &f), 0);
    ASSERT_EQ(flaky->updateDeletedFileRecord(51, 1, f.absPath), 0);
    FolderMetaInfo d;
    d.id = 52;
    d.absPath = (root + "olddir/").toStdWString();
    ASSERT_EQ(flaky->saveFolderRecord(kUser, 52, d.absPath, &d), 0);
    ASSERT_EQ(flaky->deleteFolderTree(52, d.absPath), 0);
    ASSERT_TRUE(waitIdle());
    // Clears the list so that it holds only the tasks of the next run.
    factories.clear();
    env.cloud.control("DELETE", "/_control/faults");
    passes.resumeUnfinishedTasks();
    EXPECT_EQ(processor->todoTaskCount(), 2);
    EXPECT_TRUE(factories.made().contains("DownDelFile del.txt"));
    EXPECT_TRUE(factories.made().contains("DownDelDir olddir/"));
    for (const DownloadTaskDesc& desc : factories.down()) {
        if (desc.type == DownDelFile || desc.type == DownDelDir) {
            // The tasks carry id 0 although the records have 51 and 52.
            EXPECT_EQ(desc.id, 0);
        }
    }
}
