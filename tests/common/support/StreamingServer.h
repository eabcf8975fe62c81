#pragma once

// A server on 127.0.0.1 that answers every request with a reply whose body it streams from one
// small block, on threads of its own: a body announced with a Content-Length (sent whole unless the
// peer goes away first), or an endless one without a length (ended by the connection's end, which never
// comes). It never holds the body, so that a test can send replies far longer than it could keep and see how
// much the client took before it hung up. A request whose path holds "/small" gets a short whole reply ("{}")
// instead.

#include <QString>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kdtest {

class StreamingServer {
public:
    enum class Framing {
        Announced,  // Content-Length: |announced|, then that many bytes
        Endless,    // no length: bytes until the peer goes away
    };

    explicit StreamingServer(Framing framing, qint64 announced = qint64(300) << 20);
    ~StreamingServer();
    StreamingServer(const StreamingServer&) = delete;
    StreamingServer& operator=(const StreamingServer&) = delete;

    // http://127.0.0.1:PORT/ + |path|.
    QString url(const QString& path = QString()) const;
    // Body bytes written so far, over every connection.
    qint64 bodyBytesSent() const { return m_sent.load(); }
    // Waits until |count| connections have ended because their peer closed them (a write failed
    // or the peer's end was seen).
    bool waitForHangUps(int count, int timeoutMs = 60000) const;
    int hangUps() const;

private:
    void acceptLoop();
    void serve(int fd);

    Framing m_framing;
    qint64 m_announced;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sent{0};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    int m_hangUps = 0;
    std::thread m_acceptor;
    std::vector<std::thread> m_connections;  // the acceptor's only
};

// The peak resident size of this process since the last resetPeakResident(), in bytes (VmHWM).
qint64 peakResident();
// Starts a new peak from the present resident size; false when the system does not allow it.
bool resetPeakResident();

}  // namespace kdtest
