// The core's event loop: how it ends (log-off, quit, a re-login request), what a log-off leaves
// behind, messages of another start, and the hand-over to a waiting installer.

#include <QAction>
#include <QCryptographicHash>
#include <QDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <algorithm>
#include <functional>

#include "CoreFixture.h"
#include "kdsync/core/tray/CoreTray.h"
#include "kdutils/Config.h"
#include "platform/log/kdLog.h"

namespace kdtest {
namespace {

// One way for a running core to end. `end` is called from inside the event loop with the core, and
// `result` is the code that the run must then return.
struct EndCase {
    // Becomes the last part of the test's name through the generator below, so it must be unique
    // among the rows and hold only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::function<void(CKdCore&)> end;
    int result;
};

class RunEndTest : public CoreTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RunEndTest, EventLoopEndsWithTheCodeOfItsEnd) {
    storeAlice();
    CKdCore& c = makeCore();
    // GetParam() is static in GoogleTest's parameter interface, so the lambda can call it while
    // capturing only the core.
    const int result = runCore([&c]() { GetParam().end(c); });
    EXPECT_EQ(result, GetParam().result);
    EXPECT_FALSE(c.isSyncRunning());
}

// The re-login row uses a number that no other end returns: 1234 goes in as the signal's argument
// and must come out as the loop's result, so a fixed code would not pass.
INSTANTIATE_TEST_SUITE_P(
    Ends, RunEndTest,
    ::testing::Values(EndCase{"relogoff", [](CKdCore& c) { c.relogoff(); }, 773},
                      EndCase{"quit", [](CKdCore& c) { c.onQuit(); }, 0},
                      EndCase{"relogin", [](CKdCore& c) { emit c.syncWorker().reloginSignal(1234); }, 1234}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// Walks through a whole log-off: the state before it is sampled inside the loop, and the stored
// login, the API's own copy and the log are checked once the loop has returned.
TEST_F(CoreTest, LogoffStopsTheSyncThenForgetsBothTokens) {
    storeAlice();
    CKdCore& c = makeCore();
    // Made before the run, because the login line that the order check needs is written while the
    // core starts.
    kdLog::MemoryCapture log;
    bool syncRanAtLogoff = false;
    bool reported = false;
    const int result = runCore([&]() {
        // Sampled before the log-off. Afterwards the sync is expected to be stopped, so only this
        // value shows that there was something to stop.
        syncRanAtLogoff = c.isSyncRunning();
        // The login was reported to the service before the log-off.
        reported = waitUntil([this]() {
            // The report arrives on its own time, so each poll fetches the whole event list again
            // and looks for code 100 anywhere in it.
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
    // The login is held in two places, the stored settings and the static state of TervioAPI. Both
    // must end up without a user and without a token.
    const GlobalSettingInfo after = storedGlobal();
    EXPECT_EQ(after.curUserID, 0);
    EXPECT_TRUE(after.accessToken.isEmpty());
    EXPECT_TRUE(after.refreshToken.isEmpty());
    EXPECT_TRUE(TervioAPI::getToken().isEmpty());
    EXPECT_EQ(TervioAPI::getUserId(), 0);
    // Logged in, then the log-off line, then the end.
    std::vector<std::string> order;
    for (const kdLog::Line& line : log.lines()) {
        // Marks are collected in the order of the log lines. A message logged twice adds a second
        // entry, so the comparison below checks that each appears once as well as the sequence.
        for (const char* mark : {"用户登录成功", "用户登出", "Tervio程序退出"}) {
            if (line.message.find(mark) != std::string::npos) {
                order.push_back(mark);
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"用户登录成功", "用户登出", "Tervio程序退出"}));
}

TEST_F(CoreTest, LostSyncFolderAsksTheUserToQuitOrLogInAgain) {
    // Answer 0 must quit with code 0, and answer 1 must end in the log-off code 773, which is the
    // way to a new login.
    const struct {
        int answer;
        int result;
    } cases[] = {{0, 0}, {1, 773}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.answer);
        AheadClock clock;
        // The login is stored again in each pass, so that no pass depends on what the previous end
        // left in the settings.
        storeAlice();
        CKdCore& c = makeCore();
        // The question has to stay open while the tray is examined; the answer is given by hand at
        // the end of the lambda.
        prompter.holdQuestions(true);
        // The prompter outlives the core of each pass and keeps its list, so the check after the
        // run counts from here.
        const int before = prompter.prompts().size();
        // The checks inside the lambda are EXPECT and not ASSERT. An ASSERT would return from the
        // lambda on failure, before the answer that ends the loop is given.
        EXPECT_EQ(runCore([&]() {
                      // All synced first: the lost folder must not leave that on show.
                      EXPECT_TRUE(waitUntil(
                          [&]() { return c.tray()->stateCode() == CoreTray::StateSyncDone; }, 60000));
                      // The test raises the worker's signal itself; the folder stays on disk, so
                      // only the core's reaction is under test.
                      emit c.syncWorker().rootDirDeleted();
                      // While the question is open the tray shows the error, naming the folder.
                      EXPECT_TRUE(waitUntil([&]() { return prompter.openQuestions() == 1; }));
                      EXPECT_TRUE(waitUntil([&]() { return c.tray()->stateCode() == CoreTray::StateError; }));
                      EXPECT_EQ(tray->icon(), QStringLiteral("tray_error.png"));
                      EXPECT_TRUE(tray->toolTip().contains(root)) << tray->toolTip().toStdString();
                      // Nothing else here asks the loop to end: the answer alone leads to the
                      // expected result.
                      prompter.answerOpen(k.answer);
                  }),
                  k.result);
        prompter.holdQuestions(false);
        ASSERT_EQ(prompter.prompts().size(), before + 1);
        EXPECT_TRUE(prompter.prompts().last().text.contains(root));
        core.reset();
    }
}

// Nobody at a desktop: the lost folder is not asked about; the login stays, and the tray follows
// the folder back.
TEST_F(CoreTest, LostSyncFolderWithoutAPersonKeepsTheLoginAndFollowsTheFolder) {
    AheadClock clock;
    storeAlice();
    // Compared with the test above, this option is what changes the outcome: the same signal must
    // now neither open a question nor end the loop.
    CKdCore& c = makeCore([](CKdCoreOptions& options) { options.attended = false; });
    const int before = prompter.prompts().size();
    EXPECT_EQ(
        runCore([&]() {
            EXPECT_TRUE(waitUntil([&]() { return c.tray()->stateCode() == CoreTray::StateSyncDone; }, 60000));
            emit c.syncWorker().rootDirDeleted();
            EXPECT_TRUE(waitUntil([&]() { return c.tray()->stateCode() == CoreTray::StateError; }));
            EXPECT_TRUE(c.isSyncRootLost());
            emit c.syncWorker().rootDirRestored();
            // Waits only for the error to go away and names no state that must follow, since the
            // sync may pass through others before it is done again.
            EXPECT_TRUE(waitUntil([&]() { return c.tray()->stateCode() != CoreTray::StateError; }));
            EXPECT_FALSE(c.isSyncRootLost());
            c.onQuit();
        }),
        0);
    // An unchanged count shows that neither the loss nor the return of the folder led to a prompt.
    EXPECT_EQ(prompter.prompts().size(), before);
    EXPECT_EQ(storedGlobal().curUserID, kAlice);
    EXPECT_FALSE(storedGlobal().refreshToken.isEmpty());
}

TEST_F(CoreTest, RestartStartsTheHostDelayedAndEndsThroughTheQuitPath) {
    storeAlice();
    CKdCore& c = makeCore();
    // rebootProcess() is static and gets no core, yet the loop of the running core must end. Code
    // 0 with the user still stored marks it as a quit; a log-off would give 773 and clear the
    // user.
    EXPECT_EQ(runCore([]() { CKdCore::rebootProcess(); }), 0);
    // An ASSERT, because the lines below index the first entry and would read past the end of an
    // empty list.
    ASSERT_EQ(launcher.starts.size(), 1u);
    EXPECT_EQ(launcher.starts[0].program, QCoreApplication::applicationFilePath());
    EXPECT_EQ(launcher.starts[0].arguments, (QStringList{"-delay", "1500"}));
    EXPECT_FALSE(c.isSyncRunning());
    EXPECT_EQ(storedGlobal().curUserID, kAlice);  // a restart keeps the login
}

TEST_F(CoreTest, QuitAfterALoginReportsItsOwnBehaviour) {
    storeAlice();
    CKdCore& c = makeCore();
    EXPECT_EQ(runCore([&c]() { c.onQuit(); }), 0);
    core.reset();  // the end waits for the reports on their way

    QList<int> reported;
    for (const QJsonValue& e : cloud.control("GET", "/_control/events").object().value("events").toArray()) {
        reported << e.toObject().value("co").toInt();
    }
    // The two reports travel on their own; either may arrive first.
    std::sort(reported.begin(), reported.end());
    // The full list is compared, so a missing, repeated or additional report fails. 100 is the
    // login, which leaves 104 for the quit.
    EXPECT_EQ(reported, (QList<int>{100, 104}));
}

// ---- messages of another start ----------------------------------------------------------------

TEST_F(CoreTest, ActivateShowsTheBalloonOrRaisesTheModalWindow) {
    FreshClock clock;
    // No login is stored in this test, so the start reaches the login wizard, and the hook below
    // runs while the wizard is up.
    CKdCore& c = makeCore();
    // The starting values -1 and "unset" differ from every expected result, so the checks fail if
    // the hook was never called.
    int balloonsAlone = -1;
    int balloonsWithModal = -1;
    QString parameterWithoutUser = QStringLiteral("unset");
    loginUi.duringWizard = [&]() {
        // Nothing modal is open: the 2000 ms notice.
        c.otherInstNotify(QStringLiteral("activate!"));
        balloonsAlone = tray->balloons().size();
        // Shown with show() and not exec(), the dialog counts as modal without a nested event loop
        // that would block the hook.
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
    // Still the one balloon from before the dialog: the second "activate!" took the other path and
    // added none.
    EXPECT_EQ(balloonsWithModal, 1);
    EXPECT_TRUE(parameterWithoutUser.isEmpty());
    EXPECT_TRUE(prompter.prompts().isEmpty());
}

TEST_F(CoreTest, ShowRequestWaitsForTheLoginAndAsksTheUserOnce) {
    FreshClock clock;
    storeAlice();
    CKdCore& c = makeCore();
    // The two halves of the login are called directly, without the event loop, so that the time
    // between them can be examined: the request must be kept there, but not acted on.
    c.login();
    c.otherInstNotify(QStringLiteral("tervio://show?abc&streamId=evil&k=a%26b%3Daccess&accessToken=x"));
    // The part up to "?" is cut, and streamId and accessToken are dropped. The value of k stays
    // encoded; decoded to "a&b=access" it would split into two fields.
    EXPECT_EQ(c.pendingWebShow(), QStringLiteral("abc&k=a%26b%3Daccess"));
    EXPECT_EQ(c.screenShare(), nullptr);
    EXPECT_TRUE(prompter.prompts().isEmpty());

    // Queued before onLoginFinish(), because that call is what raises the waiting question.
    prompter.addAnswer(0);  // agreed
    c.onLoginFinish();
    ASSERT_NE(c.screenShare(), nullptr);
    ASSERT_NE(webShow, nullptr);
    // One question (the screen-sharing one, with the request's fields), then the show.
    ASSERT_EQ(prompter.prompts().size(), 1);
    EXPECT_EQ(prompter.prompts()[0].kind, QStringLiteral("question"));
    EXPECT_TRUE(prompter.prompts()[0].text.contains(QStringLiteral("是否开始屏幕共享演示")));
    // The show's own form of the parsed request (a field without a value gets an empty one),
    // once the answer came.
    ASSERT_TRUE(waitUntil([this]() { return !webShow->shows.isEmpty(); }));
    EXPECT_EQ(webShow->shows, QStringList{QStringLiteral("abc=&k=a%26b%3Daccess")});
    EXPECT_TRUE(c.pendingWebShow().isEmpty());

    // After the show ended, a refused request starts nothing.
    webShow->stop();
    prompter.addAnswer(1);  // refused
    // A bare "k=v" without scheme or "?" is taken as a request too. The controller exists by now,
    // so the question comes at once and does not wait for a login.
    c.otherInstNotify(QStringLiteral("k=v"));
    EXPECT_EQ(prompter.prompts().size(), 2);
    // A refusal leaves no new show to wait for, so the end of the asking state is the sign that
    // the answer was handled.
    ASSERT_TRUE(waitUntil([&c]() { return !c.screenShare()->isAsking(); }));
    EXPECT_EQ(webShow->shows.size(), 1);
    // The second request used the controller made at the login; no other was created.
    EXPECT_EQ(screenShareCount, 1);
}

TEST_F(CoreTest, LoginMakesTheScreenShareWhoseEntryOpensTheScreenDialogAndLogoffEndsIt) {
    storeAlice();
    CKdCore& c = makeCore();
    // A QPointer becomes null when its object is destroyed, so the last check can test for the
    // controller's end without touching freed memory.
    QPointer<VNCControler> made;
    bool madeAtLogin = false;
    bool dialogShown = false;
    bool webStarted = false;
    QString notice;
    QString entryShortcut;
    const int result = runCore([&]() {
        VNCControler* share = c.screenShare();
        made = share;
        madeAtLogin = share != nullptr;
        if (!share) {
            // Without this call the early return would leave the loop running, and the test would
            // hang instead of failing on madeAtLogin.
            c.relogoff();
            return;
        }
        entryShortcut = c.tray()->action(CoreTray::ActMediaShow)->shortcut().toString();
        c.tray()->action(CoreTray::ActMediaShow)->trigger();
        // A null dialog, or one that is no widget, gives a null pointer here, and the && below
        // turns that into a failed check and not a crash.
        auto* dialog = dynamic_cast<QWidget*>(share->dialog());
        dialogShown = dialog && waitUntil([dialog]() { return dialog->isVisible(); });
        // A web request now: asked once, started once the answer came, and the notice follows.
        prompter.addAnswer(0);
        c.otherInstNotify(QStringLiteral("tervio://show?k=v"));
        webStarted =
            webShow && waitUntil([this]() { return webShow->shows == QStringList{QStringLiteral("k=v")}; });
        // Read before the log-off, so that a balloon shown during the end cannot take the place of
        // the last one.
        notice = tray->balloons().isEmpty() ? QString() : tray->balloons().last().text;
        c.relogoff();
    });

    EXPECT_EQ(result, 773);
    EXPECT_TRUE(madeAtLogin);
    EXPECT_TRUE(dialogShown);
    EXPECT_TRUE(webStarted);
    EXPECT_EQ(notice, QStringLiteral("屏幕共享已发起，等待用户连接"));
    EXPECT_EQ(prompter.prompts().size(), 1);
    EXPECT_EQ(entryShortcut, QStringLiteral("Ctrl+F6"));
    EXPECT_EQ(c.screenShare(), nullptr);
    EXPECT_EQ(screenShareCount, 1);
    // Made for alice with the core's database and the address table's push base.
    EXPECT_EQ(screenShareServices.userId, kAlice);
    // Compares pointers: the controller must work on the core's own database object, not on a
    // second one opened for it.
    EXPECT_EQ(screenShareServices.database, db.get());
    // The push base is handed over as a callable, so it is checked for being set before the next
    // line calls it.
    ASSERT_TRUE(bool(screenShareServices.liveStreamPushBase));
    EXPECT_EQ(screenShareServices.liveStreamPushBase(), kdaddr::serviceAddresses().liveStreamPushBase());
    // Ctrl+F6 was grabbed at the login and given up at the log-off.
    ASSERT_FALSE(hotKeys->registrations.empty());
    EXPECT_EQ(hotKeys->registrations.back().id, VNCControler::kHotKeyId);
    // Modifier 2 and key 0x75 are the Windows codes for Ctrl and F6.
    EXPECT_EQ(hotKeys->registrations.back().modifiers, 2u);
    EXPECT_EQ(hotKeys->registrations.back().virtualKey, 0x75u);
    EXPECT_TRUE(hotKeys->unregistered.contains(VNCControler::kHotKeyId));
    EXPECT_EQ(hotKeys->registrations.size(), 1u);
    // The controller of the login is gone at the latest with the core.
    core.reset();
    EXPECT_TRUE(made.isNull());
}

TEST(WebShowParameter, KeepsPlainFieldsReEncoded) {
    // The cut is at the first "?" only, so in "a?b=1?c" the second one belongs to the value and
    // becomes %3F. A plus sign is a literal plus (%2B), not a space. Reserved names are dropped in
    // upper or lower case. Names with a space and values with a line break are dropped before
    // duplicates are judged: "k=%0A&k=2" keeps k=2, while "k=1&k=2" keeps the first.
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

// ---- required Qt plug-ins ----------------------------------------------------------------------

TEST_F(CoreTest, MissingJpegSupportEndsTheStartWithOne) {
    // The library paths belong to the whole process, so the old ones are kept and put back on both
    // ways out of this test.
    const QStringList paths = QCoreApplication::libraryPaths();
    QCoreApplication::setLibraryPaths(QStringList{QDir(dir.mkdir("no-plugins")).absolutePath()});
    // Plug-ins loaded earlier stay available whatever the paths say. The missing-JPEG case cannot
    // be produced then, so the test is skipped.
    if (QImageReader::supportedImageFormats().contains("jpeg")) {
        QCoreApplication::setLibraryPaths(paths);
        GTEST_SKIP() << "the image plug-ins were loaded before (run this test in a process of its own)";
    }
    CKdCore& c = makeCore();
    const int result = c.run(qApp);
    // Restored before the first check, since a failing ASSERT returns at once and would leave
    // later tests in this process without plug-ins.
    QCoreApplication::setLibraryPaths(paths);

    EXPECT_EQ(result, 1);
    ASSERT_EQ(prompter.prompts().size(), 1);
    EXPECT_EQ(prompter.prompts()[0].title, QStringLiteral("error"));
    EXPECT_EQ(prompter.prompts()[0].text,
              QStringLiteral("Unable to load lib qjpeg, reinstall the application is suggested."));
    // The plug-in check has to come before the tray and the login wizard: neither may exist when
    // the start is given up.
    EXPECT_EQ(tray, nullptr);
    EXPECT_EQ(loginUi.wizardCalls, 0);
}

// ---- the waiting installer ----------------------------------------------------------------------

QString configValue(const QString& file) {
    // Starts as all zeros, so the function returns an empty string if nothing is written into it.
    wchar_t value[260] = {0};
    const std::wstring f = file.toStdWString();
    getConfig(L"NewVer", L"TervioInstPackagPath", value, 260, f.c_str());
    return QString::fromWCharArray(value);
}

// Records |value| as the update checker does: with the size and SHA-256 digest of the file.
void setConfigValue(const QString& file, const QString& value) {
    const std::wstring f = file.toStdWString();
    const std::wstring v = value.toStdWString();
    // Size and digest describe the file as it is at this moment. A test that changes the file
    // afterwards therefore leaves a record that no longer matches it.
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

    // Returns 0 without any loop being ended by the test: handing over to the installer is the
    // whole run.
    EXPECT_EQ(c.run(qApp), 0);

    ASSERT_EQ(launcher.starts.size(), 1u);
    EXPECT_EQ(launcher.starts[0].program, package);
    EXPECT_EQ(launcher.starts[0].arguments,
              (QStringList{"/VERYSILENT", "/NORESTART", "/SUPPRESSMSGBOXES", "/update"}));
    // The entry must be gone after the hand-over, or the next start would find the same package
    // waiting again.
    EXPECT_TRUE(configValue(dir.file("config.ini")).isEmpty());
    EXPECT_EQ(tray, nullptr);  // no tray icon was made
    EXPECT_EQ(loginUi.wizardCalls, 0);
}

TEST_F(CoreTest, InstallerChangedAfterItsDownloadIsRefused) {
    CKdCore& c = makeCore();
    const QString package = dir.write("updates/setup.bin", "installer");
    setConfigValue(dir.file("config.ini"), package);
    // Same path, new content: the text grows from 9 to 18 bytes, so neither the recorded size nor
    // the digest fits any more.
    dir.write("updates/setup.bin", "installer, changed");
    EXPECT_EQ(c.run(qApp), 0);  // the normal start; the wizard was cancelled
    EXPECT_TRUE(launcher.starts.empty());
    EXPECT_EQ(loginUi.wizardCalls, 1);
    // A refused package is forgotten as well, so it is not looked at again on every start.
    EXPECT_TRUE(configValue(dir.file("config.ini")).isEmpty());
}

TEST_F(CoreTest, InstallerOutsideOurFolderIsRefused) {
    const QString outside = dir.write("elsewhere/setup.bin", "installer");
    const QString nested = dir.write("updates/sub/setup.bin", "installer");
    const QString link = dir.file("updates/link.bin");
    // The link itself lies in the right folder and only its target is outside, so comparing the
    // folder of the given path would not be enough to refuse it.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(link).constData()), 0);
    const QString shared = QDir(dir.mkdir("shared")).absolutePath();
    const QString inShared = dir.write("shared/setup.bin", "installer");
    ::chmod(QFile::encodeName(shared).constData(), 0777);
    // Each row breaks one rule about the place: another folder, a subfolder, a link leading out, a
    // folder that everyone can write to, and a path that is not absolute. In the shared row the
    // package does lie directly in the configured folder, so the folder's mode is what counts.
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
        // Set before makeCore(), so that the new core is made with the folder of this row.
        installers = k.folder;
        CKdCore& c = makeCore();
        // For the packages that exist, the recorded size and digest are correct, which leaves
        // their place as the reason for the refusal.
        setConfigValue(dir.file("config.ini"), k.package);
        EXPECT_EQ(c.run(qApp), 0);  // the normal start; the wizard was cancelled
        EXPECT_TRUE(launcher.starts.empty());
        EXPECT_TRUE(configValue(dir.file("config.ini")).isEmpty());
        EXPECT_EQ(loginUi.wizardCalls, 1);
        core.reset();
    }
}

// A package that another user could have changed after it was checked is not started.
TEST_F(CoreTest, InstallerOthersCanChangeIsRefused) {
    // 0720 lets the group write, 0702 lets others write, and 0777 allows both. Either right alone
    // must be enough for a refusal.
    for (const mode_t mode : {mode_t(0720), mode_t(0702), mode_t(0777)}) {
        SCOPED_TRACE(mode);
        loginUi.wizardCalls = 0;
        CKdCore& c = makeCore();
        const QString package = dir.write("updates/setup.bin", "installer");
        // An explicit chmod sets exactly these bits, whereas a mode given when a file is created
        // would be cut by the umask.
        ASSERT_EQ(::chmod(QFile::encodeName(package).constData(), mode), 0);
        setConfigValue(dir.file("config.ini"), package);
        EXPECT_EQ(c.run(qApp), 0);  // the normal start; the wizard was cancelled
        EXPECT_TRUE(launcher.starts.empty());
        EXPECT_TRUE(configValue(dir.file("config.ini")).isEmpty());
        EXPECT_EQ(loginUi.wizardCalls, 1);
        core.reset();
    }
}

// A Debian package named |name| built by dpkg-deb at |path|; false where dpkg-deb is missing.
bool buildDebianPackage(TempDir& dir, const QString& name, const QString& path) {
    if (!QFileInfo(QStringLiteral("/usr/bin/dpkg-deb")).isExecutable()) {
        return false;
    }
    const QString tree = QDir(dir.mkdir("deb-" + name)).absolutePath();
    // The fields of a small binary package. The name in "Package:" is what sets the client's own
    // package apart from a foreign one in the test below.
    dir.write("deb-" + name + "/DEBIAN/control",
              QStringLiteral("Package: %1\nVersion: 9.9.9\nArchitecture: all\nMaintainer: T <t@t.test>\n"
                             "Description: test\n")
                  .arg(name)
                  .toUtf8());
    dir.write("deb-" + name + "/usr/share/doc/" + name + "/note", "x");
    QProcess p;
    // --root-owner-group records root as the owner of the packed files, so the build needs no root
    // rights.
    p.start(QStringLiteral("/usr/bin/dpkg-deb"), {"--root-owner-group", "--build", tree, path});
    // waitForFinished() is false if the program did not start or took over 60 seconds; the exit
    // code is read only after it has ended.
    return p.waitForFinished(60000) && p.exitCode() == 0;
}

TEST_F(CoreTest, ADebianPackageOfTheClientGoesToAptGetThroughPkexec) {
    const QString pkexec = dir.write("tools/pkexec", "#!/bin/sh\n");
    ::chmod(QFile::encodeName(pkexec).constData(), 0755);
    // Placed directly in the installers folder, like the other two packages, so that the rows
    // differ in content and tool and not in their place.
    const QString ours = installers + "/tervio-update-1.3.4.0.deb";
    if (!buildDebianPackage(dir, "tervio", ours)) {
        GTEST_SKIP() << "no dpkg-deb";
    }
    const QString other = installers + "/other.deb";
    // An ASSERT and not another skip: the first build has already shown that dpkg-deb is there and
    // works.
    ASSERT_TRUE(buildDebianPackage(dir, "openssh-server", other));
    const QString broken = dir.write("updates/broken.deb", "not a package");
    struct Case {
        QString package;
        QString pkexec;
        bool started;
    };
    const Case cases[] = {
        {ours, pkexec, true},
        {other, pkexec, false},                      // another package: never given to apt
        {broken, pkexec, false},                     // not a package at all
        {ours, dir.file("tools/no-pkexec"), false},  // nobody to ask for an administrator
    };
    for (const Case& k : cases) {
        SCOPED_TRACE((k.package + " " + k.pkexec).toStdString());
        // The launcher and the wizard counter live as long as the test, so both are cleared to
        // make the counts below belong to this row.
        launcher.starts.clear();
        loginUi.wizardCalls = 0;
        CKdCore& c = makeCore([&](CKdCoreOptions& o) { o.packageTools.pkexec = k.pkexec; });
        setConfigValue(dir.file("config.ini"), k.package);
        // The result is 0 whether the package is handed over or the wizard is cancelled; the
        // launcher and the wizard count tell the two apart.
        EXPECT_EQ(c.run(qApp), 0);
        EXPECT_TRUE(configValue(dir.file("config.ini")).isEmpty());
        if (k.started) {
            ASSERT_EQ(launcher.starts.size(), 1u);
            EXPECT_EQ(launcher.starts[0].program, k.pkexec);
            // pkexec is the program started, and apt-get with its options is passed to it as
            // arguments. With --no-remove, apt-get stops rather than remove an installed package
            // to make room for the new one.
            EXPECT_EQ(launcher.starts[0].arguments,
                      (QStringList{"/usr/bin/apt-get", "install", "--yes", "--no-remove", k.package}));
            EXPECT_EQ(loginUi.wizardCalls, 0);
        } else {
            // Not handed over: the client starts as usual (the wizard was cancelled).
            EXPECT_TRUE(launcher.starts.empty());
            EXPECT_EQ(loginUi.wizardCalls, 1);
        }
        core.reset();
    }
}

}  // namespace
}  // namespace kdtest
