// The service-address table: hosts from the config file and the environment, the addresses built
// from them, the https switch, the host check for links, and the push channel following the
// table's push host.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTest>
#include <map>

#include "common/support/DevCloud.h"
#include "common/support/TempDir.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdtransfer/CNginXPushHandler.h"
#include "kdtransfer/DemoPushHandler.h"
#include "kdtvsdk/TervioSdkSettings.h"

using kdaddr::ServiceAddressTable;
using kdaddr::ServiceHosts;

namespace {

const QByteArray kConfig =
    "[other]\n"
    "apiHost=ignored.example\n"
    "[Service]\n"
    "apiHost = api.file.example:8443\n"
    "webHost=web.file.example\n"
    "pushHost=push.file.example:9000\n"
    "verifyHost=verify.file.example\n"
    "updateHost=update.file.example\n"
    "streamHost=stream.file.example\n"
    "smbHost=smb.file.example\n"
    "smbShortHost=smbshort\n"
    "smbInternalHost=smb.internal.example\n"
    "streamUser=fileuser\n"
    "streamPassword=\"File0pw\"\n";

QProcessEnvironment envOf(const std::map<QString, QString>& values) {
    QProcessEnvironment env;
    for (const auto& v : values) {
        env.insert(v.first, v.second);
    }
    return env;
}

// Every address of a table by role.
std::map<std::string, QString> addressesOf(const ServiceAddressTable& t) {
    return {
        {"api", t.apiBaseUrl()},
        {"web", t.webBaseUrl()},
        {"push", t.pushServerUrl()},
        {"update", t.updateBaseUrl()},
        {"verify image", t.verificodeImageUrl()},
        {"verify confirm", t.verificodeConfirmUrl()},
        {"help", t.helpCenterUrl()},
        {"download", t.clientDownloadUrl()},
        {"disk page", t.dervikControlUrl()},
        {"smb", t.smbHostPrefix()},
        {"smb short", t.smbShortHostPrefix()},
        {"smb internal", t.smbInternalHostPrefix()},
        {"smb personal", t.smbPersonalShare()},
        {"smb group", t.smbGroupShare()},
        {"stream", t.liveStreamPushBase()},
    };
}

// Keeps the process-wide table, the API client's settings and the push addresses of a test to
// the test.
class ProcessTable : public ::testing::Test {
protected:
    void SetUp() override {
        m_sdk = tervioSdkSettings();
        m_table = kdaddr::serviceAddresses();
        m_push = CNginXPushHandler::ServerURL;
        m_demo = DemoPushHandler::ServerURL;
    }
    void TearDown() override {
        kdaddr::setServiceHttps(m_table.https());
        kdaddr::applyServiceHosts(m_table.hosts());
        setTervioSdkSettings(m_sdk);
        CNginXPushHandler::ServerURL = m_push;
        DemoPushHandler::ServerURL = m_demo;
    }

private:
    TervioSdkSettings m_sdk;
    ServiceAddressTable m_table;
    QString m_push;
    QString m_demo;
};

}  // namespace

