// The download folder tasks on a real sync folder, with the real database layer and devcloud.

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <functional>

#include "DownStructFixture.h"
#include "kddb/IDBAccessor.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"
#include "kdsync/sync/tasks/down/DownAddDirTask.h"
#include "kdsync/sync/tasks/down/DownDelDirTask.h"
#include "kdsync/sync/tasks/down/DownDelFileTask.h"
#include "kdsync/sync/tasks/down/DownMoveDirTask.h"
#include "kdsync/sync/tasks/down/DownRenameDirTask.h"
#include "kdutils/PathRules.h"

namespace {

// Each test calls a task's steps directly, in place of a scheduler, and then compares the returned
// code, the folder on disk and the records in the database. A result of 0 means done and -3 means
// the task has to wait. The retry is a second call, processTodoTask(), on the same task object,
// and a test calls OnCancelTodo() itself after a retry that ends the wait without doing the work.
class DownDirTest : public kdtest::DownStructTest {
protected:
    // The final '/' is chopped first because QFileInfo::fileName() is empty for a path that ends
    // in one: "n1/" gives the name "n1". The record's path keeps the '/', which is how folder
    // paths are told from file paths here.
    FolderMetaInfo serverRecord(const QString& rel, qint64 id, qint64 pid = 0) {
        return FolderMetaInfo(id, pid, QFileInfo(abs(rel).chopped(1)).fileName().toStdWString(), 0, 0, 0, 0,
                              P(rel));
    }
    // The recorded folder at |rel|, or null.
    std::unique_ptr<FolderMetaInfo> folderRecord(const QString& rel) {
        DbFolderList folders;
        DbFileList files;
        // The query may return other folders below the path too, so the loop takes the exact path
        // and nothing else. With just "k/sub/" recorded, asking for "k/" gives null.
        env.db->getRecordsUnderPath(P(rel), folders, files);
        for (const auto& f : folders) {
            if (f->absPath == P(rel))
                return std::make_unique<FolderMetaInfo>(*f);
        }
        return nullptr;
    }
    // Names of the entries of the folder |rel|.
    QStringList entries(const QString& rel) {
        // Hidden entries are listed too, so a leftover dot file fails a comparison. QDir gives an
        // empty list for a missing folder as well, so an empty result does not prove that the
        // folder exists.
        return QDir(abs(rel)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    // A file waiting for its delete at |rel| (record marked as deleted).
    void pendingDelete(const QString& rel, qint64 id) {
        recordFile(rel, id, "old");
        // The 1 is the version the record was made with. A failing ASSERT leaves this helper and
        // not the test that called it, which then goes on with a record that is not marked.
        ASSERT_EQ(env.db->updateDeletedFileRecord(id, 1, P(rel)), 0);
    }
};

}  // namespace

// The record goes through two states: preprocessTask() writes it with status -1, and processTask()
// sets it to 0 once the folder stands on disk. The same end state is expected for a free path, an
// existing folder and a file in the way.
TEST_F(DownDirTest, NewFolderIsCreatedAndRecordedWhateverStandsAtItsPath) {
    struct Case {
        QString rel;                  // the new folder
        QByteArray localFile;         // a local file already at that path ("" = none)
        bool localFolder;             // a local folder already there, holding mine.txt
        const char* conflictPattern;  // the name the file is renamed to
    };
    // The conflict mark goes before the last extension, so "n4.tar.gz" becomes "n4.tar(冲突...).gz",
    // while "n3" has no extension and gets the mark at its end.
    const Case cases[] = {
        {"n1/", "", false, nullptr},
        {"n2/", "", true, nullptr},
        {"n3/", "unknown", false, "^n3\\(冲突\\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d\\)$"},
        {"n4.tar.gz/", "unknown", false, "^n4\\.tar\\(冲突[^)]*\\)\\.gz$"},
    };
    qint64 id = 4001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel.toStdString());
        const QString name = c.rel.chopped(1);
        if (!c.localFile.isEmpty())
            writeFile(name, c.localFile);
        // Writing the file makes its folder too, so the task meets a folder that is not empty and
        // has to take it over with its content.
        if (c.localFolder)
            writeFile(c.rel + "mine.txt", "local");
        // The id is raised before use, so the first case runs with 4002, and the check of the
        // recorded id below compares with the same value.
        DownAddDirTask task(kUser, serverRecord(c.rel, ++id));
        ASSERT_EQ(task.preprocessTask(), 0);
        EXPECT_EQ(folderRecord(c.rel)->status, -1);
        EXPECT_EQ(task.processTask(), 0);
        EXPECT_TRUE(isFolder(name));
        const auto rec = folderRecord(c.rel);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->status, 0);
        EXPECT_EQ(rec->id, id);
        // The record takes the time of the folder as it stands on disk; the server record passed
        // in had 0 in its time fields.
        EXPECT_EQ(rec->mtime, QFileInfo(abs(name)).lastModified().toMSecsSinceEpoch());
        EXPECT_EQ(entries(c.rel), c.localFolder ? QStringList{"mine.txt"} : QStringList());
        if (c.conflictPattern) {
            // The sync root is searched for the renamed file. Exactly one match is required, so
            // neither a lost file nor a second copy passes, and its bytes must be the ones written
            // before the task ran.
            const QStringList copies =
                entries("").filter(QRegularExpression(QString::fromUtf8(c.conflictPattern)));
            ASSERT_EQ(copies.size(), 1) << entries("").join(",").toStdString();
            EXPECT_EQ(kdtest::readAll(abs(copies.front())), c.localFile);
        }
    }
}

