// The download file delete, move and rename tasks on a real sync folder, with the real database
// layer and devcloud.

#include <QDate>
#include <QFileInfo>
#include <functional>

#include "DownStructFixture.h"
#include "kddb/IDBAccessor.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"
#include "kdsync/sync/model/LocalFailure.h"
#include "kdsync/sync/tasks/down/DownDelFileTask.h"
#include "kdsync/sync/tasks/down/DownMoveFileTask.h"
#include "kdsync/sync/tasks/down/DownRenameFileTask.h"

namespace {

// The helpers look at a delete from its three sides: the copy kept in the cache folder, the record
// of that copy, and the mark that a delete still waits. The tests combine them to show that
// content leaves its place only when a copy is kept or the file is no longer the recorded one.
class DownFileTest : public kdtest::DownStructTest {
protected:
    DownDelFileTask deleteOf(const FileMetaInfo& f) {
        // The task gets the recorded size, MD5 and time, not the current ones, so it can tell
        // whether the file on disk is still the one that was synced.
        return DownDelFileTask(kUser, f.id, f.version, f.absPath, f.size, f.md5, f.mtime);
    }
    // The kept copy of |f| as the delete names it: in today's folder of the cache folder.
    QString keptCopyName(const QString& base, const FileMetaInfo& f, const QString& extension) {
        // For "report.final.pdf" the base is "report.final" and the extension "pdf", giving
        // "report.final(deleted <md5>).pdf" in the day's folder. Without an extension no '.' is
        // added.
        return QDate::currentDate().toString("yyyy-MM-dd") + "/" + base + "(deleted " +
               QString::fromStdString(f.md5) + ")" + (extension.isEmpty() ? QString() : "." + extension);
    }
    bool hasKeptCopyRecord(const FileMetaInfo& f) {
        std::wstring name;
        // The lookup goes by size and MD5 and not by path, so it finds a copy wherever the file
        // used to be.
        return env.db->findCachedCopy(f.size, f.md5, nullptr, name) == 0;
    }
    bool waitsForDelete(const QString& rel) {
        FileMetaInfo out;
        return env.db->findPendingDeleteRecord(P(rel), out) == 0;
    }
};

}  // namespace

TEST_F(DownFileTest, UnchangedFileGoesIntoTheCacheFolderAsAKeptCopy) {
    const FileMetaInfo f = recordFile("d/report.final.pdf", 8001, "pdf bytes");
    const FileMetaInfo g = recordFile("d/README", 8002, "readme");
    // One name has two dots and the other none, which covers both forms of the kept copy's name.
    for (const FileMetaInfo& rec : {f, g}) {
        DownDelFileTask task = deleteOf(rec);
        EXPECT_EQ(task.processTask(), 0);
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdWString(rec.absPath)));
        // The record holds an absolute path; cutting off the root's length gives back the relative
        // path the helper expects.
        EXPECT_FALSE(hasFileRecord(QString::fromStdWString(rec.absPath).mid(env.root.size()), rec.id));
        EXPECT_TRUE(hasKeptCopyRecord(rec));
    }
    // The name keeps the text up to the last '.' and after it.
    EXPECT_EQ(cacheFiles(),
              (QStringList{keptCopyName("README", g, ""), keptCopyName("report.final", f, "pdf")}));
    EXPECT_EQ(kdtest::readAll(cacheDir() + keptCopyName("report.final", f, "pdf")), "pdf bytes");
}

TEST_F(DownFileTest, FileChangedOrGoneSinceTheLastSyncIsNotTouchedAndLosesItsRecord) {
    const FileMetaInfo edited = recordFile("edited.txt", 8010, "v1");
    // The edit also changes the size, from 2 bytes recorded to 19 on disk.
    writeFile("edited.txt", "v1 and a local edit");
    touchLater("edited.txt");
    const FileMetaInfo gone = recordFile("gone.txt", 8011, "v1");
    QFile::remove(abs("gone.txt"));
    for (const FileMetaInfo& rec : {edited, gone}) {
        DownDelFileTask task = deleteOf(rec);
        // Both cases end with 0: there is nothing to remove and nothing to wait for. The record
        // still goes, since the server no longer has the file.
        EXPECT_EQ(task.processTask(), 0);
        EXPECT_FALSE(hasFileRecord(QString::fromStdWString(rec.absPath).mid(env.root.size()), rec.id));
    }
    EXPECT_EQ(kdtest::readAll(abs("edited.txt")), "v1 and a local edit");
    // No copy is kept for either file: the edited one stays in its place, and the missing one has
    // no content left to copy.
    EXPECT_TRUE(cacheFiles().isEmpty());
}

