// devcloud end to end, through the test fixture and cpp-httplib's client.
#include <gtest/gtest.h>

#include <httplib.h>
#include <json/json.h>
#include <chrono>
#include <memory>
#include <thread>

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>

#include "Envelope.h"
#include "common/support/CommandForm.h"
#include "common/support/DevCloud.h"
#include "common/support/DevCloudJson.h"

namespace {

using kdtest::commandForm;
using kdtest::DevCloud;
using kdtest::kFormContentType;
using kdtest::parseJson;
using kdtest::percentEncode;

// devcloud's own tests start the server built with the sanitizers (its leak check at each end).
const bool kCheckedServer = [] {
    // Runs during static initialization, before gtest builds the first fixture, so the choice is
    // made by the time a DevCloud member starts its server.
    DevCloud::useCheckedServer(true);
    return true;
}();

// Gives every test a server, a client bound to its HTTP port and one user with a valid access
// token. gtest builds a new fixture object per test, so request log, counters, faults and scripted
// replies start afresh and tests can compare exact counts.
class DevCloudTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can rely on a running
    // server and a token that is not empty. The password holds &, = and % as well as a non-ASCII
    // character, so it survives a form body only when percent-encoded.
    void SetUp() override {
        ASSERT_TRUE(cloud.isRunning());
        cloud.addUser("alice", "pa&ss=中%", 4242, "Alice");
        token = cloud.issueTokens("alice").value("accessToken").toString().toStdString();
        ASSERT_FALSE(token.empty());
    }

    // The command number travels in the t header, not in the body. The token is a parameter so
    // that a test can switch to a refreshed one. The result converts to false when no complete
    // reply came, so callers test it before they read from it.
    httplib::Result command(int t, const std::string& body, const std::string& accessToken) {
        httplib::Headers headers{
            {"tuid", "4242"}, {"accessToken", accessToken}, {"t", std::to_string(t)}, {"ts", "0"}};
        return client.Post("/clouddrive", headers, body, kFormContentType);
    }

    // The path ends in a bare question mark, yet a fault set for /oauth/access_token still applies
    // to these requests.
    httplib::Result tokenRequest(const std::string& body) {
        return client.Post("/oauth/access_token?", body, kFormContentType);
    }

    // Must stay above client: members are initialized in declaration order, and the client's
    // initializer asks this object for the port.
    DevCloud cloud;
    httplib::Client client{"127.0.0.1", cloud.httpPort()};
    std::string token;
};

// The reply's t is the command number plus 100, so 1600 is answered with 1700. The msg field is a
// string that itself holds JSON, which is why the body is parsed twice. Success shows as a missing
// e header, not as e with a zero.
TEST_F(DevCloudTest, UserInfoAnswersResponseCommandWithoutE) {
    auto res = command(1600, commandForm("{}"), token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("t"), "1700");
    EXPECT_FALSE(res->has_header("e"));
    Json::Value msg = parseJson(parseJson(res->body)["msg"].asString());
    EXPECT_EQ(msg["id"].asInt64(), 4242);
    EXPECT_EQ(msg["features"].asString(), "Alice");
    EXPECT_EQ(msg["errorCode"].asInt(), 0);
}

