// Pending upload and download lifecycles: temporary ids, transfers, chunk progress, completion
// and the cancel paths.

#include <set>

#include "DbFixture.h"

using namespace kddbtest;

namespace {

// Drives file and folder records through their sync states and checks the row, the transfer and
// the chunk list after each step. The helper here builds the chunk list of a transfer: a chain
// linked by ids from 100 up, with -1 at both ends and state 1 for a chunk still to do. Most tests
// add a pending or synced row, attach a transfer, then complete or cancel it. Where open() comes
// in between, only what reached the database can satisfy the later checks. In the results, -63
// means no matching record and -66 that nothing waits at the path.
ChunkStatusList chunks(int n) {
    ChunkStatusList list;
    for (int i = 0; i < n; ++i) {
        boost::shared_ptr<ChunkStatus> c(new ChunkStatus());
        c->id = 100 + i;
        c->pre = i == 0 ? -1 : 100 + i - 1;
        // With n = 3 the ids are 100, 101 and 102, the pre values -1, 100, 101 and the next values
        // 101, 102, -1.
        c->next = i == n - 1 ? -1 : 100 + i + 1;
        c->offset = qint64(i) * 4194304;
        c->size = 4194304;
        // These values lie above the signed 32-bit range, so a checksum that is narrowed or
        // clamped on its way through the database shows up. Chunk 2 has to come back as
        // 0xfffffff2.
        c->checkSum = 0xfffffff0u + quint32(i);
        // 31 fixed characters and one digit give the 32 of a hex MD5. The last one stays a digit
        // only up to n = 10.
        c->md5 = QByteArray("0123456789abcdef0123456789abcde") + char('0' + i);
        c->state = 1;
        list.push_back(c);
    }
    return list;
}

}  // namespace

TEST_F(DbFixture, NewLocalIdIsNegativeUniqueAndSurvivesReopen) {
    std::set<qint64> seen;
    for (int i = 0; i < 5; ++i) {
        const qint64 id = db->newLocalId();
        EXPECT_LT(id, 0);
        EXPECT_TRUE(seen.insert(id).second);
    }
    // An id in use below the counter (written by someone else) is skipped.
    FileMetaInfo f = fileRec(-1000, 1, "x.txt");
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &f));
    open();
    const qint64 next = db->newLocalId();
    // Being negative and unused is not enough: any id from -999 to -1 fails here, so the new id
    // has to lie beyond the lowest one recorded.
    EXPECT_LT(next, -1000);
    EXPECT_EQ(0u, seen.count(next));
}

