// A session at the desktop around the login: logging off from the preferences brings the login
// wizard back, where another account logs in and syncs; a sync folder lost while the client runs
// shows the error in the notification area, closing its notice keeps the login and the tray
// follows the folder back; a session the service ended asks for the password, at once also
// within a minute of one or two refreshes; the autostart entry follows the stored choice from the
// first login on (never before one), and each of the preferences' 应用 and 确定 applies it.

#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "DesktopFixture.h"

namespace kdtest {
namespace {

constexpr qint64 kBob = 5151;

class SessionTest : public DesktopTest {
protected:
    ~SessionTest() override {
        // A client the first one started in its place ends with the test.
        for (const qint64 pid : m_restarted) {
            ::kill(pid_t(pid), SIGKILL);
        }
    }

    // The red of the error icon in the picture of |icon|: the number of such pixels.
    int redPixels(const XWindowInfo& icon) {
        const QImage image = desktop.grab(icon.rect);
        int red = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                red += (c.red() > 180 && c.green() < 110 && c.blue() < 110) ? 1 : 0;
            }
        }
        return red;
    }

    // The process that shows |window| (the window's _NET_WM_PID); 0 when unknown.
    qint64 processOf(const XWindowInfo& window) {
        QByteArray out;
        if (!desktop.xdotool({"getwindowpid", QString::number(window.id)}, &out)) {
            return 0;
        }
        return out.trimmed().toLongLong();
    }

    static bool processRuns(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

    QString autostartEntry() const { return env.value("XDG_CONFIG_HOME") + "/autostart/tervio.desktop"; }

    // Clicks the preferences' button at |xPer430| of their width (the dialog has a fixed size):
    // 确定 209, 应用 381, at the foot.
    void clickPreferencesButton(const XWindowInfo& preferences, int xPer430) {
        click(preferences.rect.left() + preferences.rect.width() * xPer430 / 430,
              preferences.rect.top() + preferences.rect.height() * 268 / 290);
    }

    std::vector<qint64> m_restarted;
};

TEST_F(SessionTest, LogOffFromThePreferencesBringsTheWizardBackForAnotherAccount) {
    putText("/alice.txt", "alice's");
    cloud.addUser("bob", "bob-pw", kBob);
    int status = 0;
    cloud.control("POST", "/_control/model/files", {{"space", kBob}, {"path", "/bob.txt"}, {"text", "bob's"}},
                  &status);
    ASSERT_EQ(status, 200);
    QProcess& first = startAndLoginThroughWizard();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitSynced()) << "alice's first sync did not finish";
    ASSERT_TRUE(QFile::exists(root + "alice.txt"));

    // Preferences, the account page, "登出账户", and yes to the question.
    const XWindowInfo preferences = openPreferences();
    ASSERT_NE(preferences.id, 0u);
    key("ctrl+Tab");
    screenshot("preferences-account", &preferences);
    key("Tab");
    key("space");
    const XWindowInfo question = waitWindow(QStringLiteral("^您确定希望登出账号？$"));
    ASSERT_NE(question.id, 0u);
    ASSERT_TRUE(activate(question));
    screenshot("logoff-question", &question);
    key("Return");

