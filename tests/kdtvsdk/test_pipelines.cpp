// Request pipelines, reply dispatch and the automatic token refresh against a scripted server
// whose replies depend on the token a request carries.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "RawResponder.h"
#include "TestHandlers.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdtvsdk/internal/TervioEnvelope.h"
#include "platform/base/clock.h"
#include "platform/log/kdLog.h"

using kdtest::FreshClock;
using kdtest::RawResponder;
using kdtest::TestHandler;
using kdtest::TestRecord;

namespace {

// The service in miniature: one valid access token at a time, a refresh grant that replaces it.
class MiniCloud {
public:
    // How the next refresh is answered: with new tokens, with HTTP 400 and error 20008, or with a
    // reply that breaks off in the middle. It is a plain enum so that its values convert to the
    // int held in refreshMode.
    enum RefreshMode { RefreshOk, RefreshRejected, RefreshCut };

    // Points the global settings at this server and logs in with A1, the token the server accepts
    // at first. Tests that want an expired token log in again with "stale" after construction. The
    // client id contains a space and an ampersand on purpose, to show that form values are
    // encoded.
    MiniCloud() : server([this](const RawResponder::Request& r) { return answer(r); }) {
        TervioSdkSettings settings;
        settings.https = false;
        settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(server.port());
        settings.oauthClientId = QStringLiteral("client id&x");
        settings.oauthClientSecret = QStringLiteral("s3cret");
        setTervioSdkSettings(settings);
        TervioAPI::getInstance().backgroundLogin(9, "A1", "R1");
    }
    // Logs out, because the login belongs to the shared TervioAPI object and would otherwise carry
    // over into the next test.
    ~MiniCloud() { TervioAPI::getInstance().backgroundLogin(0, "", ""); }

    // Returns a copy taken under the lock that answer() holds while it replaces the token.
    QString validToken() {
        std::lock_guard<std::mutex> lock(mutex);
        return token;
    }
    // Requests to a path, in arrival order.
    QList<RawResponder::Request> requestsTo(const QByteArray& prefix) {
        // Paths are matched by their beginning, so a query behind the path does not matter. The
        // result is a snapshot; requests arriving later are not in it.
        QList<RawResponder::Request> out;
        for (const auto& r : server.requests()) {
            if (r.path.startsWith(prefix)) {
                out.append(r);
            }
        }
        return out;
    }
    // Names are compared with their case and the first match wins. An absent header and an empty
    // one both give an empty array.
    static QByteArray header(const RawResponder::Request& r, const QByteArray& name) {
        for (const auto& h : r.headers) {
            if (h.first == name) {
                return h.second;
            }
        }
        return QByteArray();
    }

