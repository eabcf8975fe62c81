// What the upload tasks answer when the parent folder is unknown, the database fails, the service
// refuses, or the local item came back; and what the next pass makes of a half-done step.

#include "UpTaskEnv.h"
#include "common/support/LookFaults.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "kdsync/sync/tasks/up/UpAddDirTask.h"
#include "kdsync/sync/tasks/up/UpAddFileTask.h"
#include "kdsync/sync/tasks/up/UpDelDirTask.h"
#include "kdsync/sync/tasks/up/UpDelFileTask.h"
#include "kdsync/sync/tasks/up/UpModifyFileTask.h"
#include "kdsync/sync/tasks/up/UpMoveDirTask.h"
#include "kdsync/sync/tasks/up/UpMoveFileTask.h"
#include "kdsync/sync/tasks/up/UpRenameDirTask.h"
#include "kdsync/sync/tasks/up/UpRenameFileTask.h"

using kdtest::Tree;

namespace {

class TaskOutcomeTest : public kdtest::UpTaskTest {
protected:
    void SetUp() override {
        kdtest::UpTaskTest::SetUp();
        seed("a/");
        seed("a/f.txt", "ff");
        seed("a/sub/");
        recordSeeded();
    }
    int commandCount(qint64 since) { return commands(since).size(); }
};

}  // namespace

// Where the parent of the target path stands decides whether a request goes out.
TEST_F(TaskOutcomeTest, ParentLookupDecidesBeforeAnyRequest) {
    ASSERT_TRUE(QDir().mkpath(env.root + "new/"));  // on disk, no record
    struct Case {
        const char* name;
        std::function<std::unique_ptr<ITask>()> make;
        const char* parent;  // the parent folder's state: "unrecorded" or "failing"
        int result;
        const char* pending;  // the path noted as pending, or nullptr
    };
    const qint64 fileId = seededIds.at("a/f.txt");
    const qint64 version = seededVersions.at("a/f.txt");
    const qint64 subId = seededIds.at("a/sub/");
    const std::vector<Case> cases = {
        {"file into unrecorded",
         [&] {
             return std::make_unique<UpMoveFileTask>(kUser, path("a/f.txt"), fileId, version,
                                                     path("new/f.txt"));
         },
         "unrecorded", -4, "new/f.txt"},
        {"folder into unrecorded",
         [&] { return std::make_unique<UpMoveDirTask>(kUser, path("a/sub/"), subId, path("new/sub/")); },
         "unrecorded", -4, "new/sub/"},
        {"new folder in unrecorded",
         [&] {
             FolderMetaInfo f;
             f.name = L"x";
             f.absPath = path("new/x/");
             auto t = std::make_unique<UpAddDirTask>(kUser, f);
             t->preprocessTask();
             return std::unique_ptr<ITask>(std::move(t));
         },
         "unrecorded", -4, nullptr},
        {"file, look-up fails",
         [&] {
             return std::make_unique<UpMoveFileTask>(kUser, path("a/f.txt"), fileId, version,
                                                     path("new/f.txt"));
         },
         "failing", KD_DB_FAILED, nullptr},
        {"folder, look-up fails",
         [&] { return std::make_unique<UpMoveDirTask>(kUser, path("a/sub/"), subId, path("new/sub/")); },
         "failing", KD_DB_FAILED, nullptr},
    };
    const Tree before = recordedTree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db->pendingPaths.clear();
        db->failingLookups.clear();
        if (QString(c.parent) == "failing")
            db->failingLookups.insert(path("new/"));
        const qint64 since = lastSeq();
        std::unique_ptr<ITask> task = c.make();
        EXPECT_EQ(task->processTask(), c.result);
        EXPECT_EQ(commandCount(since), 0);
        EXPECT_EQ(db->pendingPaths, c.pending ? QStringList{env.root + c.pending} : QStringList());
    }
    db->failingLookups.clear();
    // Nothing recorded moved; the new folder's pending record is its only trace.
    Tree after = recordedTree();
    after.erase("new/x/");
    EXPECT_EQ(after, before);
}

