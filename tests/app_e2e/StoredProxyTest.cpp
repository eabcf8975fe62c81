// The built client behind a network that reaches the service only through a proxy. The service's
// host name is one that only the test's proxy resolves (a ".invalid" name mapped to devcloud), so
// every request devcloud sees came through that proxy.
//
// The first login takes the desktop's proxy setting (the variable http_proxy, which Qt's network
// layer and the chunk transport follow while no proxy is stored). Then the account's settings name
// the proxy, stored as the preferences store them, and the client is started without any proxy in
// its environment: the start's token refresh and update check, the commands, the push channel and
// the chunk transfers all go through the stored proxy (HTTP and SOCKS5, each also with a user name
// and password full of characters that URLs treat specially, which reach the proxy on every path
// exactly as stored). With the proxy down, the
// start says which proxy it cannot get through, keeps the folder's changes, and catches up once
// the proxy is back.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <memory>

#include "ForwardingProxy.h"
#include "HostFixture.h"
#include "common/support/StoredUserSettings.h"

namespace kdtest {
namespace {

const QString kServiceName = QStringLiteral("tervio-service.proxied.invalid");
// The update checker's text when it cannot reach the service.
const QString kUpdateUnreachable = QStringLiteral("无法连接到Tervio服务器");

QByteArray randomBytes(int size) {
    QByteArray data(size, '\0');
    QRandomGenerator generator(size);
    for (char& c : data) {
        c = char(generator.generate() & 0xff);
    }
    return data;
}

QString headerOf(const QJsonObject& request, const QString& name) {
    for (const QJsonValue& h : request.value("headers").toArray()) {
        const QJsonArray pair = h.toArray();
        if (pair.at(0).toString().compare(name, Qt::CaseInsensitive) == 0) {
            return pair.at(1).toString();
        }
    }
    return QString();
}

class StoredProxyTest : public HostTest {
protected:
    StoredProxyTest() : proxy({kServiceName}) {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            env.remove(name);
        }
        serviceAuthority = QStringLiteral("%1:%2").arg(kServiceName).arg(cloud.httpPort());
        dir.write("config/tervio/config.ini",
                  QStringLiteral("[service]\napiHost=%1\nwebHost=%1\n").arg(serviceAuthority).toUtf8());
    }

    // The first login and sync, through the desktop's proxy setting; the client then ends.
    void firstLoginThroughDesktopProxy() {
        ASSERT_TRUE(proxy.start());
        env.insert("http_proxy", QStringLiteral("http://127.0.0.1:%1/").arg(proxy.port()));
        QProcess& first = startHost();
        ASSERT_TRUE(waitDone()) << first.readAll().toStdString();
        EXPECT_EQ(terminate(first), 0);
        env.remove("http_proxy");
        ASSERT_FALSE(proxy.log().empty());
    }

    // Stores |type| (1 HTTP, 2 SOCKS5) with the test's proxy in alice's settings, the way the
    // preferences do (the core's settings records in the client's database).
    void storeProxy(int type, const QString& proxyUser = QString(),
                    const QString& proxyPassword = QString()) {
        ASSERT_TRUE(editStoredUserSettings(dir.path() + "data", kAlice, [&](UserSettingInfo& user) {
            user.isProxy = true;
            user.proxyType = type;
            user.proxyHost = QStringLiteral("127.0.0.1");
            user.proxyPort = proxy.port();
            user.proxyUser = proxyUser;
            user.proxyPassword = proxyPassword;
        }));
    }

    // The credentials the proxy turned away that were not the ones asked for (a first request
    // without any, which a client sends before it has seen the proxy's 407, is no such case).
    QStringList wrongCredentials() const {
        QStringList wrong;
        for (const ForwardingProxy::Entry& e : proxy.log()) {
            if (e.denied && !e.credentials.isNull()) {
                wrong << e.kind + QStringLiteral(": ") + QString::fromUtf8(e.credentials);
            }
        }
        return wrong;
    }

    // The proxy's log line that the client writes while it cannot get through.
    QString troubleLine(int type) const {
        return QStringLiteral("无法经由代理服务器 %1 127.0.0.1:%2")
            .arg(type == 2 ? QStringLiteral("SOCKS5") : QStringLiteral("HTTP"))
            .arg(proxy.port());
    }

    ForwardingProxy proxy;
    QString serviceAuthority;
};

struct ProxyCase {
    const char* name;
    int type;  // 1 HTTP, 2 SOCKS5
    bool credentials;
};

void PrintTo(const ProxyCase& c, std::ostream* os) {
    *os << c.name;
}

// A proxy user name and password that hold what URLs encode or decode: '%' followed by hex digits,
// '@', ':', '/', a space.
const QString kProxyUser = QStringLiteral("tervio%20user@home");
const QString kProxyPassword = QStringLiteral("p@ss:w/rd %41");

class StoredProxyTypeTest : public StoredProxyTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(StoredProxyTypeTest, TheStartAndEveryTransferGoThroughTheStoredProxy) {
    const int type = GetParam().type;
    const bool credentials = GetParam().credentials;
    ASSERT_NO_FATAL_FAILURE(firstLoginThroughDesktopProxy());
    if (credentials) {
        proxy.requireCredentials(kProxyUser.toUtf8(), kProxyPassword.toUtf8());
        ASSERT_NO_FATAL_FAILURE(storeProxy(type, kProxyUser, kProxyPassword));
    } else {
        ASSERT_NO_FATAL_FAILURE(storeProxy(type));
    }
    ASSERT_FALSE(env.contains("http_proxy") || env.contains("https_proxy") || env.contains("HTTP_PROXY"));
    cloud.control("DELETE", "/_control/requests");
    cloud.control("DELETE", "/_control/counters");
    proxy.clearLog();
    const int unreachableBefore = countInLog(kUpdateUnreachable);