    // These switches are atomic because a test may change or read them while the server is
    // answering.
    std::atomic<int> refreshes{0};
    std::atomic<int> refreshMode{RefreshOk};
    std::atomic<bool> alwaysExpired{false};
    std::atomic<int> commandStatus{200};
    std::atomic<int> commandDelayMs{0};
    std::mutex mutex;
    // Token and generation move together: A1 with generation 1 becomes A2 and R2 after the first
    // successful refresh.
    QString token = QStringLiteral("A1");
    int generation = 1;
    // Declared last, so it is built after the members that answer() reads and destroyed before
    // them. Moving it up would let a request reach members that do not exist yet or any more.
    RawResponder server;

private:
    // Sorts requests by path: the refresh grant, the command address, and everything else as a
    // form page. The refresh branch returns early, so it works whatever token is current.
    RawResponder::Answer answer(const RawResponder::Request& r) {
        RawResponder::Answer a;
        if (r.path.startsWith("/oauth/access_token")) {
            // Counted before the mode is looked at, so rejected and broken-off refreshes are
            // included in the tests' counts.
            ++refreshes;
            if (refreshMode == RefreshRejected) {
                a.bytes = RawResponder::response(400, R"({"error":20008})");
            } else if (refreshMode == RefreshCut) {
                // The header promises 100 bytes but only five follow before the connection closes,
                // so the client sees a transport failure and not a server answer.
                a.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"acc";
            } else {
                // The lock covers both the change and the reading of the new pair. validToken()
                // takes the same non-recursive mutex and must not be called in this block.
                std::lock_guard<std::mutex> lock(mutex);
                ++generation;
                token = QStringLiteral("A%1").arg(generation);
                a.bytes = RawResponder::response(
                    200, QStringLiteral(R"({"access_token":"%1","refresh_token":"R%2","expires_in":3600})")
                             .arg(token)
                             .arg(generation)
                             .toUtf8());
            }
            return a;
        }
        const QByteArray current = validToken().toLatin1();
        if (r.path == "/clouddrive") {
            // Stays -1 when the request number is unknown; for command 1800 it becomes 1900. The
            // reply has to carry it, or the client would report a mismatch before any other result
            // could be tested.
            int expected = -1;
            TervioEnvelope::getRspCommmand(header(r, "t").toInt(), expected);
            const QList<QPair<QByteArray, QByteArray>> t{{"t", QByteArray::number(expected)}};
            a.delayMs = commandDelayMs;
            // A set status wins over the token check, so an HTTP error can be tested with a valid
            // login.
            if (commandStatus != 200) {
                a.bytes = RawResponder::response(commandStatus, R"({"ok":0})", t);
            } else if (alwaysExpired || header(r, "accessToken") != current) {
                // An expired login on the command address is still HTTP 200; only the header
                // e=-200 tells it apart from success.
                a.bytes =
                    RawResponder::response(200, "{}", {{"t", QByteArray::number(expected)}, {"e", "-200"}});
            } else {
                a.bytes = RawResponder::response(
                    200, R"({"ok":1,"size":)" + QByteArray::number(r.body.size()) + "}", t);
            }
            return a;
        }
        // Form pages: the token travels in the body.
        if (!alwaysExpired && r.body.contains("accessToken=" + current + "&")) {
            // The ampersand in the searched text ends the token, so A1 does not match a body that
            // carries A12.
            a.bytes = RawResponder::response(200, R"({"error":0,"ok":1})");
        } else {
            // Form pages report the expired token inside the JSON, as error 20009, and not in a
            // header.
            a.bytes = RawResponder::response(200, R"({"error":20009})");
        }
        return a;
    }
};

}  // namespace

