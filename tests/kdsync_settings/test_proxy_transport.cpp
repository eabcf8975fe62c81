// The proxy of the user settings, applied at login, carries the API client's requests (Qt's
// network manager) and the chunk requests (libcurl) alike, with its credentials.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QNetworkProxy>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kdsync/core/settings/SettingEffects.h"
#include "kdtvsdk/CurlChunkTransport.h"
#include "kdtvsdk/HttpBase.h"
#include "kdtvsdk/RawResponder.h"
#include "platform/log/kdLog.h"

namespace {

// The destination of every request: never resolved here, only named to the proxy.
const QString kRemote = QStringLiteral("http://tervio.invalid:8080/clouddrive");

// The chunk transport's answer, waited for on the test's thread.
class WaitingCallback : public HttpCallback {
public:
    // The result and the flag are set under one lock, so a waiter that sees m_done also sees the
    // result that belongs to it.
    void OnCallback(int result, QObject*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
        m_done = true;
        m_changed.notify_all();
    }
    bool wait(int& result) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers an answer that arrives before the wait begins, which returns at
        // once, and wake-ups without an answer. After 60 seconds it gives up and leaves result
        // untouched, so a lost callback fails the test instead of hanging it.
        if (!m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_done; })) {
            return false;
        }
        result = m_result;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // A flag of its own is needed because 0 is a real result, the one for success, and so cannot
    // mean "no answer yet".
    bool m_done = false;
    int m_result = 0;
};

// One chunk-style POST through the libcurl transport; its result.
int postThroughCurl(const QString& url) {
    static const char body[] = "x";
    RawHeaderPairList replyHeaders;
    std::vector<char> buffer(4096);
    int received = 0;
    WaitingCallback callback;
    QObject context;
    // A nonzero return is treated as a request that never started, so no callback is waited for.
    if (CurlChunkTransport::instance().post(url, {}, body, 1, &replyHeaders, buffer.data(),
                                            int(buffer.size()), &received, &callback, &context, false,
                                            true) != 0) {
        return -1;
    }
    int result = -1;
    // -2 marks an answer that did not come in time, and -1 above a request that was not taken on.
    // Both differ from the 0 the tests expect.
    return callback.wait(result) ? result : -2;
}

// One blocking POST of the API client (Qt's network manager); its result.
int postThroughApiClient(const QString& url) {
    RawHeaderPairList replyHeaders;
    QByteArray replyBody;
    return HttpBase::getInstance().syncPost(url, {}, "c=", replyHeaders, replyBody);
}

// A SOCKS5 proxy (RFC 1928, user/password of RFC 1929) on 127.0.0.1 that answers every HTTP
// request it is asked to carry with 200 "ok"; it records the credentials, the destination and the
// request line of each connection.
class Socks5Proxy {
public:
    struct Session {
        QByteArray user;
        QByteArray password;
        QByteArray host;
        int port = 0;
        QByteArray requestLine;
    };