TEST_F(TaskOutcomeTest, NewFolderTaskCreatesItsFolderUnderItsRecordedParent) {
    ASSERT_TRUE(QDir().mkpath(env.root + "a/made"));
    FolderMetaInfo f;
    f.name = L"made";
    f.absPath = path("a/made/");
    UpAddDirTask task(kUser, f);
    task.preprocessTask();
    const qint64 tempId = task.batchRecord().id;
    EXPECT_LT(tempId, 0);
    EXPECT_EQ(task.batchRecord().status, -1);
    // A reply that names no new folder is no success: the pending record keeps its temporary id.
    env.cloud.control("POST", "/_control/commands", {{"command", 10}, {"body", "{\"dirs\":[]}"}});
    EXPECT_EQ(task.processTask(), KD_API_PARSE_ERROR);
    env.cloud.control("DELETE", "/_control/commands");
    EXPECT_EQ(recordedTree().at("a/made/").id, tempId);
    ASSERT_EQ(task.processTask(), 0);
    const Tree server = serverTree();
    ASSERT_EQ(server.count("a/made/"), 1u);
    EXPECT_EQ(recordedTree().at("a/made/"), server.at("a/made/"));
    EXPECT_EQ(recordedTree().size(), server.size());
}

// Without a temporary id nothing is recorded under a made-up one.
TEST_F(TaskOutcomeTest, NewFolderWithoutATemporaryIdLeavesNoRecord) {
    ASSERT_TRUE(QDir().mkpath(env.root + "a/made"));
    FolderMetaInfo f;
    f.name = L"made";
    f.absPath = path("a/made/");
    UpAddDirTask task(kUser, f);
    db->noLocalIds = true;
    EXPECT_EQ(task.preprocessTask(), KD_DB_FAILED);
    EXPECT_EQ(recordedTree().count("a/made/"), 0u);
}

TEST_F(TaskOutcomeTest, RefusalsOfTheServiceAreAnsweredAndTheRecordsStay) {
    const qint64 fileId = seededIds.at("a/f.txt");
    const qint64 version = seededVersions.at("a/f.txt");
    const Tree before = recordedTree();
    struct Case {
        int command;
        const char* e;
        int result;
    };
    for (const Case& c :
         {Case{700, "-500", -81}, Case{10, "-500", -81}, Case{700, "-71", KD_API_UNKNOWN_SERVER_ERROR}}) {
        SCOPED_TRACE(c.command);
        env.cloud.addFault({{"command", c.command}, {"e", c.e}, {"count", 1}});
        std::unique_ptr<ITask> task;
        if (c.command == 700)
            task = std::make_unique<UpRenameFileTask>(kUser, fileId, version, path("a/f.txt"), L"g", L"txt");
        else
            task = std::make_unique<UpRenameDirTask>(kUser, seededIds.at("a/sub/"), path("a/sub/"), L"other");
        EXPECT_EQ(task->processTask(), c.result);
    }
    EXPECT_EQ(recordedTree(), before);
    EXPECT_EQ(serverTree(), before);
}

// A delete whose item is back on the disk, or whose space folder is missing or not the recorded
// one, when it runs changes nothing; the next pass compares the item with its record again.
TEST_F(TaskOutcomeTest, DeleteIsDroppedWhenTheItemCameBackOrTheSpaceFolderIsMissing) {
    const Tree before = serverTree();
    const qint64 since = lastSeq();
    UpDelFileTask file(kUser, seededIds.at("a/f.txt"), seededVersions.at("a/f.txt"), 2, 0, 0,
                       path("a/f.txt"));
    EXPECT_EQ(file.processTask(), -28);
    UpDelDirTask folder(kUser, seededIds.at("a/sub/"), path("a/sub/"));
    EXPECT_EQ(folder.processTask(), -28);
    EXPECT_EQ(commandCount(since), 0);
    EXPECT_EQ(serverTree(), before);
    EXPECT_EQ(recordedTree(), before);

    // Without the space's folder (an unmounted disk, say) everything would look deleted.
    ASSERT_TRUE(QFile::remove(env.root + "a/f.txt"));
    const QString root = env.root.left(env.root.size() - 1);
    ASSERT_TRUE(QDir().rename(root, root + "~away"));
    EXPECT_EQ(file.processTask(), -28);
    EXPECT_EQ(folder.processTask(), -28);
    // Nor with another folder in its place (moved away, an empty one made): not the recorded one.
    ASSERT_TRUE(QDir().mkdir(root));
    EXPECT_EQ(file.processTask(), -28);
    EXPECT_EQ(folder.processTask(), -28);
    ASSERT_TRUE(QDir().rmdir(root));
    ASSERT_TRUE(QDir().rename(root + "~away", root));
    EXPECT_EQ(commandCount(since), 0);
    EXPECT_EQ(serverTree(), before);

    // A folder where the file was (or a file where the folder was) is no reason to keep either.
    ASSERT_TRUE(QDir().mkpath(env.root + "a/f.txt"));
    EXPECT_EQ(file.processTask(), 0);
    EXPECT_EQ(serverTree().count("a/f.txt"), 0u);
}

