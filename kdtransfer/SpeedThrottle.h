#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kdtransfer/kdtransfer_global.h"

namespace kdclock {
class Clock;
}

// The throttling window of one direction (sending or receiving) of the whole process.
//
// Every throttled call adds the bytes it moved to the window. The window's budget is the time
// those bytes may take at the maximum speed. A call that ends ahead of the budget waits for the
// rest of it; the window's speed is then recorded and a new window begins where the wait ends.
// A call that ends behind the budget does not wait and the window goes on counting, so the limit
// holds as an average over a window that closes each time a caller has to wait.
//
// Thread-safe: the window state is kept under a lock that is never held while waiting, so
// callers of several threads share one budget and queue up behind each other's waits.
class KDTRANSFER_EXPORT SpeedThrottle {
public:
    // |clock| is used for reading the time and for waiting; nullptr uses the process clocks
    // (kdclock::monotonicMs / kdclock::sleepMs). Not owned.
    explicit SpeedThrottle(kdclock::Clock* clock = nullptr);
    SpeedThrottle(const SpeedThrottle&) = delete;
    SpeedThrottle& operator=(const SpeedThrottle&) = delete;

    // Bytes per second; 0 or below means unlimited. A change starts a new window, so bytes
    // counted under the old maximum are not judged by the new one.
    void setMaxSpeed(int bytesPerSecond);
    int maxSpeed() const { return m_maxSpeed.load(std::memory_order_relaxed); }
    bool isLimited() const { return maxSpeed() > 0; }

    // Starts the window when none is open; called before the throttled call.
    void begin();
    // Adds |bytes| (moved by a call that has just ended) to the window and closes the window
    // when the call is ahead of its budget. Returns the milliseconds the caller has to wait
    // (0: none). Bytes of 0 or below, or no limit, count nothing.
    int64_t account(int64_t bytes);
    // account() followed by the wait. Returns the milliseconds waited.
    int64_t throttle(int64_t bytes);

    // Speed of the last window that closed, in KB/s (0 before the first).
    float speedKBps() const;
    // Totals since construction: bytes counted, milliseconds of waits handed out, windows closed.
    uint64_t totalBytes() const { return m_totalBytes.load(std::memory_order_relaxed); }
    uint64_t totalWaitMs() const { return m_totalWaitMs.load(std::memory_order_relaxed); }
    uint64_t windowsClosed() const { return m_windowsClosed.load(std::memory_order_relaxed); }

private:
    int64_t now() const;
    void wait(int64_t ms);

    kdclock::Clock* m_clock;
    std::atomic<int> m_maxSpeed{0};
    std::atomic<uint64_t> m_totalBytes{0};
    std::atomic<uint64_t> m_totalWaitMs{0};
    std::atomic<uint64_t> m_windowsClosed{0};

    mutable std::mutex m_mutex;
    bool m_started = false;     // a window is open
    int64_t m_windowStart = 0;  // monotonic ms; may lie ahead while callers wait
    int64_t m_windowBytes = 0;
    float m_speed = 0.0f;
};