TEST_F(DbFixture, PendingUploadGetsServerIdAndEndsSynced) {
    const qint64 tmp = db->newLocalId();
    FileMetaInfo f = fileRec(tmp, 7, "docs/a.txt");
    f.status = 0;  // the layer records a pending add whatever the caller's record says
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &f));
    FileMetaInfo out;
    ASSERT_EQ(0, db->findPathRecord(P("docs/a.txt"), out));
    EXPECT_EQ(tmp, out.id);
    EXPECT_EQ(-1, out.status);

    // Preparation: the server id replaces the temporary one; the new upload is recorded.
    FileMetaInfo server = f;
    // The id needs 63 bits. Cut to 32 bits it would become 1, and passed through a double it would
    // lose its lowest bit, so the later lookups by this id also prove that it is kept whole.
    server.id = 0x7fffffff00000001LL;
    server.status = -1;
    ASSERT_EQ(0, db->replaceFileRecord(tmp, &server));
    // The fourth argument, here 1 for a new upload, is the transfer kind. It comes back from
    // getFileRecordByPath and as the status of the unfinished transfer. The last argument is 0 for
    // a running transfer; the tests pass 1 together with kind 0 to store a row that is already
    // synced.
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &server, 1, chunks(3), 0));
    int kind = 0;
    ASSERT_EQ(0, db->getFileRecordByPath(server.id, server.absPath, &kind));
    EXPECT_EQ(1, kind);
    // Only a chunk id is passed, so the call relies on the transfer just saved being the current
    // one. Chunk 101 is the second in the list, which is why progress[1] alone has state 0 after
    // the reopen.
    ASSERT_EQ(0, db->saveChunkProgress(101));

    open();
    DbFileList files;
    std::vector<qint64> spaces;
    ASSERT_EQ(0, db->getUnfinishedTransfers(files, spaces));
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(server.id, files[0]->id);
    EXPECT_EQ(1, files[0]->status);
    EXPECT_EQ(kUser, spaces[0]);
    ChunkStatusList progress;
    ASSERT_EQ(0, db->loadChunkProgress(server.id, server.version, progress));
    ASSERT_EQ(3, progress.size());
    EXPECT_EQ(1, progress[0]->state);
    EXPECT_EQ(0, progress[1]->state);
    EXPECT_EQ(1, progress[2]->state);
    EXPECT_EQ(0xfffffff2u, progress[2]->checkSum);
    EXPECT_EQ(qint64(2) * 4194304, progress[2]->offset);
    EXPECT_EQ(101, progress[2]->pre);

    // Commit: stored as synced, the transfer ends.
    server.status = 0;
    // Old and new id are equal here: the call no longer swaps ids but stores status 0, and that
    // takes the file off the unfinished list.
    ASSERT_EQ(0, db->replaceFileRecord(server.id, &server));
    ASSERT_EQ(0, db->getUnfinishedTransfers(files, spaces));
    EXPECT_TRUE(files.empty());
    ASSERT_EQ(0, db->findPathRecord(P("docs/a.txt"), out));
    EXPECT_EQ(0, out.status);
    EXPECT_EQ(-63, db->replaceFileRecord(tmp, &server));
}

TEST_F(DbFixture, NewDownloadResumesAfterReopenAndCompletes) {
    FileMetaInfo f = fileRec(555, 9, "b.bin", 4);
    ASSERT_EQ(0, db->addPendingFileRecord(kTeam, &f));
    ASSERT_EQ(0, db->checkTodoRecord(P("b.bin")));
    ASSERT_EQ(0, db->saveTransferRecord(kTeam, &f, 2, chunks(2), 0));
    ASSERT_EQ(0, db->saveChunkProgress(100));
    open();

    DbFileList files;
    std::vector<qint64> spaces;
    ASSERT_EQ(0, db->getUnfinishedTransfers(files, spaces));
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(2, files[0]->status);
    EXPECT_EQ(4, files[0]->version);
    EXPECT_EQ(kTeam, spaces[0]);
    ChunkStatusList progress;
    // This load has to come before the next saveChunkProgress. After open() the new accessor
    // learns from it which transfer a bare chunk id belongs to.
    ASSERT_EQ(0, db->loadChunkProgress(555, 4, progress));
    ASSERT_EQ(2, progress.size());
    EXPECT_EQ(0, progress[0]->state);
    EXPECT_EQ(1, progress[1]->state);
    // The loaded transfer is the running one again.
    ASSERT_EQ(0, db->saveChunkProgress(101));

    qint64 mtime = 1111, ctime = 2222, atime = 3333;
    // The times go in as mtime, ctime, atime. updateModifiedFileRecord takes ctime first, so the
    // two argument lists must not be swapped.
    ASSERT_EQ(0, db->completeDownloadRecord(555, P("b.bin"), &mtime, &ctime, &atime));
    FileMetaInfo out;
    ASSERT_EQ(0, db->loadFileRecord(555, P("b.bin"), out));
    EXPECT_EQ(0, out.status);
    EXPECT_EQ(1111, out.mtime);
    EXPECT_EQ(2222, out.ctime);
    EXPECT_EQ(3333, out.atime);
    ASSERT_EQ(0, db->getUnfinishedTransfers(files, spaces));
    EXPECT_TRUE(files.empty());
    // The chunk list stays as the base of that version.
    ASSERT_EQ(0, db->loadChunkProgress(555, 4, progress));
    EXPECT_EQ(2, progress.size());
    qint64 v = 0;
    // Completion removes the transfer record but not the chunks, so the two lookups for the same
    // id and version now differ.
    EXPECT_EQ(-63, db->getTransferRecord(555, 4, &v));
}