TEST_F(DownDirTest, FolderCreationWaitsForAFileStillToBeDeletedAndRetriesAgainstTheServer) {
    // The folder must really exist on the server, since the retry looks it up there before it
    // decides to go on waiting.
    const qint64 id = serverFolder("/w");
    pendingDelete("w", 7001);
    DownAddDirTask task(kUser, serverRecord("w/", id));
    ASSERT_EQ(task.preprocessTask(), 0);
    // A file that is itself waiting for its delete is not renamed to a conflict name, unlike the
    // unknown file in the test above. The creation steps back with -3 and leaves the file as it
    // is.
    EXPECT_EQ(task.processTask(), -3);
    EXPECT_EQ(kdtest::readAll(abs("w")), "old");

    // Still blocked and still on the server: keep waiting.
    EXPECT_EQ(task.processTodoTask(), -3);
    // The blocking delete is done: the retry creates the folder.
    QFile::remove(abs("w"));
    // Both halves of the pending delete have to end: the file on disk and its record in the to-do
    // list.
    env.db->dropTodoFileRecord(P("w"));
    EXPECT_EQ(task.processTodoTask(), 0);
    EXPECT_TRUE(isFolder("w"));
    EXPECT_EQ(folderRecord("w/")->status, 0);
}

TEST_F(DownDirTest, WaitingFolderCreationIsDroppedWhenTheServerNoLongerHasIt) {
    const qint64 id = serverFolder("/gone");
    pendingDelete("gone", 7002);
    DownAddDirTask task(kUser, serverRecord("gone/", id));
    ASSERT_EQ(task.preprocessTask(), 0);
    ASSERT_EQ(task.processTask(), -3);
    // The folder goes from the server after the task began to wait, so only a fresh question at
    // the retry can notice it.
    env.cloud.control("POST", "/_control/model/change",
                      {{"space", kUser}, {"op", "remove"}, {"path", "/gone"}});
    // Here -4 ends the wait, where the test above got -3 from the same blocked state. After
    // OnCancelTodo() the record that preprocessTask() wrote must be gone, while the blocking file,
    // whose delete is a separate matter, keeps its content.
    EXPECT_EQ(task.processTodoTask(), -4);
    task.OnCancelTodo();
    EXPECT_FALSE(folderRecord("gone/"));
    EXPECT_EQ(kdtest::readAll(abs("gone")), "old");
}

