// New and changed files uploaded through the task processor to devcloud, with the real database.

#include "UpFileEnv.h"
#include "kdtransfer/ChunkGeometry.h"
#include "platform/base/testing/FileHandleTesting.h"

using kdtest::patternBytes;
using kdtest::UpFileTest;

// The three sizes cover a file with no chunk, one that fits in a single chunk and one that needs
// several. All go to the processor as one batch, and the checks then compare the request log, the
// service's file and the local record of each case.
TEST_F(UpFileTest, NewFilesAreRegisteredSentCommittedAndRecorded) {
    // The parent folder has to be recorded with its server id before the batch runs: the id is
    // what docs/big.bin must carry as dirId, both on the service and in its record. The two files
    // at the root expect 0.
    const qint64 docsId = recordedFolder("docs");
    struct Case {
        QString rel;
        QString name;
        QByteArray data;
        qint64 dirId;
        // How many chunk ids the 300 requests must show for the file. For big.bin, 2 * kChunkSize
        // + 5000 bytes make two full chunks and a last one of 5000 bytes, so 3; the empty file
        // sends none.
        int chunks;
    };
    const std::vector<Case> cases = {
        {"empty.txt", "empty.txt", QByteArray(), 0, 0},
        {"small", "small", patternBytes(1000, 1), 0, 1},
        {"docs/big.bin", "big.bin", patternBytes(2 * kdchunk::kChunkSize + 5000, 2), docsId, 3},
    };
    std::vector<ITask*> tasks;
    for (const Case& c : cases) {
        put(c.rel, c.data);
        tasks.push_back(addTask(c.rel));
    }
    ASSERT_TRUE(runTasks(tasks));
    EXPECT_TRUE(errors.isEmpty()) << errors.size();

    const QList<QJsonObject> registrations = requests(100);
    const QList<QJsonObject> commits = requests(700);
    const QList<QJsonObject> uploads = requests(300);
    // These sizes are asserted, not just expected, because the code below indexes registrations[0]
    // and commits[i]; a short list has to end the test first.
    ASSERT_EQ(registrations.size(), int(cases.size()));
    ASSERT_EQ(commits.size(), int(cases.size()));
    // 710 is the request seen when an upload is abandoned, so a run without errors must not
    // contain one.
    EXPECT_TRUE(requests(710).isEmpty());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.rel.toStdString());
        EXPECT_EQ(serverMd5(c.name), md5(c.data));
        const QJsonObject server = serverFile(c.name);
        EXPECT_EQ(server.value("dirId").toVariant().toLongLong(), c.dirId);

        const FileMetaInfo record = recorded(c.rel);
        EXPECT_EQ(record.id, idOf(server));
        EXPECT_EQ(record.status, 0);
        EXPECT_EQ(record.dirId, c.dirId);
        EXPECT_EQ(record.version, server.value("current").toVariant().toLongLong());
        EXPECT_EQ(QString::fromStdString(record.md5), md5(c.data));
        // The uploads list mixes the chunks of all three files, hence the filter by the file's id.
        EXPECT_EQ(int(chunkIds(uploads, record.id).size()), c.chunks);
        // The commit names the registered version and the size.
        const QJsonObject commit = firstFile(commits[int(i)]);
        // The i-th commit is matched with the i-th case, so this check also requires commits to
        // come in the order in which the tasks were appended.
        EXPECT_EQ(idOf(commit), record.id);
        EXPECT_EQ(commit.value("updateVersion").toVariant().toLongLong(), record.version);
        EXPECT_EQ(commit.value("size").toVariant().toLongLong(), c.data.size());
    }
    // An empty file is registered without a chunk list.
    EXPECT_FALSE(firstFile(registrations[0]).contains("chunks"));
    EXPECT_EQ(firstFile(registrations[0]).value("md5").toString(), "d41d8cd98f00b204e9800998ecf8427e");
    DbFileList unfinished;
    std::vector<qint64> spaces;
    db->getUnfinishedTransfers(unfinished, spaces);
    EXPECT_TRUE(unfinished.empty());
}

