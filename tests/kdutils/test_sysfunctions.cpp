// System, process and network functions of kdutils over injected desktop services.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include "common/support/PrivateSleepers.h"
#include "common/support/TempDir.h"
#include "kdutils/SysFunctions.h"
#include "platform/sys/BrowserLauncher.h"
#include "platform/sys/ProcessTools.h"
#include "platform/sys/ProxySource.h"

using kdtest::PrivateSleepers;

TEST(OpenInBrowser, StartsBrowserWithTheUrlAsOneArgument) {
    kdsys::RecordingBrowserLauncher fake;
    // The guard is declared after the fake, so it is destroyed first and the fake outlives its
    // injection; the other tests here keep the same order.
    kdsys::ScopedBrowserLauncher guard(&fake);
    const wchar_t* urls[] = {L"http://example.com/", L"https://example.com/oauth?code=x&state=%22y%22"};
    for (const wchar_t* url : urls) {
        EXPECT_EQ(openInBrowser(url), 0L);
    }
    // The whole list is compared: both URLs in call order, with '&' and "%22" exactly as passed,
    // neither split nor decoded.
    EXPECT_EQ(fake.openedUrls(),
              (QStringList{QStringLiteral("http://example.com/"),
                           QStringLiteral("https://example.com/oauth?code=x&state=%22y%22")}));
}

TEST(OpenInBrowser, RefusesEverythingButPlainWebUrls) {
    kdsys::RecordingBrowserLauncher fake;
    kdsys::ScopedBrowserLauncher guard(&fake);
    // The cases cover other schemes, control characters, a blank followed by an option, a bare
    // option and empty text.
    const wchar_t* refused[] = {
        L"file:///etc/passwd",
        L"javascript:alert(document.cookie)",
        L"http://example.com/a\nb",
        L"http://example.com/\x01",
        L"https://example.com/ --incognito",
        L"-new-tab",
        L"",
    };
    for (const wchar_t* url : refused) {
        EXPECT_EQ(openInBrowser(url), E_FAIL) << QString::fromWCharArray(url).toStdString();
    }
    EXPECT_EQ(openInBrowser(nullptr), E_FAIL);
    // E_FAIL alone would not be enough: a refused URL must not reach the launcher at all.
    EXPECT_TRUE(fake.openedUrls().isEmpty());
}

TEST(OpenInBrowser, FailsWithoutBrowserOrWhenTheStartFails) {
    kdsys::RecordingBrowserLauncher fake;
    kdsys::ScopedBrowserLauncher guard(&fake);
    // A sign test tells failure from success only while E_FAIL is negative, also where long has 64
    // bits and a 32-bit value widened without its sign would turn positive.
    EXPECT_LT(E_FAIL, 0L);

    // The fake records the URL although it reports failure, which gives the one entry counted at
    // the end.
    fake.setResult(false);
    EXPECT_EQ(openInBrowser(L"https://example.com/"), E_FAIL);

    fake.setResult(true);
    // The result is back to true, so only the empty command can cause this failure.
    fake.setBrowserCommand(QString());
    EXPECT_EQ(openInBrowser(L"https://example.com/"), E_FAIL);
    EXPECT_EQ(fake.openedUrls().size(), 1);  // only the attempt that reached the launcher
}

TEST(DefaultBrowserPath, WritesTheLaunchersCommand) {
    kdsys::RecordingBrowserLauncher fake;
    kdsys::ScopedBrowserLauncher guard(&fake);
    wchar_t buf[261];
    fake.setBrowserCommand(QStringLiteral("/usr/bin/xdg-open"));
    ASSERT_TRUE(getDefaultBrowserPath(buf));
    EXPECT_EQ(std::wstring(buf), L"/usr/bin/xdg-open");

    // 260 characters and the terminator fill the buffer; one more does not fit.
    fake.setBrowserCommand(QString(261, QLatin1Char('x')));
    // A command that is too long gives false, not success with a shortened path.
    EXPECT_FALSE(getDefaultBrowserPath(buf));
    fake.setBrowserCommand(QString(260, QLatin1Char('y')));
    ASSERT_TRUE(getDefaultBrowserPath(buf));
    EXPECT_EQ(std::wstring(buf).size(), 260u);
    fake.setBrowserCommand(QString());
    EXPECT_FALSE(getDefaultBrowserPath(buf));
}