TEST_F(DownFileTest, FileThatCannotBeRemovedIsCopiedWaitsAndGoesOnceItCan) {
    const FileMetaInfo f = recordFile("held.txt", 8020, "held content");
    DownDelFileTask task = deleteOf(f);
    {
        // The guard holds the file until the end of this block, so the retry further down meets a
        // file that can be removed again.
        kdtest::ImmutableGuard held(abs("held.txt"));
        if (!held.isSet())
            GTEST_SKIP() << "the file system cannot hold a file in place";
        // This empties the stored failure reason, so that the EPERM read after the task is from
        // this task and not left over from earlier work.
        localfailure::take();
        EXPECT_EQ(task.processTask(), -3);
        EXPECT_EQ(localfailure::take(), EPERM);  // the reason it waits with
    }
    EXPECT_EQ(kdtest::readAll(abs("held.txt")), "held content");
    // The id becomes 0 once the record is marked as deleted; from then on the waiting delete is
    // found by its path.
    EXPECT_EQ(task.fileId(), 0);
    EXPECT_TRUE(waitsForDelete("held.txt"));
    EXPECT_TRUE(hasKeptCopyRecord(f));
    EXPECT_EQ(cacheFiles(), QStringList{keptCopyName("held", f, "txt")});

    // The copy was already made on the first try, so the retry just removes the file. The cache
    // folder must still hold that one copy and not a second.
    EXPECT_EQ(task.processTodoTask(), 0);
    EXPECT_FALSE(exists("held.txt"));
    EXPECT_FALSE(waitsForDelete("held.txt"));
    EXPECT_EQ(cacheFiles(), QStringList{keptCopyName("held", f, "txt")});
}

TEST_F(DownFileTest, RetryNeverDeletesTheOnlyCopy) {
    const FileMetaInfo f = recordFile("only.txt", 8030, "the only copy");
    DownDelFileTask task = deleteOf(f);
    {
        kdtest::ImmutableGuard held(abs("only.txt"));
        // An immutable folder takes no new entries, so the copy fails as well as the removal. The
        // delete then waits without a kept copy.
        kdtest::ImmutableGuard cacheFull(cacheDir());
        if (!held.isSet() || !cacheFull.isSet())
            GTEST_SKIP() << "the file system cannot hold a file in place";
        EXPECT_EQ(task.processTask(), -3);
        EXPECT_TRUE(cacheFiles().isEmpty());
        EXPECT_TRUE(waitsForDelete("only.txt"));
    }
    {
        // The file could go now, but no copy of it can be made yet: it stays.
        kdtest::ImmutableGuard cacheFull(cacheDir());
        // The removal depends on the copy: as long as none can be made, the retry answers -3 and
        // does not touch the file.
        EXPECT_EQ(task.processTodoTask(), -3);
        EXPECT_EQ(kdtest::readAll(abs("only.txt")), "the only copy");
    }
    // With both guards gone one retry does the whole job: it makes the copy, records it and then
    // removes the file.
    EXPECT_EQ(task.processTodoTask(), 0);
    EXPECT_FALSE(exists("only.txt"));
    EXPECT_EQ(kdtest::readAll(cacheDir() + keptCopyName("only", f, "txt")), "the only copy");
    EXPECT_TRUE(hasKeptCopyRecord(f));
}

TEST_F(DownFileTest, WaitingDeleteAsksTheServerBeforeRemovingAnything) {
    struct Case {
        const char* name;
        QString serverText;  // what the server holds at the path ("" = nothing)
        int result;
        bool fileStays;
    };
    // Only the same content at the path cancels the delete, because the file is then back on the
    // server. Other content there means that this version is still to go, just as when the path is
    // empty.
    const Case cases[] = {
        {"back with the same content", "same", -4, true},
        {"other content at the path", "other", 0, false},
        {"nothing at the path", "", 0, false},
    };
    qint64 id = 8040;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name uses the id before it is raised, so "w8040.txt" is recorded with id 8041. Each
        // case gets a path and an id of its own.
        const QString rel = QString("w%1.txt").arg(id);
        const FileMetaInfo f = recordFile(rel, ++id, "same");
        ASSERT_EQ(env.db->updateDeletedFileRecord(f.id, f.version, f.absPath), 0);
        if (!c.serverText.isEmpty())
            serverFile("/" + rel, c.serverText);
        // A delete restored after a restart: its record already marked, id 0.
        DownDelFileTask task(kUser, 0, f.version, f.absPath, f.size, f.md5, f.mtime);
        EXPECT_EQ(task.processTodoTask(), c.result);
        EXPECT_EQ(exists(rel), c.fileStays);
        // OnCancelTodo() is called just for the dropped delete, whose waiting mark is still to be
        // cleared. A delete that was carried out clears its mark itself, so the check below holds
        // in both cases.
        if (c.fileStays)
            task.OnCancelTodo();
        EXPECT_FALSE(waitsForDelete(rel));
    }
}

