// The core's event loop: how it ends (log-off, quit, a re-login request), what a log-off leaves
// behind, messages of another start, and the hand-over to a waiting installer.

#include <QCryptographicHash>
#include <QDialog>
#include <QSignalSpy>
#include <functional>

#include "CoreFixture.h"
#include "common/support/FreshClock.h"
#include "kdutils/Config.h"
#include "platform/log/kdLog.h"

namespace kdtest {
namespace {

// The real clocks, moved far ahead at each construction: the engine runs on them, and the token
// refresh guard never refuses the first refresh of a test.
class AheadClock : public kdclock::Clock {
public:
    AheadClock() : m_offset(nextOffset()), m_scope(this) {}
    int64_t systemMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    int64_t monotonicMs() const override { return m_real.elapsed() + m_offset; }
    void sleepMs(int64_t ms) override { QThread::msleep(unsigned(std::max<int64_t>(ms, 0))); }

private:
    static int64_t nextOffset() {
        static int64_t offset = 0;
        offset += 1000000000LL;
        return offset;
    }
    struct Started : QElapsedTimer {
        Started() { start(); }
    } m_real;
    int64_t m_offset;
    kdclock::ScopedClock m_scope;
};

struct EndCase {
    const char* name;
    std::function<void(CKdCore&)> end;
    int result;
};

class RunEndTest : public CoreTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RunEndTest, EventLoopEndsWithTheCodeOfItsEnd) {
    AheadClock clock;
    storeAlice();
    CKdCore& c = makeCore();
    const int result = runCore([&c]() { GetParam().end(c); });
    EXPECT_EQ(result, GetParam().result);
    EXPECT_FALSE(c.isSyncRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RunEndTest,
    ::testing::Values(EndCase{"relogoff", [](CKdCore& c) { c.relogoff(); }, 773},
                      EndCase{"quit", [](CKdCore& c) { c.onQuit(); }, 0},
                      EndCase{"relogin", [](CKdCore& c) { emit c.syncWorker().reloginSignal(1234); }, 1234}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(CoreTest, LogoffStopsTheSyncThenForgetsBothTokens) {
    AheadClock clock;
    storeAlice();
    CKdCore& c = makeCore();
    kdLog::MemoryCapture log;
    bool syncRanAtLogoff = false;
    bool reported = false;
    const int result = runCore([&]() {
        syncRanAtLogoff = c.isSyncRunning();
        // The login was reported to the service before the log-off.
        reported = waitUntil([this]() {
            const QJsonArray events =
                cloud.control("GET", "/_control/events").object().value("events").toArray();
            for (const QJsonValue& e : events) {
                if (e.toObject().value("co").toInt() == 100) {
                    return true;
                }
            }
            return false;
        });
        c.relogoff();
    });

    EXPECT_EQ(result, 773);
    EXPECT_TRUE(syncRanAtLogoff);
    EXPECT_TRUE(reported);
    EXPECT_FALSE(c.isSyncRunning());
    const GlobalSettingInfo after = storedGlobal();
    EXPECT_EQ(after.curUserID, 0);
    EXPECT_TRUE(after.accessToken.isEmpty());
    EXPECT_TRUE(after.refreshToken.isEmpty());
    EXPECT_TRUE(TervioAPI::getToken().isEmpty());
    EXPECT_EQ(TervioAPI::getUserId(), 0);
    // Logged in, then the log-off line, then the end.
    std::vector<std::string> order;
    for (const kdLog::Line& line : log.lines()) {
        for (const char* mark : {"用户登录成功", "用户登出", "Tervio程序退出"}) {
            if (line.message.find(mark) != std::string::npos) {
                order.push_back(mark);
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"用户登录成功", "用户登出", "Tervio程序退出"}));
}

// ---- messages of another start ----------------------------------------------------------------

TEST_F(CoreTest, ActivateShowsTheBalloonOrRaisesTheModalWindow) {
    FreshClock clock;
    CKdCore& c = makeCore();
    int balloonsAlone = -1;
    int balloonsWithModal = -1;
    QString parameterWithoutUser = QStringLiteral("unset");
    loginUi.duringWizard = [&]() {
        // Nothing modal is open: the 2000 ms notice.
        c.otherInstNotify(QStringLiteral("activate!"));
        balloonsAlone = tray->balloons().size();
        QDialog modal;
        modal.setModal(true);
        modal.show();
        c.otherInstNotify(QStringLiteral("activate!"));
        balloonsWithModal = tray->balloons().size();
        // No user is stored: a show request is ignored.
        c.otherInstNotify(QStringLiteral("tervio://show?abc"));
        parameterWithoutUser = c.pendingWebShow();
    };

    EXPECT_EQ(runCore(), 0);  // the wizard was cancelled

    ASSERT_EQ(balloonsAlone, 1);
    const RecordingTrayPresenter::Balloon balloon = tray->balloons().first();
    EXPECT_EQ(balloon.text, QStringLiteral("Tervio程序已经启动，请右击托盘图标浏览菜单"));
    EXPECT_EQ(balloon.msecs, 2000);
    EXPECT_TRUE(balloon.title.isEmpty());
    EXPECT_EQ(balloonsWithModal, 1);
    EXPECT_TRUE(parameterWithoutUser.isEmpty());
    EXPECT_TRUE(prompter.prompts().isEmpty());
}

TEST_F(CoreTest, ShowRequestWaitsForTheLoginAndForTheUsersConsent) {
    FreshClock clock;
    storeAlice();
    CKdCore& c = makeCore();
    c.login();
    c.otherInstNotify(QStringLiteral("tervio://show?abc&streamId=evil&k=a%26b%3Daccess&accessToken=x"));
    EXPECT_EQ(c.pendingWebShow(), QStringLiteral("abc&k=a%26b%3Daccess"));
    EXPECT_TRUE(webShow.shows.isEmpty());
    EXPECT_TRUE(prompter.prompts().isEmpty());

    prompter.addAnswer(0);  // agreed
    c.onLoginFinish();
    EXPECT_EQ(prompter.prompts().size(), 1);
    EXPECT_EQ(webShow.shows, QStringList{QStringLiteral("abc&k=a%26b%3Daccess")});
    EXPECT_TRUE(c.pendingWebShow().isEmpty());

    prompter.addAnswer(1);  // refused
    c.otherInstNotify(QStringLiteral("k=v"));
    EXPECT_EQ(prompter.prompts().size(), 2);
    EXPECT_EQ(webShow.shows.size(), 1);
}

TEST(WebShowParameter, KeepsPlainFieldsReEncoded) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"x?abc", "abc"},
        {"abc", "abc"},
        {"a?b=1?c", "b=1%3Fc"},
        {"x?c=%E4%B8%AD+x", "c=%E4%B8%AD%2Bx"},
        {"x?streamId=1&STREAMID=2&accessToken=t&ok=1", "ok=1"},
        {"x?bad%20key=1&k=%0A&k=2", "k=2"},
        {"x?k=1&k=2", "k=1"},
        {"x?", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CKdCore::parseWebShowParameter(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    }
}

// ---- the waiting installer ----------------------------------------------------------------------

QString configValue(const QString& file) {
    wchar_t value[260] = {0};
    const std::wstring f = file.toStdWString();
    getConfig(L"NewVer", L"TervioInstPackagPath", value, 260, f.c_str());
    return QString::fromWCharArray(value);
}

// Records |value| as the update checker does: with the size and SHA-256 digest of the file.
void setConfigValue(const QString& file, const QString& value) {
    const std::wstring f = file.toStdWString();
    const std::wstring v = value.toStdWString();
    const QByteArray bytes = readAll(value);
    const std::wstring size = QString::number(bytes.size()).toStdWString();
    const std::wstring digest =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())
            .toStdWString();
    setConfig(L"NewVer", L"TervioInstPackagSize", size.c_str(), f.c_str());
    setConfig(L"NewVer", L"TervioInstPackagSha256", digest.c_str(), f.c_str());
    setConfig(L"NewVer", L"TervioInstPackagPath", v.c_str(), f.c_str());
}

TEST_F(CoreTest, InstallerInOurFolderIsStartedWithItsArgumentsAndNothingElseRuns) {
    CKdCore& c = makeCore();
    const QString package = dir.write("updates/setup.bin", "installer");
    setConfigValue(dir.file("config.ini"), package);

    EXPECT_EQ(c.run(qApp), 0);

    ASSERT_EQ(launcher.starts.size(), 1u);
    EXPECT_EQ(launcher.starts[0].program, package);
    EXPECT_EQ(launcher.starts[0].arguments,
              (QStringList{"/VERYSILENT", "/NORESTART", "/SUPPRESSMSGBOXES", "/update"}));
    EXPECT_TRUE(configValue(dir.file("config.ini")).isEmpty());
    EXPECT_EQ(tray, nullptr);  // no tray icon was made
    EXPECT_EQ(loginUi.wizardCalls, 0);
}

TEST_F(CoreTest, InstallerChangedAfterItsDownloadIsRefused) {
    CKdCore& c = makeCore();
    const QString package = dir.write("updates/setup.bin", "installer");
    setConfigValue(dir.file("config.ini"), package);
    dir.write("updates/setup.bin", "installer, changed");
    EXPECT_EQ(c.run(qApp), 0);  // the normal start; the wizard was cancelled
    EXPECT_TRUE(launcher.starts.empty());
    EXPECT_EQ(loginUi.wizardCalls, 1);
    EXPECT_TRUE(configValue(dir.file("config.ini")).isEmpty());
}

TEST_F(CoreTest, InstallerOutsideOurFolderIsRefused) {
    const QString outside = dir.write("elsewhere/setup.bin", "installer");
    const QString nested = dir.write("updates/sub/setup.bin", "installer");
    const QString link = dir.file("updates/link.bin");
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(link).constData()), 0);
    const QString shared = QDir(dir.mkdir("shared")).absolutePath();
    const QString inShared = dir.write("shared/setup.bin", "installer");
    ::chmod(QFile::encodeName(shared).constData(), 0777);
    const struct {
        QString package;
        QString folder;
    } cases[] = {
        {outside, installers}, {nested, installers},         {link, installers},
        {inShared, shared},    {"relative.bin", installers},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.package.toStdString());
        loginUi.wizardCalls = 0;
        installers = k.folder;
        CKdCore& c = makeCore();
        setConfigValue(dir.file("config.ini"), k.package);
        EXPECT_EQ(c.run(qApp), 0);  // the normal start; the wizard was cancelled
        EXPECT_TRUE(launcher.starts.empty());
        EXPECT_TRUE(configValue(dir.file("config.ini")).isEmpty());
        EXPECT_EQ(loginUi.wizardCalls, 1);
        core.reset();
    }
}

}  // namespace
}  // namespace kdtest