    // The address is left with port 0, so the system picks a free one and getsockname reads it
    // back. If a step fails, m_port stays 0 and no thread is started; the test checks the port
    // before using the proxy.
    Socks5Proxy() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(m_listen, 16) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        m_port = ntohs(addr.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    // The acceptor is joined first because it is the one that adds to m_connections: after that
    // the vector no longer changes and can be walked without a lock. The listening socket is
    // closed last, when nobody polls it any more.
    ~Socks5Proxy() {
        m_stop = true;
        if (m_acceptor.joinable()) {
            m_acceptor.join();
        }
        for (std::thread& t : m_connections) {
            t.join();
        }
        if (m_listen >= 0) {
            ::close(m_listen);
        }
    }

    int port() const { return m_port; }
    // Returns a copy, since connection threads may still be adding sessions while the caller looks
    // at them.
    std::vector<Session> sessions() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sessions;
    }

private:
    void acceptLoop() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            // Waking every 50 ms lets the loop notice m_stop; a blocking accept would keep the
            // destructor waiting.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // The connection's thread owns the descriptor and closes it after serve, whichever
                // way serve returns.
                m_connections.emplace_back([this, fd] {
                    serve(fd);
                    ::close(fd);
                });
            }
        }
    }

    // Reads exactly |n| bytes; false on end, error or stop.
    bool readExactly(int fd, QByteArray& out, int n) {
        // Callers pass the same array as the target and as the source of the length. That works
        // because n is a copy made before this line clears the array. With n = 0 the loop is
        // skipped and the result is true with an empty array.
        out.clear();
        while (out.size() < n) {
            if (m_stop) {
                return false;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            char buf[512];
            // Asking for no more than what is still missing keeps bytes of the next field in the
            // socket for the next call.
            const ssize_t got = ::recv(fd, buf, std::min<size_t>(sizeof(buf), size_t(n - out.size())), 0);
            if (got <= 0) {
                return false;
            }
            out.append(buf, int(got));
        }
        return true;
    }
    bool writeAll(int fd, const QByteArray& data) {
        // A short write counts as failure. MSG_NOSIGNAL turns a closed peer into an error return,
        // where SIGPIPE would end the whole test program.
        return ::send(fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL) == data.size();
    }

    // Walks the handshake in its fixed order: greeting, credentials, connect request, then the
    // HTTP request inside the tunnel. Any failed step returns early without recording a session,
    // so m_sessions holds complete requests only.
    void serve(int fd) {
        Session s;
        QByteArray b;
        // The greeting is the version 5, a count and that many method bytes. After the condition b
        // holds just the methods.
        if (!readExactly(fd, b, 2) || uchar(b.at(0)) != 5 || !readExactly(fd, b, uchar(b.at(1)))) {
            return;
        }
        // Method 2 is user and password. A client that does not offer it is let in with method 0,
        // and its session then shows empty credentials, which the test would notice.
        const bool offersPassword = b.contains(char(2));
        if (!writeAll(fd, QByteArray::fromHex(offersPassword ? "0502" : "0500"))) {
            return;
        }
        if (offersPassword) {
            // Version 1, then the user and the password, each behind a length byte. Whatever
            // arrives is accepted; comparing it is left to the test.
            if (!readExactly(fd, b, 2) || uchar(b.at(0)) != 1 || !readExactly(fd, s.user, uchar(b.at(1))) ||
                !readExactly(fd, b, 1) || !readExactly(fd, s.password, uchar(b.at(0))) ||
                !writeAll(fd, QByteArray::fromHex("0100"))) {
                return;
            }
        }
        if (!readExactly(fd, b, 4) || uchar(b.at(0)) != 5 || uchar(b.at(1)) != 1) {
            return;
        }
        // Address type 3 is a name behind a length byte, type 1 is four bytes of IPv4, and
        // anything else is read as sixteen bytes of IPv6.
        if (uchar(b.at(3)) == 3) {
            if (!readExactly(fd, b, 1) || !readExactly(fd, s.host, uchar(b.at(0)))) {
                return;
            }
        } else if (!readExactly(fd, s.host, uchar(b.at(3)) == 1 ? 4 : 16)) {
            return;
        }
        if (!readExactly(fd, b, 2) || !writeAll(fd, QByteArray::fromHex("05000001000000000000"))) {
            return;
        }
        // The port is in network byte order: 8080 arrives as 0x1F 0x90, and 31 * 256 + 144 = 8080.
        s.port = (uchar(b.at(0)) << 8) | uchar(b.at(1));
        // The carried HTTP request: its head, then a body of Content-Length bytes.
        QByteArray head;
        // Read byte by byte so that nothing of the body is taken along with the head.
        while (!head.endsWith("\r\n\r\n")) {
            if (!readExactly(fd, b, 1)) {
                return;
            }
            head += b;
        }
        s.requestLine = head.left(head.indexOf("\r\n"));
        int length = 0;
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:")) {
                // "content-length:" is 15 characters long; trimmed also removes the carriage
                // return that splitting at the line feed leaves.
                length = line.mid(15).trimmed().toInt();
            }
        }
        // The body is read although nobody looks at it, because closing a socket with unread data
        // can reset the connection before the client has its answer.
        if (length > 0 && !readExactly(fd, b, length)) {
            return;
        }
        {
            // Recorded before the answer is sent, so a client that has its reply can rely on its
            // session being in sessions().
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sessions.push_back(s);
        }
        writeAll(fd,
                 "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: "
                 "close\r\n\r\nok");
    }

    int m_listen = -1;
    int m_port = 0;
    // Atomic because the destructor sets it while the acceptor and the connection threads read it.
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::vector<std::thread> m_connections;  // touched by the acceptor only, joined after it
    mutable std::mutex m_mutex;
    std::vector<Session> m_sessions;
};

