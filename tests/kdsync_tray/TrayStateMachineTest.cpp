// The tray's state machine: transitions, state codes, icons, tool tips and the calls on the
// core made by the state exits.
#include <QSignalSpy>

#include "TraySupport.h"
#include "platform/log/kdLog.h"

namespace {

// The inputs as plain values, so that a table row can hold a whole path of them; fire() turns each
// into the real signal or call. A new value needs its own case there: the switch has no default,
// and a value without a case would do nothing.
enum class Sig { ErrDetected, ErrResolved, WarnDetected, WarnResolved, Pause, Resume, Finished, Diff, Login };

// Pause, Resume and Finished go in through the tray's own methods, the other inputs are emitted as
// the tray's signals from outside. The texts of the error and the warning are fixed here, and
// kRows repeats them as expected tool tips, so both places have to change together.
void fire(CoreTray& tray, Sig sig) {
    switch (sig) {
        case Sig::ErrDetected:
            emit tray.syncErrDetected(QStringLiteral("磁盘已满"));
            break;
        case Sig::ErrResolved:
            emit tray.syncErrResolved();
            break;
        case Sig::WarnDetected:
            emit tray.syncWarnDetected(QStringLiteral("文件被占用"));
            break;
        case Sig::WarnResolved:
            emit tray.syncWarnResolved();
            break;
        case Sig::Pause:
            tray.onPauseClicked();
            break;
        case Sig::Resume:
            tray.onResumeClicked();
            break;
        case Sig::Finished:
            tray.syncFinishedSlot();
            break;
        case Sig::Diff:
            emit tray.diffDetected();
            break;
        case Sig::Login:
            emit tray.loginSuccess();
            break;
    }
}

// One step of the machine: |path| leads from Syncing to |from|, then |sig| is fired once and the
// tray has to end in |to|. A row in which |from| equals |to| claims that the signal is ignored in
// that state.
struct Row {
    const char* name;
    std::vector<Sig> path;  // from Syncing to the state under test
    // Waited for before the step, so that a wrong |path| fails there and is not mistaken for a
    // wrong effect of |sig|.
    int from;
    Sig sig;
    int to;
    const char* icon;
    const char* toolTip;            // after the header; nullptr: not checked
    // An empty list is a claim as well: the step may make no noted call. The const queries of
    // RecordingHost are not noted and so cannot turn up here.
    std::vector<const char*> core;  // calls on the core made by the step, in order
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Row. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class TrayTransitions : public TrayFixture, public ::testing::WithParamInterface<Row> {};

// Walks to the start state, remembers how many calls and icons there are, fires the signal and
// judges only what was added after that. Icon, tool tip and calls are read once the event queue
// has run, when the exit of the old state and the entry of the new one are both done.
TEST_P(TrayTransitions, StepSetsCodeIconToolTipAndCallsTheExits) {
    const Row& row = GetParam();
    buildLoggedIn();
    // Fired back to back without a wait in between, so the machine has to take them in order:
    // {WarnDetected, ErrDetected} goes through Warn and has to end in Error.
    for (Sig s : row.path)
        fire(*tray, s);
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == row.from; })) << tray->stateCode();
    // Lets whatever the path left in the queue run now; otherwise it would be counted as an effect
    // of the step.
    QCoreApplication::processEvents();
    // The host has been collecting since the tray was built, so |calls| already holds the login
    // and the login finish. Entries from this index on belong to the step.
    const int before = host.calls.size();
    const int iconsBefore = icon->icons().size();

    fire(*tray, row.sig);
    // In a row that stays where it is this holds at once, since the state already equals |to|. It
    // is the processEvents() after it that gives a wrong transition the chance to show.
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == row.to; })) << tray->stateCode();
    QCoreApplication::processEvents();

    // Asked again after the queue has run: a state that is only passed through would satisfy the
    // wait above but not this.
    EXPECT_EQ(tray->stateCode(), row.to);
    EXPECT_EQ(icon->icon(), QLatin1String(row.icon));
    // A signal that is ignored may not set even the same icon again, which a comparison of the
    // icon's name alone would not notice.
    if (row.from == row.to) {
        EXPECT_EQ(icon->icons().size(), iconsBefore) << "a signal without a transition set an icon";
    }
    if (row.toolTip) {
        // The tool tips in the table are Chinese text in UTF-8 and need fromUtf8(); icon and call
        // names are plain ASCII, for which QLatin1String is enough.
        EXPECT_EQ(icon->toolTip(), header() + QString::fromUtf8(row.toolTip));
    }
    QStringList made;
    for (int i = before; i < host.calls.size(); ++i)
        made << host.calls[i].name;
    QStringList expected;
    for (const char* c : row.core)
        expected << QLatin1String(c);
    // The whole lists are compared, so a call too many or in another order fails just like a
    // missing one.
    EXPECT_EQ(made, expected);
}

