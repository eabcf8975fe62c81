#pragma once

// The one writer of the process at a time. SQLite lets one connection write while the others
// poll with their busy handler; a hand-over transaction of several seconds would make another
// thread's write fail when its busy time-out runs out. Threads of this process therefore queue
// here, without polling, and the busy handler only meets other processes (the shell extension's
// readers). The gate is re-entrant for its owner thread (an operation inside the owner's
// transaction).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kddb {

class WriteGate {
public:
    // False when the gate stayed taken for |timeout|.
    bool acquire(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const std::thread::id self = std::this_thread::get_id();
        if (m_depth > 0 && m_owner == self) {
            ++m_depth;
            return true;
        }
        if (!m_free.wait_for(lock, timeout, [this] { return m_depth == 0; }))
            return false;
        m_owner = self;
        m_depth = 1;
        return true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_depth > 0 && --m_depth == 0) {
            m_owner = std::thread::id();
            m_free.notify_one();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    std::thread::id m_owner;
    int m_depth = 0;
};

// Holds the gate for one scope.
class GateHold {
public:
    GateHold(WriteGate& gate, std::chrono::milliseconds timeout)
        : m_gate(gate), m_held(gate.acquire(timeout)) {}
    ~GateHold() {
        if (m_held)
            m_gate.release();
    }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;
    bool held() const { return m_held; }

private:
    WriteGate& m_gate;
    bool m_held;
};

}  // namespace kddb