TEST(IEProxy, ReadsHostAndPortFromTheProxySource) {
    kdsys::FakeProxySource source;
    kdsys::ScopedProxySource guard(&source);
    // The odd starting values show that a read without a configured proxy leaves both outputs
    // untouched.
    std::string host = "old";
    int port = 1;

    EXPECT_EQ(getIEProxy(host, port), -1);  // nothing configured
    EXPECT_EQ(host, "old");
    EXPECT_EQ(port, 1);
    EXPECT_EQ(IEproxyEnable(), 0);

    source.setServer(QStringLiteral("10.0.0.1:8080"));
    source.setEnabled(1);
    EXPECT_EQ(getIEProxy(host, port), 1);
    EXPECT_EQ(host, "10.0.0.1");
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(IEproxyEnable(), 1);

    // Values longer than 24 characters are read whole.
    source.setServer(QStringLiteral("proxy-01.branch.example.org:3128"));
    // The value has 32 characters. Cut at 24 it would be "proxy-01.branch.example." and the port
    // would be lost.
    EXPECT_EQ(getIEProxy(host, port), 1);
    EXPECT_EQ(host, "proxy-01.branch.example.org");
    EXPECT_EQ(port, 3128);

    // Per-protocol lists give the http entry, not a mix of entries.
    source.setServer(QStringLiteral("https=s.example:443;http=h.example:80"));
    // The http entry stands second, so taking the first entry would give s.example and 443, and
    // mixing them a wrong pair.
    EXPECT_EQ(getIEProxy(host, port), 1);
    EXPECT_EQ(host, "h.example");
    EXPECT_EQ(port, 80);

    // Without ':' the port stays.
    source.setServer(QStringLiteral("bare.example"));
    // The 80 expected below is what the previous call stored, not a default, so this case depends
    // on the one before it.
    EXPECT_EQ(getIEProxy(host, port), 1);
    EXPECT_EQ(host, "bare.example");
    EXPECT_EQ(port, 80);
}

TEST(KillProcess, EndsThePrivateSleeperAndOnlyIt) {
    PrivateSleepers sleepers;
    ASSERT_TRUE(sleepers.install());
    QProcess* sleeper = sleepers.start();
    ASSERT_NE(sleeper, nullptr);

    EXPECT_TRUE(isOtherSameNameProcessOn(sleepers.wideName()));
    // The second argument is a process id to leave out of the search; with the only sleeper left
    // out, nothing matches.
    EXPECT_FALSE(isOtherSameNameProcessOn(sleepers.wideName(), static_cast<int>(sleeper->processId())));

    // The -1 matches no process id, so no sleeper is spared.
    EXPECT_TRUE(KillProcess(sleepers.wideName(), -1));
    // The wait has to come before the next lookup, as the process may still be listed until it has
    // ended and been reaped. QProcess reports an end by signal as CrashExit.
    ASSERT_TRUE(sleeper->waitForFinished(30000));
    EXPECT_EQ(sleeper->exitStatus(), QProcess::CrashExit);

    EXPECT_FALSE(isOtherSameNameProcessOn(sleepers.wideName()));
    EXPECT_FALSE(KillProcess(sleepers.wideName(), -1));  // nothing left to end
}

TEST(KillProcess, SparesTheGivenProcess) {
    PrivateSleepers sleepers;
    ASSERT_TRUE(sleepers.install());
    QProcess* spared = sleepers.start();
    QProcess* ended = sleepers.start();
    ASSERT_NE(spared, nullptr);
    ASSERT_NE(ended, nullptr);

    EXPECT_TRUE(KillProcess(sleepers.wideName(), static_cast<int>(spared->processId())));
    ASSERT_TRUE(ended->waitForFinished(30000));
    EXPECT_EQ(spared->state(), QProcess::Running);
    // No id is left out here and the other sleeper has ended, so the name can match only through
    // the spared one.
    EXPECT_TRUE(isOtherSameNameProcessOn(sleepers.wideName()));
}

TEST(KillProcess, EmptyNameAndTheCallingProcess) {
    EXPECT_FALSE(KillProcess(std::wstring(), -1));
    EXPECT_FALSE(isOtherSameNameProcessOn(std::wstring()));
    // The calling process is never a target: a name no other process has finds nothing even
    // though this process is running. (Ending by the test program's own name is not tried:
    // other test processes of the same program may run in parallel.)
    const QString self = kdsys::processExeName(::getpid());
    ASSERT_FALSE(self.isEmpty());
    // The list may hold other processes of the same program, so the loop checks only that the
    // caller's own id is missing and not that the list is empty.
    for (const pid_t pid : kdsys::findProcessesByExeName(self)) {
        EXPECT_NE(pid, ::getpid());
    }
    EXPECT_FALSE(isOtherSameNameProcessOn(self.toStdWString() + L"_not_running"));
}

