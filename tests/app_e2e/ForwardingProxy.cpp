/*
 * Runs a small proxy on a loopback port that speaks SOCKS5, HTTP CONNECT and plain absolute-URI
 * HTTP, connects on to loopback addresses, and logs what it was asked for. An acceptor thread
 * hands each connection to a worker thread, which picks the protocol by the first byte, checks the
 * credentials if some are required, notes an entry and then moves the bytes. The log, the required
 * credentials, the set of open sockets and the list of workers are shared between the threads
 * under one mutex. stop() ends the acceptor first, then shuts the open sockets down so that
 * blocked workers return and can be joined; start() calls it before it listens anew.
 */
#include "ForwardingProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QList>
#include <cstring>

namespace kdtest {

namespace {

// Loops because recv may hand over fewer bytes than asked for. False when the peer closes or fails
// before |size| bytes came; |data| may then be partly filled.
bool readExact(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends
        // the whole process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool writeAll(int fd, const QByteArray& data) {
    return writeAll(fd, data.constData(), size_t(data.size()));
}

// Copies both ways until both sides have closed (a tunnel).
void relay(int a, int b) {
    bool aOpen = true;
    bool bOpen = true;
    char buffer[65536];
    while (aOpen || bOpen) {
        // poll skips a negative descriptor, so a side that has finished no longer wakes the loop
        // while the other way still runs.
        pollfd fds[2] = {{aOpen ? a : -1, POLLIN, 0}, {bOpen ? b : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            const int from = i == 0 ? a : b;
            const int to = i == 0 ? b : a;
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            // End of input on one side closes only the writing half of the other, so a peer that
            // has finished sending still gets its answer. The test of n comes first: a negative n
            // never reaches writeAll as a huge size.
            if (n <= 0 || !writeAll(to, buffer, size_t(n))) {
                (i == 0 ? aOpen : bOpen) = false;
                ::shutdown(to, SHUT_WR);
                if (n < 0) {
                    return;
                }
            }
        }
    }
}

// Reads up to and including the blank line that ends a request head; |rest| keeps what came after.
bool readHead(int fd, QByteArray& pending, QByteArray& head) {
    char buffer[8192];
    while (true) {
        // The whole buffer is searched again after each read, so a blank line split over two reads
        // is still found. Bytes behind it, a body or the next request, stay in |pending| for the
        // caller.
        const int end = pending.indexOf("\r\n\r\n");
        if (end >= 0) {
            head = pending.left(end + 4);
            pending.remove(0, end + 4);
            return true;
        }
        // A head that has not ended after 1 MiB is given up, so that |pending| cannot grow without
        // bound.
        if (pending.size() > (1 << 20)) {
            return false;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        pending.append(buffer, int(n));
    }
}

// The credentials a request head carries for the proxy ("user:password" of a Basic one, the
// field's value otherwise); null without any.
QByteArray proxyCredentials(const QByteArray& head) {
    for (const QByteArray& line : head.split('\n')) {
        const QByteArray field = line.trimmed();
        const int colon = field.indexOf(':');
        if (colon <= 0 || field.left(colon).trimmed().toLower() != "proxy-authorization") {
            continue;
        }
        const QByteArray value = field.mid(colon + 1).trimmed();
        if (value.left(6).toLower() == "basic ") {
            return QByteArray::fromBase64(value.mid(6).trimmed());
        }
        return value;
    }
    return QByteArray();
}

// The body length a head announces; 0 when the field is absent or is not a number.
qint64 contentLengthOf(const QByteArray& head) {
    for (const QByteArray& line : head.split('\n')) {
        const QByteArray field = line.trimmed();
        const int colon = field.indexOf(':');
        if (colon > 0 && field.left(colon).trimmed().toLower() == "content-length") {
            return field.mid(colon + 1).trimmed().toLongLong();
        }
    }
    return 0;
}

void splitHostPort(const QString& text, QString& host, int& port, int defaultPort) {
    // Splits at the last colon: "localhost:8080" gives port 8080, "localhost" the default port.
    // Text after the colon that is no number gives port 0, which connectTo() refuses.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    host = colon < 0 ? text : text.left(colon);
    port = colon < 0 ? defaultPort : text.mid(colon + 1).toInt();
}

}  // namespace

ForwardingProxy::ForwardingProxy(const QStringList& localNames) : m_names(localNames) {}

ForwardingProxy::~ForwardingProxy() {
    stop();
}

// Listens on |port|, or with 0 on the port of the last successful start, so a proxy that was
// stopped can come back at the same address. On failure m_listener stays negative, and stop() then
// has nothing to do.
bool ForwardingProxy::start(int port) {
    stop();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port > 0 ? port : m_port));
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    // Read back through getsockname, as the system picks the port when 0 is bound.
    m_port = ntohs(address.sin_port);
    m_listener = fd;
    m_acceptor = std::thread([this, fd]() { acceptLoop(fd); });
    return true;
}

// Does nothing when no listener is set, so repeated calls and the destructor's call are harmless.
// It returns only after the acceptor and every worker have ended.
void ForwardingProxy::stop() {
    if (m_listener < 0) {
        return;
    }
    const char byte = 1;
    // The byte makes the pipe readable and wakes the acceptor's poll; shutting the listener down
    // is the other way to wake it if the write fails.
    if (::write(m_wake[1], &byte, 1) != 1) {
        ::shutdown(m_listener, SHUT_RDWR);
    }
    // The acceptor polls the listener and the pipe, so these are closed only after it has ended.
    // From here on no new client or worker can be added.
    m_acceptor.join();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    m_listener = -1;
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // untrack() closes a socket under this same lock, so a number found in the set still
        // belongs to the socket that was tracked and not to a later one. Shutdown wakes a worker
        // blocked in recv or poll; the close is left to the worker.
        for (int fd : m_open) {
            ::shutdown(fd, SHUT_RDWR);
        }
        workers.swap(m_workers);
    }
    // Joined without the lock: a worker needs it in untrack() and note() before it can end.
    for (std::thread& t : workers) {
        t.join();
    }
}

