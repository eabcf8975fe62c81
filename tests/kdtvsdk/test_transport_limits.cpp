// The transport against servers that trickle, flood or frame their bodies wrongly: the blocking
// deadline, the reply limits and the checks of a body against its framing.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QThread>
#include <mutex>

#include "RawResponder.h"
#include "common/support/StreamingServer.h"
#include "kdtvsdk/HttpBase.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/kdErrorCode.h"

using kdtest::RawResponder;

namespace {

class Recorder : public HttpCallback {
public:
    void OnCallback(int r, QObject*) override {
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        done = true;
    }
    bool wait() {
        return QTest::qWaitFor(
            [&]() {
                std::lock_guard<std::mutex> lock(mutex);
                return done;
            },
            60000);
    }
    std::mutex mutex;
    bool done = false;
    int result = 1;
};

struct Limits {
    int transferTimeoutMs = 60000;
    int deadlineMs = 900000;
    qint64 replyLimit = 128 * 1024 * 1024;
};

void useLimits(const Limits& l) {
    TervioSdkSettings settings;
    settings.https = false;
    settings.transferTimeoutMs = l.transferTimeoutMs;
    settings.blockingDeadlineMs = l.deadlineMs;
    settings.blockingReplyLimit = l.replyLimit;
    ASSERT_TRUE(setTervioSdkSettings(settings));
}

// The largest buffer the system gives a TCP socket of the kind |name| ("tcp_rmem", "tcp_wmem").
qint64 tcpBufferMax(const char* name) {
    QFile f(QStringLiteral("/proc/sys/net/ipv4/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly)) {
        return 64 << 20;
    }
    return f.readAll().simplified().split(' ').value(2).toLongLong();
}

RawResponder::Script answering(const RawResponder::Answer& answer) {
    return [answer](const RawResponder::Request&) { return answer; };
}

QByteArray head(const QByteArray& lengthLine) {
    return "HTTP/1.1 200 OK\r\n" + lengthLine + "Connection: close\r\n\r\n";
}

int asyncResult(const QString& url, QByteArray& buffer, int& received) {
    Recorder callback;
    QObject context;
    RawHeaderPairList headers;
    EXPECT_EQ(KD_OK, HttpBase::getInstance().asyncPost(url, {}, "x", &headers, buffer.data(), buffer.size(),
                                                       &received, &callback, &context, false, false));
    EXPECT_TRUE(callback.wait());
    return callback.result;
}

}  // namespace

TEST(TransportLimits, SettingsRefuseANonPositiveDeadlineOrLimit) {
    TervioSdkSettings settings;
    settings.blockingDeadlineMs = 0;
    EXPECT_FALSE(setTervioSdkSettings(settings));
    settings.blockingDeadlineMs = 1;
    settings.blockingReplyLimit = 0;
    EXPECT_FALSE(setTervioSdkSettings(settings));
    EXPECT_GT(TervioSdkSettings().blockingDeadlineMs, TervioSdkSettings().transferTimeoutMs);
}

// A server that sends one byte every 50 ms never trips the transfer time-out; the overall
// deadline ends the request, and the blocking path is free again for the next one.
TEST(TransportLimits, TricklingReplyEndsAtTheBlockingDeadline) {
    Limits l;
    l.transferTimeoutMs = 5000;
    l.deadlineMs = 1500;
    useLimits(l);
    RawResponder::Answer trickling;
    trickling.bytes = head("Content-Length: 400\r\n");
    trickling.trickle = QByteArray(400, ' ');
    trickling.trickleMs = 50;
    RawResponder server([trickling](const RawResponder::Request& r) {
        if (r.path.endsWith("quick")) {
            RawResponder::Answer a;
            a.bytes = RawResponder::response(200, "{}");
            return a;
        }
        return trickling;
    });
    HttpBase& http = HttpBase::getInstance();
    RawHeaderPairList headers;
    QByteArray body("untouched");
    EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON,
              http.syncPost(server.base() + "clouddrive", {}, "x", headers, body));
    EXPECT_EQ(QByteArray("untouched"), body);
    EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, http.syncGet(server.base() + "sub", {}, headers, body));
    EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, http.syncGet(server.base() + "sub", {}, headers, body, 5000));
    EXPECT_EQ(KD_OK, http.syncPost(server.base() + "quick", {}, "x", headers, body));
    EXPECT_EQ(QByteArray("{}"), body);
}