using S = CoreTray::StateCode;
// WarnErr as an example: the path emits the warning and the tray is in Warn; the error then makes
// the exit of Warn call abortWarningSolving, and the tray shows tray_error.png with the error's
// text. The rows ending in Stays pin down what is ignored, such as an error while paused or a
// warning while an error is shown. ErrResolvedToSyncingNotWarn fixes that a solved error leads to
// Syncing, even if a warning came before the error.
const Row kRows[] = {
    {"SyncingErr", {}, S::StateSyncing, Sig::ErrDetected, S::StateError, "tray_error.png", "磁盘已满", {}},
    {"SyncingWarn",
     {},
     S::StateSyncing,
     Sig::WarnDetected,
     S::StateWarn,
     "tray_warning.png",
     "文件被占用",
     {}},
    {"SyncingFinished",
     {},
     S::StateSyncing,
     Sig::Finished,
     S::StateSyncDone,
     "tray_syncdone.png",
     "所有文件都已同步",
     {"refreshShellAfterSync"}},
    {"SyncingPause", {}, S::StateSyncing, Sig::Pause, S::StatePause, "tray_pause.png", "同步已暂停", {}},
    {"WarnErr",
     {Sig::WarnDetected},
     S::StateWarn,
     Sig::ErrDetected,
     S::StateError,
     "tray_error.png",
     "磁盘已满",
     {"abortWarningSolving"}},
    {"WarnResolved",
     {Sig::WarnDetected},
     S::StateWarn,
     Sig::WarnResolved,
     S::StateSyncing,
     "tray_syncing.png",
     "开始同步...",
     {"abortWarningSolving"}},
    {"WarnPause",
     {Sig::WarnDetected},
     S::StateWarn,
     Sig::Pause,
     S::StatePause,
     "tray_pause.png",
     "同步已暂停",
     {"abortWarningSolving"}},
    {"WarnFinishedStays",
     {Sig::WarnDetected},
     S::StateWarn,
     Sig::Finished,
     S::StateWarn,
     "tray_warning.png",
     nullptr,
     {}},
    {"ErrResolvedToSyncingNotWarn",
     {Sig::WarnDetected, Sig::ErrDetected},
     S::StateError,
     Sig::ErrResolved,
     S::StateSyncing,
     "tray_syncing.png",
     "开始同步...",
     {"abortErrorSolving"}},
    {"ErrPause",
     {Sig::ErrDetected},
     S::StateError,
     Sig::Pause,
     S::StatePause,
     "tray_pause.png",
     "同步已暂停",
     {"abortErrorSolving"}},
    {"ErrWarnStays",
     {Sig::ErrDetected},
     S::StateError,
     Sig::WarnDetected,
     S::StateError,
     "tray_error.png",
     nullptr,
     {}},
    {"ErrWarnResolvedStays",
     {Sig::ErrDetected},
     S::StateError,
     Sig::WarnResolved,
     S::StateError,
     "tray_error.png",
     nullptr,
     {}},
    {"DoneErr",
     {Sig::Finished},
     S::StateSyncDone,
     Sig::ErrDetected,
     S::StateError,
     "tray_error.png",
     "磁盘已满",
     {}},
    {"DoneWarnStays",
     {Sig::Finished},
     S::StateSyncDone,
     Sig::WarnDetected,
     S::StateSyncDone,
     "tray_syncdone.png",
     nullptr,
     {}},
    {"DoneDiff",
     {Sig::Finished},
     S::StateSyncDone,
     Sig::Diff,
     S::StateSyncing,
     "tray_syncing.png",
     "开始同步...",
     {}},
    {"DonePause",
     {Sig::Finished},
     S::StateSyncDone,
     Sig::Pause,
     S::StatePause,
     "tray_pause.png",
     "同步已暂停",
     {}},
    {"PauseResume",
     {Sig::Pause},
     S::StatePause,
     Sig::Resume,
     S::StateSyncing,
     "tray_syncing.png",
     "开始同步...",
     {}},
    {"PauseErrStays",
     {Sig::Pause},
     S::StatePause,
     Sig::ErrDetected,
     S::StatePause,
     "tray_pause.png",
     "同步已暂停",
     {}},
    {"PauseFinishedStays",
     {Sig::Pause},
     S::StatePause,
     Sig::Finished,
     S::StatePause,
     "tray_pause.png",
     "同步已暂停",
     {}},
    {"LoginAgainStays", {}, S::StateSyncing, Sig::Login, S::StateSyncing, "tray_syncing.png", nullptr, {}},
    {"SyncingResolvedStays",
     {},
     S::StateSyncing,
     Sig::ErrResolved,
     S::StateSyncing,
     "tray_syncing.png",
     nullptr,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Table, TrayTransitions, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // googletest accepts only letters, digits and underscores here and
                             // wants each name once per suite, so the names of new rows have to
                             // keep to that.
                             return std::string(info.param.name);
                         });