std::vector<ForwardingProxy::Entry> ForwardingProxy::log() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

void ForwardingProxy::clearLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
}

void ForwardingProxy::note(const Entry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.push_back(entry);
}

// Kept as "user:password", the form that proxyCredentials() and the SOCKS5 login both produce.
// Even an empty user and password give ":", which is not null and so still demands a login.
void ForwardingProxy::requireCredentials(const QByteArray& user, const QByteArray& password) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_credentials = user + ':' + password;
}

bool ForwardingProxy::admits(const QByteArray& credentials) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Null means that no credentials were ever required, and then anything is admitted, including
    // a request without any.
    return m_credentials.isNull() || credentials == m_credentials;
}

// Answers 407 until a head carries the right credentials. On true, |head| is the admitted request,
// which may be a later one than the caller passed in, and |pending| holds what followed it. False
// means that the connection ended first.
bool ForwardingProxy::admitHead(int client, QByteArray& pending, QByteArray& head) {
    while (true) {
        const QByteArray credentials = proxyCredentials(head);
        if (admits(credentials)) {
            return true;
        }
        const QList<QByteArray> request = head.left(head.indexOf("\r\n")).split(' ');
        Entry entry{request.value(0) == "CONNECT" ? QStringLiteral("connect") : QStringLiteral("http"),
                    QString::fromLatin1(request.value(1)), request.value(0) + ' ' + request.value(1), false};
        entry.denied = true;
        entry.credentials = credentials;
        note(entry);
        // The body goes unread into nothing; the client may try again on this connection.
        qint64 left = contentLengthOf(head);
        // The refused body has to be skipped exactly, or its bytes would be read as the next head.
        // With a length of 10 and 4 bytes in |pending|, those 4 are dropped and 6 more are read
        // from the socket.
        const qint64 first = std::min<qint64>(left, pending.size());
        pending.remove(0, int(first));
        left -= first;
        char buffer[65536];
        while (left > 0) {
            const ssize_t n = ::recv(client, buffer, size_t(std::min<qint64>(left, sizeof buffer)), 0);
            if (n <= 0) {
                return false;
            }
            left -= n;
        }
        if (!writeAll(client,
                      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                      "realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n") ||
            !readHead(client, pending, head)) {
            return false;
        }
    }
}

void ForwardingProxy::track(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.insert(fd);
}

// Erase and close happen under one lock; otherwise stop() could shut down a number that the system
// had already given to another socket.
void ForwardingProxy::untrack(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.erase(fd);
    ::close(fd);
}

void ForwardingProxy::acceptLoop(int listener) {
    while (true) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // Anything on the pipe means stop(); an error or hang-up on the listener ends the loop as
        // well.
        if (::poll(fds, 2, -1) < 0 || fds[1].revents || (fds[0].revents & (POLLERR | POLLHUP))) {
            return;
        }
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        // Held until the worker is in the list, so a client that leaves at once cannot be
        // untracked halfway. Finished threads stay in m_workers until stop() joins them.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open.insert(client);
        m_workers.emplace_back([this, client]() { serve(client); });
    }
}

