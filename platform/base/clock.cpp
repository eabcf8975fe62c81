/*
 * Routes time reads and sleeps through one atomic pointer: the free functions ask current() for a
 * clock on each call and forward to it. While the pointer is null they reach the real clock, built
 * on std::chrono and a thread sleep; setClock swaps in another. ManualClock keeps its times behind
 * a mutex, so a sleep there moves both forward and returns without waiting.
 */
#include "platform/base/clock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace kdclock {

namespace {

class RealClock : public Clock {
public:
    int64_t systemMs() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    int64_t monotonicMs() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void sleepMs(int64_t ms) override {
        if (ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    int64_t monotonicUs() const override {
        using namespace std::chrono;
        return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void sleepUs(int64_t us) override {
        if (us > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
};

RealClock& realClock() {
    static RealClock c;
    return c;
}

std::atomic<Clock*> g_clock{nullptr};

// The pointer is loaded anew on each call, so a swap acts from the next call on; a call under way
// keeps the clock it loaded, which must stay alive until that call returns.
Clock& current() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : realClock();
}

}  // namespace

Clock::~Clock() = default;

int64_t Clock::monotonicUs() const {
    return monotonicMs() * 1000;
}
// 1500 us becomes (1500 + 999) / 1000 = 2 ms; plain division would turn 1 to 999 us into no sleep.
void Clock::sleepUs(int64_t us) {
    if (us > 0)
        sleepMs((us + 999) / 1000);
}

int64_t systemMs() {
    return current().systemMs();
}
int64_t monotonicMs() {
    return current().monotonicMs();
}
void sleepMs(int64_t ms) {
    current().sleepMs(ms);
}
int64_t monotonicUs() {
    return current().monotonicUs();
}
void sleepUs(int64_t us) {
    current().sleepUs(us);
}
// Wraps to 0 every 2^32 ms, about 49.7 days, so only unsigned 32-bit differences stay right across
// the wrap.
uint32_t timeGetTime() {
    return uint32_t(current().monotonicMs());
}
Clock* setClock(Clock* clock) {
    return g_clock.exchange(clock, std::memory_order_acq_rel);
}

struct ManualClock::State {
    mutable std::mutex mutex;
    int64_t system;
    int64_t monotonic;
    int64_t slept = 0;
};

ManualClock::ManualClock(int64_t system, int64_t monotonic) : d(std::make_unique<State>()) {
    d->system = system;
    d->monotonic = monotonic;
}
ManualClock::~ManualClock() = default;

int64_t ManualClock::systemMs() const {
    std::lock_guard<std::mutex> l(d->mutex);
    return d->system;
}
int64_t ManualClock::monotonicMs() const {
    std::lock_guard<std::mutex> l(d->mutex);
    return d->monotonic;
}
void ManualClock::sleepMs(int64_t ms) {
    if (ms <= 0)
        return;
    std::lock_guard<std::mutex> l(d->mutex);
    d->system += ms;
    d->monotonic += ms;
    d->slept += ms;
}
// Unlike sleepMs, takes a negative step too and leaves the slept total alone.
void ManualClock::advance(int64_t ms) {
    std::lock_guard<std::mutex> l(d->mutex);
    d->system += ms;
    d->monotonic += ms;
}
void ManualClock::setSystemMs(int64_t ms) {
    std::lock_guard<std::mutex> l(d->mutex);
    d->system = ms;
}
int64_t ManualClock::sleptMs() const {
    std::lock_guard<std::mutex> l(d->mutex);
    return d->slept;
}

}  // namespace kdclock
