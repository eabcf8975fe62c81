// The API client end to end against devcloud on 127.0.0.1.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <memory>
#include <thread>

#include "TestHandlers.h"
#include "common/support/DevCloud.h"
#include "kdtvsdk/LowDelay.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"

using kdtest::FreshClock;
using kdtest::TestHandler;
using kdtest::TestRecord;

namespace {

// Gives each test its own devcloud with one user, and the process-wide API client pointed at it
// and logged in as that user. Tests arm faults in devcloud, run a command on the blocking path
// (TestRecord) or the asynchronous one (TestHandler), and compare the result code and devcloud's
// request log.
class DevCloudApi : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud.isRunning());
        useHttp();
        cloud.addUser("alice", "pw", 1001, "f");
        const QJsonObject t = cloud.issueTokens("alice");
        ASSERT_FALSE(t.value("accessToken").toString().isEmpty());
        api().backgroundLogin(1001, t.value("accessToken").toString(), t.value("refreshToken").toString());
        // A scripted command for the success paths.
        int status = 0;
        // The reply holds one entry in "capacity"; the tests that look at a successful reply count
        // on that size of 1.
        cloud.control("POST", "/_control/commands",
                      {{"command", 1800}, {"body", R"({"capacity":[{"x":1}]})"}}, &status);
        ASSERT_EQ(200, status);
    }
    // The client is a singleton that outlives the fixture, so the tokens of this test's devcloud
    // must not stay in it for the next test.
    void TearDown() override { api().backgroundLogin(0, "", ""); }

    static TervioAPI& api() { return TervioAPI::getInstance(); }

    // Starts from default settings each time, so nothing an earlier test configured (HTTPS, a CA
    // file, a short timeout) carries over. A test may call it again to change the timeout.
    void useHttp(int timeoutMs = 60000) {
        TervioSdkSettings settings;
        settings.https = false;
        settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(cloud.httpPort());
        settings.transferTimeoutMs = timeoutMs;
        ASSERT_TRUE(setTervioSdkSettings(settings));
    }

    // Runs one asynchronous command to its callback.
    int runAsync(TestHandler& handler) {
        // The spy exists before the command is posted, so a callback that comes early is still
        // counted.
        QSignalSpy spy(&handler, &TestHandler::finished);
        const int posted = api().asyncProcess(&handler, true);
        // A command that was refused at once returns its code here instead of waiting for a
        // callback.
        if (posted != KD_OK) {
            return posted;
        }
        if (!spy.wait(30000)) {
            // Stands for "no callback within 30 seconds" and is meant to differ from the result
            // codes the tests expect.
            return 12345;
        }
        return handler.results.back();
    }

    // The log keeps headers as [name, value] pairs; the first pair whose name matches in any case
    // wins. A missing header and one with an empty value both come back empty.
    static QByteArray header(const QJsonObject& entry, const QString& name) {
        for (const QJsonValue& pair : entry.value("headers").toArray()) {
            if (pair.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0) {
                return pair.toArray().at(1).toString().toUtf8();
            }
        }
        return QByteArray();
    }

    FreshClock clock;
    kdtest::DevCloud cloud;
};

// TCP_NODELAY of each socket of this process connected to 127.0.0.1:|port|.
QList<int> noDelayOfSocketsTo(int port) {
    QList<int> found;
    // Tries the descriptor numbers one by one; getpeername fails for those that are closed, no
    // sockets or not connected, and they are skipped. Only client ends match, because the peer
    // port of an accepted socket is the client's, not |port|.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port) {
            continue;
        }
        // Stays -1 if the option cannot be read, so such a socket is listed but does not count as
        // having the option set.
        int noDelay = -1;
        // getpeername has overwritten len with the size of the address, so it is set again for the
        // option.
        len = sizeof(noDelay);
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len);
        found.append(noDelay);
    }
    return found;
}

}  // namespace

