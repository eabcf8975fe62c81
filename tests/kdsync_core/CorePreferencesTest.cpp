// The preferences dialog as the core runs it (settings kept and applied, log-off, moving the sync
// folder while the engine runs), the about box and the help centre, and the paths from the tray
// to the sync worker and the share manager.

#include <QAction>
#include <QCheckBox>
#include <QDateTime>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <atomic>

#include "CoreFixture.h"
#include "common/support/FreshClock.h"
#include "kdsync/core/settings/CoreSettings.h"
#include "kdsync/core/tray/CoreTray.h"
#include "kdsync/ui/CKdSettingDlg.h"
#include "kdsync/ui/kdaboutterviodlg.h"
#include "kdutils/ThreadHandoff.h"
#include "platform/sys/BrowserLauncher.h"

namespace kdtest {
namespace {

// Drives the core through its preferences dialog, about box and tray, and checks the effect on the
// stored settings, the autostart entry, the service's files and the sync worker. Where the client
// has to synchronise, the lambda given to runCore() acts as the user: it clicks, checks, and ends
// the run with a quit or a log-off, whose code runCore() returns. Questions and folder choices are
// answered by the fixture's prompter, so answers are queued before the click that asks. Speed
// limits go to a recorder instead of the system.
class RecordingLimiter : public SpeedLimiter {
public:
    void install(int send, int recv) override { installs.push_back({send, recv}); }
    void remove() override { ++removals; }
    // Upload and download limit of each call in order, so a test can tell a single installation
    // from a repeated one.
    std::vector<std::pair<int, int>> installs;
    int removals = 0;
};

class PreferencesTest : public CoreTest {
protected:
    // makeCore with the preferences' limiter, disk check and computer name replaced.
    CKdCore& makeCoreWithServices() {
        // The callback changes the options before the core uses them. Every path counts as lying
        // on a fixed disk, so a move does not depend on where the test's temporary folder is.
        return makeCore([this](CKdCoreOptions& options) {
            options.settingDlg.limiter = &limiter;
            options.settingDlg.fixedDisk = [](const QString&) { return true; };
            options.settingDlg.computerName = []() { return QStringLiteral("desk"); };
        });
    }

    // Loads the record through a settings object of its own, so the checks see what is in the
    // database and not what the core holds in memory.
    UserSettingInfo storedUser() {
        kdsettings::CoreSettings settings(db.get());
        UserSettingInfo user;
        user.userID = kAlice;
        settings.loadUserSettingInfo(user);
        return user;
    }

    // Built from the environment at each call, following the XDG layout: autostart entries lie in
    // the autostart folder below the configuration home.
    QString autostartFile() const {
        return QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + "/autostart/tervio.desktop";
    }

    QStringList serverFiles() { return cloud.spaceFileNames(kAlice); }

    // Replaces any earlier content; the file is flushed and closed when f goes out of scope. A
    // failed assertion here leaves only this helper, and the calling test goes on.
    static void writeFile(const QString& path, const QByteArray& data) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }

    RecordingLimiter limiter;
};

TEST_F(PreferencesTest, ConfirmedSettingsAreStoredAndTakeEffect) {
    storeAlice();
    CKdCore& c = makeCoreWithServices();
    // An entry left from before would make the later check for the file meaningless.
    QFile::remove(autostartFile());
    const int result = runCore([&]() {
        // Not built at the login; the preferences entry builds and shows it.
        EXPECT_EQ(c.settingDlg(), nullptr);
        EXPECT_FALSE(c.raiseVisibleWindow());
        c.tray()->action(CoreTray::ActSetting)->trigger();
        // A click on the tray icon now raises it.
        EXPECT_TRUE(c.raiseVisibleWindow());
        CKdSettingDlg* dlg = c.settingDlg();
        ASSERT_NE(dlg, nullptr);
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_EQ(dlg->accountLabel()->text(), QStringLiteral("alice"));
        EXPECT_EQ(dlg->curSyncPath()->text(), root);

        dlg->autoLaunchChk()->setChecked(true);
        dlg->desktopNotify()->setChecked(true);
        // click() toggles the box and sends the signals a user's click would, so the dialog reacts
        // as it does in real use.
        dlg->restrictSpeed()->click();
        dlg->maxUploadSpeed()->setText(QStringLiteral("100"));
        dlg->maxDownloadSpeed()->setText(QStringLiteral("200"));
        QTest::keyClick(dlg->shortCutEdit(), Qt::Key_F7, Qt::ControlModifier);
        dlg->okButton()->click();
        // The confirmed dialog goes; the next showing builds a fresh one from the records.
        EXPECT_TRUE(waitUntil([&]() { return c.settingDlg() == nullptr; }));

        ASSERT_EQ(limiter.installs.size(), 1u);
        // The dialog takes KB/s and the limiter gets bytes: 100 * 1024 = 102400 and 200 * 1024 =
        // 204800. The stored settings below keep the numbers as typed.
        EXPECT_EQ(limiter.installs[0], std::make_pair(102400, 204800));
        const UserSettingInfo user = storedUser();
        EXPECT_TRUE(user.isLimitSpeed);
        EXPECT_EQ(user.maxUploadSpeed, 100);
        EXPECT_EQ(user.maxDownloadSpeed, 200);
        const GlobalSettingInfo global = storedGlobal();
        EXPECT_TRUE(global.isAutoRun);
        EXPECT_TRUE(global.isDesktopNotify);
        EXPECT_EQ(global.curUserID, kAlice);
        EXPECT_EQ(global.VNCHotKey, QStringLiteral("Ctrl+F7"));
        // The screen-show entry follows the new hot key.
        EXPECT_EQ(c.tray()->action(CoreTray::ActMediaShow)->shortcut().toString(), QStringLiteral("Ctrl+F7"));
        // ... and so does the grabbed key (registered at the login, again after the change).
        ASSERT_EQ(hotKeys->registrations.size(), 2u);
        // These are the Windows codes for the key: 2 is the Ctrl modifier, and F7 is 0x76, six
        // above F1 at 0x70.
        EXPECT_EQ(hotKeys->registrations.back().modifiers, 2u);
        EXPECT_EQ(hotKeys->registrations.back().virtualKey, 0x76u);
        EXPECT_TRUE(QFile::exists(autostartFile()));

        c.config();
        // The pointer has to be fetched again, since the dialog it pointed to was destroyed after
        // OK.
        dlg = c.settingDlg();
        ASSERT_NE(dlg, nullptr);
        EXPECT_EQ(dlg->maxUploadSpeed()->text(), QStringLiteral("100"));
        EXPECT_TRUE(dlg->restrictSpeed()->isChecked());
        dlg->autoLaunchChk()->setChecked(false);
        dlg->okButton()->click();
        EXPECT_TRUE(waitUntil([&]() { return c.settingDlg() == nullptr; }));
        EXPECT_FALSE(QFile::exists(autostartFile()));
        EXPECT_FALSE(storedGlobal().isAutoRun);

        // Cancel drops the dialog and keeps what was stored.
        c.config();
        // The box was loaded as checked, so this click clears it. After Cancel the stored limit
        // must still be on.
        c.settingDlg()->restrictSpeed()->click();
        c.settingDlg()->cancelButton()->click();
        EXPECT_TRUE(waitUntil([&]() { return c.settingDlg() == nullptr; }));
        EXPECT_TRUE(storedUser().isLimitSpeed);
        c.onQuit();
    });
    EXPECT_EQ(result, 0);
}

// The stored auto-run choice holds from the first login on, before the preferences were ever
// confirmed: the autostart entry is written or removed at the login, whatever was there before. A
// first start whose wizard is closed before anyone logged in leaves the autostart folder alone.
struct AutoRunCase {
    const char* name;
    bool userStored;  // false: the first start (the wizard is cancelled here)
    int stored;       // -1: nothing stored (the default, on), 0 off, 1 on
    bool entryBefore;
};

// Shows the case name in GoogleTest's messages instead of the struct's bytes.
void PrintTo(const AutoRunCase& k, std::ostream* os) {
    *os << k.name;
}

class StoredAutoRunTest : public PreferencesTest, public ::testing::WithParamInterface<AutoRunCase> {};

// Prepares the stored choice and the entry on the disk separately, logs in once without running
// the event loop through runCore(), and compares the entry with the choice.
TEST_P(StoredAutoRunTest, TheEntryFollowsTheStoredChoiceAtTheLogin) {
    const AutoRunCase& k = GetParam();
    FreshClock clock;
    if (k.userStored) {
        storeAlice();
    }
    // With -1 the key is not written at all, so the login has to fall back on the default.
    if (k.stored >= 0) {
        ASSERT_EQ(db->setValue(kdsettings::kKeyIsAutoRun, QVariant(k.stored == 1)), 0);
    }
    // Cleared first, so that only entryBefore decides whether an entry exists at the login.
    QFile::remove(autostartFile());
    if (k.entryBefore) {
        QDir().mkpath(QFileInfo(autostartFile()).absolutePath());
        writeFile(autostartFile(), "[Desktop Entry]\nType=Application\nExec=/old/tervio\n");
    }
    CKdCore& c = makeCoreWithServices();

    c.login();

    // Both 1 and the missing value -1 mean on; only 0 means off.
    const bool on = k.stored != 0;
    EXPECT_EQ(storedGlobal().isAutoRun, on);
    if (!k.userStored) {
        // Nobody logged in, so the entry is as it was, even in the case where the stored choice is
        // off and an old entry exists.
        EXPECT_EQ(QFile::exists(autostartFile()), k.entryBefore);
        return;
    }
    ASSERT_EQ(QFile::exists(autostartFile()), on);
    if (on) {
        QFile entry(autostartFile());
        ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
        // An entry that merely exists is not enough: the old one named /old/tervio, and the login
        // must replace it with this program's path.
        EXPECT_TRUE(entry.readAll().contains(QFile::encodeName(QCoreApplication::applicationFilePath())));
    }
}

INSTANTIATE_TEST_SUITE_P(Choices, StoredAutoRunTest,
                         ::testing::Values(AutoRunCase{"firstStartWritesNoEntry", false, -1, false},
                                           AutoRunCase{"firstStartLeavesAnOldEntry", false, 0, true},
                                           AutoRunCase{"storedUserOn", true, 1, false},
                                           AutoRunCase{"storedUserOnReplacesAnOldEntry", true, 1, true},
                                           AutoRunCase{"storedUserOff", true, 0, true}),
                         [](const ::testing::TestParamInfo<AutoRunCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PreferencesTest, LogOffFromThePreferencesEndsRunForANewLogin) {
    storeAlice();
    CKdCore& c = makeCoreWithServices();
    const int result = runCore([&]() {
        c.config();
        // Queued before the click, because the question is asked while the click is being handled.
        // Answer 0 confirms the log-off here, and the log-off ends the run without onQuit().
        prompter.addAnswer(0);
        c.settingDlg()->unlinkButton()->click();
    });
    EXPECT_EQ(result, CKdCore::kRelogoffCode);
    EXPECT_FALSE(c.isSyncRunning());
    EXPECT_EQ(storedGlobal().curUserID, 0);
}

TEST_F(PreferencesTest, MovedSyncFolderKeepsSyncingAtItsNewPlace) {
    storeAlice();
    writeFile(root + "before.txt", "old place");
    const QString parent = QDir(dir.mkdir("m")).absolutePath();
    // The user picks only the parent; the folder itself comes to lie below it as sync/.
    const QString newRoot = parent + "/sync/";
    CKdCore& c = makeCoreWithServices();
    const int result = runCore([&]() {
        // The file has to be on the service before the move, so that the last check can tell
        // whether the move was mistaken for a deletion.
        ASSERT_TRUE(waitUntil([&]() { return serverFiles().contains("before.txt"); }, 60000));
        c.config();
        prompter.addFolder(parent);
        c.settingDlg()->moveSyncPathBtn()->click();
        // The new root appears in the core's settings only once the move is complete, so the
        // checks on the disk and the database wait for it.
        ASSERT_TRUE(waitUntil([&]() { return c.userSettings().rootDir == newRoot; }, 60000));
        EXPECT_TRUE(QFile::exists(newRoot + "before.txt"));
        EXPECT_FALSE(QFileInfo::exists(root));
        EXPECT_EQ(storedUser().rootDir, newRoot);
        EXPECT_EQ(c.settingDlg()->curSyncPath()->text(), newRoot);
        // The engine runs again, on the new folder.
        writeFile(newRoot + "after.txt", "new place");
        EXPECT_TRUE(waitUntil([&]() { return serverFiles().contains("after.txt"); }, 60000));
        c.onQuit();
    });
    EXPECT_EQ(result, 0);
    const QStringList files = serverFiles();
    // Still on the service after the move: the files missing at the old place were not passed on
    // as deleted.
    EXPECT_TRUE(files.contains("before.txt"));
}

// Quits in the middle of a move, with three threads involved: the copy's, the sync worker that
// waits for it, and the core's, where the quit runs. The run must end normally, with the folder
// and its stored path unchanged.
TEST_F(PreferencesTest, QuitWhileTheFolderIsBeingMovedEndsWithoutDeadlock) {
    storeAlice();
    writeFile(root + "a.txt", QByteArray(64 * 1024, 'a'));
    const QString parent = QDir(dir.mkdir("q")).absolutePath();
    CKdCore& c = makeCoreWithServices();
    // Atomic because it is set on the core's thread and polled on the copy's.
    std::atomic<bool> quitReturned{false};
    std::atomic<bool> asked{false};
    const int result = runCore([&]() {
        c.config();
        CCopyThreadHandler::Hooks hooks;
        // Claims two different file systems, so the move has to copy the files and reaches the
        // ioFault hook below.
        hooks.sameFileSystem = [](const QString&, const QString&) { return false; };
        hooks.ioFault = [&](const QString&, qint64) {
            // The copy runs while the sync worker waits for it: the user quits now. The call is
            // made here, on the copy's thread, and run on the core's.
            if (!asked.exchange(true)) {
                kdthread::post(&c, [&]() {
                    c.onQuit();
                    quitReturned = true;
                });
                QElapsedTimer limit;
                limit.start();
                // Holds the copy until onQuit() has returned on the core's thread. The limit of 60
                // s keeps this thread from waiting forever.
                while (!quitReturned && limit.elapsed() < 60000) {
                    QThread::msleep(5);
                }
            }
            // Zero reports no fault, so the copy is ended by the quit and not by an error from
            // this hook.
            return 0;
        };
        c.settingDlg()->setMoveHooks(hooks);
        prompter.addFolder(parent);
        c.settingDlg()->moveSyncPathBtn()->click();
    });
    EXPECT_TRUE(quitReturned);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(c.isSyncRunning());
    // The cancelled copy left the sync folder where it was.
    EXPECT_TRUE(QFile::exists(root + "a.txt"));
    EXPECT_EQ(storedUser().rootDir, root);
}

TEST_F(PreferencesTest, AboutBoxIsMadeOnceAndShownAgain) {
    CKdCore& c = makeCore();
    c.aboutTervioInfo();
    kdaboutterviodlg* about = c.aboutDlg();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    EXPECT_TRUE(c.raiseVisibleWindow());
    about->okButton()->click();
    EXPECT_FALSE(about->isVisible());
    EXPECT_FALSE(c.raiseVisibleWindow());
    c.aboutTervioInfo();
    // Unlike the preferences, which are built anew for each showing, the about box is only hidden
    // by OK, and the same object is shown again.
    EXPECT_EQ(c.aboutDlg(), about);
    EXPECT_TRUE(about->isVisible());

    // The home link shows the service's address with its port; both links lead to the
    // service's pages.
    const QString web = QStringLiteral("http://127.0.0.1:%1/").arg(cloud.httpPort());
    EXPECT_TRUE(about->linkLabel()->text().contains(QStringLiteral(">127.0.0.1:%1<").arg(cloud.httpPort())))
        << about->linkLabel()->text().toStdString();
    kdsys::RecordingBrowserLauncher browser;
    // Declared after browser, so it is destroyed first and never holds the address of a dead
    // launcher.
    kdsys::ScopedBrowserLauncher scope(&browser);
    // The first group captures the address between the quotes, which is what a label passes along
    // when its link is clicked.
    const QRegularExpression href(QStringLiteral("href=\"([^\"]+)\""));
    for (QLabel* label : {about->linkLabel(), about->termsLabel()}) {
        const QRegularExpressionMatch m = href.match(label->text());
        ASSERT_TRUE(m.hasMatch()) << label->text().toStdString();
        emit label->linkActivated(m.captured(1));
    }
    // The whole list is compared, so each link must open exactly one page, in the order of the
    // loop.
    EXPECT_EQ(browser.openedUrls(), (QStringList{web, web + QStringLiteral("help/terms.htm")}));
}

TEST_F(PreferencesTest, HelpCentreOpensTheServicesHelpPageOnly) {
    CKdCore& c = makeCore();
    kdsys::RecordingBrowserLauncher browser;
    kdsys::ScopedBrowserLauncher scope(&browser);
    c.helpCenter();
    EXPECT_EQ(browser.openedUrls(),
              QStringList{QStringLiteral("http://127.0.0.1:%1/help/helpCenter.htm").arg(cloud.httpPort())});
}

TEST_F(PreferencesTest, OneSyncNowClickReachesTheWorkerOnce) {
    storeAlice();
    CKdCore& c = makeCore();
    std::atomic<int> syncNow{0};
    const int result = runCore([&]() {
        // The first sync has to be over, since the differences it reports would be counted as
        // well.
        ASSERT_TRUE(waitUntil([&]() { return c.tray()->stateCode() == CoreTray::StateSyncDone; }, 60000));
        // syncAtOnceSlot reports a difference each time it runs.
        QObject::connect(
            &c.syncWorker(), &CKdSyncThread::diffDetected, &c.syncWorker(), [&]() { ++syncNow; },
            Qt::DirectConnection);
        c.tray()->action(CoreTray::ActSyncNow)->trigger();
        // Everything the click posted to the worker has run once this has.
        kdthread::runAndWait(&c.syncWorker(), []() {});
        // A count of 2 would mean that the click reaches the worker along two paths.
        EXPECT_EQ(syncNow.load(), 1);
        c.onQuit();
    });
    EXPECT_EQ(result, 0);
}

TEST_F(PreferencesTest, MenuOpeningAsksTheShareManagerOnce) {
    storeAlice();
    CKdCore& c = makeCore();
    QSignalSpy check(&c, &CKdCore::checkSMBHostReachableSignal);
    const int result = runCore([&]() {
        // Context is the activation Qt reports when the tray icon's menu is requested. One opening
        // must lead to a single check, as each signal asks the share manager again.
        tray->fireActivated(QSystemTrayIcon::Context);
        EXPECT_EQ(check.count(), 1);
        c.onQuit();
    });
    EXPECT_EQ(result, 0);
}

TEST_F(PreferencesTest, StatusMessagesOfEachKindShowTheirBalloon) {
    const struct {
        StatusMsgType type;
        const char* title;
        QSystemTrayIcon::MessageIcon icon;
    } cases[] = {{StatusMsgInformation, "", QSystemTrayIcon::Information},
                 {StatusMsgWarning, "", QSystemTrayIcon::Warning},
                 {StatusMsgNewMessage, "亲，您有新的消息", QSystemTrayIcon::Information},
                 {StatusMsgError, "异常", QSystemTrayIcon::Critical}};
    // Pins the numeric value, so inserting or reordering kinds in the enumeration is noticed here.
    EXPECT_EQ(int(StatusMsgError), 3);
    storeAlice();
    CKdCore& c = makeCore();
    const int result = runCore([&]() {
        for (const auto& k : cases) {
            SCOPED_TRACE(int(k.type));
            // Drops the balloons shown so far; otherwise the wait below could end at once on one
            // from the previous kind.
            tray->clear();
            emit c.syncWorker().statusMessageReport(QStringLiteral("状态%1").arg(int(k.type)), k.type);
            ASSERT_TRUE(waitUntil([&]() { return !tray->balloons().isEmpty(); }));
            EXPECT_EQ(tray->balloons().last().title, QString::fromUtf8(k.title));
            EXPECT_EQ(tray->balloons().last().icon, k.icon);
        }
        c.onQuit();
    });
    EXPECT_EQ(result, 0);
}

TEST_F(PreferencesTest, AnotherStartsBalloonDropsThePendingLink) {
    storeAlice();
    CKdCore& c = makeCore();
    QStringList opened;
    const QString link = QStringLiteral("http://127.0.0.1:%1/messages.htm").arg(cloud.httpPort());
    const int result = runCore([&]() {
        // Collects the addresses instead of opening them, and reports success to the tray.
        c.tray()->setLinkOpener([&](const QUrl& url) {
            opened << url.toString();
            return true;
        });
        c.tray()->onMessageBallonInvoke(QStringLiteral("新消息"), QStringLiteral("消息"), link);
        tray->fireMessageClicked();
        // Shows first that a click does open the link, so the unchanged list at the end is down to
        // the other start's notice.
        EXPECT_EQ(opened, QStringList{link});
        c.tray()->onMessageBallonInvoke(QStringLiteral("新消息"), QStringLiteral("消息"), link);
        // The notice comes after a new message whose link has not been clicked yet. The click that
        // follows must not open that link, so the list still has its single entry.
        c.otherInstNotify(QStringLiteral("activate!"));
        tray->fireMessageClicked();
        EXPECT_EQ(opened, QStringList{link});
        c.onQuit();
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace kdtest
