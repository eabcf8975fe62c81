// Desktop services: web URL checks, the browser launcher, the proxy setting and the process tools.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <vector>

#include "common/support/PrivateSleepers.h"
#include "common/support/TempDir.h"
#include "platform/sys/BrowserLauncher.h"
#include "platform/sys/ProcessTools.h"
#include "platform/sys/ProxySource.h"

namespace {

bool contains(const std::vector<pid_t>& pids, qint64 pid) {
    return std::find(pids.begin(), pids.end(), static_cast<pid_t>(pid)) != pids.end();
}

using kdtest::PrivateSleepers;

}  // namespace

TEST(WebUrl, OnlyHttpAndHttpsWithoutControlCharacters) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"http://example.com/", true},
        {"https://example.com/login?code=abc&x=%20y", true},
        {"HTTPS://Example.COM:8443/a/b#frag", true},
        {"http://127.0.0.1:8080/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,hello", false},
        {"ftp://example.com/", false},
        {"mailto:a@example.com", false},
        {"http:///no-host", false},
        {"/relative/path", false},
        {"example.com", false},
        {"", false},
        {"http://example.com/a\nb", false},
        {"http://example.com/a\rb", false},
        {"http://example.com/\tx", false},
        {"http://example.com/\x7f", false},
        {"http://example.com/ --flag", false},
        {" http://example.com/", false},
        {"--new-window http://example.com/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kdsys::isOpenableWebUrl(QString::fromUtf8(c.url)), c.ok) << c.url;
    }
    // A C1 control character is refused as well.
    EXPECT_FALSE(kdsys::isOpenableWebUrl(QStringLiteral("http://example.com/") + QChar(0x85)));
}

TEST(BrowserLauncher, InstalledLauncherReplacesTheDefault) {
    kdsys::RecordingBrowserLauncher fake;
    {
        kdsys::ScopedBrowserLauncher guard(&fake);
        EXPECT_EQ(&kdsys::browserLauncher(), &fake);
        EXPECT_TRUE(kdsys::browserLauncher().openUrl(QStringLiteral("https://example.com/")));
    }
    EXPECT_NE(&kdsys::browserLauncher(), &fake);
    EXPECT_EQ(fake.openedUrls(), QStringList{QStringLiteral("https://example.com/")});
}

TEST(BrowserLauncher, XdgLauncherRefusesUnsafeUrlsBeforeStartingAnything) {
    kdsys::XdgBrowserLauncher launcher;
    EXPECT_FALSE(launcher.openUrl(QStringLiteral("file:///etc/passwd")));
    EXPECT_FALSE(launcher.openUrl(QStringLiteral("javascript:alert(1)")));
}