    // Chunks both ways: a file made in the folder and one made on the service.
    const QByteArray up = randomBytes(1536 * 1024);
    ASSERT_FALSE(dir.write("sync/up.bin", up).isEmpty());
    putOnServer("/down.txt", QString(300 * 1024, QLatin1Char('d')));
    QProcess& host = startHost();
    // A proxy that turns the client away ends the wait at once.
    ASSERT_TRUE(waitUntil([&]() {
        return countInLog(QString::fromUtf8(kDone)) >= 2 || !wrongCredentials().isEmpty();
    })) << host.readAll().toStdString();
    ASSERT_TRUE(wrongCredentials().isEmpty()) << "the proxy got other credentials than those stored:\n"
                                              << wrongCredentials().join('\n').toStdString();
    EXPECT_TRUE(waitUntil([&]() { return serverFiles().contains("up.bin"); }));
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "down.txt"); }));
    EXPECT_EQ(terminate(host), 0);

    const QJsonArray requests = cloud.requests();
    ASSERT_FALSE(requests.isEmpty());
    // Only the proxy resolves the service's name: every request devcloud saw came through it.
    bool refresh = false;
    bool update = false;
    bool upload = false;
    bool download = false;
    int commands = 0;
    for (const QJsonValue& v : requests) {
        const QJsonObject r = v.toObject();
        EXPECT_EQ(headerOf(r, "Host"), serviceAuthority) << r.value("path").toString().toStdString();
        const int command = r.value("command").toInt();
        refresh = refresh || r.value("path").toString().startsWith("/oauth/access_token");
        update = update || command == 7;
        upload = upload || command == 300;
        download = download || command == 1200;
        commands += command > 0 ? 1 : 0;
    }
    const QJsonObject first = requests.first().toObject();
    EXPECT_TRUE(first.value("path").toString().startsWith("/oauth/access_token") ||
                first.value("command").toInt() == 7)
        << "the start's first request: " << first.value("path").toString().toStdString();
    EXPECT_TRUE(refresh) << "token refresh";
    const QJsonObject counters = cloud.counters();
    EXPECT_GE(counters.value("refreshGrants").toInt(), 1);
    EXPECT_EQ(counters.value("passwordGrants").toInt(), 0);
    EXPECT_TRUE(update) << "update check";
    EXPECT_TRUE(upload) << "chunk upload";
    EXPECT_TRUE(download) << "chunk download";
    EXPECT_GE(commands, 5);
    EXPECT_EQ(countInLog(kUpdateUnreachable), unreachableBefore);

    const std::vector<ForwardingProxy::Entry> log = proxy.log();
    ASSERT_FALSE(log.empty());
    int forwarded = 0;
    for (const ForwardingProxy::Entry& e : log) {
        if (e.denied) {
            // A first request without credentials, answered 407 (see wrongCredentials).
            continue;
        }
        EXPECT_EQ(e.kind, type == 2 ? QStringLiteral("socks5") : QStringLiteral("http"));
        EXPECT_EQ(e.target, serviceAuthority);
        EXPECT_FALSE(e.refused);
        forwarded += e.kind == QStringLiteral("http") ? 1 : 0;
    }
    if (type == 1) {
        EXPECT_GE(forwarded, requests.size());
    }
    EXPECT_EQ(QFile(root + "up.bin").size(), up.size());
    EXPECT_TRUE(wrongCredentials().isEmpty()) << wrongCredentials().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Proxy, StoredProxyTypeTest,
                         ::testing::Values(ProxyCase{"Http", 1, false}, ProxyCase{"Socks5", 2, false},
                                           ProxyCase{"HttpWithPassword", 1, true},
                                           ProxyCase{"Socks5WithPassword", 2, true}),
                         [](const ::testing::TestParamInfo<ProxyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(StoredProxyTest, AProxyThatIsDownIsNamedAndTheClientCatchesUpWhenItIsBack) {
    ASSERT_NO_FATAL_FAILURE(firstLoginThroughDesktopProxy());
    ASSERT_NO_FATAL_FAILURE(storeProxy(1));
    const int port = proxy.port();
    proxy.stop();
    const QByteArray made = randomBytes(200 * 1024);
    ASSERT_FALSE(dir.write("sync/made-while-down.bin", made).isEmpty());
    ASSERT_FALSE(dir.write("sync/note.txt", "written while the proxy is down").isEmpty());

    QProcess& host = startHost();
    ASSERT_TRUE(waitUntil([&]() { return countInLog(troubleLine(1)) >= 1; })) << host.readAll().toStdString();
    EXPECT_EQ(host.state(), QProcess::Running);
    EXPECT_FALSE(serverFiles().contains("made-while-down.bin"));
    EXPECT_EQ(readAll(root + "made-while-down.bin"), made);

    ASSERT_TRUE(proxy.start(port));
    // The refresh is tried again every 5 s; a real request goes out at most once a minute.
    EXPECT_TRUE(waitUntil([&]() { return serverFiles().contains("made-while-down.bin"); }, 240000))
        << host.readAll().toStdString();
    EXPECT_TRUE(waitUntil([&]() { return serverFiles().contains("note.txt"); }));
    EXPECT_TRUE(waitDone(2));
    EXPECT_EQ(terminate(host), 0);
    EXPECT_EQ(readAll(root + "made-while-down.bin"), made);
    EXPECT_EQ(readAll(root + "note.txt"), QByteArray("written while the proxy is down"));
    const QJsonArray requests = cloud.requests();
    for (const QJsonValue& v : requests) {
        EXPECT_EQ(headerOf(v.toObject(), "Host"), serviceAuthority);
    }
}

}  // namespace
}  // namespace kdtest