    // The client that was logged off ends for the new login ...
    ASSERT_TRUE(first.waitForFinished(120000)) << "the log-off did not end the first client";
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 5) << first.readAll().toStdString();
    // ... and the one it started in its place shows the wizard.
    const XWindowInfo wizard = waitWindow(kWizardTitle, 180000);
    ASSERT_NE(wizard.id, 0u) << "no login wizard after the log-off";
    const qint64 second = processOf(wizard);
    ASSERT_GT(second, 0);
    m_restarted.push_back(second);
    EXPECT_NE(second, first.processId());
    screenshot("wizard-again", &wizard);

    // alice's files stay where they are; bob takes the proposed folder anew. alice's client may
    // have said "all synced" more than once: bob's is the next one.
    const int doneBefore = countInLog(QString::fromUtf8(kDone));
    ASSERT_TRUE(QDir().rename(home + "Vantrel", home + "Vantrel-alice"));
    enterLogin(wizard, "bob", "bob-pw");
    ASSERT_TRUE(waitWizardPage(2, 2)) << "bob's login did not lead to the folder page";
    screenshot("bob-folder", &wizard);
    key("Return");
    ASSERT_TRUE(waitWizardPage(3, 2));
    key("Return");
    for (int page = 4; page <= 7; ++page) {
        ASSERT_TRUE(waitWizardPage(page, 2)) << page;
        key("Return");
    }
    ASSERT_TRUE(waitWindowGone(kWizardTitle));
    EXPECT_TRUE(waitLog(QString::fromUtf8(kDone), doneBefore + 1, 180000))
        << "bob's first sync did not finish";
    EXPECT_EQ(kdtest::readAll(root + "bob.txt"), QByteArray("bob's"));
    EXPECT_FALSE(QFile::exists(root + "alice.txt"));
    EXPECT_EQ(kdtest::readAll(home + "Vantrel-alice/alice.txt"), QByteArray("alice's"));
    screenshot("bob-synced");

    // The second client ends on SIGTERM as any does.
    ::kill(pid_t(second), SIGTERM);
    EXPECT_TRUE(waitUntil([&]() { return !processRuns(second); }, 60000)) << "the second client did not end";
}

TEST_F(SessionTest, LostSyncFolderShowsTheErrorInTheTrayWhileTheNoticeIsOpen) {
    putText("/docs/readme.txt", "from the service");
    QProcess& client = startAndLoginThroughWizard();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitSynced());
    XWindowInfo icon = trayIcon();
    screenshot("icon-synced", &icon);
    EXPECT_EQ(redPixels(icon), 0) << "the all-synced icon shows red";

    ASSERT_TRUE(QDir().rename(home + "Vantrel", home + "Vantrel-moved"));
    const XWindowInfo notice = waitWindow(QStringLiteral("^Tervio$"), 180000);
    ASSERT_NE(notice.id, 0u) << "no lost-folder notice";
    screenshot("lost-folder-notice", &notice);
    EXPECT_TRUE(waitLog(QStringLiteral("状态机：进入Error状态")));
    icon = trayIcon();
    EXPECT_TRUE(waitUntil([&]() { return redPixels(icon) > 4; })) << "the tray icon does not show the error";
    screenshot("icon-lost-folder", &icon);
    // The tool tip of the icon names the lost folder (see the picture).
    EXPECT_TRUE(desktop.xdotool({"mousemove", "--sync", QString::number(icon.rect.center().x()),
                                 QString::number(icon.rect.center().y())}));
    EXPECT_TRUE(waitUntil([&]() { return !desktop.popups("tervio", 10).empty(); }, 60000)) << "no tool tip";
    screenshot("tooltip-lost-folder");
    // Nothing moved the tray back to "all synced" meanwhile.
    EXPECT_EQ(countInLog(QStringLiteral("状态机：进入SyncDone状态")), 1);
    terminateWithin(client, 60000);
}