// A folder removed here is compared with what the service holds in it first, in the personal space
// and in a team area alike: a failed listing removes nothing, and a file another client added
// stays on the service with the folders that hold it while the recorded files go.
TEST_F(TaskOutcomeTest, FolderRemovalKeepsWhatTheServiceGotSinceTheRecords) {
    constexpr qint64 kTeam = 501;
    const QString team = addTeamArea(kTeam, "Alpha");
    ASSERT_FALSE(team.isEmpty());
    seed("a/sub/g.txt", "g");
    // The same folder in the team area.
    for (const QString rel : {"a/", "a/f.txt", "a/sub/", "a/sub/g.txt"})
        seed(team + rel, rel.endsWith('/') ? QByteArray() : rel.toUtf8(), kTeam, team);
    recordSeeded();
    for (const qint64 space : {qint64(kUser), kTeam}) {
        const QString top = space == kUser ? QString() : team;
        SCOPED_TRACE(top.toStdString());
        env.cloud.control("POST", "/_control/model/files",
                          {{"space", space}, {"path", "/a/sub/new.txt"}, {"text", "new"}});
        ASSERT_TRUE(QDir(env.root + top + "a").removeRecursively());
        const Tree server = serverTree(space);
        const Tree recorded = recordedTree(nullptr, space);
        UpDelDirTask folder(space, seededIds.at(top + "a/"), path(top + "a/"));

        env.cloud.addFault({{"command", 1}, {"status", 500}, {"count", 1}});
        EXPECT_NE(folder.processTask(), 0);
        EXPECT_EQ(serverTree(space), server);
        EXPECT_EQ(recordedTree(nullptr, space), recorded);

        EXPECT_EQ(folder.processTask(), 0);
        EXPECT_EQ(pathsOf(serverTree(space)), std::set<QString>({"a/", "a/sub/", "a/sub/new.txt"}));
        EXPECT_EQ(serverTree(space).at("a/sub/"), server.at("a/sub/"));
        EXPECT_TRUE(recordedTree(nullptr, space).empty());
    }
}

// An item whose attributes cannot be read (a failing disk) is not known to be gone: its delete
// changes nothing.
TEST_F(TaskOutcomeTest, DeleteIsDroppedWhenTheItemCannotBeLookedAt) {
    const Tree before = serverTree();
    const qint64 since = lastSeq();
    UpDelFileTask file(kUser, seededIds.at("a/f.txt"), seededVersions.at("a/f.txt"), 2, 0, 0,
                       path("a/f.txt"));
    UpDelDirTask folder(kUser, seededIds.at("a/sub/"), path("a/sub/"));
    for (const int error : {EIO, EACCES}) {
        SCOPED_TRACE(error);
        kdtest::ScopedLookFault fileFault(kdtest::LookFault::Stat, env.root + "a/f.txt", error);
        kdtest::ScopedLookFault folderFault(kdtest::LookFault::Stat, env.root + "a/sub", error);
        EXPECT_EQ(file.processTask(), -28);
        EXPECT_EQ(folder.processTask(), -28);
    }
    EXPECT_EQ(commandCount(since), 0);
    EXPECT_EQ(serverTree(), before);
    EXPECT_EQ(recordedTree(), before);
}