TEST(Pipelines, BlockingBodyAbove500000BytesGoesAsMultipart) {
    FreshClock clock;
    MiniCloud cloud;
    TervioAPI& api = TervioAPI::getInstance();
    // {"v":"xxx…"} encodes as c=%7B%22v%22%3A%22 + n×x + %22%7D + CRLF: 26 bytes besides the x's.
    for (int n : {500000 - 26, 500001 - 26}) {
        TestRecord record;
        record.request.insert("v", QString(n, QLatin1Char('x')));
        ASSERT_EQ(KD_OK, api.syncProcess(&record, TervioAPI::OrdinaryHeaders));
    }
    // The limit applies to the encoded length. The second record is 499983 bytes as plain JSON but
    // 500001 once encoded, and that alone moves it to multipart.
    const auto sent = cloud.requestsTo("/clouddrive");
    ASSERT_EQ(2, sent.size());
    EXPECT_EQ(500000, sent[0].body.size());
    EXPECT_TRUE(sent[0].body.startsWith("c=%7B"));
    EXPECT_EQ(QByteArray("application/x-www-form-urlencoded"), MiniCloud::header(sent[0], "Content-Type"));
    EXPECT_EQ(QByteArray("multipart/form-data; boundary=") + TervioEnvelope::boundary,
              MiniCloud::header(sent[1], "Content-Type"));
    EXPECT_TRUE(sent[1].body.startsWith(TervioEnvelope::midChunkInfo + R"({"v":"xxx)"));
    // Multipart carries the plain JSON, which has 8 bytes besides the x's: 170 + 499975 + 8 + 67 =
    // 500220.
    EXPECT_EQ(int(170 + 500001 - 26 + 8 + 67), sent[1].body.size());
}

TEST(Pipelines, BlockingExpiredTokenIsRefreshedOnceAndResent) {
    // One way an expired token can end. The result is what the caller gets; refreshedSignals is 1
    // when the refresh gave new tokens, even if the command failed afterwards.
    struct Case {
        const char* name;
        bool alwaysExpired;
        int refreshMode;
        int result;
        int refreshedSignals;
    };
    const Case cases[] = {
        {"expired once, refresh ok", false, MiniCloud::RefreshOk, KD_OK, 1},
        {"expired twice", true, MiniCloud::RefreshOk, KD_API_LOGIN_REQUIRED, 1},
        {"refresh rejected", false, MiniCloud::RefreshRejected, KD_API_LOGIN_REQUIRED, 0},
        {"refresh cut", false, MiniCloud::RefreshCut, KD_NETWORK_ERR_OF_OTHER_REASON, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshClock clock;
        // Each case has its own server, so the refresh count starts at 0 and the first new pair is
        // always A2 and R2.
        MiniCloud cloud;
        cloud.alwaysExpired = c.alwaysExpired;
        cloud.refreshMode = c.refreshMode;
        TervioAPI& api = TervioAPI::getInstance();
        // Replaces the valid login made by the MiniCloud constructor, so that the first command is
        // answered with e=-200.
        api.backgroundLogin(9, "stale", "R1");
        kdtest::TestVersionReceiver receiver;
        QObject::connect(&api, &TervioAPI::tokenRefreshed, &receiver,
                         &kdtest::TestVersionReceiver::tokenRefreshedSlot);
        kdLog::MemoryCapture capture;
        TestRecord record;
        EXPECT_EQ(c.result, api.syncProcess(&record, TervioAPI::OrdinaryHeaders));
        // Lets a queued tokenRefreshed delivery arrive before the receiver is disconnected and its
        // signals are counted.
        QCoreApplication::processEvents();
        QObject::disconnect(&api, &TervioAPI::tokenRefreshed, &receiver, nullptr);
        EXPECT_EQ(1, cloud.refreshes.load());
        EXPECT_EQ(c.refreshedSignals, receiver.refreshed.size());
        // The record is unpacked only on final success, never with the expired-login reply that
        // came before.
        EXPECT_EQ(c.result == KD_OK ? 1 : 0, record.unpackCount);
        EXPECT_TRUE(capture.contains("调用api过程中token过期，开始refreshAccessToken", "kdtransfer"));
        const auto sent = cloud.requestsTo("/clouddrive");
        // Also taken by the case that expires twice: its new tokens are stored and announced
        // although the command ends as login required, and there is no third send.
        if (c.refreshedSignals == 1) {
            EXPECT_EQ(qMakePair(QString("A2"), QString("R2")), receiver.refreshed.value(0));
            EXPECT_EQ(QString("A2"), TervioAPI::getToken());
            ASSERT_EQ(2, sent.size());
            EXPECT_EQ(QByteArray("A2"), MiniCloud::header(sent[1], "accessToken"));
            // The refresh request: form values percent-encoded, the client secret never logged.
            const auto refresh = cloud.requestsTo("/oauth/access_token");
            ASSERT_EQ(1, refresh.size());
            // Without encoding, the ampersand in the client id would end the field early; "client
            // id&x" has to travel as client%20id%26x.
            EXPECT_EQ(QByteArray("client_id=client%20id%26x&client_secret=s3cret&grant_type=refresh_token&"
                                 "refresh_token=R1"),
                      refresh[0].body);
            for (const auto& line : capture.lines()) {
                EXPECT_EQ(std::string::npos, line.message.find("s3cret"));
                EXPECT_EQ(std::string::npos, line.message.find("A2"));
            }
        } else {
            // A failed refresh leads to no resend, and the stored token stays what it was.
            EXPECT_EQ(1, sent.size());
            EXPECT_EQ(QString("stale"), TervioAPI::getToken());
        }
    }
}

TEST(Pipelines, BlockingHttpErrorIsReturnedWithoutUnpacking) {
    FreshClock clock;
    MiniCloud cloud;
    // The reply still carries the matching "t" header, so the failure comes from the HTTP status
    // alone.
    cloud.commandStatus = 404;
    TestRecord record;
    EXPECT_EQ(KD_HTTP_NOT_FOUND, TervioAPI::getInstance().syncProcess(&record, TervioAPI::OrdinaryHeaders));
    EXPECT_EQ(0, record.unpackCount);
}

// The guard lets one attempt follow a refresh that gave tokens (the service may have ended the
// session right after it: only the refresh tells) and refuses every other one within 60000 ms.
TEST(Pipelines, RefreshGuardLetsOneAttemptFollowNewTokensAndRefusesTheRestWithin60Seconds) {
    FreshClock clock;
    MiniCloud cloud;
    TervioAPI& api = TervioAPI::getInstance();
    // Each row is one call of refreshAccessToken, with the expected result and the total number of
    // refresh requests the server has seen by then. Rows build on each other and cannot be
    // reordered.
    const struct {
        qint64 advanceMs;
        MiniCloud::RefreshMode mode;
        int result;
        int refreshes;
        const char* stored;  // a refresh token stored before the step (as a new login does)
    } steps[] = {
        {0, MiniCloud::RefreshOk, KD_OK, 1, nullptr},
        // Right after new tokens: the session ended by the service is seen at once ...
        {10000, MiniCloud::RefreshRejected, 20008, 2, nullptr},
        // ... and the refused token gets the same answer again, without a request.
        {10000, MiniCloud::RefreshOk, 20008, 2, nullptr},
        // A failed attempt counts: nothing within 60000 ms of it.
        {1000, MiniCloud::RefreshOk, KD_NETWORK_ERR_OF_OTHER_REASON, 2, "R-stored"},
        {48999, MiniCloud::RefreshOk, KD_NETWORK_ERR_OF_OTHER_REASON, 2, nullptr},
        {1, MiniCloud::RefreshOk, KD_OK, 3, nullptr},
        // New tokens refused at once: one more attempt, which gives tokens again ...
        {1000, MiniCloud::RefreshOk, KD_OK, 4, nullptr},
        // ... and those refused at once too: the guard holds back until the first of the two
        // attempts is a minute old.
        {1000, MiniCloud::RefreshOk, KD_NETWORK_ERR_OF_OTHER_REASON, 4, nullptr},
        {57999, MiniCloud::RefreshOk, KD_NETWORK_ERR_OF_OTHER_REASON, 4, nullptr},
        {1, MiniCloud::RefreshOk, KD_OK, 5, nullptr},
    };
    int step = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(step++);
        // The advance is relative to the previous step. Added up, the steps run at 0, 10000,
        // 20000, 21000, 69999, 70000, 71000, 72000, 129999 and 130000 ms. The failure at 10000
        // thus blocks until exactly 70000, and the attempt at 70000 blocks, after the one at
        // 71000, until 130000.
        clock.clock().advance(s.advanceMs);
        cloud.refreshMode = s.mode;
        if (s.stored) {
            // Only the refresh token changes. With the refused one still stored, the call would
            // repeat 20008 and the guard itself would not be seen.
            api.backgroundLogin(TervioAPI::getUserId(), TervioAPI::getToken(), QString::fromLatin1(s.stored));
        }
        kdLog::MemoryCapture capture;
        // Marker texts show whether the outputs were written: they must be replaced on success and
        // left untouched on any failure.
        QString a = QStringLiteral("before");
        QString r = QStringLiteral("before");
        EXPECT_EQ(s.result, api.refreshAccessToken(a, r));
        EXPECT_EQ(s.refreshes, cloud.refreshes.load());
        // No step here breaks off the transfer, so this result can only mean a refusal by the
        // guard. The repeated 20008 is also given without a request but does not log the guard's
        // message.
        const bool refused = s.result == KD_NETWORK_ERR_OF_OTHER_REASON;
        EXPECT_EQ(refused, capture.contains("正在疯狂刷token，已经拒绝该请求", "kdtransfer"));
        EXPECT_EQ(s.result != KD_OK, a == QStringLiteral("before"));
    }
    // A step of the wall clock does not matter; only the monotonic clock does.
    clock.clock().advance(61000);
    cloud.refreshMode = MiniCloud::RefreshRejected;
    QString a;
    QString r;
    EXPECT_EQ(20008, api.refreshAccessToken(a, r));
    // Another refresh token is stored so that the next call is not answered with the remembered
    // 20008 but has to pass the guard.
    api.backgroundLogin(TervioAPI::getUserId(), TervioAPI::getToken(), QStringLiteral("R-other"));
    // The wall clock jumps back while the monotonic clock stands still, so no time has passed for
    // the guard and the call is refused.
    clock.clock().setSystemMs(0);
    cloud.refreshMode = MiniCloud::RefreshOk;
    EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, api.refreshAccessToken(a, r));
    clock.clock().advance(60000);
    EXPECT_EQ(KD_OK, api.refreshAccessToken(a, r));
    // Five requests from the table, the rejected one and the last one; the refused call in between
    // never reached the server.
    EXPECT_EQ(7, cloud.refreshes.load());
}

