// Login by user name and password, token refresh and the one-time web code against devcloud.
#include <QSignalSpy>
#include <QTcpServer>
#include <QUrlQuery>

#include <thread>

#include "CmdFixture.h"
#include "common/support/FreshClock.h"
#include "platform/log/kdLog.h"
#include "platform/sys/BrowserLauncher.h"

using kdcmdtest::CmdTest;
using kdcmdtest::kUserId;

namespace {

typedef CmdTest Login;

struct Outcome {
    int result = 12345;
    QString nick;
    QString token;
    QString refresh;
    qint64 userId = -1;
    QString error;
};

Outcome login(const QString& name, const QString& password) {
    Outcome o;
    o.result = TervioAPI::getInstance().loginWithinOpenSDK(name, password, QStringLiteral("ALL"), QString(),
                                                           o.nick, o.token, o.refresh, o.userId, o.error);
    return o;
}

// The decoded form fields of a request log entry.
QUrlQuery formOf(const QJsonObject& entry) {
    return QUrlQuery(entry.value(QStringLiteral("body")).toString());
}

QString field(const QJsonObject& entry, const QString& name) {
    return QUrl::fromPercentEncoding(formOf(entry).queryItemValue(name, QUrl::FullyEncoded).toUtf8());
}

}  // namespace

TEST_F(Login, NameAndPasswordGiveTokensAndUserWithoutCommitting) {
    api().backgroundLogin(55, QStringLiteral("old"), QStringLiteral("oldRefresh"));
    kdLog::MemoryCapture capture;
    const Outcome o = login(QStringLiteral("alice"), QStringLiteral("pw"));
    ASSERT_EQ(KD_OK, o.result) << o.error.toStdString();
    EXPECT_EQ(kUserId, o.userId);
    EXPECT_EQ(QStringLiteral("Alice"), o.nick);
    EXPECT_FALSE(o.token.isEmpty());
    EXPECT_FALSE(o.refresh.isEmpty());
    EXPECT_TRUE(o.error.isEmpty());
    // The login state is the caller's to commit.
    EXPECT_EQ(55, TervioAPI::getUserId());
    EXPECT_EQ(QStringLiteral("old"), TervioAPI::getToken());
    EXPECT_TRUE(capture.contains("通过用户名、密码获取token成功", "kdtransfer"));
    EXPECT_TRUE(capture.contains("通过Token获取用户信息成功", "kdtransfer"));
    const TervioSdkSettings settings = tervioSdkSettings();
    for (const kdLog::Line& line : capture.lines()) {
        EXPECT_EQ(std::string::npos, line.message.find(settings.oauthClientSecret.toStdString()));
        EXPECT_EQ(std::string::npos, line.message.find(settings.oauthClientId.toStdString()));
        EXPECT_EQ(std::string::npos, line.message.find(o.token.toStdString()));
    }

    const QJsonObject grant = requestsOf(-1).at(0).toObject();
    EXPECT_EQ(QStringLiteral("/oauth/access_token"), grant.value("path").toString());
    EXPECT_EQ(QStringLiteral("ALL"), field(grant, "site"));
    EXPECT_EQ(QStringLiteral("password"), field(grant, "grant_type"));
    EXPECT_EQ(QStringLiteral("alice"), field(grant, "username"));
    EXPECT_FALSE(formOf(grant).hasQueryItem("scope"));
    const QJsonObject info = lastRequest(1600);
    EXPECT_EQ(o.token.toUtf8(), header(info, "accessToken"));
    EXPECT_TRUE(header(info, "tuid").isEmpty());

    // Committed by the caller, the new login is used.
    api().backgroundLogin(o.userId, o.token, o.refresh);
    script(3000, R"({"groups":[]})");
    std::vector<TVGroupInfo> groups;
    EXPECT_EQ(KD_OK, api().getAllGroup(o.userId, groups));
    EXPECT_EQ(o.token.toUtf8(), header(lastRequest(3000), "accessToken"));
}

