// What the settings do outside the database: the autostart entry, the speed limits and the proxy
// chosen at login.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include "common/support/TempDir.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdsync/core/settings/SettingEffects.h"
#include "kdtransfer/SocketHook.h"
#include "kdtransfer/SpeedThrottle.h"
#include "kdtransfer/kdlimitspeed.h"
#include "platform/sys/Autostart.h"
#include "platform/sys/ProxySource.h"

namespace {

// The value of |key| in a desktop entry's text.
QString entryValue(const QByteArray& text, const QString& key) {
    // Takes the first line that begins with the whole key and its equals sign, so asking for
    // "Exec" passes over a line such as "TryExec=...". A missing key gives a null string, which
    // execProgram turns into a null string again, so a comparison with a real program path fails.
    for (const QString& line : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        if (line.startsWith(key + QLatin1Char('='))) {
            return line.mid(key.size() + 1);
        }
    }
    return QString();
}

// Undoes the desktop-entry string escapes and the Exec quoting: the single argument of an Exec
// value that holds one quoted argument, as a launcher reads it.
QString execProgram(const QString& exec) {
    QString unescaped;  // string value: "\\" -> "\", "%%" -> "%"
    // The string escapes must be undone before the quoting, in the reverse order of writing. The
    // text "/a\\\\b%%" in its quotes first becomes "/a\\b%", and the second loop below then makes
    // /a\b% of it.
    for (int i = 0; i < exec.size(); ++i) {
        if (exec[i] == QLatin1Char('\\') && i + 1 < exec.size() && exec[i + 1] == QLatin1Char('\\')) {
            unescaped += QLatin1Char('\\');
            // Skipping the partner keeps a pair from being counted twice: four backslashes give
            // two, not three.
            ++i;
        } else if (exec[i] == QLatin1Char('%') && i + 1 < exec.size() && exec[i + 1] == QLatin1Char('%')) {
            unescaped += QLatin1Char('%');
            ++i;
        } else {
            unescaped += exec[i];
        }
    }
    // The length test comes first because a lone quote both starts and ends with a quote, yet
    // encloses nothing.
    if (unescaped.size() < 2 || !unescaped.startsWith(QLatin1Char('"')) ||
        !unescaped.endsWith(QLatin1Char('"'))) {
        return QString();
    }
    QString arg;
    for (int i = 1; i < unescaped.size() - 1; ++i) {
        // The bound leaves out the closing quote, so it is never taken for an escaped character.
        if (unescaped[i] == QLatin1Char('\\') && i + 1 < unescaped.size() - 1) {
            ++i;
        } else if (unescaped[i] == QLatin1Char('"')) {
            return QString();  // an unescaped quote would end the argument early
        }
        arg += unescaped[i];
    }
    return arg;
}

// User settings with a proxy of |type| at |host|:|port|, user "pu" and password "pw".
UserSettingInfo proxySettings(bool isProxy, int type, const char* host, int port) {
    UserSettingInfo user;
    user.isProxy = isProxy;
    user.proxyType = type;
    user.proxyHost = QLatin1String(host);
    user.proxyPort = port;
    // The credentials are filled in whatever the type. That lets the table below show that a proxy
    // taken from the system is given neither of them.
    user.proxyUser = QStringLiteral("pu");
    user.proxyPassword = QStringLiteral("pw");
    return user;
}

}  // namespace