// Without TCP_NODELAY every request written in two pieces waits for the server's delayed ACK.
TEST_F(DevCloudApi, EveryConnectionOfTheClientHasNoDelay) {
    QString why;
    ASSERT_TRUE(kdlowdelay::enableForQtNetwork(&why)) << why.toStdString();
    for (const bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        TervioSdkSettings settings;
        settings.https = https;
        settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(https ? cloud.httpsPort() : cloud.httpPort());
        // Needed for the HTTPS round, where the requests would otherwise fail on the test
        // certificate.
        settings.caFile = cloud.caFile();
        ASSERT_TRUE(setTervioSdkSettings(settings));
        TestRecord record;
        record.space = 1001;
        ASSERT_EQ(KD_OK, api().syncProcess(&record, TervioAPI::OrdinaryHeaders));
        TestHandler handler(1800, 1001, {});
        ASSERT_EQ(KD_OK, runAsync(handler));
        // Both managers keep their connection open for the next request.
        const QList<int> noDelay = noDelayOfSocketsTo(https ? cloud.httpsPort() : cloud.httpPort());
        // One connection from the blocking command and one from the asynchronous command. Without
        // this lower bound an empty list would pass the next check as 0 == 0; with a list of 1 and
        // -1 that check fails as 2 against 1.
        EXPECT_GE(noDelay.size(), 2);
        EXPECT_EQ(noDelay.size(), noDelay.count(1));
    }
}

TEST_F(DevCloudApi, BlockingAndAsyncCommandsSucceed) {
    TestRecord login;
    login.command = 1600;
    ASSERT_EQ(KD_OK, api().syncProcess(&login, TervioAPI::LoginHeaders));
    QVariantMap msg;
    // "msg" is itself JSON text inside the JSON reply, so it is parsed a second time to reach the
    // user's id.
    ASSERT_EQ(KD_OK, parseJsonData(login.reply.value("msg").toString().toUtf8(), msg));
    EXPECT_EQ(1001, msg.value("id").toLongLong());

    TestRecord quota;
    quota.space = 1001;
    quota.request.insert("specify", "true");
    ASSERT_EQ(KD_OK, api().syncProcess(&quota, TervioAPI::OrdinaryHeaders));
    EXPECT_EQ(1, quota.reply.value("capacity").toList().size());

    TestHandler handler(1800, 1001, {{"specify", "false"}});
    EXPECT_EQ(KD_OK, runAsync(handler));
    // Compares the whole vector, so a second callback would fail the test as well as a wrong code.
    EXPECT_EQ(std::vector<int>{KD_OK}, handler.results);
    EXPECT_TRUE(handler.unpacked.contains("capacity"));

    // What devcloud received: the decoded JSON and the login headers without tuid/ts.
    const QJsonArray log = cloud.requests();
    // The entries follow the order of the commands above: 0 is the login, 1 the blocking quota
    // request, 2 the asynchronous one.
    ASSERT_EQ(3, log.size());
    EXPECT_EQ(QString("c"), log[1].toObject().value("form").toString());
    EXPECT_EQ(QString("true"), log[1].toObject().value("json").toObject().value("specify").toString());
    EXPECT_TRUE(header(log[0].toObject(), "tuid").isEmpty());
    EXPECT_EQ(QByteArray("1001"), header(log[1].toObject(), "tuid"));
}