// Unlike docs in the first test, the folder loose exists only on disk here, so the new file has no
// parent id to register under. The task must end with a single -4 before any 100 request goes out.
TEST_F(UpFileTest, NewFileInAFolderWithoutServerIdIsDroppedWithoutARequest) {
    put("loose/x.txt", "content");
    ASSERT_TRUE(runTasks({addTask("loose/x.txt")}));
    EXPECT_EQ(errors, QList<int>{-4});
    EXPECT_TRUE(requests(100).isEmpty());
    EXPECT_FALSE(isRecorded("loose/x.txt"));  // the pending record went with the task
}

// One batch takes three routes: new content in a small file, a new time with the same content, and
// a small edit in a file above the incremental threshold. The first pass records all three so that
// the second has versions and times to compare with.
TEST_F(UpFileTest, ChangedFilesAreUploadedWholeOrIncrementallyAndTouchedOnesOnlyRecorded) {
    const QByteArray big = patternBytes(kdchunk::kIncrementalThreshold + 3 * kdchunk::kChunkSize, 3);
    put("whole.txt", patternBytes(3000, 4));
    put("touched.txt", patternBytes(2000, 5));
    put("big.bin", big);
    ASSERT_TRUE(runTasks({addTask("whole.txt"), addTask("touched.txt"), addTask("big.bin")}));
    ASSERT_TRUE(errors.isEmpty());
    const FileMetaInfo wholeBefore = recorded("whole.txt");
    const FileMetaInfo touchedBefore = recorded("touched.txt");
    const FileMetaInfo bigBefore = recorded("big.bin");

    const QByteArray whole = patternBytes(4500, 6);
    QByteArray changedBig = big;
    // The edit starts 1000 bytes into the fifth chunk and covers 100 bytes, so it stays inside
    // that one chunk. The file keeps its length, which leaves the other chunks' bytes and offsets
    // as they were.
    const int edited = int(4 * kdchunk::kChunkSize + 1000);
    for (int i = 0; i < 100; ++i) {
        // Inverting the bits guarantees that each byte differs from the old one, whatever the
        // pattern holds there.
        changedBig[edited + i] = char(~changedBig[edited + i]);
    }
    put("whole.txt", whole);
    touch("touched.txt");
    put("big.bin", changedBig);
    // Taken after the first pass, so that the request counts below leave out the initial uploads
    // of the same files.
    const qint64 since = lastSeq();
    ASSERT_TRUE(runTasks({modifyTask("whole.txt"), modifyTask("touched.txt"), modifyTask("big.bin")}));
    EXPECT_TRUE(errors.isEmpty()) << errors.size();

    // Whole: a new version with the new content, recorded.
    EXPECT_EQ(serverMd5("whole.txt"), md5(whole));
    const FileMetaInfo wholeAfter = recorded("whole.txt");
    EXPECT_GT(wholeAfter.version, wholeBefore.version);
    EXPECT_EQ(wholeAfter.status, 0);
    EXPECT_EQ(wholeAfter.size, whole.size());

    // Only the time changed: nothing registered or sent, the new time recorded.
    const FileMetaInfo touchedAfter = recorded("touched.txt");
    EXPECT_EQ(touchedAfter.version, touchedBefore.version);
    EXPECT_EQ(touchedAfter.mtime, scanned("touched.txt").mtime);
    // Shows that touch really moved the time; without it the comparison with the scan could pass
    // on an unchanged file.
    EXPECT_NE(touchedAfter.mtime, touchedBefore.mtime);
    EXPECT_EQ(touchedAfter.status, 0);
    const QList<QJsonObject> changes = requests(500, since);
    for (const QJsonObject& r : changes) {
        EXPECT_NE(idOf(firstFile(r)), touchedBefore.id);
    }

    // Incremental: only the edited chunk travels.
    EXPECT_EQ(serverMd5("big.bin"), md5(changedBig));
    const FileMetaInfo bigAfter = recorded("big.bin");
    EXPECT_GT(bigAfter.version, bigBefore.version);
    const QList<QJsonObject> uploads = requests(300, since);
    // The id from before the change is used because a new version stays under the same file id.
    // Together with the MD5 match above, one chunk sent means the service took the rest from
    // content it already had.
    EXPECT_EQ(chunkIds(uploads, bigBefore.id).size(), 1u);
    EXPECT_TRUE(chunkIds(uploads, touchedBefore.id).empty());
    // One commit each for whole.txt and big.bin; the touched file adds none.
    EXPECT_EQ(requests(700, since).size(), 2);
}

