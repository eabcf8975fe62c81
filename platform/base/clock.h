#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform_global.h"

// Process-wide clocks. Everything that reads the time or sleeps goes through here so that
// tests can install a ManualClock and run timing logic without waiting.
namespace kdclock {

class KDPLATFORM_EXPORT Clock {
public:
    virtual ~Clock();
    // Milliseconds since 1970-01-01 UTC (may step).
    virtual int64_t systemMs() const = 0;
    // Milliseconds of a clock that never steps backwards.
    virtual int64_t monotonicMs() const = 0;
    virtual void sleepMs(int64_t ms) = 0;
    // Microseconds of the monotonic clock; by default its milliseconds scaled.
    virtual int64_t monotonicUs() const;
    // Sleeps |us| microseconds; by default rounded up to whole milliseconds.
    virtual void sleepUs(int64_t us);
};

KDPLATFORM_EXPORT int64_t systemMs();
KDPLATFORM_EXPORT int64_t monotonicMs();
KDPLATFORM_EXPORT void sleepMs(int64_t ms);
KDPLATFORM_EXPORT int64_t monotonicUs();
KDPLATFORM_EXPORT void sleepUs(int64_t us);
// The monotonic clock cut to 32 bits, as the multimedia timer of the original platform.
KDPLATFORM_EXPORT uint32_t timeGetTime();

// Installs |clock| for the whole process (nullptr restores the real clocks). Not owned. Answers
// the clock installed before.
KDPLATFORM_EXPORT Clock* setClock(Clock* clock);

// A clock that only moves when told to; sleeping advances it at once.
class KDPLATFORM_EXPORT ManualClock : public Clock {
public:
    explicit ManualClock(int64_t systemMs = 1700000000000LL, int64_t monotonicMs = 1000);
    int64_t systemMs() const override;
    int64_t monotonicMs() const override;
    void sleepMs(int64_t ms) override;
    void advance(int64_t ms);      // both clocks
    void setSystemMs(int64_t ms);  // a step of the wall clock only
    int64_t sleptMs() const;       // total of all sleeps

    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

private:
    struct State;
    std::unique_ptr<State> d;
};

// Installs a clock for the lifetime of the guard, then restores the one before it (guards nest).
class KDPLATFORM_EXPORT ScopedClock {
public:
    explicit ScopedClock(Clock* clock) : m_previous(setClock(clock)) {}
    ~ScopedClock() { setClock(m_previous); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* m_previous;
};

}  // namespace kdclock