// Closing the lost-folder notice (Escape, the window's close button) chooses nothing: the client
// goes on waiting with the login kept, and the tray follows the folder; a notice left open closes
// itself once the folder is back.
TEST_F(SessionTest, ClosingTheLostFolderNoticeKeepsTheLoginAndTheTrayFollowsTheFolder) {
    QProcess& client = startAndLoginThroughWizard();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitSynced());
    const QString noticeTitle = QStringLiteral("^Tervio$");
    const struct {
        const char* name;
        const char* keys;  // none: the notice is left open
    } rounds[] = {{"escape", "Escape"}, {"close-button", "alt+F4"}, {"left-open", nullptr}};
    int closed = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        const QString name = QString::fromLatin1(round.name);
        ASSERT_TRUE(QDir().rename(home + "Vantrel", home + "Vantrel-moved"));
        const XWindowInfo notice = waitWindow(noticeTitle, 180000);
        ASSERT_NE(notice.id, 0u) << "no lost-folder notice";
        const XWindowInfo icon = trayIcon();
        EXPECT_TRUE(waitUntil([&]() { return redPixels(icon) > 4; })) << "the tray does not show the error";
        const int done = countInLog(QString::fromUtf8(kDone));
        if (round.keys) {
            ASSERT_TRUE(activate(notice));
            screenshot("notice-" + name, &notice);
            key(QString::fromLatin1(round.keys));
            EXPECT_TRUE(waitWindowGone(noticeTitle)) << "the notice stayed";
            ++closed;
            EXPECT_TRUE(waitUntil([&]() {
                return countInLog(QStringLiteral("同步目录提示被关闭，等待目录恢复")) == closed ||
                       client.state() == QProcess::NotRunning;
            }));
            ASSERT_EQ(client.state(), QProcess::Running) << "closing the notice ended the client";
            screenshot("notice-closed-" + name);
        }
        // The folder comes back: the sync goes on, the tray leaves its error and the notice goes.
        const QString file = "back-" + name + ".txt";
        putText("/" + file, "made while the folder was away");
        ASSERT_TRUE(QDir().rename(home + "Vantrel-moved", home + "Vantrel"));
        EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + file); })) << "the sync did not go on";
        EXPECT_TRUE(waitLog(QString::fromUtf8(kDone), done + 1));
        EXPECT_TRUE(waitUntil([&]() { return redPixels(icon) == 0; })) << "the tray stays in its error";
        EXPECT_TRUE(waitWindowGone(noticeTitle)) << "the notice stayed after the folder came back";
        screenshot("folder-back-" + name);
        ASSERT_EQ(client.state(), QProcess::Running);
    }
    EXPECT_EQ(countInLog(QStringLiteral("用户登出")), 0);
    terminateWithin(client, 60000);

    // The login stayed: the next start syncs without the wizard.
    putText("/next-start.txt", "after the notices");
    QProcess& again = startClient();
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "next-start.txt"); }))
        << again.readAll().toStdString();
    EXPECT_TRUE(desktop.windows(QRegularExpression(kWizardTitle)).empty());
    terminateWithin(again, 60000);
}

// The service ends the session (the password was changed elsewhere): the client stays, asks for
// the stored account's password and syncs on once it is given. When the service ends the session
// again soon after, the client ends for a new login and says why, instead of asking in a loop.
TEST_F(SessionTest, SessionEndedByTheServiceAsksForThePasswordAndSyncsOn) {
    QProcess& client = startAndLoginThroughWizard();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitSynced());
    const QString checkTitle = QStringLiteral("^密码安全验证$");
    const int done = countInLog(QString::fromUtf8(kDone));
    cloud.control("POST", "/_control/expire", {{"name", "alice"}, {"refresh", true}});
    putText("/after-expiry.txt", "needs the password again");
    XWindowInfo check;
    EXPECT_TRUE(waitUntil(
        [&]() {
            const auto shown = desktop.windows(QRegularExpression(checkTitle));
            if (!shown.empty()) {
                check = shown.front();
            }
            return check.id != 0 || client.state() == QProcess::NotRunning;
        },
        600000));
    ASSERT_NE(check.id, 0u) << "no password check; the client ended with " << client.exitCode();
    EXPECT_EQ(processOf(check), client.processId());
    ASSERT_TRUE(activate(check));
    screenshot("password-check", &check);
    // The focus is on the password (the account is only shown).
    typeText("secret-pw");
    screenshot("password-typed", &check);
    key("Return");
    ASSERT_TRUE(waitWindowGone(checkTitle));
    EXPECT_TRUE(waitUntil([&]() {
        return QFile::exists(root + "after-expiry.txt") || client.state() == QProcess::NotRunning;
    })) << "the sync did not go on";
    ASSERT_EQ(client.state(), QProcess::Running);
    EXPECT_TRUE(QFile::exists(root + "after-expiry.txt"));
    EXPECT_TRUE(waitLog(QString::fromUtf8(kDone), done + 1));
    screenshot("synced-after-the-check");
    EXPECT_EQ(countInLog(QStringLiteral("用户登出")), 0);

    // Ended again within minutes: no second check; the client ends for a new login.
    cloud.control("POST", "/_control/expire", {{"name", "alice"}, {"refresh", true}});
    putText("/second-expiry.txt", "not synced");
    ASSERT_TRUE(client.waitForFinished(600000));
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 5);
    EXPECT_EQ(countInLog(QStringLiteral("不再自动重新登录")), 1);
    EXPECT_TRUE(desktop.windows(QRegularExpression(checkTitle)).empty());
}

