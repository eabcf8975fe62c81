// The command envelope, the address helpers and the server error texts.
#include <gtest/gtest.h>

#include "RawResponder.h"
#include "TestHandlers.h"
#include "kdtvsdk/ServiceAddresses.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdtvsdk/internal/TervioEnvelope.h"
#include "platform/log/kdLog.h"

using kdtest::RawResponder;

// FulfillCommand rewrites the array passed to it: the text is percent-encoded, given the prefix c=
// and closed with CRLF. Letters, digits and -._~ pass unchanged, a space becomes %20 rather than
// +, and UTF-8 text is encoded byte by byte. Empty input still gets the frame, so the result is c=
// followed by CRLF.
TEST(CommandEnvelope, FulfillCommandPercentEncodesAfterTheUnreservedSet) {
    const struct {
        QByteArray json;
        QByteArray body;
    } cases[] = {
        {"a:1", "c=a%3A1\r\n"},
        {"a b", "c=a%20b\r\n"},
        {"-._~AZaz09", "c=-._~AZaz09\r\n"},
        {"{\"n\":\"\xE4\xB8\xAD+&=\"}", "c=%7B%22n%22%3A%22%E4%B8%AD%2B%26%3D%22%7D\r\n"},
        {"", "c=\r\n"},
    };
    for (const auto& c : cases) {
        QByteArray body = c.json;
        TervioEnvelope::FulfillCommand(body);
        EXPECT_EQ(c.body, body) << c.json.constData();
    }
    // Every byte as Qt's percent encoding writes it.
    QByteArray all;
    // The counter is an int because a char cannot count up to 256. The array starts with a NUL
    // byte, which QByteArray keeps since it stores its own length.
    for (int c = 0; c < 256; ++c) {
        all.append(char(c));
    }
    QByteArray body = all;
    TervioEnvelope::FulfillCommand(body);
    // The expected value is built with Qt's own encoder, so the reserved characters and the
    // upper-case hex digits have to agree for all 256 byte values.
    EXPECT_EQ("c=" + all.toPercentEncoding() + "\r\n", body);
}

TEST(CommandEnvelope, MultipartTextsAndWrapper) {
    // The boundary is 27 dashes plus 32 characters, hence 59. The closing part adds CRLF and two
    // dashes before it and two dashes and CRLF behind it: 4 + 59 + 4 = 67.
    EXPECT_EQ(59, TervioEnvelope::boundary.size());
    EXPECT_EQ(107u, TervioEnvelope::preLength);
    EXPECT_EQ(170u, TervioEnvelope::midLength);
    EXPECT_EQ(67u, TervioEnvelope::appLength);
    EXPECT_TRUE(TervioEnvelope::preChunkInfo.startsWith("--" + TervioEnvelope::boundary + "\r\n"));
    QByteArray body = R"({"a":1})";
    // The wrapper uses the middle part, which opens with CRLF, and not the opening part, which
    // starts directly with the dashes. The JSON goes in as it is, without percent-encoding: 170 +
    // 7 + 67 = 244 bytes.
    TervioEnvelope::wrapperInMultiPart(body);
    EXPECT_EQ(170 + 7 + 67, body.size());
    EXPECT_EQ(QByteArray("\r\n--") + QByteArray(27, '-') + "901366515E0B474d822B0DCB47775431\r\n" +
                  "Content-Disposition: form-data; name=\"media\"; filename=\"data\"\r\n" +
                  "Content-Type: application/octet-stream\r\n\r\n" + R"({"a":1})" + "\r\n--" +
                  TervioEnvelope::boundary + "--\r\n",
              body);
}

