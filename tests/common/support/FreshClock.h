#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/base/clock.h"

namespace kdtest {

// A monotonic clock far ahead of every earlier one in this process (every earlier FreshClock and
// the real clock), so that the token refresh guard never refuses the first refresh of a test,
// whatever ran before it in the same program. Every test that refreshes on a clock of its own
// uses one: a fixed clock could lie behind a refresh of an earlier test.
class FreshClock {
public:
    FreshClock() : m_clock(1700000000000LL, nextBase()), m_scope(&m_clock) {}
    kdclock::ManualClock& clock() { return m_clock; }

private:
    static int64_t nextBase() {
        using namespace std::chrono;
        static int64_t base = 0;
        const int64_t real = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
        base = std::max(base, real) + 1000000000LL;
        return base;
    }
    kdclock::ManualClock m_clock;
    kdclock::ScopedClock m_scope;
};

}  // namespace kdtest
