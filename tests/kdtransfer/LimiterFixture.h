#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "kdtransfer/SocketHook.h"
#include "kdtransfer/SpeedThrottle.h"
#include "kdtransfer/kdlimitspeed.h"
#include "platform/base/clock.h"

namespace kdtest {

// Puts the process-wide limiter into a known state (removed, no limits) and runs the test on a
// manual process clock, so that every wait of the throttles is recorded instead of slept.
class LimiterTest : public ::testing::Test {
protected:
    void SetUp() override {
        limiter = kdlimitspeed_wrapper::getInstance();
        reset();
    }
    void TearDown() override { reset(); }

    void reset() {
        limiter->recoverwsaSend();
        limiter->recoverwsaRecv();
        limiter->setMaxSendspeed(0);
        limiter->setMaxRecvspeed(0);
    }

    struct Marks {
        uint64_t sent;
        uint64_t received;
        int64_t slept;
    };
    Marks marks() const {
        return {kdlimitspeed::getThrottledSendBytes(), kdlimitspeed::getThrottledRecvBytes(),
                clock.sleptMs()};
    }

    kdclock::ManualClock clock;
    kdclock::ScopedClock clockGuard{&clock};
    kdlimitspeed* limiter = nullptr;
};

}  // namespace kdtest