TEST(ServiceAddresses, EveryAddressIsBuiltFromTheConfiguredHostsAndTheEnvironmentWins) {
    kdtest::TempDir dir;
    const QString config = dir.write(QStringLiteral("tervio/config.ini"), kConfig);
    const QProcessEnvironment env = envOf({
        {QStringLiteral("TERVIO_WEB_HOST"), QStringLiteral("web.env.example:8081")},
        {QStringLiteral("TERVIO_SMB_HOST"), QStringLiteral("smb.env.example")},
        {QStringLiteral("TERVIO_STREAM_PASSWORD"), QStringLiteral("Env0p@ss")},
        {QStringLiteral("TERVIO_VERIFY_HOST"), QString()},  // empty: not set
    });
    ServiceHosts hosts;
    QString error;
    ASSERT_TRUE(kdaddr::readServiceHosts(hosts, config, env, &error)) << error.toStdString();

    const std::map<std::string, QString> https = addressesOf(ServiceAddressTable(hosts, true));
    const std::map<std::string, QString> want = {
        {"api", "https://api.file.example:8443/"},
        {"web", "https://web.env.example:8081/"},
        {"push", "https://push.file.example:9000/sub"},
        {"update", "https://update.file.example/"},
        {"verify image", "https://verify.file.example/service/checkcode"},
        {"verify confirm", "https://verify.file.example/bin/confirm"},
        {"help", "https://web.env.example:8081/help/helpCenter.htm"},
        {"download", "https://web.env.example:8081/downloadClient.do?ct=0"},
        {"disk page", "https://web.env.example:8081/dervikControl.htm"},
        {"smb", "smb://smb.env.example/"},
        {"smb short", "smb://smbshort/"},
        {"smb internal", "smb://smb.internal.example/"},
        {"smb personal", "smb://smb.env.example/personal"},
        {"smb group", "smb://smb.env.example/group"},
        {"stream", "rtp://fileuser:Env0p%40ss@stream.file.example:1935/live/"},
    };
    EXPECT_EQ(want, https);

    // The https switch changes the scheme of exactly the web-facing addresses.
    const std::map<std::string, QString> http = addressesOf(ServiceAddressTable(hosts, false));
    for (const auto& entry : https) {
        const bool switches = entry.second.startsWith(QLatin1String("https://"));
        QString expected = entry.second;
        if (switches) {
            expected.replace(0, 8, QStringLiteral("http://"));
        }
        EXPECT_EQ(expected, http.at(entry.first)) << entry.first;
    }
}

TEST(ServiceAddresses, UnsetHostsFollowTheApiAndWebHosts) {
    kdtest::TempDir dir;
    ServiceHosts hosts;
    ASSERT_TRUE(kdaddr::readServiceHosts(
        hosts, dir.file(QStringLiteral("missing.ini")),
        envOf({{QStringLiteral("TERVIO_API_HOST"), QStringLiteral("api.example:444")},
               {QStringLiteral("TERVIO_WEB_HOST"), QStringLiteral("[::1]:8081")}})));
    EXPECT_EQ(QStringLiteral("api.example:444"), hosts.pushHost);
    EXPECT_EQ(QStringLiteral("api.example:444"), hosts.updateHost);
    EXPECT_EQ(QStringLiteral("[::1]:8081"), hosts.verifyHost);
    EXPECT_EQ(QStringLiteral("api.example"), hosts.streamHost);
    EXPECT_EQ(QStringLiteral("[::1]"), hosts.smbHost);
    EXPECT_EQ(hosts.smbHost, hosts.smbShortHost);
    EXPECT_EQ(hosts.smbHost, hosts.smbInternalHost);
    EXPECT_EQ(QStringLiteral("tervio"), hosts.streamUser);
    EXPECT_FALSE(hosts.streamPassword.isEmpty());

    // Without any setting: the API client's hosts, https.
    const ServiceAddressTable defaults;
    EXPECT_TRUE(defaults.https());
    EXPECT_EQ(QStringLiteral("https://") + tervioSdkSettings().apiHost + QStringLiteral("/sub"),
              defaults.pushServerUrl());
}

TEST(ServiceAddresses, AnInvalidHostIsRefusedByName) {
    kdtest::TempDir dir;
    const QString config = dir.write(QStringLiteral("c.ini"), kConfig);
    struct Case {
        const char* env;
        const char* value;
    };
    const Case cases[] = {
        {"TERVIO_API_HOST", "api.example/path"},
        {"TERVIO_PUSH_HOST", "a b"},
        {"TERVIO_WEB_HOST", "user@web.example"},
        {"TERVIO_SMB_HOST", "smb.example:445"},
        {"TERVIO_STREAM_HOST", "stream.example:1935"},
        {"TERVIO_UPDATE_HOST", "http://update.example"},
        {"TERVIO_STREAM_USER", "a\nb"},
    };
    for (const Case& c : cases) {
        ServiceHosts hosts;
        hosts.apiHost = QStringLiteral("untouched");
        QString error;
        EXPECT_FALSE(kdaddr::readServiceHosts(
            hosts, config, envOf({{QLatin1String(c.env), QLatin1String(c.value)}}), &error))
            << c.env;
        EXPECT_EQ(QStringLiteral("untouched"), hosts.apiHost) << c.env;
        EXPECT_TRUE(error.contains(QLatin1String(c.env))) << error.toStdString();
        EXPECT_FALSE(error.contains(QLatin1String(c.value))) << error.toStdString();
    }
}