UserSettingInfo proxySettings(int type, int port) {
    UserSettingInfo user;
    user.isProxy = true;
    user.proxyType = type;
    user.proxyHost = QStringLiteral("127.0.0.1");
    user.proxyPort = port;
    user.proxyUser = QStringLiteral("proxy-user");
    user.proxyPassword = QStringLiteral("proxy-pass");
    return user;
}

class LoginProxyTransport : public ::testing::Test {
protected:
    // The application proxy is process-wide, and TearDown also runs after a failed assertion, so a
    // failing test does not pass its proxy on to the next.
    void TearDown() override { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); }
};

}  // namespace

TEST_F(LoginProxyTransport, HttpProxyCarriesBothTransportsWithItsCredentials) {
    const QByteArray expected = "Basic " + QByteArray("proxy-user:proxy-pass").toBase64();
    kdtest::RawResponder proxy([&](const kdtest::RawResponder::Request& request) {
        kdtest::RawResponder::Answer a;
        for (const auto& h : request.headers) {
            if (h.first.compare("Proxy-Authorization", Qt::CaseInsensitive) == 0 && h.second == expected) {
                a.bytes = kdtest::RawResponder::response(200, "ok", {{"Content-Type", "text/plain"}});
                return a;
            }
        }
        // A client may send its first request without credentials and wait for this challenge, so
        // the proxy can see more than one request per transport.
        a.bytes = kdtest::RawResponder::response(407, "", {{"Proxy-Authenticate", "Basic realm=\"t\""}});
        return a;
    });
    const UserSettingInfo user = proxySettings(1, proxy.port());
    kdLog::MemoryCapture log;
    kdsettings::applyLoginProxy(user);
    EXPECT_TRUE(log.contains("127.0.0.1"));
    // Applying the proxy may log where it is, but not the password.
    EXPECT_FALSE(log.contains("proxy-pass"));

    EXPECT_EQ(0, postThroughApiClient(kRemote));
    EXPECT_EQ(0, postThroughCurl(kRemote));

    // Both asked the proxy for the whole address, and each was let through with the credentials.
    int authorised = 0;
    for (const auto& r : proxy.requests()) {
        EXPECT_EQ(kRemote.toUtf8(), r.path);
        for (const auto& h : r.headers) {
            // Adds 0 or 1 per header. Requests with the right credentials are counted, not all
            // requests, since challenged first attempts may be among them; 2 means one from each
            // transport.
            authorised +=
                h.first.compare("Proxy-Authorization", Qt::CaseInsensitive) == 0 && h.second == expected;
        }
    }
    EXPECT_EQ(2, authorised);

    // At log-off the proxy is taken back.
    kdsettings::clearLoginProxy(user);
    EXPECT_EQ(QNetworkProxy::NoProxy, QNetworkProxy::applicationProxy().type());
}

TEST_F(LoginProxyTransport, Socks5ProxyCarriesBothTransportsWithItsCredentials) {
    Socks5Proxy proxy;
    ASSERT_GT(proxy.port(), 0);
    kdsettings::applyLoginProxy(proxySettings(2, proxy.port()));

    EXPECT_EQ(0, postThroughApiClient(kRemote));
    EXPECT_EQ(0, postThroughCurl(kRemote));

    const std::vector<Socks5Proxy::Session> sessions = proxy.sessions();
    // One connection per transport. Their order does not matter, as the loop expects the same
    // values of both.
    ASSERT_EQ(2u, sessions.size());
    for (const Socks5Proxy::Session& s : sessions) {
        EXPECT_EQ(QByteArray("proxy-user"), s.user);
        EXPECT_EQ(QByteArray("proxy-pass"), s.password);
        // The proxy was handed the name itself. A name under .invalid does not resolve, so a
        // client that looked it up first would not get this far.
        EXPECT_EQ(QByteArray("tervio.invalid"), s.host);
        EXPECT_EQ(8080, s.port);
        // Inside a SOCKS tunnel the request line carries the bare path, whereas the HTTP proxy
        // above is asked for the whole address.
        EXPECT_TRUE(s.requestLine.startsWith("POST /clouddrive ")) << s.requestLine.toStdString();
    }
}