// Sends every case down both paths, which must agree on the code. For {"e": "-80"}, the fault
// becomes {"command": 1800, "count": 1, "e": "-80"}, and first syncProcess, then the handler's
// callback must give KD_API_OUT_OF_QUOTA.
TEST_F(DevCloudApi, EveryErrorValueAndStatusMapsToItsCode) {
    struct Case {
        QJsonObject fault;
        int result;
    };
    auto e = [](const char* value) { return QJsonObject{{"e", value}}; };
    // The body is the same for every status, so the differing codes expected below can only come
    // from the status.
    auto status = [](int s) { return QJsonObject{{"status", s}, {"body", R"({"error":1})"}}; };
    const std::vector<Case> cases = {
        {e("1"), KD_API_SERVER_EXCEPTION},
        {e("-80"), KD_API_OUT_OF_QUOTA},
        {e("-100"), KD_API_CHECK_NEW_VERSION},
        {e("-120"), KD_API_CHUNK_SIZE_ERR},
        {e("-130"), KD_API_QVS_FAILED},
        {e("-300"), KD_API_REJECTED_NEED_UPDATE},
        {e("-500"), KD_API_ILLEGAL_GROUP_OPERATION},
        {e("-600"), KD_API_USER_NOT_EXIST},
        {e("0"), KD_API_UNKNOWN_SERVER_ERROR},
        {e("-7"), KD_API_UNKNOWN_SERVER_ERROR},
        {QJsonObject{{"body", "{}"}, {"t", "999"}}, KD_API_COMMAND_MISMATCH},
        {QJsonObject{{"body", R"({"a":1})"}, {"omitT", true}}, KD_OK},
        {status(400), KD_HTTP_BAD_REQUEST},
        {status(404), KD_HTTP_NOT_FOUND},
        {status(500), KD_HTTP_SERVER_ERROR},
        {status(503), KD_NETWORK_ERR_OF_OTHER_REASON},
        {status(401), KD_NETWORK_ERR_OF_OTHER_REASON},
        {QJsonObject{{"cutAfter", 3}}, KD_NETWORK_ERR_OF_OTHER_REASON},
        {QJsonObject{{"body", "not json"}}, KD_API_PARSE_ERROR},
        {QJsonObject{{"body", "{}"}}, KD_NETWORK_ERR_OF_OTHER_REASON},  // an empty object reads as -43
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QJsonDocument(c.fault).toJson(QJsonDocument::Compact).toStdString());
        for (bool blocking : {true, false}) {
            // A fresh copy is armed for each path, since a fault with count 1 is meant for a
            // single command.
            QJsonObject fault = c.fault;
            fault.insert("command", 1800);
            fault.insert("count", 1);
            cloud.addFault(fault);
            int result = 0;
            if (blocking) {
                TestRecord record;
                record.space = 1001;
                result = api().syncProcess(&record, TervioAPI::OrdinaryHeaders);
            } else {
                TestHandler handler(1800, 1001, {});
                result = runAsync(handler);
                EXPECT_EQ(1u, handler.results.size());
            }
            EXPECT_EQ(c.result, result) << (blocking ? "blocking" : "async");
        }
    }
}

TEST_F(DevCloudApi, ExpiredTokenIsRefreshedAndTheCommandResentTransparently) {
    kdtest::TestVersionReceiver receiver;
    QObject::connect(&api(), &TervioAPI::tokenRefreshed, &receiver,
                     &kdtest::TestVersionReceiver::tokenRefreshedSlot);
    // Kept to show at the end that the client itself has switched tokens, beyond having announced
    // new ones.
    const QString oldToken = TervioAPI::getToken();
    ASSERT_EQ(
        1, cloud.control("POST", "/_control/expire", {{"name", "alice"}}).object().value("expired").toInt());

    TestRecord record;
    record.space = 1001;
    EXPECT_EQ(KD_OK, api().syncProcess(&record, TervioAPI::OrdinaryHeaders));
    // Delivers the tokenRefreshed signal in case it was queued for this thread; the blocking call
    // does not promise to have run the receiver's slot.
    QCoreApplication::processEvents();
    QObject::disconnect(&api(), &TervioAPI::tokenRefreshed, &receiver, nullptr);

    const QJsonObject current = cloud.tokens("alice");
    ASSERT_EQ(1, receiver.refreshed.size());
    EXPECT_EQ(current.value("accessToken").toString(), receiver.refreshed[0].first);
    EXPECT_EQ(current.value("refreshToken").toString(), receiver.refreshed[0].second);
    EXPECT_NE(oldToken, TervioAPI::getToken());
    EXPECT_EQ(1, cloud.counters().value("refreshGrants").toInt());
    const QJsonArray log = cloud.requests();
    ASSERT_EQ(3, log.size());  // command, refresh, command again
    EXPECT_EQ(QString("/oauth/access_token"), log[1].toObject().value("path").toString());
    // The resent command has to carry the new token; a repeat with the old headers would show the
    // expired one here.
    EXPECT_EQ(current.value("accessToken").toString().toUtf8(), header(log[2].toObject(), "accessToken"));
}

