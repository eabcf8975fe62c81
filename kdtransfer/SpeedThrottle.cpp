#include "kdtransfer/SpeedThrottle.h"

#include "platform/base/clock.h"

SpeedThrottle::SpeedThrottle(kdclock::Clock* clock) : m_clock(clock) {}

int64_t SpeedThrottle::now() const {
    return m_clock ? m_clock->monotonicMs() : kdclock::monotonicMs();
}

void SpeedThrottle::wait(int64_t ms) {
    if (ms <= 0)
        return;
    if (m_clock)
        m_clock->sleepMs(ms);
    else
        kdclock::sleepMs(ms);
}

void SpeedThrottle::setMaxSpeed(int bytesPerSecond) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxSpeed.store(bytesPerSecond, std::memory_order_relaxed);
    m_started = false;
    m_windowBytes = 0;
}

void SpeedThrottle::begin() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started) {
        m_started = true;
        m_windowStart = now();
        m_windowBytes = 0;
    }
}

int64_t SpeedThrottle::account(int64_t bytes) {
    if (bytes <= 0)
        return 0;
    int64_t waitMs = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int64_t max = m_maxSpeed.load(std::memory_order_relaxed);
        if (max <= 0)
            return 0;
        const int64_t t = now();
        if (!m_started) {
            m_started = true;
            m_windowStart = t;
            m_windowBytes = 0;
        }
        m_windowBytes += bytes;
        m_totalBytes.fetch_add(uint64_t(bytes), std::memory_order_relaxed);
        // ceil(bytes / max * 1000), exact in integers.
        const int64_t budget = (m_windowBytes * 1000 + max - 1) / max;
        // Negative while other callers still wait for the window's start.
        const int64_t elapsed = t - m_windowStart;
        if (elapsed < budget) {
            waitMs = budget - elapsed;
            m_speed = float((double(m_windowBytes) / 1024.0) / (double(budget) / 1000.0));
            // The next window begins when this wait ends.
            m_windowStart += budget;
            m_windowBytes = 0;
            m_windowsClosed.fetch_add(1, std::memory_order_relaxed);
            m_totalWaitMs.fetch_add(uint64_t(waitMs), std::memory_order_relaxed);
        }
    }
    return waitMs;
}

int64_t SpeedThrottle::throttle(int64_t bytes) {
    const int64_t ms = account(bytes);
    wait(ms);
    return ms;
}

float SpeedThrottle::speedKBps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_speed;
}