TEST_F(DownFileTest, WaitingDeleteIsDroppedWhenNothingWaitsAnyMoreOrTheServerCannotBeAsked) {
    const FileMetaInfo f = recordFile("void.txt", 8050, "x");
    DownDelFileTask task = deleteOf(f);
    // The task finds no record marked as deleted at its path and gives up before it touches the
    // file, although the file is unchanged.
    EXPECT_EQ(task.processTodoTask(), -4);  // the record is not marked as deleted
    EXPECT_TRUE(exists("void.txt"));

    ASSERT_EQ(env.db->updateDeletedFileRecord(f.id, f.version, f.absPath), 0);
    env.cloud.addFault({{"command", 1000}, {"status", 500}});
    // A failed question is not taken as "nothing there": the result is -112 and the file stays,
    // where an empty answer would have let the delete go on.
    EXPECT_EQ(task.processTodoTask(), -112);
    EXPECT_TRUE(exists("void.txt"));
}

TEST_F(DownFileTest, MovesAndRenamesFollowTheServerWithTheirRecords) {
    recordFolder("src/", 9001);
    recordFolder("dst/", 9002);
    recordFile("src/a.txt", 8060, "aaa", 9001);

    // The arguments are the file's id and version, the old path, then the new folder's id and the
    // full new path. The record must take the folder id too, which is checked below.
    DownMoveFileTask move(kUser, 8060, 1, P("src/a.txt"), 9002, P("dst/a.txt"));
    EXPECT_EQ(move.processTask(), 0);
    EXPECT_EQ(kdtest::readAll(abs("dst/a.txt")), "aaa");
    FileMetaInfo rec;
    ASSERT_EQ(env.db->loadFileRecord(8060, P("dst/a.txt"), rec), 0);
    EXPECT_EQ(rec.dirId, 9002);

    // Moved and renamed on the server at once: the record takes the new name too.
    DownMoveFileTask moveRename(kUser, 8060, 1, P("dst/a.txt"), 9001, P("src/b.tar.gz"));
    EXPECT_EQ(moveRename.processTask(), 0);
    ASSERT_EQ(env.db->loadFileRecord(8060, P("src/b.tar.gz"), rec), 0);
    EXPECT_EQ(rec.fileName, L"b.tar");
    EXPECT_EQ(rec.extension, L"gz");
    EXPECT_EQ(rec.dirId, 9001);

    // A rename gets the name and the extension apart. An empty extension adds no '.', so the
    // result is "src/plain" in the same folder.
    DownRenameFileTask rename(kUser, 8060, 1, P("src/b.tar.gz"), L"plain", L"");
    EXPECT_EQ(rename.getAddPartPath(), P("src/plain"));
    EXPECT_EQ(rename.processTask(), 0);
    EXPECT_EQ(kdtest::readAll(abs("src/plain")), "aaa");
    ASSERT_EQ(env.db->loadFileRecord(8060, P("src/plain"), rec), 0);
    EXPECT_EQ(rec.fileName, L"plain");
    EXPECT_EQ(rec.extension, L"");
}

TEST_F(DownFileTest, BlockedMoveSplitsIntoADeleteAndAnAddOfTheRecordedContent) {
    recordFolder("to/", 9011);
    // Version 3 differs from the usual 1, so the check of the planned add shows that the version
    // is really carried over.
    const FileMetaInfo f = recordFile("from.txt", 8070, "recorded", 0, 3);
    writeFile("to/from2.txt", "in the way");
    DownMoveFileTask task(kUser, 8070, 3, P("from.txt"), 9011, P("to/from2.txt"));
    // A move does not push the local file aside: it gives -17 and leaves both files alone, and the
    // split deals with the target later.
    EXPECT_EQ(task.processTask(), -17);
    EXPECT_EQ(kdtest::readAll(abs("to/from2.txt")), "in the way");

    Split split;
    EXPECT_EQ(task.degradeTask(split.front, split.back), 0);
    ASSERT_EQ(split.front.size(), 1u);
    ASSERT_EQ(split.back.size(), 1u);
    EXPECT_EQ(split.front[0]->getType(), DownDelFile);
    EXPECT_EQ(split.front[0]->getRemovePartPath(), P("from.txt"));
    EXPECT_EQ(split.back[0]->getType(), DownAddFile);
    EXPECT_EQ(split.back[0]->getAddPartPath(), P("to/from2.txt"));
    // The fixture's PlannedDownload keeps the description it was made from, which lets the test
    // see what would be fetched without running a download.
    const FileMetaInfo& add = static_cast<kdtest::PlannedDownload*>(split.back[0])->desc.serverFile;
    // The add mixes two sources: id, version, size and MD5 come from the record, while the folder
    // id, name and extension come from the move's target.
    EXPECT_EQ(add.id, 8070);
    EXPECT_EQ(add.version, 3);
    EXPECT_EQ(add.dirId, 9011);
    EXPECT_EQ(add.fileName, L"from2");
    EXPECT_EQ(add.extension, L"txt");
    EXPECT_EQ(add.size, f.size);
    EXPECT_EQ(add.md5, f.md5);
    // The delete carries the recorded content, so the intact file becomes a kept copy.
    EXPECT_EQ(split.front[0]->processTask(), 0);
    EXPECT_TRUE(hasKeptCopyRecord(f));
    EXPECT_FALSE(exists("from.txt"));
}