TEST_F(DevCloudTest, BodyOverEightKilobytesIsReadRawAndLogged) {
    // The JSON is 20010 bytes before encoding: 8 in front of the padding, 20000 of padding and 2
    // behind it.
    const std::string json = "{\"pad\":\"" + std::string(20000, 'x') + "\"}";
    auto res = command(1600, commandForm(json), token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    QJsonArray log = cloud.requests();
    // One entry, although SetUp has already added a user and issued tokens: that preparation
    // leaves no trace in the log.
    ASSERT_EQ(log.size(), 1);
    QJsonObject entry = log[0].toObject();
    EXPECT_EQ(entry.value("command").toInt(), 1600);
    EXPECT_EQ(entry.value("form").toString(), "c");
    EXPECT_EQ(entry.value("json").toObject().value("pad").toString().size(), 20000);
    // The log keeps the body still percent-encoded, next to the decoded json checked above.
    EXPECT_EQ(entry.value("body").toString().toStdString(), commandForm(json));
}

TEST_F(DevCloudTest, MultipartWithLeadingCrLfIsDispatched) {
    const std::string boundary = std::string(27, '-') + "901366515E0B474d822B0DCB47775431";
    // A single media part with no c part before it, so its data is the command's JSON. The CRLF in
    // front of the first delimiter belongs to the body and is counted in bodySize below.
    const std::string body = "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"media\"; filename=\"data\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n{\"k\":1}\r\n--" +
                             boundary + "--\r\n";
    httplib::Headers headers{{"accessToken", token}, {"t", "1600"}};
    auto res =
        client.Post("/clouddrive", headers, body, ("multipart/form-data; boundary=" + boundary).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("t"), "1700");
    QJsonObject entry = cloud.requests().last().toObject();
    EXPECT_EQ(entry.value("form").toString(), "multipart");
    EXPECT_TRUE(entry.value("leadingCrLf").toBool());
    EXPECT_EQ(entry.value("json").toObject().value("k").toInt(), 1);
    EXPECT_EQ(entry.value("bodySize").toInt(), static_cast<int>(body.size()));
    QString contentType;
    // Headers are logged as name and value pairs. The log must show the Content-Type the client
    // sent, boundary included, and no X-Devcloud-Content-Type entry.
    for (const QJsonValue& h : entry.value("headers").toArray()) {
        EXPECT_NE(h.toArray().at(0).toString(), "X-Devcloud-Content-Type");
        if (h.toArray().at(0).toString().compare("Content-Type", Qt::CaseInsensitive) == 0)
            contentType = h.toArray().at(1).toString();
    }
    EXPECT_EQ(contentType.toStdString(), "multipart/form-data; boundary=" + boundary);
}

// The rows are a missing t, a t that is no number, JSON that is not percent-encoded, a field other
// than c, and a number that is no known command. An empty t in the table means the header is left
// out altogether, not sent empty.
TEST_F(DevCloudTest, MalformedEnvelopesAreRejectedWith400) {
    struct Case {
        std::string t;
        std::string body;
    } cases[] = {{"", commandForm("{}")},
                 {"abc", commandForm("{}")},
                 {"1600", "c={}"},
                 {"1600", "x=1"},
                 {"99999", commandForm("{}")}};
    for (const Case& c : cases) {
        httplib::Headers headers{{"accessToken", token}};
        if (!c.t.empty())
            headers.emplace("t", c.t);
        auto res = client.Post("/clouddrive", headers, c.body, kFormContentType);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << c.t << " " << c.body;
        EXPECT_TRUE(parseJson(res->body)["error"].isString());
    }
    // One count for each of the five rows, so a refusal is counted whether the header or the body
    // caused it.
    EXPECT_EQ(cloud.counters().value("rejected").toInt(), 5);
}

TEST_F(DevCloudTest, ScriptedCommandReplies) {
    int status = 0;
    // The body is given as a string and comes back unchanged as the reply body, with no msg
    // wrapper around it.
    cloud.control("POST", "/_control/commands", {{"command", 1800}, {"body", "{\"capacity\":[]}"}}, &status);
    ASSERT_EQ(status, 200);
    auto res = command(1800, commandForm("{\"specify\":\"true\"}"), token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("t"), "1900");
    EXPECT_EQ(res->body, "{\"capacity\":[]}");
}

// Faults that set a status or an e header replace the scripted body, by {} unless they bring their
// own. Those that truncate, pad or delay start from the scripted body.
TEST_F(DevCloudTest, FaultsReplaceOrModifyTheReply) {
    cloud.control("POST", "/_control/commands", {{"command", 1800}, {"body", "{\"capacity\":[]}"}});
    struct Case {
        QJsonObject fault;
        int status;
        std::string e;
        std::string body;
    } cases[] = {
        {{{"command", 1800}, {"status", 500}}, 500, "", "{}"},
        {{{"command", 1800}, {"status", 404}, {"body", "{\"error\":1}"}}, 404, "", "{\"error\":1}"},
        {{{"command", 1800}, {"e", "-80"}}, 200, "-80", "{}"},
        {{{"command", 1800}, {"e", 0}}, 200, "0", "{}"},
        {{{"command", 1800}, {"truncateTo", 5}}, 200, "", "{\"cap"},
        {{{"command", 1800}, {"padTo", 20}}, 200, "", "{\"capacity\":[]}     "},
        {{{"command", 1800}, {"delayMs", 10}}, 200, "", "{\"capacity\":[]}"},
    };
    for (const Case& c : cases) {
        // Added just before its request, so one fault at a time is waiting and a row cannot use up
        // the fault of another.
        cloud.addFault(c.fault);
        auto res = command(1800, commandForm("{}"), token);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->get_header_value("e"), c.e);
        EXPECT_EQ(res->body, c.body);
    }
    // Each fault applied once; the next request is normal again.
    auto res = command(1800, commandForm("{}"), token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"capacity\":[]}");
    EXPECT_EQ(cloud.counters().value("faultsApplied").toInt(), 7);
}