// Checks the entry by decoding it the way a launcher would, so the test ties down what is started
// and not just how the text is spelled. The switch-off part depends on the entry left by the loop
// before it.
TEST(Autostart, OnWritesAnEntryThatStartsTheProgramOffRemovesIt) {
    kdtest::TempDir root;
    kdsys::Autostart autostart(root.path() + QStringLiteral("config"));
    EXPECT_EQ(root.path() + QStringLiteral("config/autostart/tervio.desktop"), autostart.entryPath());

    // The second path holds the characters that need care: a space, a double quote, a backtick, a
    // dollar sign, a backslash and a percent sign.
    const QString programs[] = {
        QStringLiteral("/opt/tervio/bin/tervio"),
        QStringLiteral("/home/u/My Apps/te\"r`v$i\\o 100%/tervio"),
    };
    for (const QString& program : programs) {
        // The second pass runs with the first program's entry still in place, so switching on must
        // also replace an older entry.
        ASSERT_TRUE(kdsettings::applyAutoRun(true, program, &autostart)) << program.toStdString();
        ASSERT_TRUE(autostart.isEnabled());
        const QByteArray text = kdtest::readAll(autostart.entryPath());
        EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
        EXPECT_EQ(QStringLiteral("Application"), entryValue(text, QStringLiteral("Type")));
        EXPECT_EQ(program, execProgram(entryValue(text, QStringLiteral("Exec")))) << text.toStdString();
    }
    EXPECT_EQ(QStringLiteral("\"/a b/x\""), kdsys::Autostart::execArgument(QStringLiteral("/a b/x")));
    // Each layer doubles the backslash: the quoting makes two of one and the string escape makes
    // four of two. The percent sign is doubled once, as a single one would begin a field code in
    // an Exec value.
    EXPECT_EQ(QStringLiteral("\"/a\\\\\\\\b%%\""), kdsys::Autostart::execArgument(QStringLiteral("/a\\b%")));

    // Switching off needs no program, so an empty one is accepted here, while with true it stands
    // for the running executable.
    ASSERT_TRUE(kdsettings::applyAutoRun(false, QString(), &autostart));
    EXPECT_FALSE(QFileInfo::exists(autostart.entryPath()));
    EXPECT_TRUE(kdsettings::applyAutoRun(false, QString(), &autostart));  // already absent

    // A program path that a launcher could misread is refused and writes nothing.
    EXPECT_FALSE(kdsettings::applyAutoRun(true, QStringLiteral("relative/tervio"), &autostart));
    // A line break inside the path would end the Exec line and turn the rest into a line of its
    // own.
    EXPECT_FALSE(kdsettings::applyAutoRun(true, QStringLiteral("/opt/x\ny/tervio"), &autostart));
    // The entry was removed above, so it could exist now only if one of the refused calls had
    // written it.
    EXPECT_FALSE(autostart.isEnabled());
}

// An empty program makes applyAutoRun fall back to the running executable. Canonical paths are
// compared so that a symbolic link on the way makes no difference; the canonical path of a missing
// file is empty, so the entry must also name a file that exists.
TEST(Autostart, DefaultProgramIsThisExecutable) {
    kdtest::TempDir root;
    kdsys::Autostart autostart(root.path());
    ASSERT_TRUE(kdsettings::applyAutoRun(true, QString(), &autostart));
    const QByteArray text = kdtest::readAll(autostart.entryPath());
    const QString program = execProgram(entryValue(text, QStringLiteral("Exec")));
    EXPECT_TRUE(QFileInfo(program).isAbsolute());
    EXPECT_EQ(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath(),
              QFileInfo(program).canonicalFilePath());
}