TEST(ServiceAddresses, OnlyWebAddressesOfTheTableAreServiceHosts) {
    ServiceHosts hosts = ServiceHosts::defaults();
    hosts.apiHost = QStringLiteral("api.example");
    hosts.webHost = QStringLiteral("web.example:8081");
    hosts.pushHost = QStringLiteral("push.example");
    hosts.verifyHost = QStringLiteral("verify.example");
    hosts.updateHost = QStringLiteral("update.example");
    hosts.smbHost = QStringLiteral("smb.example");
    hosts.streamHost = QStringLiteral("stream.example");
    const ServiceAddressTable table(hosts, true);
    struct Case {
        const char* url;
        bool service;
    };
    const Case cases[] = {
        {"https://api.example/x", true},
        {"http://API.Example/x?y=1", true},
        {"https://api.example:443/", true},
        {"https://api.example:8443/", false},  // another port than the configured (none)
        {"https://web.example:8081/help.htm", true},
        {"https://web.example/help.htm", false},  // the configured port is 8081
        {"https://push.example/sub", true},
        {"https://verify.example/bin/confirm", true},
        {"https://update.example/", true},
        {"https://api.example.evil.example/", false},
        {"https://evil.example/?u=https://api.example/", false},
        {"ftp://api.example/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"smb://smb.example/personal", false},
        {"https://smb.example/", false},
        {"https://stream.example/", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.service, table.isServiceHost(QUrl(QString::fromLatin1(c.url)))) << c.url;
    }
}

TEST_F(ProcessTable, AppliedHostsReachTheApiClientAndThePushChannels) {
    kdtest::TempDir dir;
    const QString config = dir.write(QStringLiteral("t.ini"),
                                     "[service]\napiHost=api.example:8443\nwebHost=web.example\n"
                                     "pushHost=push.example:9000\n");
    qputenv("TERVIO_CONFIG", config.toUtf8());
    qputenv("TERVIO_UPDATE_HOST", "update.example");
    EXPECT_EQ(config, kdaddr::serviceConfigPath());
    QString error;
    const bool loaded = kdaddr::loadServiceAddresses(&error);
    qunsetenv("TERVIO_CONFIG");
    qunsetenv("TERVIO_UPDATE_HOST");
    ASSERT_TRUE(loaded) << error.toStdString();

    kdaddr::setServiceHttps(true);
    EXPECT_EQ(QStringLiteral("api.example:8443"), tervioSdkSettings().apiHost);
    EXPECT_EQ(QStringLiteral("web.example"), tervioSdkSettings().webHost);
    EXPECT_TRUE(tervioSdkSettings().https);
    EXPECT_EQ(QStringLiteral("https://push.example:9000/sub"), CNginXPushHandler::ServerURL);
    EXPECT_EQ(QStringLiteral("https://push.example:9000/sub"), DemoPushHandler::ServerURL);
    EXPECT_EQ(QStringLiteral("https://update.example/"), g_strUpdateBaseUrl());
    EXPECT_EQ(QStringLiteral("https://web.example/help/helpCenter.htm"), g_strHelpCenterUrl());
    EXPECT_TRUE(kdaddr::isServiceHost(QUrl(QStringLiteral("https://push.example:9000/x"))));

    kdaddr::setServiceHttps(false);
    EXPECT_FALSE(tervioSdkSettings().https);
    EXPECT_EQ(QStringLiteral("http://push.example:9000/sub"), CNginXPushHandler::ServerURL);
    EXPECT_EQ(QStringLiteral("http://web.example/service/checkcode"), g_strVerificodeImageUrl());
    EXPECT_EQ(QStringLiteral("smb://web.example/personal"), g_strSmbPersonalShare());

    // A table with an invalid host changes nothing.
    ServiceHosts bad = kdaddr::serviceAddresses().hosts();
    bad.pushHost = QStringLiteral("push.example/x");
    EXPECT_FALSE(kdaddr::applyServiceHosts(bad));
    EXPECT_EQ(QStringLiteral("http://push.example:9000/sub"), CNginXPushHandler::ServerURL);
}

// The push channel polls the push host of the table, not the API host: two service instances,
// one reached as the API origin, the other as the push server.
TEST_F(ProcessTable, PushChannelPollsThePushHost) {
    kdtest::DevCloud api;
    kdtest::DevCloud pushServer;
    ASSERT_TRUE(api.isRunning());
    ASSERT_TRUE(pushServer.isRunning());
    const QString pushHost = QStringLiteral("127.0.0.1:%1").arg(pushServer.httpPort());

    ServiceHosts hosts = kdaddr::serviceAddresses().hosts();
    hosts.apiHost = QStringLiteral("127.0.0.1:%1").arg(api.httpPort());
    hosts.webHost = hosts.apiHost;
    hosts.pushHost = pushHost;
    ASSERT_TRUE(kdaddr::applyServiceHosts(hosts));
    kdaddr::setServiceHttps(false);

    CNginXPushHandler channel;
    CPushChannelBase::Timings t;
    t.backoffFirstMs = 20;
    t.backoffMaxMs = 80;
    channel.setTimings(t);
    EXPECT_EQ(QStringLiteral("http://") + pushHost + QStringLiteral("/sub"), channel.serverUrl());
    channel.init(4242);
    channel.addConn(4242, false);
    channel.startListen();

    // The session is opened and a poll held on the push server.
    const auto subRequests = [](kdtest::DevCloud& cloud) {
        return cloud.control("GET", QStringLiteral("/_control/push/requests"))
            .object()
            .value(QStringLiteral("requests"))
            .toArray();
    };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QJsonArray r = subRequests(pushServer);
            return r.size() >= 2;
        },
        60000));
    channel.shutdown();

    const QJsonArray polls = subRequests(pushServer);
    EXPECT_EQ(QStringLiteral("conn"), polls[0].toObject().value(QStringLiteral("cmd")).toString());
    EXPECT_EQ(QStringLiteral("polling"), polls[1].toObject().value(QStringLiteral("cmd")).toString());
    for (const QJsonValue& v : polls) {
        for (const QJsonValue& h : v.toObject().value(QStringLiteral("headers")).toArray()) {
            const QJsonArray pair = h.toArray();
            if (pair[0].toString().compare(QLatin1String("Host"), Qt::CaseInsensitive) == 0) {
                EXPECT_EQ(pushHost, pair[1].toString());
            }
        }
    }
    EXPECT_EQ(0, subRequests(api).size());
}

TEST_F(ProcessTable, InternalAddressesAreTheBuiltInDefaultsWhateverIsInForce) {
    const TervioSdkSettings builtIn;
    kdaddr::ServiceHosts hosts = kdaddr::ServiceHosts::defaults();
    hosts.apiHost = QStringLiteral("api.example");
    hosts.webHost = QStringLiteral("web.example");
    ASSERT_TRUE(kdaddr::applyServiceHosts(hosts));
    EXPECT_EQ("http://" + builtIn.apiHost + "/", g_strInternalApiBaseUrl());
    EXPECT_EQ("https://" + builtIn.apiHost + "/", g_strInternalApiBaseUrlHttps());
    EXPECT_EQ("http://" + builtIn.webHost + "/", g_strInternalWebBaseUrl());
    EXPECT_EQ("https://" + builtIn.webHost + "/", g_strInternalWebBaseUrlHttps());
    EXPECT_EQ("http://" + builtIn.webHost + "/help/helpCenter.htm", g_strInternalHelpCenterUrl());
    EXPECT_EQ(QStringLiteral("http://web.example/help/helpCenter.htm"),
              g_strHelpCenterUrl().replace("https:", "http:"));
}