TEST(ProxyParse, Table) {
    struct Case {
        const char* text;
        int result;
        const char* host;  // expected host after the call
        int port;          // expected port after the call (starts at 1234)
    };
    const Case cases[] = {
        {"10.0.0.1:8080", 1, "10.0.0.1", 8080},
        {"proxy.example.com", 1, "proxy.example.com", 1234},
        {"a-rather-long-proxy-host.corp.example.com:3128", 1, "a-rather-long-proxy-host.corp.example.com",
         3128},
        {"http=a.example:81;https=b.example:82;ftp=c.example:83", 1, "a.example", 81},
        {"ftp=c.example:83;HTTPS=b.example:82", 1, "b.example", 82},
        {"ftp=c.example:83;socks=d.example:1080", -1, "unchanged", 1234},
        {"http://user:secret@proxy.example.com:8080/", 1, "proxy.example.com", 8080},
        {"https://proxy.example.com:443", 1, "proxy.example.com", 443},
        {"http://proxy.example.com/", 1, "proxy.example.com", 1234},
        {"[::1]:8080", 1, "::1", 8080},
        {"  10.0.0.1:8080  ", 1, "10.0.0.1", 8080},
        {"10.0.0.1:8080;", 1, "10.0.0.1", 8080},
        {"", -1, "unchanged", 1234},
        {":8080", -1, "unchanged", 1234},
        {"host:", -1, "unchanged", 1234},
        {"host:abc", -1, "unchanged", 1234},
        {"host:0", -1, "unchanged", 1234},
        {"host:65536", -1, "unchanged", 1234},
        {"host:65535", 1, "host", 65535},
    };
    for (const Case& c : cases) {
        std::string host = "unchanged";
        int port = 1234;
        EXPECT_EQ(kdsys::parseProxyServerValue(QString::fromUtf8(c.text), host, port), c.result) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(ProxySource, EnvironmentVariablesInOrder) {
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"};
    for (const char* n : names) {
        qunsetenv(n);
    }
    kdsys::EnvProxySource source;
    QString value;
    EXPECT_FALSE(source.proxyServer(value));
    EXPECT_EQ(source.proxyEnabled(), 0);

    qputenv("https_proxy", "http://secure.example:3129/");
    EXPECT_TRUE(source.proxyServer(value));
    EXPECT_EQ(value, QStringLiteral("http://secure.example:3129/"));
    EXPECT_EQ(source.proxyEnabled(), 1);

    qputenv("HTTP_PROXY", "plain.example:3128");
    EXPECT_TRUE(source.proxyServer(value));
    EXPECT_EQ(value, QStringLiteral("plain.example:3128"));

    qputenv("http_proxy", "first.example:80");
    EXPECT_TRUE(source.proxyServer(value));
    EXPECT_EQ(value, QStringLiteral("first.example:80"));
    for (const char* n : names) {
        qunsetenv(n);
    }
}

TEST(ProcessTools, FindsAndEndsOnlyProcessesOfThatName) {
    PrivateSleepers sleepers;
    ASSERT_TRUE(sleepers.install());
    QProcess* first = sleepers.start();
    QProcess* second = sleepers.start();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    const auto found = kdsys::findProcessesByExeName(sleepers.name());
    EXPECT_EQ(found.size(), 2u);
    EXPECT_TRUE(contains(found, first->processId()));
    EXPECT_TRUE(contains(found, second->processId()));
    EXPECT_TRUE(kdsys::findProcessesByExeName(sleepers.name().left(sleepers.name().size() - 1)).empty());
    EXPECT_TRUE(kdsys::findProcessesByExeName(sleepers.name().toUpper()).empty());

    // Spare the second; only the first ends, by SIGTERM.
    EXPECT_EQ(kdsys::killProcessesByExeName(sleepers.name(), static_cast<pid_t>(second->processId())), 1);
    ASSERT_TRUE(first->waitForFinished(30000));
    EXPECT_EQ(first->exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(first->exitCode(), SIGTERM);
    EXPECT_EQ(second->state(), QProcess::Running);
    const auto left = kdsys::findProcessesByExeName(sleepers.name());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], static_cast<pid_t>(second->processId()));

    EXPECT_EQ(kdsys::killProcessesByExeName(sleepers.name(), -1), 1);
    ASSERT_TRUE(second->waitForFinished(30000));
    EXPECT_TRUE(kdsys::findProcessesByExeName(sleepers.name()).empty());
    EXPECT_EQ(kdsys::killProcessesByExeName(sleepers.name(), -1), 0);
}

TEST(ProcessTools, EscalatesToSigkillWhenSigtermIsIgnored) {
    PrivateSleepers sleepers;
    ASSERT_TRUE(sleepers.install());
    // An ignored signal stays ignored across exec, so the sleeper inherits it.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
    QProcess* stubborn = sleepers.start();
    ::sigaction(SIGTERM, &previous, nullptr);
    ASSERT_NE(stubborn, nullptr);

    EXPECT_EQ(kdsys::killProcessesByExeName(sleepers.name(), -1, 100), 1);
    ASSERT_TRUE(stubborn->waitForFinished(30000));
    EXPECT_EQ(stubborn->exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(stubborn->exitCode(), SIGKILL);
}

TEST(ProcessTools, NeverListsTheCallingProcess) {
    const QString self = kdsys::processExeName(::getpid());
    ASSERT_FALSE(self.isEmpty());
    EXPECT_EQ(self, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    EXPECT_FALSE(contains(kdsys::findProcessesByExeName(self), ::getpid()));
    EXPECT_TRUE(kdsys::findProcessesByExeName(QString()).empty());
    EXPECT_EQ(kdsys::killProcessesByExeName(QString(), -1), 0);
}

TEST(ProcessTools, RunsProgramWithArgumentVectorAndWaits) {
    kdtest::TempDir dir;
    int code = -5;
    // An argument with shell syntax in it stays one argument and is never interpreted.
    const QString odd = QStringLiteral("a b; touch injected $(id) '\"");
    ASSERT_TRUE(kdsys::runProgramAndWait(QStringLiteral("touch"), {odd}, dir.path(), &code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(QFileInfo::exists(dir.file(odd)));
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("injected"))));

    ASSERT_TRUE(
        kdsys::runProgramAndWait(QStringLiteral("test"), {QStringLiteral("-f"), odd}, dir.path(), &code));
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(
        kdsys::runProgramAndWait(QStringLiteral("test"), {QStringLiteral("-f"), odd}, QString(), &code));
    EXPECT_EQ(code, 1);

    EXPECT_FALSE(
        kdsys::runProgramAndWait(QStringLiteral("kdtest-no-such-program-xyz"), {}, QString(), &code));
    EXPECT_FALSE(
        kdsys::runProgramAndWait(QStringLiteral("true"), {}, dir.file(QStringLiteral("missing")), &code));
    EXPECT_FALSE(kdsys::runProgramAndWait(QString(), {}, QString(), &code));
}