TEST_F(DevCloudTest, FaultAfterLetsTheFirstMatchingRequestsThrough) {
    cloud.control("POST", "/_control/commands", {{"command", 1800}, {"body", "{\"capacity\":[]}"}});
    // With after at 2, requests 0 and 1 pass, request 2 gets the fault, and request 3 is normal
    // again because the fault is used up.
    cloud.addFault({{"command", 1800}, {"e", "-80"}, {"after", 2}});
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        auto res = command(1800, commandForm("{}"), token);
        ASSERT_TRUE(res);
        seen.push_back(res->get_header_value("e"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"", "", "-80", ""}));
    int status = 0;
    // A negative after is refused when the fault is set, not stored and ignored.
    cloud.control("POST", "/_control/faults", {{"command", 1800}, {"e", "-80"}, {"after", -1}}, &status);
    EXPECT_EQ(status, 400);
}

// A cut reply must reach the client as a failed request, not as a short but valid answer. The
// second fault is matched by path, as a token request has no command number.
TEST_F(DevCloudTest, CutConnectionFailsTheRequest) {
    cloud.control("POST", "/_control/commands", {{"command", 1800}, {"body", "{\"capacity\":[]}"}});
    cloud.addFault({{"command", 1800}, {"cutAfter", 4}, {"count", 2}});
    auto res = command(1800, commandForm("{}"), token);
    EXPECT_FALSE(res);
    cloud.addFault({{"path", "/oauth/access_token"}, {"cutAfter", 0}});
    EXPECT_FALSE(tokenRequest("grant_type=password"));
    // The token request is logged as well, so the command's entry is the first one, not the last.
    QJsonObject entry = cloud.requests().first().toObject();
    EXPECT_EQ(entry.value("cutAfter").toInt(), 4);
}

TEST_F(DevCloudTest, HangingRequestIsLoggedAsPendingAndDroppedAtStop) {
    cloud.addFault({{"command", 1600}, {"hang", true}});
    // Starts as true so that the false expected at the end can come only from the thread's
    // assignment.
    bool answered = true;
    // The call blocks for as long as the server holds the request, so it needs a thread of its own
    // while this one reads the log.
    std::thread caller(
        [this, &answered] { answered = static_cast<bool>(command(1600, commandForm("{}"), token)); });
    QJsonArray log;
    // Polls because nothing tells this thread when the request has arrived. The sleeps add up to
    // about ten seconds at most, 1000 times 10 ms.
    for (int i = 0; i < 1000 && log.isEmpty(); ++i) {
        log = cloud.requests();
        if (log.isEmpty())
            QThread::msleep(10);
    }
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].toObject().value("pending").toBool());
    EXPECT_EQ(log[0].toObject().value("command").toInt(), 1600);
    // Stopping must come before the join: the caller returns once its connection is dropped, so
    // the other order would wait on a request that nobody answers. After the join, answered can be
    // read without a race.
    cloud.stop();
    caller.join();
    EXPECT_FALSE(answered);
}