TEST(Pipelines, AsyncCommandSucceedsAndCallsBackOnce) {
    FreshClock clock;
    MiniCloud cloud;
    TestHandler handler(1800, 9, {{"specify", "true"}});
    // The spy is set up before the request starts, so that the finished signal cannot be missed.
    QSignalSpy spy(&handler, &TestHandler::finished);
    // KD_OK here means only that the request was accepted. Its outcome arrives later through the
    // handler, once the event loop runs.
    ASSERT_EQ(KD_OK, TervioAPI::getInstance().asyncProcess(&handler, true));
    ASSERT_TRUE(spy.wait(20000));
    // Keeps the event loop running a little longer, so that a wrong second callback would show up
    // in the results.
    QTest::qWait(50);
    EXPECT_EQ(std::vector<int>{KD_OK}, handler.results);
    EXPECT_EQ(1, handler.unpackCount);
    EXPECT_TRUE(handler.unpacked.startsWith(R"({"ok":1)"));
}

TEST(Pipelines, AsyncTransportFailureIsPassedOnWithoutUnpacking) {
    FreshClock clock;
    MiniCloud cloud;
    cloud.commandStatus = 503;
    TestHandler handler(1800, 9, {});
    QSignalSpy spy(&handler, &TestHandler::finished);
    ASSERT_EQ(KD_OK, TervioAPI::getInstance().asyncProcess(&handler, true));
    ASSERT_TRUE(spy.wait(20000));
    // The handler gets the general network error for status 503, and the JSON body sent with that
    // status is not unpacked.
    EXPECT_EQ(std::vector<int>{KD_NETWORK_ERR_OF_OTHER_REASON}, handler.results);
    EXPECT_EQ(0, handler.unpackCount);
}