TEST_F(DevCloudApi, SeveralRequestsInFlightWithAnExpiredTokenMakeOneRefresh) {
    cloud.control("POST", "/_control/expire", {{"name", "alice"}});
    // Every command waits a little, so that all of them meet the expired token together.
    cloud.addFault({{"command", 1800}, {"count", 6}, {"delayMs", 200}});
    std::vector<std::unique_ptr<TestHandler>> handlers;
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (int i = 0; i < 4; ++i) {
        handlers.push_back(std::make_unique<TestHandler>(1800, 1001, QVariantMap{{"i", i}}));
        spies.push_back(std::make_unique<QSignalSpy>(handlers.back().get(), &TestHandler::finished));
        ASSERT_EQ(KD_OK, api().asyncProcess(handlers.back().get(), true));
    }
    std::atomic<int> blockingResult{1};
    // The blocking command gets a thread of its own, so that this thread can go on running the
    // event loop for the four asynchronous ones.
    std::thread worker([&]() {
        TestRecord record;
        record.space = 1001;
        blockingResult = api().syncProcess(&record, TervioAPI::OrdinaryHeaders);
    });
    for (auto& spy : spies) {
        // wait() only notices signals that arrive after it starts, so a handler that finished
        // during an earlier wait is recognised by its count.
        ASSERT_TRUE(spy->count() > 0 || spy->wait(30000));
    }
    worker.join();
    // Leaves time for a surplus callback to arrive, which would then show as a second entry in the
    // handler's results.
    QTest::qWait(100);
    for (const auto& handler : handlers) {
        EXPECT_EQ(std::vector<int>{KD_OK}, handler->results);
    }
    EXPECT_EQ(KD_OK, blockingResult.load());
    EXPECT_EQ(1, cloud.counters().value("refreshGrants").toInt());
}

TEST_F(DevCloudApi, AbortReportsMinus42ExactlyOncePerHandler) {
    cloud.addFault({{"command", 1800}, {"count", -1}, {"hang", true}});
    TestHandler first(1800, 1001, {});
    TestHandler second(1800, 1001, {});
    QSignalSpy firstSpy(&first, &TestHandler::finished);
    QSignalSpy secondSpy(&second, &TestHandler::finished);
    ASSERT_EQ(KD_OK, api().asyncProcess(&first, true));
    ASSERT_EQ(KD_OK, api().asyncProcess(&second, true));
    // Both have reached the server.
    QDeadlineTimer deadline(20000);
    // Aborting earlier could hit a command that was never sent. qWait keeps the event loop running
    // between the polls, and the deadline ends the loop if a request does not arrive.
    while (cloud.requests().size() < 2 && !deadline.hasExpired()) {
        QTest::qWait(20);
    }
    QVector<QObject*> both{&first, &second};
    api().abortAsyncHandlers(&both);
    ASSERT_TRUE(firstSpy.count() > 0 || firstSpy.wait(20000));
    ASSERT_TRUE(secondSpy.count() > 0 || secondSpy.wait(20000));
    // The handlers are still listed but already finished; a second report for either would make
    // its results longer than one entry.
    api().abortAsyncHandlers(&both);  // nothing in flight any more
    QTest::qWait(200);
    EXPECT_EQ(std::vector<int>{KD_NETWORK_ABORTED}, first.results);
    EXPECT_EQ(std::vector<int>{KD_NETWORK_ABORTED}, second.results);
}

TEST_F(DevCloudApi, SilentServerGivesMinus43AfterTheTransferTimeout) {
    // The timeout must be shorter than the 30 seconds runAsync waits: with the default of 60000 ms
    // the helper would give up first and return 12345 instead of the client's own code.
    useHttp(1000);
    cloud.addFault({{"command", 1800}, {"count", -1}, {"hang", true}});
    TestHandler handler(1800, 1001, {});
    EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, runAsync(handler));
    TestRecord record;
    EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, api().syncProcess(&record, TervioAPI::OrdinaryHeaders));
}

TEST_F(DevCloudApi, HttpsSucceedsWithTheTestCaAndFailsWithoutIt) {
    TervioSdkSettings settings;
    settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(cloud.httpsPort());
    ASSERT_TRUE(settings.https);  // the default

    // Not trusted: verification fails on both paths.
    ASSERT_TRUE(setTervioSdkSettings(settings));
    {
        TestRecord record;
        EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, api().syncProcess(&record, TervioAPI::OrdinaryHeaders));
        TestHandler handler(1800, 1001, {});
        EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, runAsync(handler));
    }
    // The test CA added to the trusted set.
    settings.caFile = cloud.caFile();
    ASSERT_TRUE(setTervioSdkSettings(settings));
    {
        TestRecord record;
        EXPECT_EQ(KD_OK, api().syncProcess(&record, TervioAPI::OrdinaryHeaders));
        TestHandler handler(1800, 1001, {});
        EXPECT_EQ(KD_OK, runAsync(handler));
    }
    const QJsonArray log = cloud.requests();
    // Four commands were run, but the two without the CA failed in the TLS handshake and so left
    // no entry; only the two trusted ones are logged.
    ASSERT_EQ(2, log.size());
    EXPECT_TRUE(log[0].toObject().value("https").toBool());
}