TEST_F(Login, EveryFormValueIsEncoded) {
    const QString name = QStringLiteral("a+b@x&grant_type=refresh_token");
    const QString password = QString::fromUtf8("p&=%+é 密");
    cloud.addUser(name, password, 3003, QStringLiteral("Plus"));
    const Outcome o = login(name, password);
    ASSERT_EQ(KD_OK, o.result) << o.error.toStdString();
    EXPECT_EQ(3003, o.userId);
    const QByteArray body = requestsOf(-1).at(0).toObject().value("body").toString().toUtf8();
    EXPECT_TRUE(body.contains("username=a%2Bb%40x%26grant_type%3Drefresh_token&")) << body.constData();
    EXPECT_TRUE(body.contains("password=p%26%3D%25%2B%C3%A9%20%E5%AF%86")) << body.constData();
    EXPECT_EQ(1, body.count("grant_type="));

    // A scope is appended, encoded, only when given.
    QString a;
    QString r;
    QString error;
    ASSERT_EQ(KD_OK, api().requestAccessTokenWithinOpenSDK(name, password, QStringLiteral("ALL"),
                                                           QStringLiteral("x y"), a, r, error));
    EXPECT_TRUE(lastRequest(-1).value("body").toString().endsWith(QStringLiteral("&scope=x%20y")));
}

TEST_F(Login, LoginFinishedCarriesTheOutcome) {
    QSignalSpy spy(&api(), &TervioAPI::loginFinished);
    std::thread worker([] {
        TervioAPI::getInstance().loginAndEmit(QStringLiteral("alice"), QStringLiteral("pw"),
                                              QStringLiteral("ALL"));
    });
    worker.join();
    ASSERT_EQ(1, spy.count());
    const QList<QVariant> args = spy.takeFirst();
    EXPECT_EQ(KD_OK, args.at(0).toInt());
    EXPECT_EQ(QStringLiteral("alice"), args.at(1).toString());
    EXPECT_EQ(QStringLiteral("Alice"), args.at(2).toString());
    EXPECT_EQ(kUserId, args.at(3).toLongLong());
    EXPECT_FALSE(args.at(4).toString().isEmpty());
    EXPECT_FALSE(args.at(5).toString().isEmpty());

    api().loginAndEmit(QStringLiteral("alice"), QStringLiteral("wrong"), QStringLiteral("ALL"));
    ASSERT_EQ(1, spy.count());
    const QList<QVariant> failed = spy.takeFirst();
    EXPECT_EQ(20014, failed.at(0).toInt());
    EXPECT_EQ(0, failed.at(3).toLongLong());
    EXPECT_TRUE(failed.at(4).toString().isEmpty());
    EXPECT_EQ(QString::fromUtf8("用户名或密码错误"), failed.at(6).toString());
}

TEST_F(Login, ServerErrorsAndTheirTexts) {
    {
        kdLog::MemoryCapture capture;
        const Outcome wrong = login(QStringLiteral("alice"), QStringLiteral("nope"));
        EXPECT_EQ(20014, wrong.result);
        EXPECT_EQ(QString::fromUtf8("用户名或密码错误"), wrong.error);
        EXPECT_TRUE(capture.contains("通过用户名、密码获取token失败，返回值：20014", "kdtransfer"));
        EXPECT_TRUE(requestsOf(1600).isEmpty());
    }
    const QString unreadable = QString::fromUtf8("与服务器通信异常，请检查网络连接");
    struct Case {
        int status;
        QString body;
        int result;
        QString error;
    };
    const Case cases[] = {
        {400, R"({})", KD_NETWORK_ERR_OF_OTHER_REASON, unreadable},
        {400, R"({"x":1})", KD_HTTP_BAD_REQUEST, QString::fromUtf8("请求无效，请检查输入是否正确")},
        {400, R"({"error":20018})", 20018, QString::fromUtf8("refresh_token过期")},
        {404, R"({"error":20111})", 20111, QString::fromUtf8("未找到对应的资源")},
        {404, R"({"x":1})", KD_HTTP_NOT_FOUND, QString::fromUtf8("无法找到指定位置的资源")},
        {500, R"({"error":12345})", 12345,
         QString::fromUtf8("服务器遇到了意料不到的情况，不能完成客户的请求")},
        {200, "not json", KD_API_PARSE_ERROR, unreadable},
        // A token reply without both tokens is no login.
        {200, R"({"access_token":"a","expires_in":5})", KD_API_PARSE_ERROR, unreadable},
        {200, R"({"access_token":"a","refresh_token":""})", KD_API_PARSE_ERROR, unreadable},
        {200, R"({"access_token":7,"refresh_token":"r"})", KD_API_PARSE_ERROR, unreadable},
    };
    for (const Case& c : cases) {
        cloud.addFault(
            {{"path", "/oauth/access_token"}, {"status", c.status}, {"body", c.body}, {"count", 1}});
        const Outcome o = login(QStringLiteral("alice"), QStringLiteral("pw"));
        EXPECT_EQ(c.result, o.result) << c.body.toStdString();
        EXPECT_EQ(c.error, o.error) << c.body.toStdString();
        EXPECT_EQ(-1, o.userId);
        EXPECT_TRUE(o.token.isEmpty());
    }
}