int ForwardingProxy::connectTo(const QString& host, int port) {
    if (port < 1 || port > 65535 ||
        (!m_names.contains(host, Qt::CaseInsensitive) && host != QLatin1String("127.0.0.1"))) {
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Tracked so that stop() can also wake a worker that waits on this side; untrack() closes it.
    track(fd);
    return fd;
}

void ForwardingProxy::serve(int client) {
    char first = 0;
    // Peeked, so the byte is still there for the handler. A SOCKS5 greeting starts with the
    // version, 5, while an HTTP request starts with a letter of its method.
    if (::recv(client, &first, 1, MSG_PEEK) == 1) {
        if (first == 5) {
            serveSocks5(client);
        } else {
            serveHttp(client);
        }
    }
    untrack(client);
}

void ForwardingProxy::serveSocks5(int client) {
    char greeting[2];
    if (!readExact(client, greeting, 2)) {
        return;
    }
    // The count is an unsigned byte; through a signed char 200 would read as -56, hence the cast
    // here and at the lengths below.
    QByteArray methods(quint8(greeting[1]), '\0');
    if (!readExact(client, methods.data(), size_t(methods.size()))) {
        return;
    }
    bool open = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        open = m_credentials.isNull();
    }
    // Method 0 is no authentication, 2 is user name and password. Exactly one is acceptable,
    // depending on whether credentials are set; a client that does not offer it gets 0xff, meaning
    // none.
    const char method = open ? '\0' : '\x02';
    if (!methods.contains(method)) {
        writeAll(client, QByteArray("\x05\xff", 2));
        return;
    }
    if (!writeAll(client, QByteArray("\x05", 1) + method)) {
        return;
    }
    if (!open) {
        // RFC 1929: version 1, the user name and the password, each after its length.
        char version = 0;
        char length = 0;
        QByteArray user;
        QByteArray password;
        if (!readExact(client, &version, 1) || !readExact(client, &length, 1)) {
            return;
        }
        user.resize(quint8(length));
        if (!readExact(client, user.data(), size_t(user.size())) || !readExact(client, &length, 1)) {
            return;
        }
        password.resize(quint8(length));
        if (!readExact(client, password.data(), size_t(password.size()))) {
            return;
        }
        const QByteArray credentials = user + ':' + password;
        if (!admits(credentials)) {
            Entry entry{QStringLiteral("socks5"), QString(), QByteArray(), false};
            entry.denied = true;
            entry.credentials = credentials;
            note(entry);
            writeAll(client, QByteArray("\x01\x01", 2));
            return;
        }
        // The length is given because the status byte for success is 0, which would otherwise end
        // the text.
        if (!writeAll(client, QByteArray("\x01\x00", 2))) {
            return;
        }
    }
    unsigned char request[4];
    if (!readExact(client, reinterpret_cast<char*>(request), 4)) {
        return;
    }
    QString host;
    // Address type 1 is four IPv4 bytes, 3 a name after its length byte.
    if (request[3] == 1) {
        unsigned char ip[4];
        if (!readExact(client, reinterpret_cast<char*>(ip), 4)) {
            return;
        }
        host = QStringLiteral("%1.%2.%3.%4").arg(ip[0]).arg(ip[1]).arg(ip[2]).arg(ip[3]);
    } else if (request[3] == 3) {
        char length = 0;
        QByteArray name;
        if (!readExact(client, &length, 1)) {
            return;
        }
        name.resize(quint8(length));
        if (!readExact(client, name.data(), size_t(name.size()))) {
            return;
        }
        host = QString::fromLatin1(name);
    } else {
        return;  // IPv6 is not served
    }
    unsigned char portBytes[2];
    if (!readExact(client, reinterpret_cast<char*>(portBytes), 2)) {
        return;
    }
    // High byte first: 0x1f 0x90 is 31 * 256 + 144 = 8080.
    const int port = portBytes[0] << 8 | portBytes[1];
    Entry entry{QStringLiteral("socks5"), QStringLiteral("%1:%2").arg(host).arg(port), QByteArray(), false};
    // Only command 1, CONNECT, is carried out; others get the same refusal as an unreachable host.
    const int server = request[1] == 1 ? connectTo(host, port) : -1;
    entry.refused = server < 0;
    // Noted before the reply, so a client that has its answer already finds the entry in the log.
    note(entry);
    // Reply: version, status (0 granted, 4 host unreachable), reserved, IPv4 0.0.0.0:0.
    QByteArray reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    reply[1] = server < 0 ? '\x04' : '\x00';
    if (!writeAll(client, reply) || server < 0) {
        return;
    }
    relay(client, server);
    untrack(server);
}