TEST_F(DbFixture, ReplaceDownloadKeepsSyncedVersionUntilDone) {
    FileMetaInfo f = fileRec(77, 9, "c.doc", 3);
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &f, 0, chunks(1), 1));  // synced v3
    FileMetaInfo next = f;
    next.version = 5;
    ASSERT_EQ(0, db->setFileState(77, P("c.doc"), -3));
    // The transfer carries version 5 while the row stays at 3. Until the replacement is done, the
    // file is listed with version 3, and the transfer is looked up by that version to learn the
    // target 5.
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &next, 3, chunks(2), 0));
    DbFileList files;
    std::vector<qint64> spaces;
    ASSERT_EQ(0, db->getUnfinishedTransfers(files, spaces));
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(3, files[0]->status);
    EXPECT_EQ(3, files[0]->version);  // the synced version for a replace
    qint64 target = 0;
    ASSERT_EQ(0, db->getTransferRecord(77, 3, &target));
    EXPECT_EQ(5, target);
    // Finishing the replacement moves the row from version 3 to 5 and sets its status back to 0 in
    // one call.
    ASSERT_EQ(0, db->updateFileVersion(77, 5));
    FileMetaInfo out;
    ASSERT_EQ(0, db->loadFileRecord(77, P("c.doc"), out));
    EXPECT_EQ(5, out.version);
    EXPECT_EQ(0, out.status);
}

TEST_F(DbFixture, RemoveTransferRecordCancelPaths) {
    struct Case {
        int taskType;
        int kind;
        bool rowStays;
    };
    // The kinds are 1 new upload, 2 new download, 3 replacing download and 4 upload of a modified
    // file. Task types 8 and 9 cancel the uploads, 18 and 19 the downloads. Cancelling a new file
    // removes its row, since no synced version stands behind it; the other two fall back to the
    // synced row.
    const Case cases[] = {{8, 1, false}, {18, 2, false}, {9, 4, true}, {19, 3, true}};
    qint64 id = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taskType);
        const QString rel = QString("cancel%1.txt").arg(c.taskType);
        FileMetaInfo f = fileRec(++id, 1, rel, 2);
        if (c.rowStays)
            ASSERT_EQ(0, db->saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 1));
        else
            ASSERT_EQ(0, db->addPendingFileRecord(kUser, &f));
        FileMetaInfo t = f;
        // The row keeps version 2 while the transfer and its chunks are saved under 3. After the
        // cancel, the chunks of version 3 must be gone and a row that stays must still say 2.
        t.version = 3;
        ASSERT_EQ(0, db->saveTransferRecord(kUser, &t, c.kind, chunks(2), 0));
        ASSERT_EQ(0, db->removeTransferRecord(&t, c.taskType));
        int kind = 0;
        ASSERT_EQ(0, db->getFileRecordByPath(f.id, f.absPath, &kind));
        // A missing transfer is reported as kind -1 with result 0, even when the row itself is
        // gone.
        EXPECT_EQ(-1, kind);
        ChunkStatusList progress;
        ASSERT_EQ(0, db->loadChunkProgress(f.id, 3, progress));
        EXPECT_TRUE(progress.isEmpty());
        FileMetaInfo out;
        if (c.rowStays) {
            ASSERT_EQ(0, db->findPathRecord(f.absPath, out));
            EXPECT_EQ(0, out.status);
            EXPECT_EQ(2, out.version);
        } else {
            EXPECT_EQ(-63, db->findPathRecord(f.absPath, out));
        }
    }
}

TEST_F(DbFixture, ModifyUploadCancelRestoresRecordedVersion) {
    FileMetaInfo f = fileRec(40, 1, "m.txt", 6);
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 1));
    ASSERT_EQ(0, db->setFileState(40, P("m.txt"), -4));
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &f, 4, chunks(1), 0));
    qint64 recorded = 0;
    // The caller gets the recorded version, 6, back through the pointer, and the row returns from
    // its modified state to status 0.
    ASSERT_EQ(0, db->restoreFileRecord(40, &recorded));
    EXPECT_EQ(6, recorded);
    FileMetaInfo out;
    ASSERT_EQ(0, db->findPathRecord(P("m.txt"), out));
    EXPECT_EQ(0, out.status);
    EXPECT_EQ(-63, db->restoreFileRecord(41, &recorded));
}

