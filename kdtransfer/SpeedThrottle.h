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
// those bytes may take at the maximum speed (kept in microseconds, so that calls of a few KiB at
// hundreds of MiB/s are not each rounded up to a whole millisecond). A call that ends at least
// a millisecond ahead of the budget waits for the rest of it; the window's speed is then recorded
// and a new window begins where the wait ends. A call that ends behind the budget, or less than a
// millisecond ahead of it, does not wait and the window goes on counting, so the limit holds as
// an average over a window that closes each time a caller has to wait.
//
// Time a window runs behind its budget is credit for later calls, but only up to a quarter of a
// second of the limit (at most the time of kMaxCreditBytes): after an idle period the next
// transfer may burst only that much beyond the limit, so that short transfers keep to it too.
//
// A call should move no more than sliceBytes(): the wait after it then stays a fraction of a
// second, and a connection keeps moving bytes while it is throttled instead of falling silent
// for as long as a large call's budget (a peer with a read time-out would give up on it).
//
// Thread-safe: the window state is kept under a lock that is never held while waiting, so
// callers of several threads share one budget and queue up behind each other's waits.
class KDTRANSFER_EXPORT SpeedThrottle {
public:
    // |clock| is used for reading the time and for waiting; nullptr uses the process clocks
    // (kdclock::monotonicMs / kdclock::sleepMs). Not owned.
    // The most credit a window keeps: kMaxCreditUs of the limit, but never more than
    // kMaxCreditBytes.
    static constexpr int64_t kMaxCreditUs = 250000;
    static constexpr int64_t kMaxCreditBytes = int64_t(4) << 20;
    // A slice is what the limit allows in kSliceUs, but at least kMinSliceBytes.
    static constexpr int64_t kSliceUs = 100000;
    static constexpr int64_t kMinSliceBytes = 4096;
    // Debts shorter than this are carried in the window rather than slept one by one.
    static constexpr int64_t kMinWaitUs = 1000;

    explicit SpeedThrottle(kdclock::Clock* clock = nullptr);
    SpeedThrottle(const SpeedThrottle&) = delete;
    SpeedThrottle& operator=(const SpeedThrottle&) = delete;

    // Bytes per second; 0 or below means unlimited. A change starts a new window, so bytes
    // counted under the old maximum are not judged by the new one.
    void setMaxSpeed(int bytesPerSecond);
    int maxSpeed() const { return m_maxSpeed.load(std::memory_order_relaxed); }
    bool isLimited() const { return maxSpeed() > 0; }
    // The most bytes one throttled call should move (see above); 0 when there is no limit.
    int64_t sliceBytes() const;

    // Starts the window when none is open, and cuts its credit down to the most it may keep;
    // called before the throttled call.
    void begin();
    // Adds |bytes| (moved by a call that has just ended) to the window and closes the window
    // when the call is ahead of its budget. Returns the milliseconds the caller has to wait,
    // rounded up (0: none). Bytes of 0 or below, or no limit, count nothing.
    int64_t account(int64_t bytes);
    // account() followed by the wait (to the microsecond). Returns the milliseconds waited,
    // rounded up.
    int64_t throttle(int64_t bytes);

    // Speed of the last window that closed, in KB/s (0 before the first).
    float speedKBps() const;
    // Totals since construction: bytes counted, milliseconds of waits handed out, windows closed.
    uint64_t totalBytes() const { return m_totalBytes.load(std::memory_order_relaxed); }
    uint64_t totalWaitMs() const { return (m_totalWaitUs.load(std::memory_order_relaxed) + 999) / 1000; }
    uint64_t windowsClosed() const { return m_windowsClosed.load(std::memory_order_relaxed); }

private:
    int64_t nowUs() const;
    void waitUs(int64_t us);
    // Microseconds the window owes the caller; 0 when the call may go on.
    int64_t accountUs(int64_t bytes);

    kdclock::Clock* m_clock;
    std::atomic<int> m_maxSpeed{0};
    std::atomic<uint64_t> m_totalBytes{0};
    std::atomic<uint64_t> m_totalWaitUs{0};
    std::atomic<uint64_t> m_windowsClosed{0};

    mutable std::mutex m_mutex;
    bool m_started = false;     // a window is open
    int64_t m_windowStart = 0;  // monotonic us; may lie ahead while callers wait
    int64_t m_windowBytes = 0;
    float m_speed = 0.0f;
};