// Uses build() without a login, so the machine rests in the state it starts in. That the core is
// asked for the login is asserted inside build(), which waits for exactly one such call.
TEST_F(TrayFixture, LogoffIsEnteredAtStartAndAsksForTheLogin) {
    build();
    EXPECT_EQ(tray->stateCode(), CoreTray::StateLogoff);
    EXPECT_EQ(icon->icon(), QStringLiteral("tray_logout.png"));
    EXPECT_EQ(icon->toolTip(), header() + QStringLiteral("等待登入"));
    EXPECT_TRUE(icon->isVisible());
    EXPECT_TRUE(tray->loggedOutGroup()->isVisible());
    EXPECT_FALSE(tray->loggedInGroup()->isVisible());
    EXPECT_FALSE(tray->loggedInGroup()->isEnabled());
    EXPECT_TRUE(tray->action(CoreTray::ActLogin)->isVisible());
    EXPECT_FALSE(tray->action(CoreTray::ActOpenDir)->isVisible());
    // Entering Logoff asks for a login but does not complete one, so the login finish may not have
    // run yet.
    EXPECT_EQ(host.count("onLoginFinish"), 0);
}

// The login finish has to belong to the transition out of Logoff and not to the signal itself: the
// second loginSuccess arrives in Syncing, finds no transition there, and the count stays at 1.
TEST_F(TrayFixture, LoginTransitionRunsTheLoginFinishOnceAndEntersSyncing) {
    build();
    emit tray->loginSuccess();
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StateSyncing; }));
    EXPECT_EQ(host.count("onLoginFinish"), 1);
    emit tray->loginSuccess();
    QCoreApplication::processEvents();
    EXPECT_EQ(host.count("onLoginFinish"), 1);
    // Frames are counted from 1, and frame 1 is the icon set when Syncing is entered.
    EXPECT_EQ(tray->animationFrame(), 1);
    EXPECT_TRUE(tray->isAnimating());
}

// The order is read from the icon that RecordingHost noted with the call. Had the pause entry set
// its icon first, the call would carry tray_pause.png instead of tray_error.png.
TEST_F(TrayFixture, PausingFromErrorRunsTheErrorExitBeforeThePauseEntry) {
    buildLoggedIn();
    emit tray->syncErrDetected(QStringLiteral("x"));
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StateError; }));
    tray->onPauseClicked();
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StatePause; }));
    // Guards the loop below, which would check nothing if the call were absent.
    ASSERT_EQ(host.count("abortErrorSolving"), 1);
    for (const auto& c : host.calls) {
        if (c.name == QLatin1String("abortErrorSolving")) {
            EXPECT_EQ(c.iconAtCall, QStringLiteral("tray_error.png"))
                << "the pause entry ran before the exit";
        }
    }
}

