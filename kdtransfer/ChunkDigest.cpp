#include "kdtransfer/ChunkDigest.h"

#include <climits>
#include <string>
#include <utility>

#include "kdutils/ThreadHandoff.h"

ChunkDigest::ChunkDigest() = default;

ChunkDigest::~ChunkDigest() {
    stop();
}

void ChunkDigest::begin(const char* buffer, QThreadPool* pool) {
    std::unique_lock<std::mutex> lock(m_mutex);
    kdthread::wait(m_idle, lock, [this]() { return !m_busy; });
    m_buffer = buffer;
    m_pool = pool;
    m_active = true;
    m_checking = false;
    m_received = 0;
    m_digested = 0;
    m_done = nullptr;
    m_md5.reset();
}

void ChunkDigest::written(qint64 received) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_active || m_checking) {
        return;
    }
    if (received < m_received) {
        // The body begins again over the bytes digested so far: those go once no task reads them.
        kdthread::wait(m_idle, lock, [this]() { return !m_busy; });
        m_received = 0;
        m_digested = 0;
        m_md5.reset();
    }
    m_received = received;
    if (!m_busy && m_received - m_digested >= kStep) {
        startWork(lock);
    }
}

void ChunkDigest::check(const char* buffer, QThreadPool* pool, qint64 size, const QByteArray& expected,
                        std::function<void(bool)> done) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_active || m_buffer != buffer) {
        // Nothing was begun for these bytes: the chunk is digested whole.
        kdthread::wait(m_idle, lock, [this]() { return !m_busy; });
        m_buffer = buffer;
        m_pool = pool;
        m_received = 0;
        m_digested = 0;
        m_md5.reset();
    }
    m_active = true;
    m_checking = true;
    m_size = size;
    m_expected = expected;
    m_done = std::move(done);
    if (!m_busy) {
        startWork(lock);
    }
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

void ChunkDigest::startWork(std::unique_lock<std::mutex>&) {
    m_busy = true;
    QThreadPool* pool = m_pool ? m_pool : QThreadPool::globalInstance();
    pool->start(kdthread::Handed([this]() { work(); }));
}

void ChunkDigest::work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (!m_active || (!m_checking && m_received - m_digested < 1)) {
            break;
        }
        if (m_digested < m_received && (!m_checking || m_digested < m_size)) {
            // Nobody changes the digest or these bytes while this task is busy: a body that begins
            // again waits for it (written), and so do begin and stop.
            const qint64 from = m_digested;
            const qint64 to = m_checking ? qMin(m_received, m_size) : m_received;
            lock.unlock();
            m_md5.update(m_buffer + from, size_t(to - from));
            lock.lock();
            m_digested = to;
            continue;
        }
        if (!m_checking) {
            break;  // all digested; the next pieces start another task
        }
        // Checked: the digest taken on the way holds when it covers exactly the chunk's bytes.
        const qint64 size = m_size;
        const bool streamed = m_digested == size && m_received == size;
        const char* buffer = m_buffer;
        lock.unlock();
        std::string hex = streamed ? m_md5.hex() : std::string();
        if (hex.empty() && buffer && size >= 0 && size <= qint64(INT_MAX)) {
            hex = Md5Hash::getStringMd5(buffer, int(size));
        }
        lock.lock();
        const bool same =
            !hex.empty() && QByteArray::fromStdString(hex).compare(m_expected, Qt::CaseInsensitive) == 0;
        std::function<void(bool)> done = std::move(m_done);
        m_done = nullptr;
        m_active = false;
        m_checking = false;
        if (!done) {
            break;  // stopped meanwhile
        }
        // Handed over while still busy, so that stop() and the pool's owner wait for it.
        lock.unlock();
        done(same);
        lock.lock();
        break;
    }
    m_busy = false;
    m_idle.notify_all();
}
