/*
 * Serves HTTP replies from plain sockets on the loopback address. The constructor opens a listener
 * and starts an accepting thread, which gives each connection a thread of its own that reads one
 * request, writes one reply and closes the socket. The threads wait in polls of 100 ms and look at
 * the stop flag in between, so the destructor can set it and then join them. Body bytes are
 * counted in an atomic, while connections lost to the peer are counted under a mutex whose
 * condition variable wakes the waiting test. The process's peak memory is read and reset through
 * /proc.
 */
#include "common/support/StreamingServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <chrono>

namespace kdtest {

namespace {

// Reads the request head and its body (by Content-Length) into |data|; false when the peer went
// away.
bool readRequest(int fd, const std::atomic<bool>& stop, QByteArray& data) {
    // Total length of head and body, -1 until the blank line that ends the head has arrived.
    qint64 need = -1;
    char buf[65536];
    while (!stop.load()) {
        if (need < 0) {
            const int end = data.indexOf("\r\n\r\n");
            if (end >= 0) {
                qint64 length = 0;
                for (const QByteArray& line : data.left(end).split('\n')) {
                    const QByteArray l = line.trimmed();
                    if (l.toLower().startsWith("content-length:")) {
                        length = l.mid(15).trimmed().toLongLong();
                    }
                }
                // A blank line found at 120 with a Content-Length of 30 needs 120 + 4 + 30 = 154
                // bytes. Without that header the request ends with its head.
                need = end + 4 + length;
            }
        }
        if (need >= 0 && data.size() >= need) {
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return false;
        }
        data.append(buf, int(n));
    }
    return false;
}

// Writes all of |data|; false when the peer went away (or the server stops).
bool writeAll(int fd, const char* data, size_t size, const std::atomic<bool>& stop) {
    while (size > 0) {
        if (stop.load()) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        if (p.revents & (POLLERR | POLLHUP)) {
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test program. MSG_DONTWAIT sends what fits now, since a blocking send of a
        // large block could sleep past the stop flag.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// |name| includes the colon. The kernel gives the value in kB, so "VmHWM: 5120 kB" becomes 5120 *
// 1024 = 5242880 bytes; -1 when the file or the field is not there.
qint64 statusField(const char* name) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(name)) {
            return line.mid(int(qstrlen(name))).trimmed().split(' ').first().toLongLong() * 1024;
        }
    }
    return -1;
}

}  // namespace

StreamingServer::StreamingServer(Framing framing, qint64 announced)
    : m_framing(framing), m_announced(announced) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one and getsockname() reads it back. If a step
    // fails, no thread starts and m_port stays 0.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
    }
    m_port = ntohs(addr.sin_port);
    m_acceptor = std::thread([this]() { acceptLoop(); });
}

StreamingServer::~StreamingServer() {
    m_stop = true;
    if (m_acceptor.joinable()) {
        // The acceptor ends first: it is what adds to m_connections, so the list no longer grows
        // while the loop below joins it.
        m_acceptor.join();
    }
    for (std::thread& t : m_connections) {
        t.join();
    }
    if (m_listener >= 0) {
        ::close(m_listener);
    }
}

QString StreamingServer::url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1/").arg(m_port) + path;
}

int StreamingServer::hangUps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hangUps;
}

bool StreamingServer::waitForHangUps(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&]() { return m_hangUps >= count; });
}

void StreamingServer::acceptLoop() {
    while (!m_stop.load()) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            m_connections.emplace_back([this, fd]() { serve(fd); });
        }
    }
}

void StreamingServer::serve(int fd) {
    static const QByteArray block(256 * 1024, 'z');
    QByteArray request;
    bool peerGone = !readRequest(fd, m_stop, request);
    if (!peerGone && request.left(request.indexOf("\r\n")).contains("/small")) {
        // A short whole reply, for a first request that sets up the client's threads.
        const QByteArray small("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
        writeAll(fd, small.constData(), size_t(small.size()), m_stop);
        ::close(fd);
        return;
    }
    if (!peerGone) {
        const QByteArray head =
            m_framing == Framing::Announced
                ? "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      QByteArray::number(m_announced) + "\r\n\r\n"
                : QByteArray(
                      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      "Connection: close\r\n\r\n");
        peerGone = !writeAll(fd, head.constData(), size_t(head.size()), m_stop);
        qint64 left = m_announced;
        while (!peerGone && !m_stop.load()) {
            if (m_framing == Framing::Announced) {
                if (left == 0) {
                    break;
                }
                // The last block is cut to what is left of the announced length. The default of
                // 300 MiB takes 1200 blocks of 256 KiB.
                const size_t n = size_t(qMin<qint64>(left, block.size()));
                peerGone = !writeAll(fd, block.constData(), n, m_stop);
                if (!peerGone) {
                    left -= qint64(n);
                    // Counted once the block is written in full; a block broken off by the peer
                    // adds nothing.
                    m_sent += qint64(n);
                }
            } else {
                peerGone = !writeAll(fd, block.constData(), size_t(block.size()), m_stop);
                if (!peerGone) {
                    m_sent += block.size();
                }
            }
        }
    }
    ::close(fd);
    // writeAll() and readRequest() also give false when the server stops, and such an end is not a
    // hang-up of the peer.
    if (peerGone && !m_stop.load()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_hangUps;
        m_changed.notify_all();
    }
}

qint64 peakResident() {
    return statusField("VmHWM:");
}

bool resetPeakResident() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

}  // namespace kdtest