TEST_F(DbFixture, WaitingDeleteLifecycle) {
    FileMetaInfo f = fileRec(60, 1, "gone.txt", 2, 77);
    ASSERT_EQ(0, db->saveTransferRecord(kTeam, &f, 0, ChunkStatusList(), 1));
    EXPECT_EQ(-66, db->checkTodoRecord(P("gone.txt")));  // synced: nothing waits
    ASSERT_EQ(0, db->updateDeletedFileRecord(60, 2, P("gone.txt")));
    EXPECT_EQ(0, db->checkTodoRecord(P("gone.txt")));
    FileMetaInfo out;
    ASSERT_EQ(0, db->findPendingDeleteRecord(P("gone.txt"), out));
    EXPECT_EQ(77, out.size);
    // The service's file comes down again under another name (a rename that became a removal and
    // a download here), and that download is given up: the waiting removal is not taken for it.
    FileMetaInfo renamed = fileRec(60, 1, "renamed.txt", 2, 77);
    // Both records now share id 60 and differ only in path. The id alone therefore cannot pick the
    // row, and cancelling the download must leave the removal at gone.txt waiting.
    ASSERT_EQ(0, db->saveTransferRecord(kTeam, &renamed, 2, ChunkStatusList(), 0));
    ASSERT_EQ(0, db->findPendingDeleteRecord(P("gone.txt"), out));
    EXPECT_EQ(-5, out.status);
    ASSERT_EQ(0, db->removeTransferRecord(&renamed, 18));
    ASSERT_EQ(0, db->findPendingDeleteRecord(P("gone.txt"), out));
    DbFileList files;
    DbFolderList folders;
    std::vector<qint64> fs, ds;
    ASSERT_EQ(0, db->getUnfinishedDeletes(files, fs, folders, ds));
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(kTeam, fs[0]);
    // A restart keeps it; invalid tasks being cleared keeps it too.
    ASSERT_EQ(0, db->resetSyncState());
    ASSERT_EQ(0, db->clearTaskRecords(kUser));
    ASSERT_EQ(0, db->findPendingDeleteRecord(P("gone.txt"), out));
    ASSERT_EQ(0, db->dropTodoFileRecord(P("gone.txt")));
    EXPECT_EQ(-63, db->findPendingDeleteRecord(P("gone.txt"), out));
    EXPECT_EQ(-66, db->checkTodoRecord(P("gone.txt")));
}

TEST_F(DbFixture, WaitingFolderCreationCountsUntilTheFolderIsSaved) {
    FolderMetaInfo d = folderRec(70, 0, "new/");
    EXPECT_EQ(-66, db->checkTodoRecord(P("new/")));
    ASSERT_EQ(0, db->addPendingFolderRecord(kUser, &d));
    EXPECT_EQ(0, db->checkTodoRecord(P("new/")));
    ASSERT_EQ(0, db->saveFolderRecord(kUser, 70, P("new/"), &d));
    EXPECT_EQ(-66, db->checkTodoRecord(P("new/")));
}