TEST(CommandEnvelope, ReplyHeadersGiveResultCodes) {
    using H = RawHeaderPairList;
    // The "t" header must hold the reply number that belongs to the command, 2 for command 1, and
    // "e" carries the server's error. Headers are judged in list order and the first failure
    // decides: t=4 before e=-200 is a mismatch, while e=-80 before t=999 is out of quota. A reply
    // with neither header passes. Command 0 has no reply number, so only t=-1 matches it.
    const struct {
        H headers;
        int command;
        int result;
    } cases[] = {
        {H{{"t", "2"}, {"e", "-200"}}, 1, KD_API_LOGIN_REQUIRED},
        {H{{"t", "4"}, {"e", "-200"}}, 1, KD_API_COMMAND_MISMATCH},
        {H{{"e", "-80"}, {"t", "999"}}, 1, KD_API_OUT_OF_QUOTA},
        {H{}, 1, KD_OK},
        {H{{"Server", "x"}}, 1800, KD_OK},
        {H{{"t", "5"}}, 0, KD_API_COMMAND_MISMATCH},
        {H{{"t", "-1"}}, 0, KD_OK},
        {H{{"e", "0"}}, 1, KD_API_UNKNOWN_SERVER_ERROR},
        {H{{"e", "x"}}, 1, KD_API_UNKNOWN_SERVER_ERROR},
        {H{{"E", "-80"}, {"T", "1"}}, 1, KD_OK},  // names compared with their case
        {H{{"e", "1"}}, 1, KD_API_SERVER_EXCEPTION},
        {H{{"e", "-100"}}, 1, KD_API_CHECK_NEW_VERSION},
        {H{{"e", "-120"}}, 1, KD_API_CHUNK_SIZE_ERR},
        {H{{"e", "-130"}}, 1, KD_API_QVS_FAILED},
        {H{{"e", "-300"}}, 1, KD_API_REJECTED_NEED_UPDATE},
        {H{{"e", "-500"}}, 1, KD_API_ILLEGAL_GROUP_OPERATION},
        {H{{"e", "-600"}}, 1, KD_API_USER_NOT_EXIST},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, TervioEnvelope::ParseTervioSvrHeaders(0, c.headers, c.command));
    }
    // The capture starts after the table has run, so the two log texts can only come from the two
    // calls below.
    kdLog::MemoryCapture capture;
    EXPECT_EQ(KD_API_UNKNOWN_SERVER_ERROR, TervioEnvelope::ParseTervioSvrHeaders(0, H{{"e", "0"}}, 1));
    EXPECT_TRUE(capture.contains("服务器端API头域返回0", "kdtransfer"));
    EXPECT_EQ(KD_API_OUT_OF_QUOTA, TervioEnvelope::ParseTervioSvrHeaders(0, H{{"e", "-80"}}, 1));
    EXPECT_TRUE(capture.contains("解析服务端API头域时返回KD_API_OUT_OF_QUOTA", "kdtransfer"));
}

// The numbers of the "t" and "e" headers read as Qt reads a trimmed number: any other reading of
// one of these texts would take a mismatched reply for a match, or the other way round.
TEST(CommandEnvelope, ReplyHeaderNumbersReadAsQtReadsThem) {
    using H = RawHeaderPairList;
    // Several texts are chosen to expose wraparound: 4294967496 is 2^32 + 200 and -4294967096 is
    // -2^32 + 200, so a reader that cut the value to 32 bits would see 200 in both.
    const QByteArray texts[] = {
        "200",         " 200 ",      "\t200\r\n",   "+200",       "0200",  "200x",  "2e2",
        "20 0",        "",           "+",           "-",          "- 200", "0x c8", "4294967496",
        "-4294967096", "2147483848", "-2147483648", "2147483647", "-200",  "200.0", "١٢"};
    for (const QByteArray& text : texts) {
        // toInt() returns 0 for text that is no number or does not fit an int. Surrounding white
        // space, a plus sign and a leading zero are accepted, so "0200" is 200, the reply number
        // of command 100.
        const int qt = text.trimmed().toInt();
        EXPECT_EQ(qt == 200 ? KD_OK : KD_API_COMMAND_MISMATCH,
                  TervioEnvelope::ParseTervioSvrHeaders(0, H{{"t", text}}, 100))
            << text.constData();
        // "e": 0 (not a number) and the known numbers each give their own result.
        for (const int known : {0, -80, 1}) {
            // The plain spelling of the number gives the reference result, which any other
            // spelling of the same value has to reproduce.
            const int expected =
                TervioEnvelope::ParseTervioSvrHeaders(0, H{{"e", QByteArray::number(known)}}, 1);
            // Texts with another value are skipped. An unreadable text such as "200x" counts as 0
            // and must therefore give the result of e=0.
            if (qt == known) {
                EXPECT_EQ(expected, TervioEnvelope::ParseTervioSvrHeaders(0, H{{"e", text}}, 1))
                    << text.constData();
            }
        }
    }
}