// A reply that announces and starts sending more than the limit fails at once with -84, without
// waiting for the rest (the server here never sends it).
TEST(TransportLimits, BlockingReplyPastItsLimitFailsWhileArriving) {
    Limits l;
    l.transferTimeoutMs = 30000;
    l.replyLimit = 64 * 1024;
    useLimits(l);
    RawResponder server([](const RawResponder::Request& r) {
        RawResponder::Answer a;
        if (r.path.endsWith("fits")) {
            a.bytes = RawResponder::response(200, QByteArray(64 * 1024, 'f'));
        } else if (r.path.endsWith("small")) {
            a.bytes = RawResponder::response(200, QByteArray(1000, 's'));
        } else if (r.path.endsWith("over")) {
            a.bytes = RawResponder::response(200, QByteArray(1001, 'o'));
        } else {
            a.bytes = head("Content-Length: 104857600\r\n") + QByteArray(1024 * 1024, 'b');
            a.close = false;
        }
        return a;
    });
    HttpBase& http = HttpBase::getInstance();
    RawHeaderPairList headers;
    QByteArray body("untouched");
    EXPECT_EQ(KD_API_REPLY_TOO_LARGE, http.syncPost(server.base() + "flood", {}, "x", headers, body));
    EXPECT_EQ(QByteArray("untouched"), body);
    EXPECT_EQ(KD_API_REPLY_TOO_LARGE, http.syncGet(server.base() + "flood", {}, headers, body));
    EXPECT_EQ(KD_OK, http.syncPost(server.base() + "fits", {}, "x", headers, body));
    EXPECT_EQ(64 * 1024, body.size());
    // A limit of its own, as the push probe uses.
    EXPECT_EQ(KD_OK, http.syncGet(server.base() + "small", {}, headers, body, 5000, 1000));
    EXPECT_EQ(1000, body.size());
    EXPECT_EQ(KD_API_REPLY_TOO_LARGE, http.syncGet(server.base() + "over", {}, headers, body, 5000, 1000));
    EXPECT_EQ(KD_API_REPLY_TOO_LARGE, http.syncGet(server.base() + "flood", {}, headers, body, 30000, 1000));
}

// A body that does not match its framing is a network failure on every path, never a body.
TEST(TransportLimits, BodiesThatDoNotMatchTheirFramingAreNetworkFailures) {
    useLimits(Limits());
    struct Case {
        const char* name;
        RawResponder::Answer answer;
    };
    auto plain = [](const QByteArray& bytes) {
        RawResponder::Answer a;
        a.bytes = bytes;
        return a;
    };
    auto cutLater = [](const QByteArray& bytes, const QByteArray& more) {
        RawResponder::Answer a;
        a.bytes = bytes;
        a.trickle = more;
        a.trickleMs = 30;
        return a;
    };
    const Case cases[] = {
        {"negative length", plain(head("Content-Length: -5\r\n") + "{}")},
        {"length with a sign", plain(head("Content-Length: +2\r\n") + "{}")},
        {"length not a number", plain(head("Content-Length: 2x\r\n") + "{}")},
        {"no length, closed early", plain(head("") + R"({"partial":)")},
        {"cut after a pause", cutLater(head("Content-Length: 100\r\n") + R"({"partial":)", "12")},
        {"cut right after the headers", cutLater(head("Content-Length: 100\r\n"), "{")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawResponder server(answering(c.answer));
        const QString url = server.base() + "clouddrive";
        RawHeaderPairList headers;
        QByteArray body("untouched");
        EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON,
                  HttpBase::getInstance().syncPost(url, {}, "x", headers, body));
        EXPECT_EQ(QByteArray("untouched"), body);
        EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, HttpBase::getInstance().syncGet(url, {}, headers, body));
        EXPECT_EQ(QByteArray("untouched"), body);
        QByteArray buffer(4096, 'x');
        int received = -7;
        EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, asyncResult(url, buffer, received));
        EXPECT_EQ(-7, received);
    }
    // Well-framed bodies still arrive whole: an exact length, an empty one, chunked framing.
    const QByteArray chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
    for (const QByteArray& raw : {RawResponder::response(200, "{}"), chunked}) {
        RawResponder server(answering(plain(raw)));
        RawHeaderPairList headers;
        QByteArray body;
        EXPECT_EQ(KD_OK, HttpBase::getInstance().syncPost(server.base() + "c", {}, "x", headers, body));
        EXPECT_EQ(QByteArray("{}"), body);
        QByteArray buffer(16, 'x');
        int received = -7;
        EXPECT_EQ(KD_OK, asyncResult(server.base() + "c", buffer, received));
        EXPECT_EQ(2, received);
    }
}

