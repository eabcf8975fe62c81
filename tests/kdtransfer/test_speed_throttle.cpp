#include <gtest/gtest.h>

#include <vector>

#include "kdtransfer/SpeedThrottle.h"
#include "platform/base/clock.h"

namespace {

struct FastCallsCase {
    const char* name;
    int rate;       // bytes per second
    int64_t chunk;  // bytes per call
    int calls;
    int64_t totalUs;  // the exact budget of all calls together
};

// Calls that take no time: every call ends ahead of its budget, waits for all of it and closes
// its window. The first call already waits: there is no free burst at the start. Waits are
// measured in microseconds, so a millisecond clock rounds single waits up or down by less than
// a millisecond but never lets the total drift from the exact budget.
TEST(SpeedThrottle, FastCallsWaitForTheirWholeBudget) {
    const FastCallsCase cases[] = {
        {"one big send at 100 KB/s", 102400, 204800, 1, 2000000},
        {"1 KiB chunks at 100 KB/s", 102400, 1024, 50, 500000},
        {"budget rounds up", 1000, 1, 3, 3000},
        {"16 KiB chunks at 512 KB/s", 524288, 16384, 20, 625000},
        {"uneven rate", 3000, 1000, 4, 1333333},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kdclock::ManualClock clock;
        SpeedThrottle t(&clock);
        t.setMaxSpeed(c.rate);
        const int64_t eachUs = c.totalUs / c.calls;
        for (int i = 0; i < c.calls; ++i) {
            t.begin();
            const int64_t waited = t.throttle(c.chunk);
            EXPECT_GE(waited, eachUs / 1000) << "call " << i;
            EXPECT_LE(waited, (eachUs + 999) / 1000 + 1) << "call " << i;
        }
        EXPECT_GE(clock.sleptMs() * 1000, c.totalUs);
        EXPECT_LT(clock.sleptMs() * 1000, c.totalUs + 1000);
        EXPECT_EQ(t.totalBytes(), uint64_t(c.chunk * c.calls));
        EXPECT_EQ(t.windowsClosed(), uint64_t(c.calls));
        EXPECT_NEAR(t.speedKBps(), c.rate / 1024.0, c.rate / 1024.0 * 1e-5);
    }
}

// Many calls too small to be worth a wait each (16 KiB at 200 MiB/s is 78 us) share waits of at
// least a millisecond; the rate holds over the whole transfer instead of each call costing a tick.
TEST(SpeedThrottle, SmallCallsAtHighRatesShareTheirWaits) {
    kdclock::ManualClock clock;
    SpeedThrottle t(&clock);
    const int rate = 200 << 20;
    t.setMaxSpeed(rate);
    const int calls = 200 * 64;  // 200 MiB in 16 KiB calls
    int waits = 0;
    for (int i = 0; i < calls; ++i) {
        t.begin();
        if (t.throttle(16384) > 0)
            ++waits;
    }
    EXPECT_GE(clock.sleptMs(), 999);
    EXPECT_LE(clock.sleptMs(), 1001);
    EXPECT_LT(waits, calls / 10);
}

// Idle time after a window is credit for later calls, but only a quarter of a second of the limit,
// and at high rates no more than the time of kMaxCreditBytes.
TEST(SpeedThrottle, IdleTimeEarnsAtMostALimitedCredit) {
    struct Case {
        const char* name;
        int rate;
        int64_t burst;     // bytes sent at once after the idle time
        int64_t expectMs;  // the wait of that burst
    };
    const Case cases[] = {
        {"1000 B/s: a quarter of a second", 1000, 3000, 2750},
        {"100 MiB/s: 4 MiB", 100 << 20, int64_t(64) << 20, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kdclock::ManualClock clock;
        SpeedThrottle t(&clock);
        t.setMaxSpeed(c.rate);
        t.begin();
        t.throttle(c.rate);  // one second of traffic; the window closes with its wait
        clock.advance(10000);
        t.begin();
        EXPECT_EQ(t.throttle(c.burst), c.expectMs);
    }
}

TEST(SpeedThrottle, SlowCallsAreNotDelayedAndTheWindowKeepsCounting) {
    kdclock::ManualClock clock;
    SpeedThrottle t(&clock);
    t.setMaxSpeed(1000);
    // 500 bytes may take 500 ms; each call takes 550 ms.
    for (int i = 0; i < 3; ++i) {
        t.begin();
        clock.advance(550);
        EXPECT_EQ(t.throttle(500), 0) << "call " << i;
    }
    EXPECT_EQ(t.windowsClosed(), 0u);
    EXPECT_FLOAT_EQ(t.speedKBps(), 0.0f);
    // The window holds 1500 bytes over 1650 ms; a fast call of 1500 more bytes makes the
    // budget 3000 ms, so it waits for the 1350 ms left.
    t.begin();
    EXPECT_EQ(t.throttle(1500), 1350);
    EXPECT_EQ(t.windowsClosed(), 1u);
    EXPECT_FLOAT_EQ(t.speedKBps(), float((3000.0 / 1024.0) / 3.0));
    // A new window: the next 1000 bytes wait a full second again.
    t.begin();
    EXPECT_EQ(t.throttle(1000), 1000);
}

TEST(SpeedThrottle, WindowStartsAtTheFirstCallNotAtConstruction) {
    kdclock::ManualClock clock;
    SpeedThrottle t(&clock);
    t.setMaxSpeed(1000);
    clock.advance(60000);  // idle time before the first call earns nothing
    t.begin();
    EXPECT_EQ(t.throttle(2000), 2000);
}

TEST(SpeedThrottle, NoLimitCountsAndWaitsNothing) {
    for (int rate : {0, -1, -102400}) {
        SCOPED_TRACE(rate);
        kdclock::ManualClock clock;
        SpeedThrottle t(&clock);
        t.setMaxSpeed(rate);
        EXPECT_FALSE(t.isLimited());
        t.begin();
        EXPECT_EQ(t.throttle(10 * 1024 * 1024), 0);
        EXPECT_EQ(clock.sleptMs(), 0);
        EXPECT_EQ(t.totalBytes(), 0u);
    }
}

TEST(SpeedThrottle, FailedAndEmptyCallsCostNothing) {
    kdclock::ManualClock clock;
    SpeedThrottle t(&clock);
    t.setMaxSpeed(1000);
    for (int64_t bytes : {int64_t(0), int64_t(-1)}) {
        t.begin();
        EXPECT_EQ(t.throttle(bytes), 0);
    }
    EXPECT_EQ(t.totalBytes(), 0u);
    EXPECT_EQ(clock.sleptMs(), 0);
}

TEST(SpeedThrottle, ChangeOfLimitStartsANewWindow) {
    kdclock::ManualClock clock;
    SpeedThrottle t(&clock);
    t.setMaxSpeed(1024 * 1024);
    // A slow network fills a long window: 10 MiB over 20 s at a 1 MB/s limit.
    for (int i = 0; i < 10; ++i) {
        t.begin();
        clock.advance(2000);
        EXPECT_EQ(t.throttle(1024 * 1024), 0);
    }
    // Lowered to 1 KB/s: the next KiB waits one second, not the hours the old window's bytes
    // would cost at the new rate.
    t.setMaxSpeed(1024);
    t.begin();
    EXPECT_EQ(t.throttle(1024), 1000);
    // Raised again: judged by the new rate only.
    t.setMaxSpeed(4096);
    t.begin();
    EXPECT_EQ(t.throttle(1024), 250);
    EXPECT_FLOAT_EQ(t.speedKBps(), 4.0f);
}

TEST(SpeedThrottle, CallersDuringAWaitQueueBehindIt) {
    kdclock::ManualClock clock;
    SpeedThrottle t(&clock);
    t.setMaxSpeed(1000);
    // Three callers end at the same moment (the clock does not move between them): each waits
    // for the ones before it plus its own budget, so together they keep to the rate.
    t.begin();
    EXPECT_EQ(t.account(1000), 1000);
    t.begin();
    EXPECT_EQ(t.account(500), 1500);
    t.begin();
    EXPECT_EQ(t.account(250), 1750);
    // Once those waits are over, a fresh call waits only for itself.
    clock.advance(1750);
    t.begin();
    EXPECT_EQ(t.account(100), 100);
}

TEST(SpeedThrottle, DirectionsAreIndependent) {
    kdclock::ManualClock clock;
    SpeedThrottle up(&clock);
    SpeedThrottle down(&clock);
    up.setMaxSpeed(1000);
    down.setMaxSpeed(0);
    down.begin();
    EXPECT_EQ(down.throttle(100000), 0);
    up.begin();
    EXPECT_EQ(up.throttle(1000), 1000);
    EXPECT_EQ(down.totalBytes(), 0u);
    EXPECT_EQ(up.totalBytes(), 1000u);
}

TEST(SpeedThrottle, UsesTheProcessClockWhenNoneIsGiven) {
    kdclock::ManualClock clock;
    kdclock::ScopedClock guard(&clock);
    SpeedThrottle t;
    t.setMaxSpeed(2048);
    t.begin();
    EXPECT_EQ(t.throttle(4096), 2000);
    EXPECT_EQ(clock.sleptMs(), 2000);
}

TEST(SpeedThrottle, LargeTotalsDoNotWrap) {
    kdclock::ManualClock clock;
    SpeedThrottle t(&clock);
    t.setMaxSpeed(1 << 30);
    const int64_t fiveGiB = int64_t(5) << 30;
    t.begin();
    EXPECT_EQ(t.throttle(fiveGiB), 5000);
    EXPECT_EQ(t.totalBytes(), uint64_t(fiveGiB));
}

}  // namespace