TEST_F(DevCloudTest, ExpiredTokenGivesMinus200UntilRefreshed) {
    // Taken before the refresh, which replaces both tokens; the old refresh token is needed again
    // further down.
    QJsonObject before = cloud.tokens("alice");
    cloud.control("POST", "/_control/expire", {{"name", "alice"}});
    auto res = command(1600, commandForm("{}"), token);
    ASSERT_TRUE(res);
    // Expiry is reported inside a normal HTTP 200 reply with the usual response number. The e
    // header alone tells it from success, so a client that looks at the status would miss it.
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("e"), "-200");
    EXPECT_EQ(res->get_header_value("t"), "1700");
    EXPECT_TRUE(cloud.tokens("alice").value("accessExpired").toBool());

    const std::string refresh = before.value("refreshToken").toString().toStdString();
    auto grant =
        tokenRequest("client_id=c&client_secret=s&grant_type=refresh_token&refresh_token=" + refresh);
    ASSERT_TRUE(grant);
    ASSERT_EQ(grant->status, 200) << grant->body;
    Json::Value pair = parseJson(grant->body);
    EXPECT_NE(pair["access_token"].asString(), token);
    EXPECT_NE(pair["refresh_token"].asString(), refresh);
    EXPECT_GT(pair["expires_in"].asInt(), 0);
    // The new pair is also what the control interface now holds for the user, so later lookups and
    // the client agree.
    EXPECT_EQ(cloud.tokens("alice").value("accessToken").toString().toStdString(),
              pair["access_token"].asString());

    res = command(1600, commandForm("{}"), pair["access_token"].asString());
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->has_header("e"));

    // The old refresh token is spent.
    grant = tokenRequest("client_id=c&client_secret=s&grant_type=refresh_token&refresh_token=" + refresh);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->status, 400);
    EXPECT_EQ(parseJson(grant->body)["error"].asInt(), 20008);
    // Two, although one of the requests was refused: the counter includes refresh requests that
    // end in an error.
    EXPECT_EQ(cloud.counters().value("refreshGrants").toInt(), 2);
}

TEST_F(DevCloudTest, AnExpiredRefreshTokenIsRefused) {
    const std::string refresh = cloud.tokens("alice").value("refreshToken").toString().toStdString();
    // With refresh set, the refresh token expires too. In the test before this one the same call
    // without it left the refresh token usable.
    cloud.control("POST", "/_control/expire", {{"name", "alice"}, {"refresh", true}});
    EXPECT_TRUE(cloud.tokens("alice").value("refreshExpired").toBool());
    auto grant =
        tokenRequest("client_id=c&client_secret=s&grant_type=refresh_token&refresh_token=" + refresh);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->status, 400);
    // An expired refresh token has its own code, 20018; one that is spent or unknown gets 20008.
    EXPECT_EQ(parseJson(grant->body)["error"].asInt(), 20018);
    EXPECT_TRUE(parseJson(grant->body)["access_token"].isNull());
    EXPECT_EQ(cloud.counters().value("refreshGrants").toInt(), 1);
}

TEST_F(DevCloudTest, PasswordGrantTable) {
    // Encoded because the raw & would end the password field and the raw % would start an escape.
    const std::string good = percentEncode("pa&ss=中%");
    struct Case {
        std::string body;
        int status;
        int error;
    } cases[] = {
        {"client_id=c&client_secret=s&site=ALL&grant_type=password&username=alice&password=" + good, 200, 0},
        {"client_id=c&client_secret=s&site=ALL&grant_type=password&username=alice&password=pa", 400, 20014},
        {"client_id=c&client_secret=s&site=ALL&grant_type=password&username=bob&password=" + good, 400,
         20014},
        {"client_id=c&site=ALL&grant_type=password&username=alice&password=" + good, 400, 20012},
        {"client_id=c&client_secret=s&grant_type=magic", 400, 20010},
        {"client_id=c&client_secret=s&grant_type=refresh_token&refresh_token=nope", 400, 20008},
    };
    for (const Case& c : cases) {
        auto res = tokenRequest(c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.body;
        Json::Value v = parseJson(res->body);
        if (c.error)
            EXPECT_EQ(v["error"].asInt(), c.error) << c.body;
        else
            EXPECT_FALSE(v["access_token"].asString().empty());
    }
    // Until this point the server took c and s as client id and secret. Once a pair is configured
    // the same request, with a correct password, fails with 20011.
    cloud.control("POST", "/_control/config", {{"clientId", "right"}, {"clientSecret", "secret"}});
    auto res = tokenRequest(
        "client_id=c&client_secret=s&site=ALL&grant_type=password&username=alice&password=" + good);
    ASSERT_TRUE(res);
    EXPECT_EQ(parseJson(res->body)["error"].asInt(), 20011);
}

TEST_F(DevCloudTest, FormPagesAnswerCannedRepliesAndCheckTheToken) {
    // A page without a route or a canned reply is not there; a canned reply takes the place of a
    // page's route.
    auto res = client.Post("/api/user/nothing", "accessToken=" + token, kFormContentType);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    int status = 0;
    cloud.control("POST", "/_control/pages",
                  {{"path", "/api/user/info"}, {"body", "{\"error\":0,\"plugin\":[]}"}}, &status);
    ASSERT_EQ(status, 200);
    res = client.Post("/api/user/info", "accessToken=" + token, kFormContentType);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"error\":0,\"plugin\":[]}");
    // tokenErrorKey names the JSON key under which a token error is reported, here errorCode, so
    // the expired token yields {"errorCode":20009} in place of the canned {}.
    cloud.control("POST", "/_control/pages",
                  {{"path", "/share/InviteDemo.do"}, {"body", "{}"}, {"tokenErrorKey", "errorCode"}});
    // No name is given, unlike in the other expiry tests, and the user's token expires all the
    // same.
    cloud.control("POST", "/_control/expire", QJsonObject());
    res = client.Post("/share/InviteDemo.do", "accessToken=" + token + "&x=1", kFormContentType);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"errorCode\":20009}");
    QJsonObject entry = cloud.requests().last().toObject();
    // Form fields are logged as name and value pairs in the order sent, so x stands at index 1,
    // behind accessToken.
    EXPECT_EQ(entry.value("fields").toArray().at(1).toArray().at(0).toString(), "x");
}