// The checks sit in processTask() itself: preprocessTask() is not called here, and the path or
// space must still be refused before anything is created.
TEST_F(DownDirTest, FolderCreationOutsideItsSpaceDoesNothing) {
    struct Case {
        const char* name;
        qint64 space;
        QString rel;
        int result;
    };
    // In "a/../../escaped/" the first ".." cancels "a" and the second climbs above the root, so
    // the target would be a folder beside the sync root. An unknown space has a code of its own,
    // -28, while a bad path in a known space gives -4.
    const Case cases[] = {
        {"unknown space", 888888, "t/", -28},
        {"parent component", kUser, "a/../../escaped/", -4},
        {"the root itself", kUser, "", -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownAddDirTask task(c.space, serverRecord(c.rel, 4100));
        EXPECT_EQ(task.processTask(), c.result);
    }
    EXPECT_FALSE(exists("t"));
    EXPECT_FALSE(QFileInfo(abs("../escaped")).exists());
}

// desktop.ini and Thumbs.db do not count as content: they are deleted with the folder and do not
// make the removal wait.
TEST_F(DownDirTest, EmptiedFolderIsRemovedWithItsIgnorableFiles) {
    recordFolder("e/", 5001);
    writeFile("e/desktop.ini", "x");
    writeFile("e/Thumbs.db", "x");
    DownDelDirTask task(kUser, 5001, P("e/"));
    EXPECT_EQ(task.processTask(), 0);
    EXPECT_FALSE(exists("e"));
    EXPECT_FALSE(folderRecord("e/"));
}

// The user's new file keeps the folder on purpose: its records go, so that the next local pass
// sends it to the server again with the file, and nothing waits.
TEST_F(DownDirTest, FolderHoldingANewLocalFileStaysWithItAndNothingWaits) {
    recordFolder("k/", 5002);
    recordFolder("k/sub/", 5003, 5002);
    // The file has no record, which makes it new to the sync. It lies one level down, so looking
    // at the direct entries of "k/" would not be enough to find it.
    writeFile("k/sub/new.txt", "written here");
    DownDelDirTask task(kUser, 5002, P("k/"));
    EXPECT_EQ(task.processTask(), 0);
    EXPECT_EQ(kdtest::readAll(abs("k/sub/new.txt")), "written here");
    EXPECT_FALSE(folderRecord("k/"));
    EXPECT_FALSE(folderRecord("k/sub/"));
    // checkTodoFolder() answers 0 when a removal waits for the path and -28 when none does; the
    // tests below rely on both answers.
    EXPECT_EQ(env.db->checkTodoFolder(P("k/")), -28);
}

// A program's work file keeps the folder until it goes: the removal waits in the to-do queue and
// is carried out once the folder is empty; a file of the user's that comes meanwhile ends the wait
// and keeps the folder.
TEST_F(DownDirTest, FolderHoldingOnlyAWorkFileWaitsUntilItIsEmpty) {
    // Both rounds use the same paths and ids, so a round must end with no folder and no to-do
    // entry left, or the next one would start from a wrong state.
    for (const bool userFileComes : {false, true}) {
        SCOPED_TRACE(userFileComes ? "a user's file comes" : "the work file goes");
        recordFolder("k/", 5002);
        recordFolder("k/sub/", 5003, 5002);
        writeFile("k/sub/.new.txt.swp", "vim's swap");
        DownDelDirTask task(kUser, 5002, P("k/"));
        // The records go at once although the folder stays on disk. From here on the to-do entry
        // alone remembers that the folder is to be removed.
        EXPECT_EQ(task.processTask(), -3);
        EXPECT_EQ(kdtest::readAll(abs("k/sub/.new.txt.swp")), "vim's swap");
        EXPECT_FALSE(folderRecord("k/"));
        EXPECT_FALSE(folderRecord("k/sub/"));
        EXPECT_EQ(env.db->checkTodoFolder(P("k/")), 0);

        // A retry that finds the work file still there changes nothing and can be repeated: it
        // gives -3 again and keeps the file.
        EXPECT_EQ(task.processTodoTask(), -3);
        EXPECT_TRUE(exists("k/sub/.new.txt.swp"));
        if (userFileComes) {
            writeFile("k/new.txt", "written here");
            // The same call now gives -28, because a file of the user's outweighs the removal. The
            // to-do entry must be gone after OnCancelTodo(), or a later retry could still take the
            // folder.
            EXPECT_EQ(task.processTodoTask(), -28);
            task.OnCancelTodo();
            EXPECT_EQ(kdtest::readAll(abs("k/new.txt")), "written here");
            // This clears the path for the check at the end of the round; the task itself has left
            // the folder in place.
            QDir(abs("k")).removeRecursively();
        } else {
            // Deleting "k/sub" takes the swap file with it and leaves "k" empty, so the retry can
            // remove it and return 0.
            QDir(abs("k/sub")).removeRecursively();
            EXPECT_EQ(task.processTodoTask(), 0);
            EXPECT_FALSE(exists("k"));
        }
        EXPECT_EQ(env.db->checkTodoFolder(P("k/")), -28);
    }
}

TEST_F(DownDirTest, WaitingFolderRemovalIsDroppedWhenTheFolderIsBackOnTheServer) {
    recordFolder("back/", 5004);
    writeFile("back/.new.txt.swp", "x");
    DownDelDirTask task(kUser, 5004, P("back/"));
    ASSERT_EQ(task.processTask(), -3);
    // With the work file gone the folder is empty and could be removed. The -4 below therefore
    // comes from the server's answer and not from something left in the folder.
    QFile::remove(abs("back/.new.txt.swp"));
    serverFolder("/back");
    EXPECT_EQ(task.processTodoTask(), -4);
    task.OnCancelTodo();
    EXPECT_TRUE(isFolder("back"));
    EXPECT_EQ(env.db->checkTodoFolder(P("back/")), -28);
}

TEST_F(DownDirTest, FolderWithUnfinishedWorkKeepsItsContentAndLosesItsRecords) {
    recordFolder("u/", 5005);
    FileMetaInfo uploading = recordFile("u/draft.txt", 7003, "draft");
    // State -4 marks the file's record as having work that is not finished. Its content is
    // otherwise the recorded one, so without the state it would look like a synced file that may
    // go.
    ASSERT_EQ(env.db->setFileState(7003, uploading.absPath, -4), 0);
    DownDelDirTask task(kUser, 5005, P("u/"));
    EXPECT_EQ(task.processTask(), 0);
    // The task's folder id drops to 0 together with the records, as there is no recorded folder
    // left for it to name. The result is still 0: nothing waits.
    EXPECT_EQ(task.folderId(), 0);
    EXPECT_EQ(kdtest::readAll(abs("u/draft.txt")), "draft");
    EXPECT_FALSE(folderRecord("u/"));
    EXPECT_FALSE(hasFileRecord("u/draft.txt", 7003));
}

// The three tasks run one after another on the same tree, each starting from the path the one
// before it left, so an early failure also fails the later steps.
TEST_F(DownDirTest, FolderMovesAndRenamesTakeTheirContentAndRecordsAlong) {
    recordFolder("a/", 5010);
    recordFolder("a/s/", 5011, 5010);
    recordFile("a/s/f.txt", 7010, "content", 5011);
    recordFolder("b/", 5012);

    // The arguments are the folder's id and old path, then the new parent's id and the full new
    // path. The new path already ends with the folder's own name.
    DownMoveDirTask move(kUser, 5010, P("a/"), 5012, P("b/a/"));
    EXPECT_EQ(move.processTask(), 0);
    EXPECT_EQ(kdtest::readAll(abs("b/a/s/f.txt")), "content");
    EXPECT_FALSE(exists("a"));
    EXPECT_EQ(folderRecord("b/a/")->pid, 5012);
    EXPECT_TRUE(folderRecord("b/a/s/"));
    EXPECT_TRUE(hasFileRecord("b/a/s/f.txt", 7010));

    // Moved and renamed on the server at once: one move that takes the new name.
    DownMoveDirTask moveRename(kUser, 5011, P("b/a/s/"), 5012, P("b/t/"));
    EXPECT_EQ(moveRename.processTask(), 0);
    EXPECT_EQ(kdtest::readAll(abs("b/t/f.txt")), "content");
    EXPECT_EQ(folderRecord("b/t/")->name, L"t");
    EXPECT_EQ(folderRecord("b/t/")->pid, 5012);

    // A rename gets just the new name and builds the path from the old one: "b/" with "c" gives
    // "c/". Records further down, such as "c/t/f.txt", have to follow as well.
    DownRenameDirTask rename(kUser, 5012, P("b/"), L"c");
    EXPECT_EQ(rename.getAddPartPath(), P("c/"));
    EXPECT_EQ(rename.processTask(), 0);
    EXPECT_EQ(kdtest::readAll(abs("c/t/f.txt")), "content");
    EXPECT_EQ(folderRecord("c/")->name, L"c");
    EXPECT_TRUE(hasFileRecord("c/t/f.txt", 7010));
    // No content may have been fetched from the server: the moves are made on disk, and a download
    // of the moved file would raise this counter.
    EXPECT_EQ(env.cloud.counters().value("bytes").toObject().value("chunkOut").toInt(), 0);
}

TEST_F(DownDirTest, MoveOrRenameNeverLeavesItsSpace) {
    recordFolder("m/", 5020);
    struct Case {
        // A factory builds the task inside the loop, so a failure is reported under the case's
        // name and each case gets a fresh task.
        const char* name;
        std::function<std::unique_ptr<ITask>()> make;
    };
    const Case cases[] = {
        {"move out of the root",
         [&] {
             return std::make_unique<DownMoveDirTask>(kUser, 5020, P("m/"), 0,
                                                      env.dir.file("out/").toStdWString());
         }},
        {"move into the root's parent by a plain path",
         [&] {
             // This path begins with the sync root's own text, so comparing prefixes would accept
             // it. Resolved, "x/.." is the root again and the next ".." leaves it.
             return std::make_unique<DownMoveDirTask>(kUser, 5020, P("m/"), 0,
                                                      (env.root + "x/../../out/").toStdWString());
         }},
        {"rename to a parent name",
         [&] { return std::make_unique<DownRenameDirTask>(kUser, 5020, P("m/"), L".."); }},
        {"rename with a separator",
         [&] { return std::make_unique<DownRenameDirTask>(kUser, 5020, P("m/"), L"a/b"); }},
        {"move into the cache folder",
         [&] { return std::make_unique<DownMoveDirTask>(kUser, 5020, P("m/"), 0, P(".tervio.cache/m/")); }},
        {"move across spaces",
         [&] {
             // The target lies under the same sync root but in the folder of another space, so a
             // check against the root alone would let it through.
             return std::make_unique<DownMoveDirTask>(kUser, 5020, P("m/"), 0,
                                                      P(QStringLiteral("我的团队协作区/T/m/")));
         }},
    };
    // A refused task must leave "m/" and its record as they were; the next case starts from them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.make()->processTask(), -4);
        EXPECT_TRUE(isFolder("m"));
        EXPECT_TRUE(folderRecord("m/"));
    }
}