TEST_F(Login, UserInformationFailures) {
    struct Case {
        QByteArray body;
        QString e;
        int result;
        QString error;
        const char* log;
    };
    const Case cases[] = {
        {R"({"msg":"{\"id\":1001,\"features\":\"f\",\"errorCode\":-8}"})", QString(), -8,
         QString::fromUtf8("身份验证失败"), "通过Token获取用户信息时，身份验证失败"},
        {R"({"msg":"{\"id\":0,\"features\":\"f\"}"})", QString(), -8, QString::fromUtf8("身份验证失败"),
         "通过Token获取用户信息虽然成功，但是返回用户ID为0，无效"},
        {R"({"msg":"{\"features\":\"f\"}"})", QString(), -8, QString::fromUtf8("身份验证失败"),
         "通过Token获取用户信息虽然成功，但是返回用户ID为0，无效"},
        {R"({"msg":"not json"})", QString(), KD_API_PARSE_ERROR, QString::fromUtf8("网络或服务器异常"),
         "通过Token获取用户信息时，网络或服务器异常"},
        {R"({"msg":{"id":5}})", QString(), KD_API_PARSE_ERROR, QString::fromUtf8("网络或服务器异常"),
         "通过Token获取用户信息时，网络或服务器异常"},
        {R"({})", QStringLiteral("-200"), KD_API_LOGIN_REQUIRED, QString::fromUtf8("网络或服务器异常"),
         "通过Token获取用户信息时，网络或服务器异常"},
    };
    for (const Case& c : cases) {
        script(1600, c.body, c.e);
        kdLog::MemoryCapture capture;
        const Outcome o = login(QStringLiteral("alice"), QStringLiteral("pw"));
        EXPECT_EQ(c.result, o.result) << c.body.constData();
        EXPECT_EQ(c.error, o.error) << c.body.constData();
        EXPECT_TRUE(capture.contains(c.log, "kdtransfer")) << c.body.constData();
        EXPECT_EQ(-1, o.userId);
        EXPECT_TRUE(o.token.isEmpty());
        EXPECT_EQ(kUserId, TervioAPI::getUserId());
        EXPECT_EQ(accessToken, TervioAPI::getToken());
    }
}

TEST_F(Login, NoConnection) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    TervioSdkSettings settings = tervioSdkSettings();
    settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(port);
    ASSERT_TRUE(setTervioSdkSettings(settings));
    const Outcome o = login(QStringLiteral("alice"), QStringLiteral("pw"));
    EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, o.result);
    EXPECT_EQ(QString::fromUtf8("无法连接到Tervio服务器，请检查网络连接"), o.error);
}