TEST(GetUuid, HyphenatedLowerCaseAndUnique) {
    // Groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 hyphens make the 36 characters checked
    // below.
    const QRegularExpression form(QStringLiteral("^[0-9a-f]{8}-([0-9a-f]{4}-){3}[0-9a-f]{12}$"));
    QSet<QString> seen;
    for (int i = 0; i < 1000; ++i) {
        const QString id = GetUuid();
        // The size check is not redundant: '$' also matches before a final newline, so a
        // 37-character id ending in one would pass the pattern.
        ASSERT_EQ(id.size(), 36);
        ASSERT_TRUE(form.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    // The set drops duplicates, so a single repeated id would leave 999.
    EXPECT_EQ(seen.size(), 1000);
}

TEST(MacAddress, FormatsSixLowerCaseHexBytes) {
    const unsigned char bytes[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0xff, 0xee};
    EXPECT_EQ(kd::formatMacAddress(bytes, 6), QStringLiteral("00-1a-2b-3c-4d-5e"));
    // With a length of 8 the result still ends at the sixth byte; 0xff and 0xee are ignored.
    EXPECT_EQ(kd::formatMacAddress(bytes, 8), QStringLiteral("00-1a-2b-3c-4d-5e"));
    // The letters must come out in lower case, and 0x01 must keep its leading zero.
    const unsigned char high[] = {0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03};
    EXPECT_EQ(kd::formatMacAddress(high, 6), QStringLiteral("ab-cd-ef-01-02-03"));
    // Fewer than six bytes, or no bytes at all, give an empty string instead of a partial address.
    EXPECT_EQ(kd::formatMacAddress(bytes, 5), QString());
    EXPECT_EQ(kd::formatMacAddress(nullptr, 6), QString());
}

TEST(MacAddress, AdaptersOfThisMachine) {
    const QVector<QString> macs = getLocalMacAddress();
    if (macs.isEmpty()) {
        GTEST_SKIP() << "no network adapter with a hardware address";
    }
    const QRegularExpression form(QStringLiteral("^[0-9a-f]{2}(-[0-9a-f]{2}){5}$"));
    for (const QString& mac : macs) {
        EXPECT_TRUE(form.match(mac).hasMatch()) << mac.toStdString();
        // The loopback interface reports an all-zero address, which has the right form but
        // identifies no adapter.
        EXPECT_NE(mac, QStringLiteral("00-00-00-00-00-00"));
    }
}

TEST(MachineInfo, ComputerNameAndArchitecture) {
    const QString name = getComupterName();
    EXPECT_FALSE(name.isEmpty());
    // A host name that is longer than 15 characters or fully qualified therefore cannot be
    // returned as it is.
    EXPECT_LE(name.size(), 15);
    EXPECT_FALSE(name.contains(QLatin1Char('.')));

    // 7 is neither 0 nor 1, so the 0 expected in a 64-bit build proves that the function wrote the
    // value.
    int isWow64 = 7;
    EXPECT_EQ(isCurWin64_OS(isWow64), 1);
    if (sizeof(void*) == 8) {
        EXPECT_EQ(isWow64, 0);
    }
}

TEST(MachineInfo, LocalHostIpIsIPv4WhenKnown) {
    // The marker allows for a call that succeeds without giving an address; the form is checked
    // only when the text was replaced.
    QString ip = QStringLiteral("unchanged");
    if (!GetLocHostIP(ip)) {
        GTEST_SKIP() << "the host name does not resolve here";
    }
    if (ip != QStringLiteral("unchanged")) {
        QHostAddress address;
        ASSERT_TRUE(address.setAddress(ip)) << ip.toStdString();
        EXPECT_EQ(address.protocol(), QAbstractSocket::IPv4Protocol);
    }
}

TEST(ShellExecuteTilTerminate, RunsWithQuotedParametersAndWaits) {
    kdtest::TempDir dir;
    const std::wstring folder = dir.path().toStdWString();
    // The parameters must split into three arguments: "a b.txt", "c;d.txt" and "$(id)". The names
    // are relative, so finding the files in the folder also proves that it became the working
    // directory.
    EXPECT_NE(ShellExecuteTilTerminate(nullptr, L"open", L"touch", L"\"a b.txt\" \"c;d.txt\" $(id)",
                                       folder.c_str(), 1),
              0);
    // Waited for the end: the files are there as soon as the call returns.
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("a b.txt"))));
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("c;d.txt"))));
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("$(id)"))));  // no shell expansion

    EXPECT_NE(ShellExecuteTilTerminate(nullptr, nullptr, L"touch", L"e.txt", folder.c_str(), 1), 0);
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("e.txt"))));

    // Zero means failure. The "runas" verb is refused before anything runs, as the missing file
    // shows.
    EXPECT_EQ(ShellExecuteTilTerminate(nullptr, L"runas", L"touch", L"f.txt", folder.c_str(), 1), 0);
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("f.txt"))));
    // A program that cannot be started and a null program name both give 0 as well.
    EXPECT_EQ(ShellExecuteTilTerminate(nullptr, nullptr, L"kdtest-no-such-program-xyz", nullptr, nullptr, 1),
              0);
    EXPECT_EQ(ShellExecuteTilTerminate(nullptr, nullptr, nullptr, nullptr, nullptr, 1), 0);
}