TEST_F(DownDirTest, BlockedRenameSplitsIntoRemovalsThatEmptyTheOldTreeAndCreationsOfTheNew) {
    recordFolder("old/", 5030);
    recordFolder("old/s/", 5031, 5030);
    recordFolder("old/s/deep/", 5032, 5031);
    const FileMetaInfo f1 = recordFile("old/a.txt", 7030, "aaa", 5030);
    const FileMetaInfo f2 = recordFile("old/s/deep/b.txt", 7031, "bbbb", 5032);
    writeFile("new/local.txt", "in the way");  // the new name is taken locally

    DownRenameDirTask task(kUser, 5030, P("old/"), L"new");
    // The taken name gives -17, the sign that the task cannot run as one step and is to be split.
    // Nothing is merged into the local "new" folder.
    ASSERT_EQ(task.processTask(), -17);
    Split split;
    // The split puts removals of the old paths into the front list and creations of the new paths
    // into the back list, planned from the recorded tree.
    EXPECT_EQ(task.degradeTask(split.front, split.back), 0);

    // The removals: the files first, then the folders from the deepest up.
    std::vector<std::pair<TaskType, std::wstring>> front;
    for (ITask* t : split.front)
        front.emplace_back(t->getType(), t->getRemovePartPath());
    // The order matters because a folder can go only when it is empty: "old/s/deep/" has to lose
    // b.txt before its own removal, and "old/" comes last.
    const std::vector<std::pair<TaskType, std::wstring>> expectedFront{{DownDelFile, P("old/a.txt")},
                                                                       {DownDelFile, P("old/s/deep/b.txt")},
                                                                       {DownDelDir, P("old/s/deep/")},
                                                                       {DownDelDir, P("old/s/")},
                                                                       {DownDelDir, P("old/")}};
    EXPECT_EQ(front, expectedFront);
    std::vector<std::pair<TaskType, std::wstring>> back;
    for (ITask* t : split.back)
        back.emplace_back(t->getType(), t->getAddPartPath());
    // The creations run the other way, parents before children, so that a folder exists before
    // anything is put into it.
    const std::vector<std::pair<TaskType, std::wstring>> expectedBack{{DownAddDir, P("new/")},
                                                                      {DownAddDir, P("new/s/")},
                                                                      {DownAddDir, P("new/s/deep/")},
                                                                      {DownAddFile, P("new/a.txt")},
                                                                      {DownAddFile, P("new/s/deep/b.txt")}};
    EXPECT_EQ(back, expectedBack);
    // The top folder takes the new name but keeps its id, so it remains the same folder to the
    // server.
    EXPECT_EQ(static_cast<DownAddDirTask*>(split.back[0])->folder().name, L"new");
    EXPECT_EQ(static_cast<DownAddDirTask*>(split.back[0])->folder().id, 5030);

    // Each removal finds its item ready: nothing waits, and the old tree is gone.
    for (ITask* t : split.front)
        EXPECT_EQ(t->processTask(), 0) << QString::fromStdWString(t->getRemovePartPath()).toStdString();
    EXPECT_FALSE(exists("old"));
    std::wstring name;
    // The deleted files are kept as copies that can be found by size and MD5, so their content is
    // still at hand after the old tree is gone.
    EXPECT_EQ(env.db->findCachedCopy(f1.size, f1.md5, nullptr, name), 0);
    EXPECT_EQ(env.db->findCachedCopy(f2.size, f2.md5, nullptr, name), 0);
    EXPECT_EQ(kdtest::readAll(abs("new/local.txt")), "in the way");
}

