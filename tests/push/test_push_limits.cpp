// The push channel against answers a faulty server could send: nested past the reader's limit,
// or longer than any answer may be (stopped while it arrives, not after).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <atomic>
#include <thread>

#include "PushFixture.h"
#include "kdtransfer/PushAnswer.h"
#include "kdtransfer/PushProbe.h"
#include "kdutils/kdErrorCode.h"

using pushtest::PushChannelFixture;

namespace {

using PushLimits = PushChannelFixture<CNginXPushHandler>;

QByteArray nestedAnswer(int depth) {
    return "{'cmd':'polling','data':[{'type':1,'x':" + QByteArray(depth, '[') + QByteArray(depth, ']') +
           "}]}";
}

// A server on 127.0.0.1 that answers every request with a huge announced body, sends the first
// |sent| bytes of it and then keeps the connection open without sending more, until the client
// goes away or the server is destroyed.
class FloodServer {
public:
    explicit FloodServer(int sent) : m_sent(sent) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        EXPECT_EQ(0, ::listen(m_fd, 8));
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this]() { serve(); });
    }
    ~FloodServer() {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/sub").arg(m_port); }
    // Connections the client closed while the server still held them open.
    int closedByClient() const { return m_closed; }

private:
    void serve() {
        while (!m_stop) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            char buffer[4096];
            ::recv(c, buffer, sizeof buffer, 0);  // the request (one read is enough for a GET)
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n";
            ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
            const std::string body(static_cast<size_t>(m_sent), ' ');
            ::send(c, body.data(), body.size(), MSG_NOSIGNAL);
            timeval tv{0, 100000};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            while (!m_stop) {
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    ++m_closed;
                    break;
                }
            }
            ::close(c);
        }
    }

    int m_sent;
    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_closed{0};
    std::thread m_thread;
};

}  // namespace

// The reader's nesting limit is 64 levels; deeper answers are unreadable, not thrown.
TEST(PushAnswerLimits, NestingPastTheLimitIsAParseError) {
    PushAnswer answer;
    EXPECT_EQ(0, parsePushAnswer(nestedAnswer(61), answer));
    EXPECT_EQ(1u, answer.items.size() + static_cast<size_t>(answer.droppedItems));
    for (const int depth : {62, 63, 1000, 100000}) {
        EXPECT_EQ(KD_API_PARSE_ERROR, parsePushAnswer(nestedAnswer(depth), answer)) << depth;
    }
}

TEST_F(PushLimits, DeeplyNestedPollAnswersEndInOneAlert) {
    QSignalSpy alerts(&push, SIGNAL(NginXAlertSignal(int, void*)));
    login(7, {7});
    server.script(QStringLiteral("polling"), QString::fromLatin1(nestedAnswer(5000)), 200, 2);
    ASSERT_TRUE(alerts.wait(20000));
    EXPECT_EQ(alerts.at(0).at(0).toInt(), KD_NETWORK_ERR_FROM_NGINX);
    EXPECT_TRUE(push.isIdle());
}

// The answer is stopped once it grows past the limit, long before the transfer time-out.
TEST_F(PushLimits, AnAnswerPastTheLimitIsStoppedWhileArriving) {
    FloodServer flood(static_cast<int>(kPushMaxAnswerBytes) + 1024 * 1024);
    CNginXPushHandler::ServerURL = flood.url();
    CPushChannelBase::Timings t = pushtest::testTimings();
    t.transferTimeoutMs = 600000;
    t.probeTimeoutMs = 600000;
    push.setTimings(t);
    QSignalSpy alerts(&push, SIGNAL(NginXAlertSignal(int, void*)));
    push.init(7);
    push.addConn(7, true);
    ASSERT_TRUE(alerts.wait(30000));
    EXPECT_EQ(alerts.at(0).at(0).toInt(), KD_NETWORK_ERR_FROM_NGINX);
    ASSERT_TRUE(pushtest::waitFor([&] { return flood.closedByClient() >= 1; }));

    // The probe takes the same limit: it gives up as soon as the answer outgrows it, far below its
    // own time-out.
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(push.isServerAvailable());
    EXPECT_LT(timer.elapsed(), 60000);
    ASSERT_TRUE(pushtest::waitFor([&] { return flood.closedByClient() >= 2; }));
}
