// When the local pass runs: once the folder has been quiet for the settle time, at the latest the
// longest wait after the first change (a forced pass, whose removes wait); a pass asked for while
// the folder is quiet runs at once, one asked for after a forced pass once the folder is quiet.

#include <gtest/gtest.h>

#include "kdsync/sync/passes/LocalSettle.h"

namespace {

using Turn = LocalSettle::Turn;

class LocalSettleTest : public ::testing::Test {
protected:
    // One turn a second later than the one before.
    Turn next(bool changed, bool wanted = true) {
        now += 1000;
        return settle.turn(changed, wanted);
    }

    qint64 now = 0;
    LocalSettle settle{[this]() { return now; }};
};

TEST_F(LocalSettleTest, AChangeWaitsUntilTheFolderHasBeenQuiet) {
    settle.setSettleMs(3000);
    EXPECT_EQ(next(false, false), Turn::Idle);
    EXPECT_EQ(next(true), Turn::Settling);
    EXPECT_EQ(next(true), Turn::Settling);  // still changing: the quiet time starts again
    EXPECT_EQ(next(false), Turn::Settling);
    EXPECT_EQ(next(false), Turn::Settling);
    EXPECT_EQ(next(false), Turn::Due);
    EXPECT_EQ(next(false, false), Turn::Idle);
}

TEST_F(LocalSettleTest, AFolderThatNeverGoesQuietIsComparedAfterTheLongestWait) {
    settle.setSettleMs(3000);
    int turns = 0;
    Turn t;
    while ((t = next(true)) == Turn::Settling) {
        ++turns;
    }
    EXPECT_EQ(t, Turn::Forced);
    EXPECT_EQ(turns, int(LocalSettle::kMaxWaitMs / 1000));
    // The next window starts with the next change.
    EXPECT_EQ(next(true), Turn::Settling);
    settle.setMaxWaitMs(5000);
    turns = 0;
    while ((t = next(true)) == Turn::Settling) {
        ++turns;
    }
    EXPECT_EQ(t, Turn::Forced);
    EXPECT_EQ(turns, 4);
}

// The removes of a forced pass wait: the pass asked for after it comes once the folder has been
// quiet for the settle time, counted from the last change.
TEST_F(LocalSettleTest, APassAskedForAfterAForcedPassWaitsForTheQuietFolder) {
    settle.setSettleMs(3000);
    settle.setMaxWaitMs(2000);
    EXPECT_EQ(next(true), Turn::Settling);
    EXPECT_EQ(next(true), Turn::Settling);
    EXPECT_EQ(next(true), Turn::Forced);
    EXPECT_EQ(next(false), Turn::Settling);
    EXPECT_EQ(next(false), Turn::Settling);
    EXPECT_EQ(next(false), Turn::Due);
}

TEST_F(LocalSettleTest, APassAskedForInAQuietFolderRunsAtOnce) {
    settle.setSettleMs(3000);
    EXPECT_EQ(next(false), Turn::Due);
}

TEST_F(LocalSettleTest, NoSettleTimeTakesAChangeAtTheNextTurn) {
    settle.setSettleMs(0);
    EXPECT_EQ(next(true), Turn::Due);
    settle.setSettleMs(-1);
    EXPECT_GT(settle.settleMs(), 0);
}

}  // namespace