// A reply far longer than its reader can use, 300 MB announced by its Content-Length or an endless
// one without a length, is refused as it arrives on every path (blocking command, asynchronous
// command, chunk request): its connection is closed, and the process (one of its own, measured
// from its peak resident size) grows by no more than the limit and a few MB, by nearly nothing
// when the length was announced.
TEST(TransportLimits, AReplyLongerThanItsReaderCanUseIsRefusedAsItArrives) {
#if defined(__SANITIZE_THREAD__)
    // The race detector's shadow memory and its slowed reads make the child's peak meaningless.
    GTEST_SKIP() << "a measure of resident memory, not run under ThreadSanitizer";
#endif
    constexpr qint64 kLimit = 16 << 20;
    constexpr qint64 kSlack = 12 << 20;
    // The allocator of a sanitized build keeps freed blocks apart for a while, which would count
    // every piece of the reply the process has seen rather than what it holds at once.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":quarantine_size_mb=0:detect_leaks=0");
    const QString program = QString::fromLocal8Bit(qgetenv("KD_BINARY_DIR")) + "/bin/kdtvsdk_peak";
    using Framing = kdtest::StreamingServer::Framing;
    for (const Framing framing : {Framing::Announced, Framing::Endless}) {
        for (const char* path : {"blocking", "async", "chunk"}) {
            const bool announced = framing == Framing::Announced;
            SCOPED_TRACE(std::string(path) + (announced ? " announced" : " endless"));
            kdtest::StreamingServer server(framing);
            QProcess peak;
            peak.setProcessEnvironment(env);
            peak.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            peak.start(program,
                       {path, server.url("small"), server.url("clouddrive"), QString::number(kLimit)});
            ASSERT_TRUE(peak.waitForFinished(240000));
            ASSERT_EQ(0, peak.exitCode());
            const QList<QByteArray> out = peak.readAllStandardOutput().trimmed().split(' ');
            ASSERT_EQ(6, out.size());
            EXPECT_EQ(KD_OK, out[1].toInt());
            // Blocking requests have a code of their own for a reply past their limit.
            EXPECT_EQ(QByteArray(path) == "blocking" ? KD_API_REPLY_TOO_LARGE : KD_API_PARSE_ERROR,
                      out[3].toInt());
            const qint64 growth = out[5].toLongLong();
            EXPECT_LE(growth, announced ? kSlack : kLimit + kSlack) << "grew by " << growth;
            EXPECT_TRUE(server.waitForHangUps(1))
                << "sent " << server.bodyBytesSent() << " hang-ups " << server.hangUps();
        }
    }
    // Whatever the load: with the reader's thread held at the reply's first bytes, Qt's network
    // thread reads no further ahead than the buffer it was given. The server then sends no more
    // than what both sides' socket buffers hold and, at most, twice that buffer (the part handed
    // to the held reader and the part the network thread keeps), however long the reader is held.
    const qint64 readAhead = kLimit + (1 << 20);
    const qint64 bound = 2 * readAhead + tcpBufferMax("tcp_rmem") + tcpBufferMax("tcp_wmem") + (1 << 20);
    kdtest::StreamingServer server(Framing::Endless);
    QProcess peak;
    peak.setProcessEnvironment(env);
    peak.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peak.start(program,
               {"async", server.url("small"), server.url("clouddrive"), QString::number(kLimit), "held"});
    QByteArray out;
    while (!out.contains("held\n") && peak.waitForReadyRead(240000)) {
        out += peak.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("held\n")) << out.constData();
    // The server goes on until it has sent more than the bound or the client reads no more: its
    // count stays the same for seconds on end.
    qint64 sent = -1;
    QElapsedTimer still;
    while (server.bodyBytesSent() <= bound) {
        if (server.bodyBytesSent() != sent) {
            sent = server.bodyBytesSent();
            still.restart();
        } else if (still.elapsed() > 3000) {
            break;
        }
        QThread::msleep(20);
    }
    peak.write("\n");
    ASSERT_TRUE(peak.waitForBytesWritten(60000));
    ASSERT_TRUE(peak.waitForFinished(240000));
    ASSERT_EQ(0, peak.exitCode());
    out += peak.readAllStandardOutput();
    EXPECT_TRUE(out.contains(" result " + QByteArray::number(KD_API_PARSE_ERROR) + " ")) << out.constData();
    EXPECT_LE(server.bodyBytesSent(), bound) << "the network thread read on while its reader was held";
    EXPECT_TRUE(server.waitForHangUps(1)) << "sent " << server.bodyBytesSent();
}

// The blocking requests keep their connection from one request to the next; a reply refused for
// its length closes it, and the next request gets through on a new one.
TEST(TransportLimits, BlockingRequestsReuseTheirConnectionUntilAReplyIsRefused) {
    Limits l;
    l.replyLimit = 1000;
    useLimits(l);
    RawResponder server([](const RawResponder::Request& r) {
        RawResponder::Answer a;
        const QByteArray body = r.path.endsWith("long") ? QByteArray(1001, 'l') : QByteArray("{}");
        a.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        a.close = false;
        return a;
    });
    HttpBase& http = HttpBase::getInstance();
    RawHeaderPairList headers;
    QByteArray body;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(KD_OK, http.syncPost(server.base() + "short", {}, "x", headers, body));
        EXPECT_EQ(QByteArray("{}"), body);
    }
    EXPECT_EQ(KD_OK, http.syncGet(server.base() + "short", {}, headers, body));
    EXPECT_EQ(1, server.connections());
    EXPECT_EQ(KD_API_REPLY_TOO_LARGE, http.syncPost(server.base() + "long", {}, "x", headers, body));
    EXPECT_EQ(KD_OK, http.syncPost(server.base() + "short", {}, "x", headers, body));
    EXPECT_EQ(2, server.connections());
}
