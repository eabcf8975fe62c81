#include <QDir>
#include <QTest>

#include "ScenarioEnv.h"
#include "kdtransfer/TransferAssistant.h"

namespace {

using kdtest::ScenarioTest;

QByteArray pattern(int size, char seed) {
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i) {
        data[i] = char(seed + i * 7 + i / 251);
    }
    return data;
}

}  // namespace

TEST_F(ScenarioTest, FirstSyncUploadsTheWholeFolder) {
    sync.create(Side::Local, "a.txt", "alpha");
    sync.create(Side::Local, "docs/b.txt", "beta");
    sync.create(Side::Local, "docs/deep/c.bin", pattern(5 * 1024 * 1024 + 17, 3));  // several chunks
    sync.create(Side::Local, "empty.txt", "");
    sync.mkdir(Side::Local, "docs/empty/");
    sync.start();
    expectConverged();
}

// The chunk buffers of a pass are kept for the next one and freed once no transfer has started for
// the idle delay, while the loop goes on turning and finds everything synced at each turn.
TEST_F(ScenarioTest, ChunkBuffersAreFreedWhileTheClientIdles) {
    sync.processor().setBufferIdleReleaseMs(2000);
    sync.create(Side::Local, "big.bin", pattern(3 * 1024 * 1024 + 5, 9));
    sync.start();
    expectConverged();
    const TransferAssistant& assistant = sync.processor().transferAssistant();
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !assistant.isBuffAllocated(); }, 60000))
        << "the buffers are still held; " << sync.state().toStdString();
}

TEST_F(ScenarioTest, LocalEditsUpload) {
    sync.create(Side::Local, "notes.txt", "first line\n");
    sync.create(Side::Local, "data/table.csv", "a,b\n1,2\n");
    sync.start();
    expectConverged();

    sync.append(Side::Local, "notes.txt", "second line\n");
    sync.overwrite(Side::Local, "data/table.csv", "a,b,c\n1,2,3\n4,5,6\n");
    expectConverged();
    EXPECT_EQ(sync.readServer("notes.txt"), QByteArray("first line\nsecond line\n"));

    sync.overwrite(Side::Local, "data/table.csv", "x");
    expectConverged();
}

TEST_F(ScenarioTest, CaseOnlyRenamesLocally) {
    sync.create(Side::Local, "readme.txt", "read me");
    sync.create(Side::Local, "photos/p.jpg", "jpeg");
    sync.start();
    expectConverged();

    sync.rename(Side::Local, "readme.txt", "README.txt");
    sync.rename(Side::Local, "photos/", "Photos");
    expectConverged();
    EXPECT_EQ(sync.readServer("README.txt"), QByteArray("read me"));
    EXPECT_EQ(sync.readServer("Photos/p.jpg"), QByteArray("jpeg"));
}

TEST_F(ScenarioTest, FailedOrCutServerListingDeletesNothingLocally) {
    sync.create(Side::Local, "keep/a.txt", "a");
    sync.create(Side::Local, "b.txt", "b");
    sync.start();
    expectConverged();
    sync.stop();

    // The cached tree is forgotten, so the next start must list the server, and that listing
    // is cut short.
    ASSERT_EQ(sync.db().saveSpaceTimestamp(kdtest::SyncHarness::kUser, -1), 0);
    sync.cloud.addFault({{"command", 1}, {"cutAfter", 10}, {"count", -1}});
    sync.start();
    ASSERT_TRUE(QTest::qWaitFor([this]() { return !sync.errors().isEmpty(); }, 300000))
        << sync.state().toStdString();
    EXPECT_EQ(sync.readLocal("keep/a.txt"), QByteArray("a"));
    EXPECT_EQ(sync.readLocal("b.txt"), QByteArray("b"));

    // Once the listing works again, the loop comes back by itself and nothing is missing.
    sync.cloud.control("DELETE", "/_control/faults");
    ASSERT_TRUE(sync.runUntilIdle(300000)) << sync.state().toStdString();
    EXPECT_EQ(sync.differences(), QStringList());
    EXPECT_EQ(downloads.made(), QStringList());
}

TEST_F(ScenarioTest, MissingSyncFolderAtStartStopsTheLoopAndDeletesNothing) {
    sync.create(Side::Local, "a.txt", "a");
    sync.create(Side::Local, "docs/b.txt", "b");
    sync.start();
    expectConverged();
    sync.stop();

    // The folder is gone when the client starts (an unplugged disk, a moved folder).
    const QString away = sync.dir.path() + "moved-away";
    ASSERT_TRUE(QDir().rename(sync.root, away));
    sync.start();
    ASSERT_TRUE(QTest::qWaitFor([this]() { return sync.rootMissingCount() > 0; }, 300000))
        << sync.state().toStdString();
    EXPECT_EQ(sync.readServer("a.txt"), QByteArray("a"));
    EXPECT_EQ(sync.readServer("docs/b.txt"), QByteArray("b"));
    DbFolderList folders;
    DbFileList files;
    ASSERT_EQ(sync.db().getRecordedTree(kdtest::SyncHarness::kUser, folders, files), 0);
    EXPECT_EQ(files.size(), 2u);
    sync.stop();

    // Back in place, the next start finds everything in step.
    ASSERT_TRUE(QDir().rename(away, sync.root.chopped(1)));
    sync.start();
    expectConverged();
}