TEST_F(UpFileTest, ChangedFileWithoutAStoredChunkTableIsUploadedAgainstTheServiceTable) {
    // Recorded without a chunk table, as after a lost database.
    const QJsonObject seeded =
        env.cloud
            .control("POST", "/_control/model/files",
                     {{"space", kUser}, {"path", "/seed.txt"}, {"text", "first content"}})
            .object();
    // The same text is written locally before the scan, so the record describes the version the
    // service holds; the second put then makes a real change against it.
    put("seed.txt", "first content");
    FileMetaInfo record = scanned("seed.txt");
    record.id = idOf(seeded);
    record.version = seeded.value("version").toVariant().toLongLong();
    record.dirId = 0;
    record.md5 = md5("first content").toStdString();
    // The empty ChunkStatusList is what leaves the record without a chunk table.
    ASSERT_EQ(db->saveTransferRecord(kUser, &record, 0, ChunkStatusList(), 1), 0);

    put("seed.txt", "second, longer content");
    ASSERT_TRUE(runTasks({modifyTask("seed.txt")}));
    EXPECT_TRUE(errors.isEmpty()) << errors.size();
    EXPECT_EQ(serverMd5("seed.txt"), md5("second, longer content"));
    EXPECT_GT(recorded("seed.txt").version, record.version);
}

// Each round uses its own file name, so the add round leaves nothing behind that the modify round
// could meet. An abandoned add must leave no file on either side, while an abandoned change must
// leave the earlier version current and recorded.
TEST_F(UpFileTest, FileThatChangesDuringItsUploadIsAbandonedAndTheNextPassSendsTheFinalContent) {
    for (bool modify : {false, true}) {
        SCOPED_TRACE(modify ? "modify" : "add");
        const QString rel = modify ? "m.bin" : "a.bin";
        errors.clear();
        qint64 recordedVersion = 0;
        if (modify) {
            put(rel, patternBytes(1000, 7));
            ASSERT_TRUE(runTasks({addTask(rel)}));
            recordedVersion = recorded(rel).version;
        }
        // Three chunks are needed: the first passes quickly and the delayed ones after it keep the
        // upload running while the file is rewritten.
        put(rel, patternBytes(3 * kdchunk::kChunkSize, 8));
        // After the first chunk the service answers slowly, so the edit lands during the upload.
        env.cloud.addFault({{"command", 300}, {"delayMs", 1500}, {"after", 1}, {"count", -1}});
        const qint64 since = lastSeq();
        // Both branches of the conditional need a common type; casting one to ITask* lets the
        // other convert to it.
        std::vector<ITask*> tasks{modify ? static_cast<ITask*>(modifyTask(rel)) : addTask(rel)};
        // The tasks are appended directly because the test has to edit the file while they run;
        // settle() waits for the end later.
        processor->appendTasks(tasks, TaskProcessor::UploadMode);
        ASSERT_TRUE(QTest::qWaitFor(
            [&]() {
                for (const QJsonObject& r : requests(300, since)) {
                    if (!r.value("pending").toBool()) {
                        return true;
                    }
                }
                return false;
            },
            60000));
        // Ten bytes longer and with another pattern, so the size differs as well as the content.
        const QByteArray last = patternBytes(3 * kdchunk::kChunkSize + 10, 9);
        put(rel, last);
        ASSERT_TRUE(settle());
        env.cloud.control("DELETE", "/_control/faults");

        EXPECT_TRUE(errors.contains(-4));
        // The upload must end in exactly one 710 and no 700: a commit here would publish content
        // the file no longer holds.
        EXPECT_TRUE(requests(700, since).isEmpty());
        ASSERT_EQ(requests(710, since).size(), 1);
        if (modify) {
            const FileMetaInfo record = recorded(rel);
            EXPECT_EQ(record.version, recordedVersion);
            EXPECT_EQ(record.status, 0);
            EXPECT_EQ(serverMd5(rel), md5(patternBytes(1000, 7)));
            EXPECT_EQ(serverFile(rel).value("pending").toVariant().toLongLong(), 0);
        } else {
            EXPECT_FALSE(isRecorded(rel));
            EXPECT_TRUE(serverFile(rel).isEmpty());
        }
        // The next pass finds the file again and sends what it holds now.
        errors.clear();
        ASSERT_TRUE(runTasks({modify ? static_cast<ITask*>(modifyTask(rel)) : addTask(rel)}));
        EXPECT_TRUE(errors.isEmpty());
        EXPECT_EQ(serverMd5(rel), md5(last));
        EXPECT_EQ(recorded(rel).status, 0);
    }
}