// The chunk requests have a transport of their own; it trusts exactly what the settings say,
// also for a connection it opened before they changed.
TEST_F(DevCloudApi, ChunkRequestsOverHttpsTrustTheTestCaOnlyWhileItIsConfigured) {
    TervioSdkSettings settings;
    settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(cloud.httpsPort());
    // The order matters: the second untrusted round follows a successful one, so it would pass
    // wrongly trusted if the connection opened with the CA were used again.
    for (const bool trusted : {false, true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "not trusted");
        settings.caFile = trusted ? cloud.caFile() : QString();
        ASSERT_TRUE(setTervioSdkSettings(settings));
        TestHandler chunk(1200, 1001, {});
        const int result = runAsync(chunk);
        if (trusted) {
            // This round only has to show that a reply came through; which code the reply itself
            // maps to is left open. 12345 is excluded too, because a missing callback is no
            // success.
            EXPECT_NE(KD_NETWORK_ERR_OF_OTHER_REASON, result);
            EXPECT_NE(12345, result);
        } else {
            EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, result);
        }
    }
    const QJsonArray log = cloud.requests();
    // One entry for three rounds: the request of the trusted round in the middle.
    ASSERT_EQ(1, log.size());
    EXPECT_TRUE(log[0].toObject().value("https").toBool());
    EXPECT_EQ(1200, log[0].toObject().value("command").toInt());
}

TEST_F(DevCloudApi, LocalVersionFromTheReceiverIsSentInTheHeaders) {
    kdtest::TestVersionReceiver receiver;
    receiver.timestamps.insert(1001, 1765700000123LL);
    // The slot answers by writing through the pointer it is given, so it must run before the emit
    // returns. A queued call would come too late to fill the header.
    QObject::connect(&api(), &TervioAPI::getLocalVersion, &receiver,
                     &kdtest::TestVersionReceiver::getLocalVersionSlot, Qt::DirectConnection);
    TestRecord known;
    known.space = 1001;
    ASSERT_EQ(KD_OK, api().syncProcess(&known, TervioAPI::OrdinaryHeaders));
    TestHandler async(1800, 1001, {});
    ASSERT_EQ(KD_OK, runAsync(async));
    TestRecord unknown;
    // This space is not in the receiver's map, so the slot answers 0; the last command gets the
    // same "0" with no receiver connected at all.
    unknown.space = 2002;
    ASSERT_EQ(KD_OK, api().syncProcess(&unknown, TervioAPI::OrdinaryHeaders));
    QObject::disconnect(&api(), &TervioAPI::getLocalVersion, &receiver, nullptr);
    TestRecord noReceiver;
    noReceiver.space = 1001;
    ASSERT_EQ(KD_OK, api().syncProcess(&noReceiver, TervioAPI::OrdinaryHeaders));

    const QJsonArray log = cloud.requests();
    ASSERT_EQ(4, log.size());
    EXPECT_EQ(QByteArray("1765700000123"), header(log[0].toObject(), "ts"));
    EXPECT_EQ(QByteArray("1765700000123"), header(log[1].toObject(), "ts"));
    EXPECT_EQ(QByteArray("0"), header(log[2].toObject(), "ts"));
    EXPECT_EQ(QByteArray("0"), header(log[3].toObject(), "ts"));
}

TEST_F(DevCloudApi, AsyncReplyLongerThanTheHandlerBufferFailsWithMinus70) {
    // The count of 2 covers one asynchronous and one blocking command, so both meet the same
    // padded reply of about 50000 bytes against a handler buffer of 4096.
    cloud.addFault({{"command", 1800}, {"count", 2}, {"padTo", 50000}});
    TestHandler small(1800, 1001, {}, 4096);
    EXPECT_EQ(KD_API_PARSE_ERROR, runAsync(small));
    // The reply is turned down before the handler sees it; a cut-off reply that reached unpack
    // could also give a parse error, and this count tells the two apart.
    EXPECT_EQ(0, small.unpackCount);
    // The blocking path reads the whole reply.
    TestRecord record;
    record.space = 1001;
    EXPECT_EQ(KD_OK, api().syncProcess(&record, TervioAPI::OrdinaryHeaders));
    // The padding leaves the scripted content intact, so a complete read still finds its single
    // entry.
    EXPECT_EQ(1, record.reply.value("capacity").toList().size());
}