TEST_F(Login, RefreshRotatesTheTokensAndIsGuarded) {
    // Far ahead of any earlier refresh of this process, so that the guard lets the first one pass.
    kdtest::FreshClock fresh;
    kdclock::ManualClock& clock = fresh.clock();
    QString a = accessToken;
    QString r = refreshToken;
    ASSERT_EQ(KD_OK, api().refreshAccessToken(a, r));
    EXPECT_NE(accessToken, a);
    EXPECT_NE(refreshToken, r);
    auto grants = [this] {
        int n = 0;
        for (const QJsonValue& v : requestsOf(-1)) {
            n += v.toObject().value("path").toString() == QStringLiteral("/oauth/access_token") ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(1, grants());
    EXPECT_EQ(QStringLiteral("refresh_token"), field(requestsOf(-1).last().toObject(), "grant_type"));

    // Within 60000 ms of a refresh that gave tokens one more goes out (whether the service ended
    // the session is told by the refresh alone). The stored refresh token was rotated away (not
    // committed here), so the service refuses it.
    clock.advance(59999);
    QString a2 = a;
    QString r2 = r;
    EXPECT_EQ(20008, api().refreshAccessToken(a2, r2));
    EXPECT_EQ(2, grants());
    EXPECT_EQ(a, a2);

    // The refused token gets the same answer again without a request; another one is refused by
    // the guard within 60000 ms of the failed attempt (which counts like a successful one).
    clock.advance(59999);
    EXPECT_EQ(20008, api().refreshAccessToken(a2, r2));
    api().backgroundLogin(kUserId, accessToken, QStringLiteral("another"));
    kdLog::MemoryCapture capture;
    EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, api().refreshAccessToken(a2, r2));
    EXPECT_TRUE(capture.contains("正在疯狂刷token，已经拒绝该请求", "kdtransfer"));
    EXPECT_EQ(2, grants());
    EXPECT_EQ(a, a2);
    clock.advance(1);
    api().backgroundLogin(kUserId, a, r);
    ASSERT_EQ(KD_OK, api().refreshAccessToken(a2, r2));
    EXPECT_EQ(3, grants());

    // Tokens given for the password start a new session: a refresh at once after the login goes
    // out, whatever the refreshes of the session before.
    // (The stored refresh token was rotated away again: refused by the service, then by the guard.)
    clock.advance(1000);
    EXPECT_EQ(20008, api().refreshAccessToken(a2, r2));
    EXPECT_EQ(20008, api().refreshAccessToken(a2, r2));
    EXPECT_EQ(4, grants());
    const Outcome again = login(QStringLiteral("alice"), QStringLiteral("pw"));
    ASSERT_EQ(KD_OK, again.result);
    EXPECT_EQ(5, grants());
    api().backgroundLogin(kUserId, again.token, again.refresh);
    QString a3 = again.token;
    QString r3 = again.refresh;
    EXPECT_EQ(KD_OK, api().refreshAccessToken(a3, r3));
    EXPECT_EQ(6, grants());
}

TEST_F(Login, OneTimeCodeGoesOnlyToTheServiceWebHost) {
    kdsys::RecordingBrowserLauncher browser;
    kdsys::ScopedBrowserLauncher installed(&browser);
    cloud.addFault(
        {{"path", "/oauth/get_code_by_access_token"}, {"body", R"({"code":"c+/=1"})"}, {"count", -1}});
    auto codeRequests = [this] {
        int n = 0;
        for (const QJsonValue& v : requestsOf(-1)) {
            n += v.toObject().value("path").toString() == QStringLiteral("/oauth/get_code_by_access_token")
                     ? 1
                     : 0;
        }
        return n;
    };

    QString code;
    QString error;
    ASSERT_EQ(KD_OK, api().getAuthCode(code, error));
    EXPECT_EQ(QStringLiteral("c+/=1"), code);
    EXPECT_EQ(QStringLiteral("access_token=") + QString::fromLatin1(accessToken.toUtf8().toPercentEncoding()),
              requestsOf(-1).last().toObject().value("body").toString());

    api().getAuthCodeAndEnterWebSite(QStringLiteral("http://web.test:8081/"), QStringLiteral("user/"),
                                     QString());
    api().getAuthCodeAndEnterWebSite(QStringLiteral("https://WEB.test:8081/"), QString(),
                                     QStringLiteral("&operation=setPassword"));
    const int withCode = codeRequests();
    EXPECT_EQ(3, withCode);
    // Another host, another port, a user-info trick or another scheme: no code is even asked for.
    api().getAuthCodeAndEnterWebSite(QStringLiteral("http://evil.test/"), QStringLiteral("x"),
                                     QStringLiteral("&a=1"));
    api().getAuthCodeAndEnterWebSite(QStringLiteral("http://web.test:8082/"), QString(), QString());
    api().getAuthCodeAndEnterWebSite(QStringLiteral("http://web.test:8081@evil.test/"), QString(), QString());
    api().getAuthCodeAndEnterWebSite(QStringLiteral("ftp://web.test:8081/"), QString(), QString());
    EXPECT_EQ(withCode, codeRequests());
    EXPECT_EQ(
        (QStringList{QStringLiteral("http://web.test:8081/user/?code=c%2B%2F%3D1"),
                     QStringLiteral("https://WEB.test:8081/?code=c%2B%2F%3D1&operation=setPassword"),
                     QStringLiteral("http://evil.test/x?&a=1"), QStringLiteral("http://web.test:8082/?")}),
        browser.openedUrls().mid(0, 4));
    for (const QString& url : browser.openedUrls().mid(2)) {
        EXPECT_FALSE(url.contains(QStringLiteral("code="))) << url.toStdString();
        EXPECT_FALSE(url.startsWith(QStringLiteral("ftp:"))) << url.toStdString();
    }

    // With the https setting on, an http page of the web host gets no code either.
    TervioSdkSettings settings = tervioSdkSettings();
    settings.https = true;
    ASSERT_TRUE(setTervioSdkSettings(settings));
    EXPECT_FALSE(TervioAPI::isServiceWebUrl(QStringLiteral("http://web.test:8081/user/?")));
    EXPECT_TRUE(TervioAPI::isServiceWebUrl(QStringLiteral("https://web.test:8081/user/?")));

    // Without a code the page opens without one.
    settings.https = false;
    ASSERT_TRUE(setTervioSdkSettings(settings));
    cloud.control("DELETE", QStringLiteral("/_control/faults"));
    cloud.addFault({{"path", "/oauth/get_code_by_access_token"},
                    {"status", 400},
                    {"body", R"({"error":20008})"},
                    {"count", 1}});
    EXPECT_EQ(20008, api().getAuthCode(code, error));
    EXPECT_EQ(QString::fromUtf8("token无效"), error);
    cloud.addFault({{"path", "/oauth/get_code_by_access_token"},
                    {"status", 400},
                    {"body", R"({"error":20008})"},
                    {"count", 1}});
    api().getAuthCodeAndEnterWebSite(QStringLiteral("http://web.test:8081/"), QStringLiteral("user/"),
                                     QStringLiteral("&b=2"));
    EXPECT_EQ(QStringLiteral("http://web.test:8081/user/?&b=2"), browser.openedUrls().last());
}

// Every host of the service's address table may carry a one-time code (the network-disk pages lie
// on the API host), in the scheme in force or https; nothing else may.
TEST_F(Login, OneTimeCodeHostsAreTheServiceHosts) {
    const QString api = QStringLiteral("127.0.0.1:%1").arg(cloud.httpPort());
    const QString otherPort = QStringLiteral("127.0.0.1:%1").arg(cloud.httpPort() == 1 ? 2 : 1);
    struct Case {
        bool https;
        QString url;
        bool own;
    };
    const Case cases[] = {
        {false, QStringLiteral("http://web.test:8081/user/?"), true},
        {false, QStringLiteral("http://%1/netdisk?").arg(api), true},
        {false, QStringLiteral("https://%1/netdisk?").arg(api), true},
        {false, QStringLiteral("http://%1/netdisk?").arg(otherPort), false},
        {false, QStringLiteral("http://x@%1/netdisk?").arg(api), false},
        {false, QStringLiteral("http://localhost.evil.test/"), false},
        {true, QStringLiteral("http://%1/netdisk?").arg(api), false},
        {true, QStringLiteral("https://%1/netdisk?").arg(api), true},
    };
    for (const Case& c : cases) {
        TervioSdkSettings settings = tervioSdkSettings();
        settings.https = c.https;
        ASSERT_TRUE(setTervioSdkSettings(settings));
        EXPECT_EQ(c.own, TervioAPI::isServiceWebUrl(c.url)) << c.url.toStdString() << " https " << c.https;
    }
    TervioSdkSettings settings = tervioSdkSettings();
    settings.https = false;
    ASSERT_TRUE(setTervioSdkSettings(settings));
}