TEST_F(DownFileTest, MoveOnlyTakesAPlainFileAndNeverLeavesItsSpace) {
    recordFile("f.txt", 8080, "x");
    struct Case {
        const char* name;
        std::function<std::unique_ptr<ITask>()> make;
        int result;
    };
    // The first three are refused with -4 because of their target. The last has a valid target,
    // but a folder stands where the file should be, and that gives -17 as a blocked move.
    const Case cases[] = {
        {"into the cache folder",
         [&] {
             return std::make_unique<DownMoveFileTask>(kUser, 8080, 1, P("f.txt"), 0,
                                                       P(".tervio.cache/f.txt"));
         },
         -4},
        {"out of the root",
         [&] {
             return std::make_unique<DownMoveFileTask>(kUser, 8080, 1, P("f.txt"), 0,
                                                       env.dir.file("f.txt").toStdWString());
         },
         -4},
        {"rename to a path",
         [&] { return std::make_unique<DownRenameFileTask>(kUser, 8080, 1, P("f.txt"), L"../f", L"txt"); },
         -4},
        {"a folder took the file's place",
         [&] { return std::make_unique<DownMoveFileTask>(kUser, 8080, 1, P("dir"), 0, P("moved")); }, -17},
    };
    // The folder has a subfolder, so the check afterwards also shows that its content was not
    // moved or removed.
    QDir().mkpath(abs("dir/inner"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.make()->processTask(), c.result);
    }
    EXPECT_EQ(kdtest::readAll(abs("f.txt")), "x");
    EXPECT_TRUE(isFolder("dir/inner"));
    EXPECT_FALSE(exists("moved"));
}

TEST_F(DownFileTest, SplitWithoutARecordOrAFactorySplitsNothing) {
    writeFile("norecord.txt", "x");
    DownRenameFileTask task(kUser, 8090, 1, P("norecord.txt"), L"other", L"txt");
    Split split;
    // The file exists on disk but has no record, so there is no recorded content from which to
    // describe the delete and the add.
    EXPECT_NE(task.degradeTask(split.front, split.back), 0);
    recordFile("recorded.txt", 8091, "y");
    // The factory is set through a free function and not on a task, so clearing it reaches tasks
    // made later as well. The second task has a record, which leaves the missing factory as the
    // reason it fails.
    downtask::setSplitTaskFactory(nullptr);
    DownRenameFileTask unwired(kUser, 8091, 1, P("recorded.txt"), L"other", L"txt");
    EXPECT_NE(unwired.degradeTask(split.front, split.back), 0);
    // Both failures must leave the lists empty: a delete without its matching add would remove the
    // file and bring nothing back.
    EXPECT_TRUE(split.front.empty());
    EXPECT_TRUE(split.back.empty());
    EXPECT_TRUE(exists("norecord.txt"));
    EXPECT_TRUE(exists("recorded.txt"));
}

TEST_F(DownFileTest, TasksAreBuiltFromTheAnalysisDescriptions) {
    FileMetaInfo recorded;
    recorded.id = 8100;
    recorded.version = 2;
    recorded.absPath = P("x/y.txt");
    recorded.size = 5;
    recorded.md5 = "0123456789abcdef0123456789abcdef";
    recorded.mtime = 1700000000000;
    const DownDelFileTask del(DownloadTaskDesc::delFile(kUser, recorded));
    EXPECT_EQ(del.getRemovePartPath(), P("x/y.txt"));
    EXPECT_EQ(del.getBriefName(), L"y.txt");
    const DownMoveFileTask move(DownloadTaskDesc::moveFile(kUser, 8100, 2, P("x/y.txt"), 9100, P("z/y.txt")));
    EXPECT_EQ(move.getAddPartPath(), P("z/y.txt"));
    EXPECT_EQ(move.getRemovePartPath(), P("x/y.txt"));
    // The new path is the old folder with the new name and extension: "x/" with "w" and "md" gives
    // "x/w.md".
    const DownRenameFileTask rename(DownloadTaskDesc::renameFile(kUser, 8100, 2, P("x/y.txt"), L"w", L"md"));
    EXPECT_EQ(rename.getAddPartPath(), P("x/w.md"));
}