TEST(Pipelines, AsyncResendAfterRefreshIsPackedAgain) {
    FreshClock clock;
    MiniCloud cloud;
    TervioAPI::getInstance().backgroundLogin(9, "stale", "R1");
    // The body lies in the receive buffer, which the expired-login reply overwrites.
    TestHandler handler(1800, 9, {{"specify", "true"}}, 4096, true);
    QSignalSpy spy(&handler, &TestHandler::finished);
    // The login is stale, so this request is sent, refused, and sent again after the refresh,
    // while the handler sees a single callback.
    ASSERT_EQ(KD_OK, TervioAPI::getInstance().asyncProcess(&handler, true));
    ASSERT_TRUE(spy.wait(20000));
    EXPECT_EQ(std::vector<int>{KD_OK}, handler.results);
    const auto sent = cloud.requestsTo("/clouddrive");
    ASSERT_EQ(2, sent.size());
    // Equal bodies show that the second one was packed afresh; resending the old buffer would have
    // sent bytes of the refused reply.
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(QByteArray("stale"), MiniCloud::header(sent[0], "accessToken"));
    EXPECT_EQ(QByteArray("A2"), MiniCloud::header(sent[1], "accessToken"));
    EXPECT_EQ(2, handler.packCount);
}

TEST(Pipelines, AsyncExpiredAgainAfterARefreshEndsAsLoginRequired) {
    FreshClock clock;
    MiniCloud cloud;
    // The server now refuses any token, even A2 right after a refresh, so without a limit the
    // client would refresh and resend forever.
    cloud.alwaysExpired = true;
    TestHandler handler(1800, 9, {});
    QSignalSpy spy(&handler, &TestHandler::finished);
    ASSERT_EQ(KD_OK, TervioAPI::getInstance().asyncProcess(&handler, true));
    ASSERT_TRUE(spy.wait(20000));
    QTest::qWait(50);
    EXPECT_EQ(std::vector<int>{KD_API_LOGIN_REQUIRED}, handler.results);
    EXPECT_EQ(1, cloud.refreshes.load());
}

