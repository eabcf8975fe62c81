// The sync folder replaced by another folder of the same name while the client was stopped, and
// moved on purpose through the preferences.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

#include "ScenarioEnv.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdsync/sync/spaces/SyncRootIdentity.h"
#include "kdutils/ThreadHandoff.h"
#include "platform/shell/ShellRegistrar.h"

namespace {

using kdtest::SyncHarness;
using kdtest::TwoWayScenario;

// A copy of |from| at |to| as a plain copy makes it: new folders, no extended attributes.
bool copyTree(const QString& from, const QString& to) {
    if (!QDir().mkpath(to)) {
        ADD_FAILURE() << to.toStdString();
        return false;
    }
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(target)) {
                ADD_FAILURE() << target.toStdString();
                return false;
            }
            continue;
        }
        QFile copy(target);
        if (!QFile::copy(path, target) || !copy.open(QIODevice::Append) ||
            !copy.setFileTime(it.fileInfo().lastModified(), QFileDevice::FileModificationTime)) {
            ADD_FAILURE() << path.toStdString() << " -> " << target.toStdString();
            return false;
        }
    }
    return true;
}

class RootIdentityScenario : public TwoWayScenario {
protected:
    // The move registers the folder with the file manager: recorded here, not in the user's files.
    RootIdentityScenario() { kdshell::setShellRegistrar(&shell); }
    ~RootIdentityScenario() override { kdshell::setShellRegistrar(nullptr); }

    kdshell::RecordingShellRegistrar shell;
    void syncTwoFiles() {
        sync.create(Side::Local, "a.txt", "alpha");
        sync.create(Side::Local, "docs/b.txt", "beta");
        sync.start();
        expectConverged();
    }
    size_t recordedFiles() {
        DbFolderList folders;
        DbFileList files;
        EXPECT_EQ(sync.db().getRecordedTree(SyncHarness::kUser, folders, files), 0);
        return files.size();
    }
};

// How the folder is replaced while the client is stopped.
struct Replacement {
    const char* name;
    // Replaces the folder |root| (ending in '/'); |aside| is a free path for what was there.
    bool (*replace)(const QString& root, const QString& aside);
};

bool madeAgain(const QString& root, const QString&) {
    // Deleted and made again: ext4 may give the new folder the inode number of the old one.
    return QDir(root).removeRecursively() && QDir().mkdir(root.chopped(1));
}

bool notMounted(const QString& root, const QString& aside) {
    // A disk not mounted at its mount point: its contents are elsewhere, an empty folder is left.
    return QDir().rename(root.chopped(1), aside) && QDir().mkdir(root.chopped(1));
}

class ReplacedRootTest : public RootIdentityScenario, public ::testing::WithParamInterface<Replacement> {};

TEST_P(ReplacedRootTest, NothingIsDeletedUntilANewLoginTakesTheFolder) {
    syncTwoFiles();
    sync.stop();
    ASSERT_TRUE(GetParam().replace(sync.root, sync.dir.path() + "aside"));
    sync.create(Side::Local, "other.txt", "the new folder's own");

    sync.start();
    EXPECT_TRUE(QTest::qWaitFor([this]() { return sync.rootMissingCount() > 0; }, 300000))
        << sync.state().toStdString();
    // Stopped: nothing was compared, deleted or restored.
    EXPECT_EQ(sync.readServer("a.txt"), QByteArray("alpha"));
    EXPECT_EQ(sync.readServer("docs/b.txt"), QByteArray("beta"));
    EXPECT_TRUE(sync.readServer("other.txt").isNull());
    EXPECT_EQ(recordedFiles(), 2u);
    EXPECT_FALSE(sync.existsLocal("a.txt"));
    sync.stop();

    // The user confirms the folder through the notice: a new login keeping the settings.
    EXPECT_TRUE(kdrootid::adoptAtLogin(&sync.db(), SyncHarness::kUser, sync.root, true));
    const int missing = sync.rootMissingCount();
    sync.start();
    expectConverged();
    EXPECT_EQ(sync.rootMissingCount(), missing);
    EXPECT_EQ(sync.readLocal("a.txt"), QByteArray("alpha"));
    EXPECT_EQ(sync.readLocal("docs/b.txt"), QByteArray("beta"));
    EXPECT_EQ(sync.readServer("other.txt"), QByteArray("the new folder's own"));
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplacedRootTest,
                         ::testing::Values(Replacement{"MadeAgain", &madeAgain},
                                           Replacement{"NotMounted", &notMounted}),
                         [](const ::testing::TestParamInfo<Replacement>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(RootIdentityScenario, TheSameFolderKeptAtANewLoginKeepsItsRecords) {
    syncTwoFiles();
    sync.stop();
    EXPECT_FALSE(kdrootid::adoptAtLogin(&sync.db(), SyncHarness::kUser, sync.root, true));
    EXPECT_EQ(recordedFiles(), 2u);
    sync.remove(Side::Local, "a.txt");
    sync.start();
    expectConverged();
    // A delete of the user in the folder still goes to the service.
    EXPECT_TRUE(sync.readServer("a.txt").isNull());
    EXPECT_EQ(sync.rootMissingCount(), 0);
}

TEST_F(RootIdentityScenario, AFolderMovedInThePreferencesIsTheSyncFolderAtOnce) {
    syncTwoFiles();
    CKdSyncThread* worker = sync.syncThread();
    int quit = -1;
    kdthread::runAndWait(worker, [&]() { quit = worker->quitSyncSlot(); });
    ASSERT_EQ(quit, 0);
    // Copied as the move of the preferences does across file systems, then the old one removed.
    const QString oldRoot = sync.root;
    const QString newRoot = QDir(sync.dir.path()).absolutePath() + "/moved/";
    ASSERT_TRUE(copyTree(oldRoot.chopped(1), newRoot.chopped(1)));
    ASSERT_TRUE(QDir(oldRoot).removeRecursively());
    sync.root = newRoot;
    kdthread::runAndWait(worker, [&]() { worker->moveRootDirSucceedSlot(oldRoot, newRoot); });
    expectConverged();
    QFile added(newRoot + "c.txt");  // the harness's own writes go to the old place
    ASSERT_TRUE(added.open(QIODevice::WriteOnly));
    ASSERT_EQ(added.write("after the move"), 14);
    added.close();
    expectConverged();
    EXPECT_EQ(sync.rootMissingCount(), 0);
    EXPECT_EQ(sync.readServer("a.txt"), QByteArray("alpha"));
    EXPECT_EQ(sync.readServer("c.txt"), QByteArray("after the move"));

    // And at the next start of the client.
    sync.stop();
    sync.start();
    expectConverged();
    EXPECT_EQ(sync.rootMissingCount(), 0);
}

TEST_F(RootIdentityScenario, AFolderRenamedAwayAndBackIsStillTheSyncFolder) {
    syncTwoFiles();
    sync.stop();
    const QString away = sync.dir.path() + "away";
    ASSERT_TRUE(QDir().rename(sync.root.chopped(1), away));
    ASSERT_TRUE(QDir().rename(away, sync.root.chopped(1)));
    sync.remove(Side::Local, "docs/b.txt");
    sync.start();
    expectConverged();
    EXPECT_EQ(sync.rootMissingCount(), 0);
    EXPECT_TRUE(sync.readServer("docs/b.txt").isNull());
}

}  // namespace