// The service ends the session within a minute of the refresh of a start with the stored
// account, right after it or after a second refresh (the access token expired meanwhile): the
// password check comes at once (not after a minute of refused refreshes with the tray in its
// error), and once it is passed the sync goes on with the tray following it.
struct SessionEnd {
    const char* name;
    bool accessExpiredFirst;  // a second refresh, for an expired access token, before the end
};

void PrintTo(const SessionEnd& c, std::ostream* os) {
    *os << c.name;
}

class SessionEndTest : public SessionTest, public ::testing::WithParamInterface<SessionEnd> {};

TEST_P(SessionEndTest, SessionEndedWithinAMinuteOfTheStartAsksAtOnceAndTheTrayFollows) {
    loginFromEnvironment();
    QProcess& first = startClient();
    ASSERT_TRUE(waitSynced()) << first.readAll().toStdString();
    terminateWithin(first, 60000);
    const int doneBefore = countInLog(QString::fromUtf8(kDone));
    // The next start logs in with the stored tokens: one refresh. The password is for the person
    // at the desktop to give from now on.
    for (const char* name : {"TERVIO_ACCOUNT", "TERVIO_PASSWORD_FILE", "TERVIO_SYNC_ROOT"}) {
        env.remove(name);
    }
    QProcess& client = startClient();
    ASSERT_TRUE(waitLog(QString::fromUtf8(kDone), doneBefore + 1, 180000)) << client.readAll().toStdString();
    EXPECT_EQ(counter("refreshGrants"), 1);
    if (GetParam().accessExpiredFirst) {
        cloud.control("POST", "/_control/expire", {{"name", "alice"}, {"refresh", false}});
        putText("/after-the-second-refresh.txt", "synced with new tokens");
        EXPECT_TRUE(waitUntil([&]() {
            return QFile::exists(root + "after-the-second-refresh.txt") ||
                   client.state() == QProcess::NotRunning;
        })) << "no sync after the access token expired";
        EXPECT_EQ(counter("refreshGrants"), 2);
    }
    const int done = countInLog(QString::fromUtf8(kDone));
    const QString refused = QStringLiteral("正在疯狂刷token，已经拒绝该请求");

    cloud.control("POST", "/_control/expire", {{"name", "alice"}, {"refresh", true}});
    putText("/after-the-check.txt", "synced after the check");
    const QString checkTitle = QStringLiteral("^密码安全验证$");
    const XWindowInfo check = waitWindow(checkTitle);
    ASSERT_NE(check.id, 0u) << "no password check";
    EXPECT_EQ(countInLog(refused), 0) << "the check came after refused refreshes";
    ASSERT_TRUE(activate(check));
    screenshot("password-check-at-once", &check);
    typeText("secret-pw");
    screenshot("password-typed", &check);
    key("Return");
    ASSERT_TRUE(waitWindowGone(checkTitle));
    EXPECT_TRUE(waitUntil([&]() {
        return QFile::exists(root + "after-the-check.txt") || client.state() == QProcess::NotRunning;
    })) << "the sync did not go on";
    ASSERT_EQ(client.state(), QProcess::Running);
    EXPECT_TRUE(waitLog(QString::fromUtf8(kDone), done + 1));
    const XWindowInfo icon = trayIcon();
    EXPECT_TRUE(waitUntil([&]() { return redPixels(icon) == 0; })) << "the tray stays in its error";
    screenshot("icon-after-the-check", &icon);
    EXPECT_TRUE(desktop.xdotool({"mousemove", "--sync", QString::number(icon.rect.center().x()),
                                 QString::number(icon.rect.center().y())}));
    EXPECT_TRUE(waitUntil([&]() { return !desktop.popups("tervio", 10).empty(); }, 60000)) << "no tool tip";
    screenshot("tooltip-after-the-check");
    EXPECT_EQ(countInLog(refused), 0);
    EXPECT_EQ(countInLog(QStringLiteral("用户登出")), 0);
    terminateWithin(client, 60000);
}

