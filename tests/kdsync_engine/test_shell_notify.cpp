/*
 * Checks how changes of synced items reach the desktop shell. Marking a path also marks its parent
 * folders below the root, with a count of marked children per folder; releasing it lowers the
 * counts and frees a folder once its count is zero. A recording database shows the folder states
 * written (-1 marked, 0 released), a recording registrar shows the shell updates, and the action
 * stamp in shared memory rises with each update or batch sent. The last test covers the list of
 * recent files, which is kept in the database.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "RecordingDb.h"
#include "common/support/TempDir.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/shell/testing/ShellNotifyTesting.h"
#include "platform/shell/ShellRegistrar.h"

namespace {

class ShellNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The path ends in a slash: p() and q() append relative names to it directly.
        root = dir.path().toStdWString();
        dir.mkdir("a/b");
        dir.write("a/b/c.txt", "c");
        dir.write("a/b/d.txt", "d");
        dir.mkdir("x");
        db = std::make_unique<kdtest::RecordingDb>(dir.file("shell.db"));
        db->openUser(1);
        setShellNotifyDB(db.get());
        kdshell::setShellRegistrar(&shell);
        refreshShellAfterSync();  // an empty cache
        // Emptied last, so that nothing from openUser() or the refresh shows up among the calls a
        // test expects.
        db->clearCalls();
    }
    void TearDown() override {
        // The cache and the deferred updates outlive a test, so both are emptied while the
        // database and the registrar are still set. The pointers are then withdrawn before the
        // members they point to are destroyed.
        refreshShellAfterSync();
        flushShellNotifications();
        setShellNotifyDB(nullptr);
        kdshell::setShellRegistrar(nullptr);
    }
    std::wstring p(const char* rel) const { return root + QString(rel).toStdWString(); }
    QString q(const char* rel) const { return dir.path() + rel; }

    kdtest::TempDir dir;
    std::wstring root;
    std::unique_ptr<kdtest::RecordingDb> db;
    kdshell::RecordingShellRegistrar shell;
};

}  // namespace

TEST_F(ShellNotifyTest, TwoFilesInOneFolderMarkAndReleaseTheFoldersOnce) {
    // 3 is the file plus a/b and a. The second file finds both folders marked and adds only
    // itself, hence 1. The folder a counts one child, a/b, not the two files beneath it.
    EXPECT_EQ(notifyShellItemAndParents(p("a/b/c.txt"), root, true), 3);
    EXPECT_EQ(notifyShellItemAndParents(p("a/b/d.txt"), root, true), 1);
    EXPECT_EQ(shellCacheChildren(p("a/b")), 2);
    EXPECT_EQ(shellCacheChildren(p("a/")), 1);
    EXPECT_EQ(db->calls(), (QStringList{"shell " + q("a/b/") + " -1", "shell " + q("a/") + " -1"}));
    EXPECT_TRUE(shell.updatedItems().isEmpty());  // deferred

    const qint64 stamp = SharedMemoryForShell::currentActionStamp();
    flushShellNotifications();
    EXPECT_EQ(SharedMemoryForShell::currentActionStamp(), stamp + 1);  // one raise for the batch
    // The batch keeps the order of marking, and folders appear without the trailing slash they
    // have in the database.
    EXPECT_EQ(shell.updatedItems(), (QStringList{q("a/b/c.txt"), q("a/b"), q("a"), q("a/b/d.txt")}));

    db->clearCalls();
    EXPECT_EQ(releaseShellItemAndParents(p("a/b/c.txt"), root, false), 1);
    EXPECT_TRUE(db->calls().isEmpty());  // the folder still has work
    EXPECT_EQ(shellCacheChildren(p("a/b")), 1);
    // The last child takes a/b to zero, which in turn releases a: one file and two folders make 3.
    // With false the updates go out at once, so no flush is needed.
    EXPECT_EQ(releaseShellItemAndParents(p("a/b/d.txt"), root, false), 3);
    EXPECT_EQ(db->calls(), (QStringList{"shell " + q("a/b/") + " 0", "shell " + q("a/") + " 0"}));
    // The first four entries are those of the flush above.
    EXPECT_EQ(shell.updatedItems().mid(4), (QStringList{q("a/b/c.txt"), q("a/b/d.txt"), q("a/b"), q("a")}));
    EXPECT_EQ(shellCacheSize(), 0);
}

TEST_F(ShellNotifyTest, NothingOutsideTheRootOrForTheRootItself) {
    EXPECT_EQ(notifyShellItemAndParents(root, root, false), 0);
    // The root without its final slash is still the root.
    EXPECT_EQ(notifyShellItemAndParents(root.substr(0, root.size() - 1), root, false), 0);
    EXPECT_EQ(notifyShellItemAndParents(L"/elsewhere/a/b.txt", root, false), 0);
    EXPECT_EQ(notifyShellItemAndParents(p("a/b/c.txt"), L"", false), 0);
    EXPECT_EQ(releaseShellItemAndParents(p("a/b/c.txt"), root, false), 0);  // never marked
    EXPECT_EQ(shellCacheSize(), 0);
    EXPECT_TRUE(shell.updatedItems().isEmpty());
    EXPECT_TRUE(db->calls().isEmpty());
}

TEST_F(ShellNotifyTest, FolderRemovedBeforeItsReleaseGetsItsStatusBack) {
    EXPECT_EQ(notifyShellItemAndParents(p("x/"), root, false), 1);
    ASSERT_TRUE(QDir(q("x")).removeRecursively());
    db->clearCalls();
    // The folder is gone from the disk, yet the cached mark is enough to set its status back to 0.
    EXPECT_EQ(releaseShellItemAndParents(p("x/"), root, false), 1);
    EXPECT_EQ(db->calls(), QStringList{"shell " + q("x/") + " 0"});
}

TEST_F(ShellNotifyTest, ImmediateNotificationRaisesTheActionStamp) {
    const qint64 stamp = SharedMemoryForShell::currentActionStamp();
    notifyShellPathChanged(p("a/b/c.txt"), false);
    EXPECT_EQ(SharedMemoryForShell::currentActionStamp(), stamp + 1);
    EXPECT_EQ(shell.updatedItems(), QStringList{q("a/b/c.txt")});
    flushShellNotifications();  // nothing deferred: nothing raised
    EXPECT_EQ(SharedMemoryForShell::currentActionStamp(), stamp + 1);
}

TEST(RecordFileHelper, KeepsFiveMostRecentAsRootRelativeLines) {
    kdtest::TempDir dir;
    kdtest::RecordingDb db(dir.file("recent.db"));
    db.openUser(1);
    const std::wstring root = L"/sync/";
    db.setRootDir(QString::fromStdWString(root));
    RecordFileHelper helper;
    helper.setDatabase(&db);
    helper.init(root);
    EXPECT_TRUE(helper.recentFiles().empty());

    for (const wchar_t* name : {L"1", L"2", L"3", L"4", L"5"}) {
        helper.addRecentFile(root + name);
    }
    helper.addRecentFile(root + L"3");  // moves to the front, the list does not grow
    // Newest first: adding 1 to 5 in turn gave 5 4 3 2 1, from which 3 is taken out and put in
    // front.
    EXPECT_EQ(helper.recentFiles(),
              (std::list<std::wstring>{L"/sync/3", L"/sync/5", L"/sync/4", L"/sync/2", L"/sync/1"}));
    helper.addRecentFile(root + L"6");  // a sixth drops the oldest
    const std::list<std::wstring> expected{L"/sync/6", L"/sync/3", L"/sync/5", L"/sync/4", L"/sync/2"};
    EXPECT_EQ(helper.recentFiles(), expected);

    std::list<std::wstring> stored;
    ASSERT_EQ(db.loadRecentFiles(stored), 0);
    EXPECT_EQ(stored, expected);  // stored relative, read back under the root

    // A second helper on the same database has to get the list from init() alone, as after a new
    // start.
    RecordFileHelper again;
    again.setDatabase(&db);
    again.init(root);
    EXPECT_EQ(again.recentFiles(), expected);
}