TEST(Pipelines, SeveralRequestsMeetingAnExpiredTokenShareOneRefresh) {
    FreshClock clock;
    MiniCloud cloud;
    TervioAPI& api = TervioAPI::getInstance();
    api.backgroundLogin(9, "stale", "R1");
    kdtest::TestVersionReceiver receiver;
    QObject::connect(&api, &TervioAPI::tokenRefreshed, &receiver,
                     &kdtest::TestVersionReceiver::tokenRefreshedSlot);
    cloud.commandDelayMs = 100;  // all of them are in flight before the first reply comes
    // The handlers are held by pointer because asyncProcess is given their address, which must
    // stay the same while the vector grows.
    std::vector<std::unique_ptr<TestHandler>> handlers;
    for (int i = 0; i < 4; ++i) {
        handlers.push_back(std::make_unique<TestHandler>(1800, 9, QVariantMap{{"i", i}}));
        ASSERT_EQ(KD_OK, api.asyncProcess(handlers.back().get(), true));
    }
    // Blocking requests of two other threads at the same time.
    std::atomic<int> blocking1{1};
    std::atomic<int> blocking2{1};
    // Each thread has its own record, and the result is stored in an atomic that this thread reads
    // after the join.
    std::thread t1([&]() {
        TestRecord record;
        blocking1 = api.syncProcess(&record, TervioAPI::OrdinaryHeaders);
    });
    std::thread t2([&]() {
        TestRecord record;
        blocking2 = api.syncProcess(&record, TervioAPI::OrdinaryHeaders);
    });
    // Bounds the wait for the handlers, so that a lost callback ends in a failed expectation
    // below.
    QDeadlineTimer deadline(30000);
    auto allDone = [&]() {
        for (const auto& h : handlers) {
            if (h->results.empty()) {
                return false;
            }
        }
        return true;
    };
    // qWait runs this thread's event loop, which the callbacks need. Joining the threads first
    // would stop that loop while requests are still open.
    while (!allDone() && !deadline.hasExpired()) {
        QTest::qWait(20);
    }
    t1.join();
    t2.join();
    QTest::qWait(50);
    for (const auto& h : handlers) {
        EXPECT_EQ(std::vector<int>{KD_OK}, h->results);
    }
    EXPECT_EQ(KD_OK, blocking1.load());
    EXPECT_EQ(KD_OK, blocking2.load());
    // Up to six requests meet the stale token at once. Whoever comes while a refresh is running or
    // just done has to use its result; a second refresh would raise this count.
    EXPECT_EQ(1, cloud.refreshes.load());
    EXPECT_EQ(1, receiver.refreshed.size());
    QObject::disconnect(&api, &TervioAPI::tokenRefreshed, &receiver, nullptr);
}

TEST(Pipelines, NewApiExpiredTokenIsRefreshedAndTheBodyCarriesTheNewToken) {
    FreshClock clock;
    MiniCloud cloud;
    TervioAPI::getInstance().backgroundLogin(9, "stale", "R1");
    TestHandler handler(-1, 0, {});
    handler.makeNewApi("api/user/info");
    QSignalSpy spy(&handler, &TestHandler::finished);
    ASSERT_EQ(KD_OK, TervioAPI::getInstance().asyncProcessNewApi(&handler));
    ASSERT_TRUE(spy.wait(20000));
    EXPECT_EQ(std::vector<int>{KD_OK}, handler.results);
    const auto sent = cloud.requestsTo("/api/user/info");
    ASSERT_EQ(2, sent.size());
    // On form pages the token is part of the body, so a resend has to build the body again; a new
    // header would not be enough.
    EXPECT_EQ(QByteArray("accessToken=stale&x=1"), sent[0].body);
    EXPECT_EQ(QByteArray("accessToken=A2&x=1"), sent[1].body);
    // No envelope headers on the form pages.
    EXPECT_TRUE(MiniCloud::header(sent[0], "t").isEmpty());
    EXPECT_TRUE(MiniCloud::header(sent[0], "accessToken").isEmpty());
}