TEST_F(DevCloudTest, RequestLogRecordsAndClears) {
    command(1600, commandForm("{\"a\":1}"), token);
    QJsonArray log = cloud.requests();
    ASSERT_EQ(log.size(), 1);
    QJsonObject entry = log[0].toObject();
    EXPECT_EQ(entry.value("method").toString(), "POST");
    EXPECT_EQ(entry.value("path").toString(), "/clouddrive");
    EXPECT_EQ(entry.value("status").toInt(), 200);
    EXPECT_FALSE(entry.value("https").toBool());
    QStringList names;
    for (const QJsonValue& h : entry.value("headers").toArray())
        names << h.toArray().at(0).toString();
    EXPECT_TRUE(names.contains("tuid") && names.contains("ts") && names.contains("accessToken") &&
                names.contains("t"));
    // Reply headers are logged as pairs too, and the test relies on t being the first of them.
    EXPECT_EQ(entry.value("replyHeaders").toArray().at(0).toArray().at(1).toString(), "1700");
    EXPECT_EQ(entry.value("tuid").toInt(), 4242);
    EXPECT_EQ(entry.value("ts").toInt(), 0);
    const qint64 seq = entry.value("seq").toVariant().toLongLong();
    command(1600, commandForm("{}"), token);
    // Passing a sequence number returns the entries after it, without that entry itself: two
    // requests are logged and one comes back.
    EXPECT_EQ(cloud.requests(seq).size(), 1);
    cloud.control("DELETE", "/_control/requests");
    EXPECT_EQ(cloud.requests().size(), 0);
}

// The log tells when a body's bytes came and the longest silence inside it (the measure of a
// client that keeps its connections moving while it throttles them).
TEST_F(DevCloudTest, RequestLogTimesTheBodyAndItsLongestSilence) {
    const std::string body = commandForm("{\"pad\":\"" + std::string(40000, 'x') + "\"}");
    // The declared length stays that of the whole body, so after the first half the client calls
    // the provider again for the rest.
    const size_t half = body.size() / 2;
    httplib::Headers headers{{"tuid", "4242"}, {"accessToken", token}, {"t", "1600"}, {"ts", "0"}};
    // The log's clock: CLOCK_MONOTONIC, which is steady_clock's.
    auto monotonicMs = [] {
        return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
    };
    // Both readings use the clock the log uses, so they can be compared directly with the server's
    // times and must enclose them.
    const qint64 before = monotonicMs();
    auto res = client.Post(
        "/clouddrive", headers, body.size(),
        [&](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0)
                return sink.write(body.data(), half);
            // The second half after a pause of a second (of which devcloud sees at least half even
            // when it reads the first half late on a loaded machine).
            QThread::msleep(1000);
            // On the second call offset equals half, so this sends exactly the bytes that are
            // left.
            return sink.write(body.data() + offset, body.size() - offset);
        },
        kFormContentType);
    const qint64 after = monotonicMs();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const QJsonObject entry = cloud.requests().last().toObject();
    // Read as 64 bits: a millisecond count passes the range of int after about 24.8 days, and
    // toInt would then give 0.
    const qint64 head = entry.value("headAtMs").toVariant().toLongLong();
    const qint64 first = entry.value("bodyFirstAtMs").toVariant().toLongLong();
    const qint64 last = entry.value("bodyLastAtMs").toVariant().toLongLong();
    const qint64 gap = entry.value("bodyLongestGapMs").toVariant().toLongLong();
    EXPECT_LE(before, head);
    EXPECT_LE(head, first);
    EXPECT_LE(first, last);
    EXPECT_LE(last, after);
    EXPECT_GE(gap, 500);
    // Measured from the head and not from the first body byte, which leaves room for a silence
    // before the body begins.
    EXPECT_LE(gap, last - head);
    EXPECT_GE(last - first, 500);
}

