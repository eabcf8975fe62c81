/*
 * Holds transfers to a byte rate by comparing the time their bytes may take with the time that has
 * passed since the window opened. A caller runs begin() before the transfer and throttle() after
 * it; accountUs() decides the wait under the mutex, and waitUs() sleeps once that lock is
 * released. The injected clock serves both reading and sleeping, so the two stay consistent.
 */
#include "kdtransfer/SpeedThrottle.h"

#include <algorithm>

#include "platform/base/clock.h"

namespace {

// ceil(bytes / max * 1e6) microseconds, exact in integers for any byte count.
int64_t budgetUs(int64_t bytes, int64_t max) {
    // Dividing first keeps the product small: the remainder is below max. 1500 bytes at 1000 B/s
    // give 1000000 + 500000 us. max must be above 0.
    return bytes / max * 1000000 + ((bytes % max) * 1000000 + max - 1) / max;
}

int64_t usToMsUp(int64_t us) {
    return us > 0 ? (us + 999) / 1000 : 0;
}

}  // namespace

SpeedThrottle::SpeedThrottle(kdclock::Clock* clock) : m_clock(clock) {}

int64_t SpeedThrottle::nowUs() const {
    return m_clock ? m_clock->monotonicUs() : kdclock::monotonicUs();
}

void SpeedThrottle::waitUs(int64_t us) {
    if (us <= 0)
        return;
    if (m_clock)
        m_clock->sleepUs(us);
    else
        kdclock::sleepUs(us);
}

void SpeedThrottle::setMaxSpeed(int bytesPerSecond) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxSpeed.store(bytesPerSecond, std::memory_order_relaxed);
    m_started = false;
    m_windowBytes = 0;
}

int64_t SpeedThrottle::sliceBytes() const {
    const int64_t max = maxSpeed();
    if (max <= 0)
        return 0;
    // At 1000000 B/s a slice is 100000 bytes; at 10000 B/s the computed 1000 is raised to 4096.
    return std::max<int64_t>(kMinSliceBytes, max * kSliceUs / 1000000);
}

void SpeedThrottle::begin() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t t = nowUs();
    if (!m_started) {
        m_started = true;
        m_windowStart = t;
        m_windowBytes = 0;
        return;
    }
    const int64_t max = m_maxSpeed.load(std::memory_order_relaxed);
    if (max <= 0)
        return;
    // Idle time is not banked without bound: an unlimited burst after a pause would break the
    // maximum the user asked for.
    const int64_t maxCredit = std::min<int64_t>(kMaxCreditUs, budgetUs(kMaxCreditBytes, max));
    const int64_t budget = budgetUs(m_windowBytes, max);
    // Moving the start forward leaves exactly maxCredit: 250 ms at 1 MiB/s, but 40 ms at 100
    // MiB/s, where the byte cap is smaller.
    if (t - m_windowStart - budget > maxCredit)
        m_windowStart = t - budget - maxCredit;
}

int64_t SpeedThrottle::accountUs(int64_t bytes) {
    if (bytes <= 0)
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t max = m_maxSpeed.load(std::memory_order_relaxed);
    if (max <= 0)
        return 0;
    const int64_t t = nowUs();
    // Without a prior begin() no time has elapsed, so the full budget is owed.
    if (!m_started) {
        m_started = true;
        m_windowStart = t;
        m_windowBytes = 0;
    }
    m_windowBytes += bytes;
    m_totalBytes.fetch_add(uint64_t(bytes), std::memory_order_relaxed);
    const int64_t budget = budgetUs(m_windowBytes, max);
    // Negative while other callers still wait for the window's start.
    const int64_t elapsed = t - m_windowStart;
    const int64_t waitUs = budget - elapsed;
    if (waitUs < kMinWaitUs)
        return 0;
    // Divides by the budget, not the elapsed time, so the result lies close to the limit.
    m_speed = float((double(m_windowBytes) / 1024.0) / (double(budget) / 1e6));
    // The next window begins when this wait ends.
    m_windowStart += budget;
    m_windowBytes = 0;
    m_windowsClosed.fetch_add(1, std::memory_order_relaxed);
    m_totalWaitUs.fetch_add(uint64_t(waitUs), std::memory_order_relaxed);
    return waitUs;
}

int64_t SpeedThrottle::account(int64_t bytes) {
    return usToMsUp(accountUs(bytes));
}

int64_t SpeedThrottle::throttle(int64_t bytes) {
    const int64_t us = accountUs(bytes);
    waitUs(us);
    return usToMsUp(us);
}

float SpeedThrottle::speedKBps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_speed;
}