TEST(Pipelines, NewApiExpiredAgainAfterARefreshIsNotSentAThirdTime) {
    FreshClock clock;
    MiniCloud cloud;
    cloud.alwaysExpired = true;
    TestHandler handler(-1, 0, {});
    handler.makeNewApi("api/user/info");
    QSignalSpy spy(&handler, &TestHandler::finished);
    ASSERT_EQ(KD_OK, TervioAPI::getInstance().asyncProcessNewApi(&handler));
    ASSERT_TRUE(spy.wait(20000));
    QTest::qWait(50);
    // The page's own answer is passed on after one refresh and one resend.
    EXPECT_EQ(std::vector<int>{KD_SERVER_TOKEN_EXPIRED}, handler.results);
    EXPECT_EQ(2, cloud.requestsTo("/api/user/info").size());
    EXPECT_EQ(1, cloud.refreshes.load());
}

TEST(Pipelines, AbortCallsTheHandlerBackOnceWithMinus42) {
    FreshClock clock;
    MiniCloud cloud;
    // Long enough for the request to be still unanswered when it is aborted.
    cloud.commandDelayMs = 5000;
    TervioAPI& api = TervioAPI::getInstance();
    TestHandler aborted(1800, 9, {});
    TestHandler idle(1800, 9, {});
    QSignalSpy spy(&aborted, &TestHandler::finished);
    ASSERT_EQ(KD_OK, api.asyncProcess(&aborted, true));
    // Waits until the server has the request, so the abort meets one that is really in flight and
    // not one still waiting to be sent.
    ASSERT_TRUE(cloud.server.waitForRequests(1));
    api.abortAsyncHandler(&idle);  // nothing in flight: nothing happens
    api.abortAsyncHandler(&aborted);
    EXPECT_TRUE(aborted.results.empty());  // the callback comes after the abort call returned
    ASSERT_TRUE(spy.wait(20000));
    // The first handler has already had its callback and the second never had a request, so
    // aborting both again must add no result.
    QVector<QObject*> again{&aborted, &idle};
    api.abortAsyncHandlers(&again);
    QTest::qWait(100);
    EXPECT_EQ(std::vector<int>{KD_NETWORK_ABORTED}, aborted.results);
    EXPECT_TRUE(idle.results.empty());
    EXPECT_EQ(0, aborted.unpackCount);
}

// A requester may free its handler with its request in flight, after aborting it or without: the
// result is dropped, never written into the freed handler's buffers, and reaches neither that
// handler nor one made after it.
TEST(Pipelines, ResultOfAFreedHandlerIsDropped) {
    for (const bool abortFirst : {true, false}) {
        SCOPED_TRACE(abortFirst ? "aborted, then freed" : "freed while the reply is on its way");
        FreshClock clock;
        MiniCloud cloud;
        // After an abort the reply is kept far away, so the drop has to come from the abort;
        // without one, the reply itself arrives after 300 ms, when the handler is already gone.
        cloud.commandDelayMs = abortFirst ? 5000 : 300;
        kdLog::MemoryCapture capture;
        TervioAPI& api = TervioAPI::getInstance();
        auto gone = std::make_unique<TestHandler>(1800, 9, QVariantMap{});
        ASSERT_EQ(KD_OK, api.asyncProcess(gone.get(), true));
        ASSERT_TRUE(cloud.server.waitForRequests(1));
        if (abortFirst) {
            api.abortAsyncHandler(gone.get());
        }
        // Freed before the event loop runs again, so the result finds no handler when it is
        // delivered.
        gone.reset();
        // The log line is the only sign of the drop, as no handler is left to ask. qWaitFor runs
        // the event loop so that the result can arrive.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return capture.contains("请求对象已释放，结果丢弃", "kdtransfer"); }, 20000));
        cloud.commandDelayMs = 0;
        TestHandler next(1800, 9, {});
        QSignalSpy spy(&next, &TestHandler::finished);
        ASSERT_EQ(KD_OK, api.asyncProcess(&next, true));
        ASSERT_TRUE(spy.wait(20000));
        // Exactly one result shows that the dropped one was not handed to the new handler and that
        // the client still works after it.
        EXPECT_EQ(std::vector<int>{KD_OK}, next.results);
    }
}