// Follows the menu entries from Syncing to Pause and back. Pause and sync-now are offered
// together, and resume takes their place while the tray is paused.
TEST_F(TrayFixture, PauseAndResumeSwitchTheEntries) {
    buildLoggedIn();
    QAction* pause = tray->action(CoreTray::ActPause);
    QAction* resume = tray->action(CoreTray::ActResume);
    QAction* syncNow = tray->action(CoreTray::ActSyncNow);
    EXPECT_TRUE(pause->isVisible() && pause->isEnabled());
    EXPECT_TRUE(syncNow->isVisible() && syncNow->isEnabled());
    // The negated "or" demands that both flags are off; a negated "and" would pass with one of
    // them still on.
    EXPECT_FALSE(resume->isVisible() || resume->isEnabled());

    // Made before the trigger, because a spy records only what is emitted after its construction.
    QSignalSpy paused(tray.get(), &CoreTray::enterPauseState);
    // Triggers the menu action instead of calling the slot as fire() does, so the connection
    // between the two is tested as well.
    pause->trigger();
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StatePause; }));
    EXPECT_EQ(paused.count(), 1);
    EXPECT_FALSE(pause->isVisible() || pause->isEnabled());
    EXPECT_FALSE(syncNow->isVisible() || syncNow->isEnabled());
    EXPECT_TRUE(resume->isVisible() && resume->isEnabled());

    QSignalSpy resumed(tray.get(), &CoreTray::exitPauseState);
    resume->trigger();
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StateSyncing; }));
    EXPECT_EQ(resumed.count(), 1);
    EXPECT_TRUE(pause->isVisible() && pause->isEnabled());
    EXPECT_TRUE(syncNow->isVisible() && syncNow->isEnabled());
    EXPECT_FALSE(resume->isVisible() || resume->isEnabled());
}

// A stopped transfer has to end in the same state as a click on pause and to emit enterPauseState
// just as often, once.
TEST_F(TrayFixture, TransferStopPausesLikeThePauseEntry) {
    buildLoggedIn();
    QSignalSpy paused(tray.get(), &CoreTray::enterPauseState);
    tray->onTransStopped();
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StatePause; }));
    EXPECT_EQ(paused.count(), 1);
}

// The animation has two frames, tray_syncing.png as 1 and tray_syncing2.png as 2. Waiting for the
// first picture to return proves that the count wraps to 1 and does not go on to 3.
TEST_F(TrayFixture, SyncingAnimatesAndStopsOnExit) {
    buildLoggedIn();
    ASSERT_EQ(icon->icon(), QStringLiteral("tray_syncing.png"));
    ASSERT_TRUE(waitFor([&] { return icon->icon() == QStringLiteral("tray_syncing2.png"); }));
    EXPECT_EQ(tray->animationFrame(), 2);
    ASSERT_TRUE(waitFor([&] { return icon->icon() == QStringLiteral("tray_syncing.png"); }));
    EXPECT_EQ(tray->animationFrame(), 1);

    tray->syncFinishedSlot();
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StateSyncDone; }));
    EXPECT_FALSE(tray->isAnimating());
    // A stray timeout after the exit does not touch the icon.
    const int icons = icon->icons().size();
    QCoreApplication::processEvents();
    EXPECT_EQ(icon->icons().size(), icons);
}

// Leaves Syncing while frame 2 is shown: from frame 1 a restart could not be told from an
// animation that carries on where it stopped.
TEST_F(TrayFixture, DiffInSyncDoneRestartsTheAnimationAtTheFirstFrame) {
    buildLoggedIn();
    ASSERT_TRUE(waitFor([&] { return tray->animationFrame() == 2; }));
    tray->syncFinishedSlot();
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StateSyncDone; }));
    emit tray->diffDetected();
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StateSyncing; }));
    EXPECT_EQ(icon->icon(), QStringLiteral("tray_syncing.png"));
    EXPECT_EQ(tray->animationFrame(), 1);
    EXPECT_TRUE(tray->isAnimating());
    // The first picture alone could also come from a still icon, so the next frame is waited for.
    ASSERT_TRUE(waitFor([&] { return icon->icon() == QStringLiteral("tray_syncing2.png"); }));
}

