#include <gtest/gtest.h>

#include "common/syncharness/SyncHarness.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"

namespace kdtest {
namespace {

// The engine as the client starts it: no passes or factories injected.
TEST(EnginePassesTest, EngineWithoutInjectedPassesSyncsBothWays) {
    using Side = SyncHarness::Side;
    {
        SyncHarness sync;
        ASSERT_TRUE(sync.cloud.isRunning());
        sync.create(Side::Local, "up/local.txt", "made here");
        sync.create(Side::Server, "down/remote.txt", "made elsewhere");
        sync.start();
        ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
        EXPECT_EQ(sync.differences(), QStringList());
        EXPECT_EQ(sync.readServer("up/local.txt"), QByteArray("made here"));
        EXPECT_EQ(sync.readLocal("down/remote.txt"), QByteArray("made elsewhere"));
        // Folder moves that cannot be done on the disk are split into downloads.
        EXPECT_NE(downtask::splitTaskFactory(), nullptr);

        sync.overwrite(Side::Server, "up/local.txt", "changed elsewhere");
        sync.append(Side::Local, "down/remote.txt", ", changed here");
        ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
        EXPECT_EQ(sync.differences(), QStringList());
        EXPECT_EQ(sync.readLocal("up/local.txt"), QByteArray("changed elsewhere"));
        EXPECT_EQ(sync.readServer("down/remote.txt"), QByteArray("made elsewhere, changed here"));
        EXPECT_EQ(sync.errors(), QList<int>());
    }
    // The engine's factory does not outlive the engine.
    EXPECT_EQ(downtask::splitTaskFactory(), nullptr);
}

}  // namespace
}  // namespace kdtest