// The limiter and the two throttles are shared by the whole process, so the order of the steps
// matters: first the untouched state, then the limits switched on, then everything put back for
// later tests.
TEST(SpeedLimits, KilobytesPerSecondReachTheLimiterAsBytesPerSecond) {
    kdlimitspeed* limiter = kdlimitspeed_wrapper::getInstance();
    UserSettingInfo user;
    user.maxDownloadSpeed = 100;
    user.maxUploadSpeed = 30;

    // Not switched on: nothing installed, nothing set.
    kdsettings::applyLoginSpeedLimits(user, limiter);
    // The speeds are already set in the settings at this point, so isLimitSpeed alone keeps the
    // hooks out.
    EXPECT_FALSE(limiter->isSendHooked());
    EXPECT_FALSE(limiter->isRecvHooked());
    EXPECT_EQ(0, kdsockethook::throttle(kdsockethook::Receive).maxSpeed());

    user.isLimitSpeed = true;
    kdsettings::applyLoginSpeedLimits(user, limiter);
    EXPECT_TRUE(limiter->isSendHooked());
    EXPECT_TRUE(limiter->isRecvHooked());
    // 100 * 1024 = 102400 for receiving, and 30 * 1024 = 30720 for sending on the next line.
    EXPECT_EQ(102400, kdsockethook::throttle(kdsockethook::Receive).maxSpeed());
    EXPECT_EQ(30720, kdsockethook::throttle(kdsockethook::Send).maxSpeed());

    kdsettings::clearLoginSpeedLimits(user, limiter);
    EXPECT_FALSE(limiter->isSendHooked());
    EXPECT_FALSE(limiter->isRecvHooked());
    // The speeds are set to 0 by hand so that another test reading the throttles in this process
    // does not find 102400 or 30720 there.
    limiter->setMaxSendspeed(0);
    limiter->setMaxRecvspeed(0);

    // A limit too large for the limiter is no limit rather than a wrapped-around one.
    EXPECT_EQ(0, kdsettings::speedLimitBytes(1 << 22));
    EXPECT_EQ(0, kdsettings::speedLimitBytes(-5));
    EXPECT_EQ(1024, kdsettings::speedLimitBytes(1));
}

// Each row pairs one setting with one fake system source, so the result depends on nothing in the
// machine's own configuration.
TEST(LoginProxy, TableOfSettings) {
    kdsys::FakeProxySource systemOff;
    kdsys::FakeProxySource systemOn;
    systemOn.setEnabled(1);
    // Of a list by scheme the entry for http is used: the "system, on" row expects sys.example and
    // 3128, not other and 1.
    systemOn.setServer(QStringLiteral("http=sys.example:3128;https=other:1"));
    kdsys::FakeProxySource systemUnreadable;
    systemUnreadable.setEnabled(-1);
    // A server is set on purpose: the row's NoProxy then follows from the unreadable switch and
    // not from a missing address.
    systemUnreadable.setServer(QStringLiteral("sys.example:3128"));

    struct Case {
        const char* name;
        bool isProxy;
        int type;
        const kdsys::ProxySource* source;
        QNetworkProxy::ProxyType want;
        const char* host;
        int port;
        bool credentials;
    };
    // The "off" row has a system proxy at hand and a type of 1, so isProxy alone decides it. The
    // last two rows use a system source that is off, which shows that a proxy of the user's own
    // does not depend on it.
    const Case cases[] = {
        {"off", false, 1, &systemOn, QNetworkProxy::NoProxy, "", 0, false},
        {"system, switched off", true, 0, &systemOff, QNetworkProxy::NoProxy, "", 0, false},
        {"system, unreadable", true, 0, &systemUnreadable, QNetworkProxy::NoProxy, "", 0, false},
        {"system, on", true, 0, &systemOn, QNetworkProxy::HttpProxy, "sys.example", 3128, false},
        {"http", true, 1, &systemOff, QNetworkProxy::HttpProxy, "px.example", 8080, true},
        {"socks5", true, 2, &systemOff, QNetworkProxy::Socks5Proxy, "px.example", 8080, true},
    };
    for (const Case& c : cases) {
        const UserSettingInfo user = proxySettings(c.isProxy, c.type, "px.example", 8080);
        const QNetworkProxy p = kdsettings::proxyForUserSettings(user, c.source);
        EXPECT_EQ(c.want, p.type()) << c.name;
        if (c.want != QNetworkProxy::NoProxy) {
            EXPECT_EQ(QLatin1String(c.host), p.hostName()) << c.name;
            EXPECT_EQ(c.port, p.port()) << c.name;
            // The settings hold "pu" and "pw" in every row, so an empty user here means they were
            // held back from the system's proxy.
            EXPECT_EQ(c.credentials ? QStringLiteral("pu") : QString(), p.user()) << c.name;
            EXPECT_EQ(c.credentials ? QStringLiteral("pw") : QString(), p.password()) << c.name;
        }
    }

    // A configured proxy without a usable port is no proxy, not a broken one.
    UserSettingInfo broken;
    broken.isProxy = true;
    broken.proxyType = 1;
    broken.proxyHost = QStringLiteral("px.example");
    EXPECT_EQ(QNetworkProxy::NoProxy, kdsettings::proxyForUserSettings(broken, &systemOff).type());

    EXPECT_EQ(QNetworkProxy::Socks5Proxy, kdsettings::index2Proxy(2));
    // Index 0, the system setting in the table above, maps to the HTTP kind as index 1 does.
    EXPECT_EQ(QNetworkProxy::HttpProxy, kdsettings::index2Proxy(0));
    EXPECT_EQ(QNetworkProxy::HttpProxy, kdsettings::index2Proxy(1));
}