TEST_F(DbFixture, ClearTaskRecordsNeverLeavesUnfinishedNewFilesLookingSynced) {
    FileMetaInfo up = fileRec(-5, 1, "up.txt");
    FileMetaInfo down = fileRec(501, 1, "down.txt");
    FileMetaInfo repl = fileRec(502, 1, "repl.txt", 2);
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &up));
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &down));
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &down, 2, chunks(1), 0));
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &repl, 0, ChunkStatusList(), 1));
    FileMetaInfo replNext = repl;
    replNext.version = 3;
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &replNext, 3, chunks(1), 0));
    // The first two files never finished, so their rows go, whether a transfer had started
    // (down.txt) or not (up.txt). The replaced file has a synced version 2 to return to and keeps
    // its row.
    ASSERT_EQ(0, db->clearTaskRecords(kUser));
    FileMetaInfo out;
    EXPECT_EQ(-63, db->findPathRecord(P("up.txt"), out));
    EXPECT_EQ(-63, db->findPathRecord(P("down.txt"), out));
    ASSERT_EQ(0, db->findPathRecord(P("repl.txt"), out));
    EXPECT_EQ(0, out.status);
    EXPECT_EQ(2, out.version);
    DbFileList files;
    std::vector<qint64> spaces;
    ASSERT_EQ(0, db->getUnfinishedTransfers(files, spaces));
    EXPECT_TRUE(files.empty());
}

TEST_F(DbFixture, ResetSyncStateKeepsTransfersForResume) {
    FileMetaInfo pending = fileRec(-9, 1, "p.txt");
    FileMetaInfo down = fileRec(601, 1, "d.txt");
    FileMetaInfo changing = fileRec(602, 1, "c.txt");
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &pending));
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &down));
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &down, 2, chunks(1), 0));
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &changing, 0, ChunkStatusList(), 1));
    ASSERT_EQ(0, db->setFileState(602, P("c.txt"), -4));
    ASSERT_EQ(0, db->setShellStatus(P("sub/"), -1));
    // Unlike clearTaskRecords, this keeps a new download that has a transfer, still with status 2.
    // A pending add without a transfer is dropped, and the state -4 without a transfer goes back
    // to 0.
    ASSERT_EQ(0, db->resetSyncState());
    FileMetaInfo out;
    EXPECT_EQ(-63, db->findPathRecord(P("p.txt"), out));
    ASSERT_EQ(0, db->findPathRecord(P("d.txt"), out));
    EXPECT_EQ(2, out.status);
    ASSERT_EQ(0, db->findPathRecord(P("c.txt"), out));
    EXPECT_EQ(0, out.status);
}

TEST_F(DbFixture, FileStateOperationsAddressOneRow) {
    FileMetaInfo f = fileRec(70, 1, "s.txt");
    ASSERT_EQ(0, db->saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 1));
    // Id and path must both match: the right id with a wrong path fails just as the right path
    // with a wrong id does.
    EXPECT_EQ(-63, db->setFileState(70, P("other.txt"), -4));
    EXPECT_EQ(-63, db->setFileState(71, P("s.txt"), -4));
    ASSERT_EQ(0, db->updateModifiedFileRecord(70, P("s.txt"), 1, 2, 3));
    FileMetaInfo out;
    ASSERT_EQ(0, db->loadFileRecord(70, P("s.txt"), out));
    EXPECT_EQ(1, out.ctime);
    EXPECT_EQ(2, out.mtime);
    EXPECT_EQ(3, out.atime);
    qint64 size = 0;
    ASSERT_EQ(0, db->checkModifiedFile(70, P("s.txt"), &size));
    EXPECT_EQ(10, size);
    ASSERT_EQ(0, db->moveFileRecord(70, 2, P("s.txt"), 88, P("d/s.txt")));
    // Name and extension are passed apart, without the dot, and have to agree with the new path
    // given last. The old path is the one the move before it has set.
    ASSERT_EQ(0, db->renameFileRecord(70, 2, kRoot + "d/s.txt", "t", "md", kRoot + "d/t.md"));
    ASSERT_EQ(0, db->loadFileRecord(70, P("d/t.md"), out));
    EXPECT_EQ(88, out.dirId);
    EXPECT_EQ(L"t", out.fileName);
    EXPECT_EQ(L"md", out.extension);
    // The row left s.txt with the first move, so the same old path no longer finds it.
    EXPECT_EQ(-63, db->moveFileRecord(70, 2, P("s.txt"), 88, P("x.txt")));
    ASSERT_EQ(0, db->deleteFileRecord(70, 0, 2, P("d/t.md"), 0));
    EXPECT_EQ(-63, db->loadFileRecord(70, P("d/t.md"), out));
}