// The service did the step and the database then failed: the task answers the database's code
// and the records keep their old state; the next pass sends the same step again, which leaves the
// service as it is and brings the records in line. Nothing is deleted or uploaded again.
TEST_F(TaskOutcomeTest, NextPassCompletesAStepTheDatabaseMissed) {
    seed("b/");
    seed("b/kept.txt", "kept");
    seed("gone/");
    seed("gone.txt", "g");
    recordSeeded();
    move("b", "b2");                 // folder rename
    move("a/f.txt", "a/sub/f.txt");  // file move
    ASSERT_TRUE(QDir(env.root + "gone").removeRecursively());
    ASSERT_TRUE(QFile::remove(env.root + "gone.txt"));
    const Tree before = serverTree();
    const QJsonObject countsBefore = env.cloud.counters().value("byCommand").toObject();
    db->failing = {"moveFileRecord", "renameFolderRecord", "deleteFolderRecord", "deleteFileRecord"};

    // Each failure stops the processor; the deletions of files run first.
    EXPECT_EQ(runLocalPass(), QList<int>{KD_DB_FAILED});
    EXPECT_EQ(serverTree().count("gone.txt"), 0u);
    EXPECT_EQ(recordedTree().count("gone.txt"), 1u);
    int passes = 1;
    for (; passes < 10 && !runLocalPass().isEmpty(); ++passes) {
    }
    EXPECT_TRUE(db->failing.empty());
    EXPECT_EQ(passes, 4);  // one pass per failure, then one without

    expectConverged();
    const Tree server = serverTree();
    EXPECT_EQ(server.at("b2/"), before.at("b/"));
    EXPECT_EQ(server.at("b2/kept.txt"), before.at("b/kept.txt"));
    EXPECT_EQ(server.at("a/sub/f.txt"), before.at("a/f.txt"));
    const QJsonObject counts = env.cloud.counters().value("byCommand").toObject();
    for (const char* t : {"100", "300", "500"})
        EXPECT_EQ(counts.value(t).toInt(), countsBefore.value(t).toInt()) << t;
}

// The shell's action stamp goes up once the service deleted, whether or not the record could go.
TEST_F(TaskOutcomeTest, DeletionsRaiseTheActionStampAlsoWhenTheRecordStays) {
    ASSERT_TRUE(QDir(env.root + "a").removeRecursively());
    struct Case {
        const char* op;
        int result;
    };
    for (const Case& c : {Case{"deleteFileRecord", KD_DB_FAILED}, Case{"", 0}}) {
        SCOPED_TRACE(c.op);
        db->failing = {c.op};
        const qint64 stamp = SharedMemoryForShell::currentActionStamp();
        UpDelFileTask file(kUser, seededIds.at("a/f.txt"), seededVersions.at("a/f.txt"), 2, 0, 0,
                           path("a/f.txt"));
        EXPECT_EQ(file.processTask(), c.result);
        EXPECT_EQ(SharedMemoryForShell::currentActionStamp(), stamp + 1);
    }
    for (const Case& c : {Case{"deleteFolderRecord", KD_DB_FAILED}, Case{"", 0}}) {
        SCOPED_TRACE(c.op);
        db->failing = {c.op};
        const qint64 stamp = SharedMemoryForShell::currentActionStamp();
        UpDelDirTask folder(kUser, seededIds.at("a/"), path("a/"));
        EXPECT_EQ(folder.processTask(), c.result);
        EXPECT_EQ(SharedMemoryForShell::currentActionStamp(), stamp + 1);
    }
    EXPECT_TRUE(recordedTree().empty());
    EXPECT_TRUE(serverTree().empty());
}

TEST_F(TaskOutcomeTest, FileContentKindsBuildTheFileTasks) {
    FileMetaInfo local;
    local.absPath = path("a/new.txt");
    UpTaskFactory factory;
    for (const UploadTaskDesc& desc :
         {UploadTaskDesc::addFile(kUser, local), UploadTaskDesc::modifyFile(kUser, local, local)}) {
        std::unique_ptr<ITask> task = factory.create(desc);
        EXPECT_EQ(task->getType(), desc.type);
        EXPECT_EQ(task->getAddPartPath(), local.absPath);
        if (desc.type == UpAddFile) {
            EXPECT_NE(dynamic_cast<UpAddFileTask*>(task.get()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<UpModifyFileTask*>(task.get()), nullptr);
        }
    }
}