TEST_F(DownDirTest, SplitLeavesUnfinishedLocalWorkAndOverlongPathsOut) {
    recordFolder("o/", 5040);
    recordFile("o/synced.txt", 7040, "s", 5040);
    const FileMetaInfo pending = recordFile("o/uploading.txt", 7041, "u", 5040);
    // The file with work not finished appears in neither list: it is not deleted at the old path
    // and not fetched at the new one.
    ASSERT_EQ(env.db->setFileState(7041, pending.absPath, -4), 0);
    // New paths: the folder at the limit (its path with the final '/' one byte short of the file
    // system's) is created, the file below it is not.
    const int room = int(kd::utf8Length(P(""))) + 1;  // the root and the final '/'
    // With a root of 20 bytes, room is 21 and the name has KD_PATH_MAX_BYTES - 22 letters; root,
    // name and final '/' then add up to KD_PATH_MAX_BYTES - 1. "synced.txt" adds 10 bytes and goes
    // over the limit. The letter must be a one-byte character, as the length is counted in UTF-8
    // bytes.
    const QString longName = QString(int(KD_PATH_MAX_BYTES) - 1 - room, QChar('L'));
    ASSERT_EQ(kd::utf8Length(P(longName + "/")), KD_PATH_MAX_BYTES - 1);
    DownRenameDirTask task(kUser, 5040, P("o/"), longName.toStdWString());
    Split split;
    // The split is asked for directly, without processTask(). It only plans tasks, so the overlong
    // name never has to exist on disk.
    ASSERT_EQ(task.degradeTask(split.front, split.back), 0);
    std::vector<std::wstring> removed;
    for (ITask* t : split.front)
        removed.push_back(t->getRemovePartPath());
    // The folder's own removal stays in the plan even though the unfinished file was left out of
    // it.
    EXPECT_EQ(removed, (std::vector<std::wstring>{P("o/synced.txt"), P("o/")}));
    std::vector<std::wstring> added;
    for (ITask* t : split.back)
        added.push_back(t->getAddPartPath());
    EXPECT_EQ(added, (std::vector<std::wstring>{P(longName + "/")}));
}