// The reply number is written through the second argument only when the request is known. Callers
// have to preset that variable, as the value they put there is what they find after an unknown
// request.
TEST(CommandEnvelope, ResponseCommandOfAnUnknownRequestIsLeftAsItWas) {
    int out = 77;
    TervioEnvelope::getRspCommmand(20, out);
    EXPECT_EQ(77, out);
    TervioEnvelope::getRspCommmand(28000, out);
    EXPECT_EQ(29000, out);
}

TEST(ApiObject, GenerateUrlJoinsAndEndsWithAQuestionMark) {
    // Base and path are joined with exactly one slash between them, whether or not the base ends
    // with one. A question mark is appended unless the text already ends with one, and two empty
    // parts stay empty.
    const struct {
        QString base, path, out;
    } cases[] = {
        {"http://h/", "user/", "http://h/user/?"},
        {"http://h/oauth", "x", "http://h/oauth/x?"},
        {"http://h/a", "", "http://h/a?"},
        {"http://h/a?", "", "http://h/a?"},
        {"", "user/", "user/?"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // The output starts with old text to show that it is replaced and not appended to, even
        // when the result is empty.
        QString out = "stale";
        TervioAPI::GenerateUrl(c.base, c.path, out);
        EXPECT_EQ(c.out, out);
    }
}

TEST(ApiObject, HttpsIsTheDefaultAndTheSwitchMovesBothAddresses) {
    TervioSdkSettings settings;
    settings.apiHost = "api.test:9";
    settings.webHost = "web.test";
    // The settings are global to the process, so each test that depends on the addresses stores
    // its own first.
    ASSERT_TRUE(setTervioSdkSettings(settings));
    TervioAPI& api = TervioAPI::getInstance();
    EXPECT_EQ(QString("https://api.test:9/"), api.getCurrentApiUrl());
    EXPECT_EQ(QString("https://web.test/"), api.getCurrentHomeUrl());
    api.setUrlBasedOnHttpsStatus(false);
    EXPECT_EQ(QString("http://api.test:9/"), api.getCurrentApiUrl());
    EXPECT_EQ(QString("http://web.test/"), api.getCurrentHomeUrl());
    // g_strApiBaseUrl() follows the switch, whereas g_strWebBaseUrlHttps() keeps https even while
    // http is selected.
    EXPECT_EQ(g_strApiBaseUrl(), api.getCurrentApiUrl());
    EXPECT_EQ(g_strWebBaseUrlHttps(), QString("https://web.test/"));
    // TervioAPI is a single shared object, so the switch is put back to https for the tests that
    // run later in the same process.
    api.setUrlBasedOnHttpsStatus(true);
    EXPECT_EQ(QString("https://web.test/"), api.getCurrentHomeUrl());
}

TEST(ApiObject, SettingsRejectHostsThatAreNotPlainHosts) {
    TervioSdkSettings good;
    good.apiHost = "127.0.0.1:1234";
    ASSERT_TRUE(setTervioSdkSettings(good));
    // A host may carry a port but no scheme, path, user part, query or space, and it may not be
    // empty.
    for (const char* host : {"", "http://x", "x/y", "user@x", "x?y", "a b"}) {
        TervioSdkSettings bad = good;
        bad.apiHost = host;
        EXPECT_FALSE(setTervioSdkSettings(bad)) << host;
    }
    TervioSdkSettings noTimeout = good;
    noTimeout.transferTimeoutMs = 0;
    EXPECT_FALSE(setTervioSdkSettings(noTimeout));
    // A CA file that cannot be found is refused when the settings are stored, not later at the
    // first connection.
    TervioSdkSettings missingCa = good;
    missingCa.caFile = "/nonexistent/ca.pem";
    EXPECT_FALSE(setTervioSdkSettings(missingCa));
    // A refused call leaves the stored settings alone: none of the bad hosts has replaced the
    // accepted one.
    EXPECT_EQ(QString("127.0.0.1:1234"), tervioSdkSettings().apiHost);
}

TEST(ApiObject, LoginStateBeforeAnyLogin) {
    // Logged out means user id 0 and an empty token. This holds here only because tests that log
    // in also log out again at their end.
    EXPECT_EQ(0, TervioAPI::getUserId());
    EXPECT_EQ(QString(), TervioAPI::getToken());
    EXPECT_EQ(&TervioAPI::getInstance(), &TervioAPI::getInstance());
    TervioAPI::getInstance().backgroundLogin(42, "tok", "ref");
    EXPECT_EQ(42, TervioAPI::getUserId());
    EXPECT_EQ(QString("tok"), TervioAPI::getToken());
    TervioAPI::getInstance().backgroundLogin(0, "", "");
}

TEST(ServerErrors, DescriptionsOfKnownAndUnknownNumbers) {
    TervioAPI& api = TervioAPI::getInstance();
    EXPECT_EQ(QString::fromUtf8("用户名或密码错误"), api.getSvrErrCodeDescription(20014));
    EXPECT_EQ(QString::fromUtf8("token过期"), api.getSvrErrCodeDescription(20009));
    // Two different numbers may share one text.
    EXPECT_EQ(api.getSvrErrCodeDescription(10000), api.getSvrErrCodeDescription(20000));
    EXPECT_EQ(QString::fromUtf8("文件名已存在"), api.getSvrErrCodeDescription(20127));
    // An unlisted number gives an empty string, even when it lies right next to a known one, as
    // 20128 does to 20127.
    for (int unknown : {20001, 20020, 20112, 20113, 20128, 0, -1}) {
        EXPECT_TRUE(api.getSvrErrCodeDescription(unknown).isEmpty()) << unknown;
    }
}

// Request headers of an ordinary command come out in order, with the receiver's timestamp.
TEST(CommandEnvelope, OrdinaryHeadersCarryTheLocalVersionOfTheSpace) {
    RawResponder server([](const RawResponder::Request&) {
        RawResponder::Answer a;
        // The record is sent as command 1800, so the reply must say t=1900; otherwise syncProcess
        // would report a mismatch instead of KD_OK.
        a.bytes = RawResponder::response(200, R"({"ok":1})", {{"t", "1900"}});
        return a;
    });
    TervioSdkSettings settings;
    settings.https = false;
    // The port is known only once the responder exists, so the settings are stored after it and
    // before the first request.
    settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(server.port());
    ASSERT_TRUE(setTervioSdkSettings(settings));
    TervioAPI& api = TervioAPI::getInstance();
    api.backgroundLogin(7, "tokA", "refA");

    // With no slot connected to getLocalVersion nobody supplies a timestamp, and the header goes
    // out as ts=0.
    kdtest::TestRecord noReceiver;
    noReceiver.space = -12;
    ASSERT_EQ(KD_OK, api.syncProcess(&noReceiver, TervioAPI::OrdinaryHeaders));

    kdtest::TestVersionReceiver receiver;
    receiver.timestamps.insert(-12, 1700000000123LL);
    // The direct connection runs the slot inside the emit, so the timestamp for space -12 is
    // available when the headers are written. A queued call would come too late for this request.
    QObject::connect(&api, &TervioAPI::getLocalVersion, &receiver,
                     &kdtest::TestVersionReceiver::getLocalVersionSlot, Qt::DirectConnection);
    kdtest::TestRecord withReceiver;
    withReceiver.space = -12;
    ASSERT_EQ(KD_OK, api.syncProcess(&withReceiver, TervioAPI::OrdinaryHeaders));
    QObject::disconnect(&api, &TervioAPI::getLocalVersion, &receiver, nullptr);

    const auto requests = server.requests();
    ASSERT_EQ(2, requests.size());
    const QList<QByteArray> expectedTs{"0", "1700000000123"};
    for (int i = 0; i < 2; ++i) {
        const RawHeaderPairList& h = requests[i].headers;
        QList<QByteArray> names;
        for (const auto& p : h) {
            names.append(p.first);
        }
        // The four headers are checked by position from tuid onwards, so their order counts and
        // not just their presence. indexOf gives -1 when tuid is absent, hence the assertion
        // before it is used as an index.
        const int first = names.indexOf("tuid");
        ASSERT_GE(first, 0);
        EXPECT_EQ(QByteArray("-12"), h[first].second);
        EXPECT_EQ(QByteArray("accessToken"), h[first + 1].first);
        EXPECT_EQ(QByteArray("tokA"), h[first + 1].second);
        EXPECT_EQ(QByteArray("t"), h[first + 2].first);
        EXPECT_EQ(QByteArray("1800"), h[first + 2].second);
        EXPECT_EQ(QByteArray("ts"), h[first + 3].first);
        EXPECT_EQ(expectedTs[i], h[first + 3].second);
    }
    api.backgroundLogin(0, "", "");
}