void ForwardingProxy::serveHttp(int client) {
    QByteArray pending;
    QByteArray head;
    if (!readHead(client, pending, head) || !admitHead(client, pending, head)) {
        return;
    }
    const QList<QByteArray> line = head.left(head.indexOf("\r\n")).split(' ');
    if (line.size() != 3) {
        return;
    }
    if (line[0] == "CONNECT") {
        QString host;
        int port = 0;
        splitHostPort(QString::fromLatin1(line[1]), host, port, 443);
        Entry entry{QStringLiteral("connect"), QString::fromLatin1(line[1]), QByteArray(), false};
        const int server = connectTo(host, port);
        entry.refused = server < 0;
        note(entry);
        if (server < 0) {
            writeAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // The client may have sent tunnel data right behind the head; it goes to the server before
        // the relay, which reads only from the sockets.
        if (writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && writeAll(server, pending)) {
            relay(client, server);
        }
        untrack(server);
        return;
    }

    // Absolute-URI requests, forwarded one by one in origin form to the host of the first; the
    // answers go back as they come.
    int server = -1;
    QString target;
    std::thread answers;
    while (true) {
        const QList<QByteArray> request = head.left(head.indexOf("\r\n")).split(' ');
        const QByteArray uri = request.value(1);
        if (request.size() != 3 || !uri.startsWith("http://")) {
            break;
        }
        const int pathStart = uri.indexOf('/', 7);
        const QString authority = QString::fromLatin1(uri.mid(7, pathStart < 0 ? -1 : pathStart - 7));
        const QByteArray path = pathStart < 0 ? QByteArray("/") : uri.mid(pathStart);
        if (server >= 0 && authority != target) {
            break;  // one origin per connection
        }
        Entry entry{QStringLiteral("http"), authority, request[0] + ' ' + path, false};
        if (server < 0) {
            QString host;
            int port = 0;
            splitHostPort(authority, host, port, 80);
            server = connectTo(host, port);
            target = authority;
            if (server < 0) {
                entry.refused = true;
                note(entry);
                writeAll(client,
                         "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            const int from = server;
            // Answers are copied on a thread of their own while this one reads requests and
            // bodies. When the server closes, shutting the client down also wakes this worker from
            // its wait for the next head.
            answers = std::thread([from, client]() {
                char buffer[65536];
                ssize_t n = 0;
                while ((n = ::recv(from, buffer, sizeof buffer, 0)) > 0 &&
                       writeAll(client, buffer, size_t(n))) {
                }
                ::shutdown(client, SHUT_RDWR);
            });
        }
        // Noted before it is forwarded, so a request that breaks off later is in the log too.
        note(entry);
        // The head in origin form, without the headers meant for the proxy.
        QByteArray forwarded = request[0] + ' ' + path + ' ' + request[2] + "\r\n";
        qint64 contentLength = 0;
        bool chunked = false;
        const QList<QByteArray> lines = head.split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray field = lines[i].trimmed();
            if (field.isEmpty()) {
                continue;
            }
            const QByteArray name = field.left(field.indexOf(':')).trimmed().toLower();
            const QByteArray value = field.mid(field.indexOf(':') + 1).trimmed();
            if (name.startsWith("proxy-")) {
                continue;
            }
            if (name == "content-length") {
                contentLength = value.toLongLong();
            } else if (name == "transfer-encoding") {
                chunked = true;
            }
            forwarded += field + "\r\n";
        }
        forwarded += "\r\n";
        if (chunked || !writeAll(server, forwarded)) {
            break;  // a chunked body is not forwarded: the test would see the request fail
        }
        // The body: what came with the head, then the rest.
        const qint64 first = std::min<qint64>(contentLength, pending.size());
        // |pending| may reach into the next request: with a length of 5 and 12 bytes there, 5 are
        // sent and 7 stay for readHead().
        if (!writeAll(server, pending.constData(), size_t(first))) {
            break;
        }
        pending.remove(0, int(first));
        qint64 left = contentLength - first;
        char buffer[65536];
        while (left > 0) {
            const ssize_t n = ::recv(client, buffer, size_t(std::min<qint64>(left, sizeof buffer)), 0);
            if (n <= 0 || !writeAll(server, buffer, size_t(n))) {
                // The break leaves only the inner loop; -1 tells a broken body from a complete
                // one, where |left| is 0.
                left = -1;
                break;
            }
            left -= n;
        }
        // Credentials are checked for each request, not once per connection.
        if (left < 0 || !readHead(client, pending, head) || !admitHead(client, pending, head)) {
            break;
        }
    }
    if (server >= 0) {
        ::shutdown(server, SHUT_RDWR);
        // The shutdown ends the answer thread's recv. It is joined before the socket is closed, so
        // it never reads from a reused number, and because destroying a joinable std::thread would
        // end the program.
        answers.join();
        untrack(server);
    }
}

}  // namespace kdtest
