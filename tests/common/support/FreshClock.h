#pragma once

#include <cstdint>

#include "platform/base/clock.h"

namespace kdtest {

// A monotonic clock far ahead of every earlier one in this process, so that the token refresh
// guard never refuses the first refresh of a test.
class FreshClock {
public:
    FreshClock() : m_clock(1700000000000LL, nextBase()), m_scope(&m_clock) {}
    kdclock::ManualClock& clock() { return m_clock; }

private:
    static int64_t nextBase() {
        static int64_t base = 0;
        base += 1000000000LL;
        return base;
    }
    kdclock::ManualClock m_clock;
    kdclock::ScopedClock m_scope;
};

}  // namespace kdtest