INSTANTIATE_TEST_SUITE_P(Ways, SessionEndTest,
                         ::testing::Values(SessionEnd{"rightAfterTheStart", false},
                                           SessionEnd{"afterASecondRefresh", true}),
                         [](const ::testing::TestParamInfo<SessionEnd>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SessionTest, AutostartEntryFollowsTheStoredChoiceFromTheFirstLogin) {
    QFile::remove(autostartEntry());
    // A first start whose wizard is closed before anyone logged in: no entry, then or later (the
    // wizard would otherwise open at every desktop login of someone who never used the client).
    QProcess& closed = startClient();
    const XWindowInfo firstWizard = waitWindow(kWizardTitle);
    ASSERT_NE(firstWizard.id, 0u) << closed.readAll().toStdString();
    EXPECT_FALSE(QFile::exists(autostartEntry())) << "an autostart entry before any login";
    ASSERT_TRUE(activate(firstWizard));
    screenshot("wizard-first-start", &firstWizard);
    key("Escape");
    ASSERT_TRUE(closed.waitForFinished(120000)) << "closing the wizard did not end the client";
    EXPECT_EQ(closed.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(closed.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(autostartEntry())) << "an autostart entry after the wizard was closed";

    QProcess& client = startAndLoginThroughWizard();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitSynced());
    // On by default, and so is the entry, without the preferences ever confirmed.
    ASSERT_TRUE(QFile::exists(autostartEntry())) << "no autostart entry after the first login";
    EXPECT_TRUE(kdtest::readAll(autostartEntry()).contains(QFile::encodeName(hostBinary())));

    // Off in the preferences: the entry goes.
    const XWindowInfo preferences = openPreferences();
    ASSERT_NE(preferences.id, 0u);
    screenshot("preferences-general", &preferences);
    key("Tab");
    key("space");
    screenshot("autostart-unticked", &preferences);
    // "确定", left of the dialog's two other buttons at its foot.
    clickPreferencesButton(preferences, 209);
    ASSERT_TRUE(waitWindowGone(kPreferencesTitle));
    EXPECT_TRUE(waitUntil([&]() { return !QFile::exists(autostartEntry()); })) << "the entry stayed";

    // On again and "应用" (the dialog stays): the entry is back; off and "应用": it goes.
    const XWindowInfo reopened = openPreferences();
    ASSERT_NE(reopened.id, 0u);
    key("Tab");
    key("space");
    screenshot("autostart-ticked", &reopened);
    clickPreferencesButton(reopened, 381);
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(autostartEntry()); })) << "应用 wrote no entry";
    screenshot("autostart-applied-on", &reopened);
    ASSERT_TRUE(activate(reopened));
    key("Tab");
    key("space");
    screenshot("autostart-unticked-again", &reopened);
    clickPreferencesButton(reopened, 381);
    EXPECT_TRUE(waitUntil([&]() { return !QFile::exists(autostartEntry()); })) << "应用 left the entry";
    screenshot("autostart-applied-off", &reopened);
    EXPECT_FALSE(desktop.windows(QRegularExpression(kPreferencesTitle)).empty()) << "应用 closed the dialog";
    clickPreferencesButton(reopened, 209);
    ASSERT_TRUE(waitWindowGone(kPreferencesTitle));
    EXPECT_FALSE(QFile::exists(autostartEntry()));
    terminateWithin(client, 60000);

    // An entry another program (or an older version) left is removed at the next start, which
    // logs in with the stored account and the stored choice "off".
    dir.write("config/autostart/tervio.desktop", "[Desktop Entry]\nType=Application\nExec=tervio\n");
    ASSERT_TRUE(QFile::exists(autostartEntry()));
    // The first run may have said "all synced" more than once: the next start's own one counts.
    const int doneBefore = countInLog(QString::fromUtf8(kDone));
    QProcess& again = startClient();
    ASSERT_TRUE(waitLog(QString::fromUtf8(kDone), doneBefore + 1, 180000)) << again.readAll().toStdString();
    EXPECT_FALSE(QFile::exists(autostartEntry())) << "the stored choice was not applied at the start";
    terminateWithin(again, 60000);
}

}  // namespace
}  // namespace kdtest
