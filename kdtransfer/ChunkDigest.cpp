#include "kdtransfer/internal/ChunkDigest.h"

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "kdutils/Md5Hash.h"
#include "kdutils/ThreadHandoff.h"
#include "platform/base/SignalStack.h"

// ---------------------------------------------------------------------------------------------
// ChunkDigestLanes

ChunkDigestLanes::ChunkDigestLanes(QThreadPool* pool) : m_pool(pool) {}

ChunkDigestLanes::~ChunkDigestLanes() {
    waitIdle();
}

void ChunkDigestLanes::waitIdle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    kdthread::wait(m_ended, lock, [this]() { return m_tasks == 0; });
}

void ChunkDigestLanes::add(ChunkDigest* digest) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waiting.push_back(digest);
    if (m_tasks < kMaxTasks) {
        ++m_tasks;
        m_pool->start(kdthread::Handed([this]() { work(); }));
    }
}

void ChunkDigestLanes::work() {
    kdsys::ensureSignalStack();
    // The digests this task holds; each is busy (nobody else touches its state or the bytes it
    // reads) until the task lets go of it.
    std::vector<ChunkDigest*> held;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            while (held.size() < size_t(kdmd5::kLanes) && !m_waiting.empty()) {
                held.push_back(m_waiting.front());
                m_waiting.pop_front();
            }
            if (held.empty()) {
                --m_tasks;
                m_ended.notify_all();
                return;
            }
        }
        // One round over the blocks that every held digest has ready (the fewest of them), side by
        // side; a digest with none ready is finished or let go of below.
        kdmd5::State* states[kdmd5::kLanes] = {};
        const unsigned char* data[kdmd5::kLanes] = {};
        std::vector<size_t> ready(held.size());
        size_t count = 0;
        for (size_t i = 0; i < held.size(); ++i) {
            ready[i] = held[i]->readyBlocks();
            if (ready[i] > 0 && (count == 0 || ready[i] < count)) {
                count = qMin(ready[i], kRoundBlocks);
            }
        }
        for (size_t i = 0; i < held.size(); ++i) {
            if (ready[i] > 0) {
                states[i] = held[i]->state();
                data[i] = held[i]->dataAt();
            }
        }
        kdmd5::blocksInLanes(states, data, count);
        std::vector<ChunkDigest*> kept;
        for (size_t i = 0; i < held.size(); ++i) {
            if (held[i]->digestedBlocks(ready[i] > 0 ? count : 0)) {
                kept.push_back(held[i]);
            }
        }
        held.swap(kept);
    }
}

// ---------------------------------------------------------------------------------------------
// ChunkDigest

ChunkDigest::ChunkDigest() {
    kdmd5::init(m_state);
}

ChunkDigest::~ChunkDigest() {
    stop();
}

void ChunkDigest::restart(const char* buffer, ChunkDigestLanes* lanes) {
    m_buffer = buffer;
    m_lanes = lanes;
    m_received = 0;
    m_digested = 0;
    kdmd5::init(m_state);
}

void ChunkDigest::begin(const char* buffer, ChunkDigestLanes* lanes) {
    std::unique_lock<std::mutex> lock(m_mutex);
    kdthread::wait(m_idle, lock, [this]() { return !m_busy; });
    restart(buffer, lanes);
    m_active = true;
    m_checking = false;
    m_done = nullptr;
}

void ChunkDigest::written(qint64 received) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_active || m_checking) {
        return;
    }
    if (received < m_received) {
        // The body begins again over the bytes digested so far: those go once no task reads them.
        kdthread::wait(m_idle, lock, [this]() { return !m_busy; });
        restart(m_buffer, m_lanes);
    }
    m_received = received;
    if (m_busy || m_received - m_digested < kStep || !m_lanes) {
        return;
    }
    m_busy = true;
    ChunkDigestLanes* lanes = m_lanes;
    lock.unlock();
    lanes->add(this);
}

void ChunkDigest::check(const char* buffer, ChunkDigestLanes* lanes, qint64 size, const QByteArray& expected,
                        std::function<void(bool)> done) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_active || m_buffer != buffer || m_lanes != lanes) {
        // Nothing was begun for these bytes: the chunk is digested whole.
        kdthread::wait(m_idle, lock, [this]() { return !m_busy; });
        restart(buffer, lanes);
    }
    m_active = true;
    m_checking = true;
    m_size = size;
    m_expected = expected;
    m_done = std::move(done);
    if (m_busy) {
        return;  // the task that holds the digest ends the check
    }
    m_busy = true;
    lock.unlock();
    lanes->add(this);
}

void ChunkDigest::stop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_active = false;
    m_checking = false;
    m_done = nullptr;
    kdthread::wait(m_idle, lock, [this]() { return !m_busy; });
}

qint64 ChunkDigest::digested() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_digested;
}

size_t ChunkDigest::readyBlocks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_active) {
        return 0;
    }
    const qint64 end = m_checking ? qMin(m_received, m_size) : m_received;
    return end > m_digested ? size_t(end - m_digested) / kdmd5::kBlock : 0;
}

const unsigned char* ChunkDigest::dataAt() const {
    // Only the task holding the digest calls this; m_buffer and m_digested change only while it is
    // not held, or by that task.
    return reinterpret_cast<const unsigned char*>(m_buffer) + m_digested;
}

void ChunkDigest::release(std::unique_lock<std::mutex>&) {
    m_busy = false;
    m_idle.notify_all();
}

bool ChunkDigest::digestedBlocks(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_digested += qint64(count * kdmd5::kBlock);
    if (!m_active) {
        release(lock);
        return false;
    }
    const qint64 end = m_checking ? qMin(m_received, m_size) : m_received;
    if (end - m_digested >= qint64(kdmd5::kBlock)) {
        return true;  // more blocks ready: another round
    }
    if (!m_checking) {
        release(lock);  // the next kStep bytes bring it back
        return false;
    }
    // Checked: the digest taken on the way holds when the transport reported exactly the chunk's
    // bytes; otherwise the whole chunk is digested again from the buffer.
    const qint64 size = m_size;
    const bool streamed = m_received == size;
    const qint64 from = m_digested;
    const char* buffer = m_buffer;
    lock.unlock();
    std::string hex;
    if (streamed) {
        hex = kdmd5::finish(m_state, reinterpret_cast<const unsigned char*>(buffer) + from,
                            size_t(size - from));
    } else if (buffer && size >= 0 && size <= qint64(INT_MAX)) {
        hex = Md5Hash::getStringMd5(buffer, int(size));
    }
    lock.lock();
    const bool same =
        !hex.empty() && QByteArray::fromStdString(hex).compare(m_expected, Qt::CaseInsensitive) == 0;
    std::function<void(bool)> done = std::move(m_done);
    m_done = nullptr;
    m_active = false;
    m_checking = false;
    if (done) {
        // Handed over while still busy, so that stop() and the pool's owner wait for it.
        lock.unlock();
        done(same);
        lock.lock();
    }
    release(lock);
    return false;
}