// The system's setting comes from the proxy variables of the environment.
TEST(LoginProxy, SystemSettingFollowsTheProxyVariables) {
    // Both spellings are cleared, since a variable inherited from the shell that runs the tests
    // would change the first expectation.
    const char* const names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"};
    for (const char* n : names) {
        qunsetenv(n);
    }
    UserSettingInfo user;
    user.isProxy = true;
    user.proxyType = 0;
    EXPECT_EQ(QNetworkProxy::NoProxy, kdsettings::proxyForUserSettings(user).type());

    qputenv("http_proxy", "http://envproxy.example:3129/");
    // The proxy is worked out while the variable is set and kept in p, so the variable can go
    // before the checks; a failed check then leaves nothing behind.
    const QNetworkProxy p = kdsettings::proxyForUserSettings(user);
    qunsetenv("http_proxy");
    EXPECT_EQ(QNetworkProxy::HttpProxy, p.type());
    EXPECT_EQ(QStringLiteral("envproxy.example"), p.hostName());
    EXPECT_EQ(3129, p.port());
}

// The message of a failed connection names the proxy the service's requests go through, never its
// credentials; without a proxy there is none. The desktop's setting comes back when asked for.
TEST(LoginProxy, TroubleTextNamesTheProxyInForce) {
    kdaddr::ServiceHosts hosts = kdaddr::serviceAddresses().hosts();
    // The service hosts belong to the whole process. This copy is put back at the end of the test.
    const kdaddr::ServiceHosts before = hosts;
    hosts.apiHost = QStringLiteral("api.tervio.invalid:8080");
    ASSERT_TRUE(kdaddr::applyServiceHosts(hosts));
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
        qunsetenv(n);
    }
    struct Case {
        const char* name;
        bool isProxy;
        int type;
        const char* want;
    };
    const Case cases[] = {
        {"http", true, 1, "无法经由代理服务器 HTTP 10.1.2.3:3128 连接到Tervio服务器，请检查代理设置"},
        {"socks5", true, 2, "无法经由代理服务器 SOCKS5 10.1.2.3:3128 连接到Tervio服务器，请检查代理设置"},
        {"none", false, 1, ""},
    };
    for (const Case& c : cases) {
        // Returning to the desktop's setting first keeps a row from passing on the proxy that the
        // row before it applied.
        kdsettings::useDesktopProxy();
        kdsettings::applyLoginProxy(proxySettings(c.isProxy, c.type, "10.1.2.3", 3128));
        // The whole text is compared, so a user name or password anywhere in it would fail the
        // row.
        EXPECT_EQ(QString::fromUtf8(c.want), kdsettings::proxyTroubleText()) << c.name;
    }
    // The desktop's setting, while no proxy of the user's is applied.
    kdsettings::useDesktopProxy();
    qputenv("http_proxy", "http://desk.example:3129/");
    EXPECT_EQ(QStringLiteral("HTTP desk.example:3129"), kdsettings::proxyInForceText());
    qunsetenv("http_proxy");
    // The text empties as soon as the variable is gone, with no further call to useDesktopProxy,
    // so the desktop's setting is looked up at each question and not remembered.
    EXPECT_EQ(QString(), kdsettings::proxyInForceText());
    ASSERT_TRUE(kdaddr::applyServiceHosts(before));
}