TEST_F(DevCloudTest, HttpsVerifiesWithTheTestCa) {
    ASSERT_GT(cloud.httpsPort(), 0);
    httplib::SSLClient trusting("127.0.0.1", cloud.httpsPort());
    trusting.set_ca_cert_path(cloud.caFile().toStdString().c_str());
    // Verification is on for both clients, so the CA file is the one difference between the
    // accepted and the refused connection.
    trusting.enable_server_certificate_verification(true);
    httplib::Headers headers{{"accessToken", token}, {"t", "1600"}};
    auto res = trusting.Post("/clouddrive", headers, commandForm("{}"), kFormContentType);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->get_header_value("t"), "1700");
    EXPECT_TRUE(cloud.requests().last().toObject().value("https").toBool());

    // Without the test CA the certificate does not verify.
    httplib::SSLClient untrusting("127.0.0.1", cloud.httpsPort());
    untrusting.enable_server_certificate_verification(true);
    auto refused = untrusting.Post("/clouddrive", headers, commandForm("{}"), kFormContentType);
    EXPECT_FALSE(refused);
    // Depending on the OpenSSL build the refusal surfaces during the handshake or right after it.
    EXPECT_TRUE(refused.error() == httplib::Error::SSLServerVerification ||
                refused.error() == httplib::Error::SSLConnection)
        << httplib::to_string(refused.error());
}

// What the client library does: Qt over OpenSSL with verification on and the test CA added.
TEST_F(DevCloudTest, QtVerifiesTheHttpsPortWithTheTestCa) {
    for (bool trust : {false, true}) {
        // The reply is declared after the manager and so destroyed before it. That order matters,
        // since the manager is the reply's parent and would otherwise delete it a second time.
        QNetworkAccessManager manager;  // a fresh one: no TLS session to reuse
        QNetworkRequest request(QUrl(cloud.httpsBase() + "clouddrive"));
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        // Adds to the default authorities instead of replacing them, so the two passes differ by
        // this one certificate file.
        if (trust)
            ssl.addCaCertificates(QSslCertificate::fromPath(cloud.caFile()));
        request.setSslConfiguration(ssl);
        request.setHeader(QNetworkRequest::ContentTypeHeader, kFormContentType);
        request.setRawHeader("accessToken", QByteArray::fromStdString(token));
        request.setRawHeader("t", "1600");
        std::unique_ptr<QNetworkReply> reply(manager.post(request, QByteArray("c=%7B%7D\r\n")));
        // Attached before the event loop runs, so the signal cannot be missed; wait then runs that
        // loop until the request ends or 30 seconds pass.
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        ASSERT_TRUE(finished.wait(30000));
        if (trust) {
            EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
            EXPECT_EQ(reply->rawHeader("t"), "1700");
        } else {
            EXPECT_EQ(reply->error(), QNetworkReply::SslHandshakeFailedError);
        }
    }
}

TEST_F(DevCloudTest, RestartKeepsPortsAndCertificates) {
    // Copied before the restart, since the getters are asked again afterwards. The ports must stay
    // the same because clients such as the fixture's are bound to one when they are built.
    const int http = cloud.httpPort();
    const int https = cloud.httpsPort();
    const QString ca = cloud.caFile();
    ASSERT_TRUE(cloud.restart());
    EXPECT_EQ(cloud.httpPort(), http);
    EXPECT_EQ(cloud.httpsPort(), https);
    EXPECT_EQ(cloud.caFile(), ca);
    int status = 0;
    // Equal numbers alone would not show that the new process serves requests, so it has to answer
    // one.
    cloud.control("GET", "/_control/ping", QJsonObject(), &status);
    EXPECT_EQ(status, 200);
}

}  // namespace