TEST_F(DownDirTest, TasksAreBuiltFromTheAnalysisDescriptions) {
    const FolderMetaInfo server = serverRecord("d/", 5050, 5049);
    const DownloadTaskDesc add = DownloadTaskDesc::addDir(kUser, server);
    EXPECT_EQ(DownAddDirTask(add).getAddPartPath(), P("d/"));
    EXPECT_EQ(DownAddDirTask(add).getBriefName(), L"d");
    EXPECT_EQ(DownDelDirTask(DownloadTaskDesc::delDir(kUser, 5050, P("d/"))).getRemovePartPath(), P("d/"));
    // The description carries the new name beside the full path, and the two agree: "e/f/" ends in
    // "f".
    const DownMoveDirTask move(DownloadTaskDesc::moveDir(kUser, 5050, P("d/"), 5051, P("e/f/"), L"f"));
    EXPECT_EQ(move.getRemovePartPath(), P("d/"));
    EXPECT_EQ(move.getAddPartPath(), P("e/f/"));
    const DownRenameDirTask rename(DownloadTaskDesc::renameDir(kUser, 5050, P("d/"), L"g"));
    EXPECT_EQ(rename.getAddPartPath(), P("g/"));
    // The brief name is cut at 40 characters and gets "...". The character used here takes three
    // bytes in UTF-8, so a cut counted in bytes would give a different text.
    const QString fifty(50, QChar(0x6587));
    EXPECT_EQ(DownDelDirTask(kUser, 1, P(fifty + "/")).getBriefName(),
              (fifty.left(40) + "...").toStdWString());
}