TEST_F(TrayFixture, SyncDoneNotifiesOnlyWhenDesktopNotificationIsOn) {
    for (bool notify : {false, true}) {
        SCOPED_TRACE(notify);
        // The second round needs a new tray, and build() waits until exactly one login call is
        // noted. Without the cleared list the count would be 2 and that wait would run into its
        // limit. In the first round this replaces the tray that googletest's own SetUp() made.
        SetUp();
        host.desktopNotify = notify;
        buildLoggedIn();
        TooltipHelper::instance().setDetail(QStringLiteral("t"), QStringLiteral(" (3 个待办)"));
        tray->syncFinishedSlot();
        ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StateSyncDone; }));
        // The detail is cleared before the tool tip is shown.
        EXPECT_EQ(icon->toolTip(), header() + QStringLiteral("所有文件都已同步"));
        const auto balloons = icon->balloons();
        if (notify) {
            ASSERT_EQ(balloons.size(), 1);
            EXPECT_EQ(balloons[0].text, QStringLiteral("所有文件都已同步"));
            EXPECT_EQ(balloons[0].title, QString());
            EXPECT_EQ(balloons[0].icon, QSystemTrayIcon::Information);
            EXPECT_EQ(balloons[0].msecs, 5000);
        } else {
            EXPECT_TRUE(balloons.isEmpty());
        }
        // The presenter was handed to the tray, so |icon| and host.presenter may not be used from
        // here until SetUp() has set them again.
        tray.reset();
    }
}

// Items that wait to be tried again do not keep the tray syncing: all synced but for them, named
// in the tool tip, which follows their number while the state lasts.
TEST_F(TrayFixture, SyncDoneNamesTheItemsThatWait) {
    host.desktopNotify = true;
    buildLoggedIn();
    const QString detail = QStringLiteral("\n无法同步\"video.mp4\"等文件：本地磁盘空间不足");
    // The number goes into the sentence and the detail is appended as it is, which is why it
    // brings its own line break.
    tray->setWaitingItems(2, detail);
    tray->syncFinishedSlot();
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StateSyncDone; }));
    EXPECT_EQ(icon->toolTip(), header() + QStringLiteral("除2个文件外，所有文件都已同步") + detail);
    ASSERT_EQ(icon->balloons().size(), 1);
    EXPECT_EQ(icon->balloons()[0].text, QStringLiteral("除2个文件外，所有文件都已同步"));
    // With no item left the plain text has to return at once, within the call: no signal is sent
    // and nothing is waited for.
    tray->setWaitingItems(0, QString());
    EXPECT_EQ(icon->toolTip(), header() + QStringLiteral("所有文件都已同步"));
    EXPECT_EQ(icon->balloons().size(), 1);  // a change of the number shows no balloon
}

TEST_F(TrayFixture, ErrorsAndWarningsShowTheirTextWithoutTheOldDetail) {
    buildLoggedIn();
    // Set after Syncing was entered, so it is the entry of Warn that has to clear it; SetUp()
    // clears the detail only before the tray is made.
    TooltipHelper::instance().setDetail(QStringLiteral("t"), QStringLiteral(" 旧的待办"));
    emit tray->syncWarnDetected(QStringLiteral("文件被占用"));
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StateWarn; }));
    EXPECT_EQ(icon->toolTip(), header() + QStringLiteral("文件被占用"));
    EXPECT_TRUE(TooltipHelper::instance().detail().isEmpty());
}

}  // namespace

namespace {

TEST_F(TrayFixture, StateChangesAreLoggedEachAfterAnEmptyLine) {
    // Has to exist before the tray is built, since buildLoggedIn() already logs the entries of
    // Logoff and Syncing.
    kdLog::MemoryCapture capture;
    buildLoggedIn();
    tray->onPauseClicked();
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StatePause; }));
    tray->onResumeClicked();
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StateSyncing; }));

    const auto lines = capture.lines();
    QStringList states;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The category picks out the state lines; whatever else was logged in between is passed
        // over.
        if (lines[i].category != "CKdCore")
            continue;
        EXPECT_EQ(lines[i].priority, kdLog::KD_INFO);
        // The check below reads the line before this one, and i - 1 would wrap round for the first
        // line.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(QString::fromStdString(lines[i - 1].message).trimmed(), QString());
        states << QString::fromStdString(lines[i].message).trimmed();
    }
    // Leaving Logoff has no line of its own: the entry of Logoff is followed directly by that of
    // Syncing.
    EXPECT_EQ(states,
              (QStringList{"状态机：进入Logoff状态", "状态机：进入Syncing状态", "状态机：退出Syncing状态",
                           "状态机：进入Pause状态", "状态机：退出Pause状态", "状态机：进入Syncing状态"}));
    // These two have to be logged apart from the state lines. Under the category CKdCore they
    // would land in |states| and break the comparison above.
    EXPECT_TRUE(capture.contains("****** 同步暂停 ******", "kdsync"));
    EXPECT_TRUE(capture.contains("****** 同步继续 ******", "kdsync"));
}

}  // namespace