namespace {

// Opens of files named "grown.bin", counted through the platform's content hook.
std::atomic<int> g_opensOfGrown{0};

// The leading slash in the suffix keeps names that merely end in grown.bin out of the count. The
// counter is atomic, so it stays right whichever thread opens the file.
int countOpensOfGrown(const char* path) {
    if (QByteArray(path).endsWith("/grown.bin")) {
        ++g_opensOfGrown;
    }
    return 0;
}

}  // namespace

// A file that grew after its upload was planned: the task gives up before it reads the file, and
// the next pass plans it again. Nothing reads it meanwhile to find out whether it can be read.
TEST_F(UpFileTest, FileChangedSinceItWasPlannedIsNotReadToBeJudged) {
    for (bool modify : {false, true}) {
        SCOPED_TRACE(modify ? "modify" : "add");
        put("grown.bin", patternBytes(kdchunk::kChunkSize + 5, 1));
        if (modify) {
            ASSERT_TRUE(runTasks({addTask("grown.bin")}));
            put("grown.bin", patternBytes(kdchunk::kChunkSize + 7, 2));
        }
        errors.clear();
        // The task is made before the next put, so it describes the shorter file: kChunkSize + 5
        // bytes in the add round, kChunkSize + 7 in the modify round, against 3 * kChunkSize on
        // disk when it runs.
        ITask* planned = modify ? static_cast<ITask*>(modifyTask("grown.bin")) : addTask("grown.bin");
        put("grown.bin", patternBytes(3 * kdchunk::kChunkSize, 3));
        g_opensOfGrown = 0;
        // Installed only now, after the test's own writes and the first upload, so that just the
        // opens of the planned task's run are counted.
        kdplatform::setFileContentHookForTests(&countOpensOfGrown);
        // The result is kept and asserted after the hook is removed, because a failing ASSERT_TRUE
        // returns at once and would leave the hook in place for later tests.
        const bool settled = runTasks({planned});
        kdplatform::setFileContentHookForTests(nullptr);
        ASSERT_TRUE(settled);
        EXPECT_EQ(errors, QList<int>{-4});
        // The dropped task must not stay queued for another try.
        EXPECT_EQ(processor->waitingCount(), 0);
        // The upload of a change opens the file before it looks at its time; nothing else opens it.
        EXPECT_EQ(g_opensOfGrown.load(), modify ? 1 : 0);
    }
}
