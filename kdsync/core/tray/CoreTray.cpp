/*
 * Drives the tray icon, its menu, tool tip and balloons from a state machine: Logoff, and LoggedIn
 * with its children Syncing, Warn, Error, SyncDone and Pause. Signals of CoreTray move the
 * machine; the entry handlers set m_stateCode, the icon and the menu entries, and the tool tip and
 * balloon code reads m_stateCode to decide what may be shown. Clicks go out to the host, display
 * goes to the presenter. createActions must come before createTrayIcon, and startStateMachine
 * last, because the state handlers use the actions and groups. Tool tips and balloons requested on
 * other threads are queued to the tray's own.
 */
#include "kdsync/core/tray/CoreTray.h"

#include <QAction>
#include <QActionGroup>
#include <QKeySequence>
#include <QMenu>
#include <QSignalTransition>
#include <QState>
#include <QStateMachine>
#include <QThread>

#include "kdsync/core/Menu.h"
#include "kdsync/core/TooltipHelper.h"
#include "kdsync/core/tray/ICoreTrayHost.h"
#include "kdsync/core/tray/ITrayPresenter.h"
#include "kdsync/core/tray/TrayArtwork.h"
#include "platform/log/kdLog.h"
#include "platform/sys/BrowserLauncher.h"

namespace {

const char kStateCategory[] = "CKdCore";
const char kSyncCategory[] = "kdsync";

void stateLog(const QString& text) {
    kdLog::logText("", kdLog::KD_INFO, QString());
    kdLog::logText(kStateCategory, kdLog::KD_INFO, text);
}

// A balloon link the tray may open: an http/https address with a host that the service's own
// policy accepts. Everything else (local files, scripts, other sites) is never opened.
bool isServiceLink(const QUrl& url, const CoreTray::LinkPolicy& policy) {
    // An unset policy refuses each link, so balloons open nothing until setLinkPolicy has been
    // called.
    if (!policy || !url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    if (!kdsys::isOpenableWebUrl(url.toString(QUrl::FullyEncoded)))
        return false;
    return policy(url);
}

// A balloon link as it is opened: its UTF-8 form read as an encoded address.
QUrl balloonUrl(const QString& link) {
    // Strict parsing does not repair a malformed address: it yields an invalid QUrl, which
    // isServiceLink then rejects.
    return QUrl::fromEncoded(link.toUtf8(), QUrl::StrictMode);
}

}  // namespace

// The host is kept as a reference and must outlive the tray, while the presenter is owned. The
// menu, the icon and the machine are not built here but by the create functions.
CoreTray::CoreTray(ICoreTrayHost& host, std::unique_ptr<ITrayPresenter> presenter, QObject* parent)
    : QObject(parent), m_host(host), m_presenter(std::move(presenter)) {
    m_linkOpener = [](const QUrl& url) {
        return kdsys::browserLauncher().openUrl(url.toString(QUrl::FullyEncoded));
    };
    // Single shot, so animateTrayIcon has to start the timer again for each further frame.
    m_animationTimer.setSingleShot(true);
    m_animationTimer.setInterval(kAnimationMsecs);
}

CoreTray::~CoreTray() {
    // The machine goes first, so that no state handler can run while the menus it works on are
    // being torn down.
    m_machine.reset();
    m_animationTimer.stop();
    // The presenter was given a plain pointer to m_trayMenu; it has to let go of it before the
    // menu is deleted.
    if (m_presenter)
        m_presenter->setContextMenu(nullptr);
    // The menus were created without a parent, so nothing else deletes them. The actions are
    // children of this object and go later, with the QObject base.
    delete m_trayMenu;
    delete m_helpMenu;
    delete m_quotaMenu;
    delete m_recentMenu;
    delete m_smbMenu;
}

void CoreTray::setLinkPolicy(LinkPolicy policy) {
    m_linkPolicy = std::move(policy);
}

void CoreTray::setLinkOpener(LinkOpener opener) {
    m_linkOpener = std::move(opener);
}

QString CoreTray::recentFilesPlaceholder() {
    return QStringLiteral("NONE");
}

QString CoreTray::quotaPlaceholder() {
    return QStringLiteral("…");
}

// Fills m_actions, which the tray menu, the SMB submenu and the state handlers index without a
// check. An action must be made before call() or connect() uses its id.
void CoreTray::createActions() {
    auto make = [this](TrayAction id, const QString& text, const char* icon) {
        auto* action = new QAction(text, this);
        if (icon)
            action->setIcon(TrayArtwork::icon(QLatin1String(icon)));
        m_actions[id] = action;
        return action;
    };
    auto call = [this](TrayAction id, const std::function<void(ICoreTrayHost&)>& handler) {
        connect(m_actions[id], &QAction::triggered, this, [this, handler] { handler(m_host); });
    };

    make(ActOpenDir, tr("打开云盘"), "folder.png");
    make(ActWebHome, tr("转到云盘主页"), "website.png");
    make(ActSmb, tr("云硬盘"), "smb.png");
    // This entry and the next are disabled because they only show a status text in the SMB
    // submenu; they have no handler.
    make(ActSmbPreparing, tr("准备中..."), nullptr)->setEnabled(false);
    make(ActSmbUnusable, tr("当前无法使用，请确认是否为办公网络"), nullptr)->setEnabled(false);
    make(ActSmbOpen, tr("开通网络访问"), "openSmb.png");
    make(ActSmbAddPersonal, tr("创建个人区"), "addPersonal.png");
    make(ActSmbPersonal, tr("个人区"), "smbPersonal.png");
    make(ActSmbGroup, tr("公共区"), "smbGroup.png");
    make(ActMediaShow, tr("云演示"), "wifi.png");
    make(ActRecentFiles, tr("最近同步的文件"), "recentlySyncFiles.png");
    make(ActQuota, tr("容量查看"), "quotaInfo.png");
    make(ActLogin, tr("登录"), "login.png");
    make(ActSyncNow, tr("立即同步一次"), "sync.png");
    make(ActPause, tr("暂停同步"), "pause.png");
    make(ActResume, tr("继续同步"), "resume.png");
    make(ActSetting, tr("偏好设置"), "setting.png");
    make(ActHelp, tr("帮助中心"), "helpCenter.png");
    make(ActHelpCenter, QStringLiteral("帮助中心"), nullptr);
    make(ActFeedback, QStringLiteral("提交反馈"), nullptr);
    make(ActAbout, tr("关于云盘"), "about.png");
    make(ActQuit, tr("退出云盘"), "exit.png");

    const QString hotKey = m_host.hotKeyText();
    if (!hotKey.isEmpty())
        m_actions[ActMediaShow]->setShortcut(QKeySequence::fromString(hotKey));

    m_smbMenu = new Menu();
    m_smbMenu->addAction(m_actions[ActSmbPreparing]);
    m_actions[ActSmb]->setMenu(m_smbMenu);

    m_recentMenu = new Menu();
    m_actions[ActRecentFiles]->setMenu(m_recentMenu);
    // Connected on the menu, not on single entries, so entries added to it later reach LocateFile
    // without a connection of their own.
    connect(m_recentMenu, &QMenu::triggered, this, [this](QAction* chosen) { m_host.LocateFile(chosen); });

    m_quotaMenu = new QMenu();
    m_actions[ActQuota]->setMenu(m_quotaMenu);

    m_helpMenu = new QMenu();
    m_helpMenu->addAction(m_actions[ActHelpCenter]);
    m_helpMenu->addAction(m_actions[ActFeedback]);
    m_actions[ActHelp]->setMenu(m_helpMenu);

    call(ActOpenDir, [](ICoreTrayHost& host) { host.openDir(); });
    call(ActWebHome, [](ICoreTrayHost& host) { host.launchWebSite(); });
    call(ActSmbOpen, [](ICoreTrayHost& host) { host.onOpenSmb(); });
    call(ActSmbAddPersonal, [](ICoreTrayHost& host) { host.onAddPersonalSmb(); });
    call(ActSmbPersonal, [](ICoreTrayHost& host) { host.onOpenPersonalSmb(); });
    call(ActSmbGroup, [](ICoreTrayHost& host) { host.onOpenGroupSmb(); });
    call(ActMediaShow, [](ICoreTrayHost& host) { host.onMediaShowOperateSlot(); });
    // Hovering, not clicking, asks the host for the content, so the recent files and the quota are
    // requested when the user moves onto the entry. Until then the submenus hold the placeholders
    // of resetContextSubMenus.
    connect(m_actions[ActRecentFiles], &QAction::hovered, this, [this] { m_host.browseRecentlyFiles(); });
    connect(m_actions[ActQuota], &QAction::hovered, this, [this] { m_host.reqQuotaInfo(); });
    call(ActLogin, [](ICoreTrayHost& host) { host.login(); });
    call(ActSyncNow, [](ICoreTrayHost& host) { host.syncAtOnce(); });
    connect(m_actions[ActPause], &QAction::triggered, this, &CoreTray::onPauseClicked);
    connect(m_actions[ActResume], &QAction::triggered, this, &CoreTray::onResumeClicked);
    call(ActSetting, [](ICoreTrayHost& host) { host.config(); });
    call(ActHelpCenter, [](ICoreTrayHost& host) { host.helpCenter(); });
    call(ActFeedback, [](ICoreTrayHost& host) { host.onCommitLog(); });
    call(ActAbout, [](ICoreTrayHost& host) { host.aboutTervioInfo(); });
    call(ActQuit, [](ICoreTrayHost& host) { host.onQuit(); });

    // The groups serve to show, hide and enable their entries together, not to make them exclusive
    // choices. Web home, help, about and quit belong to neither group and so stay available when
    // the login state changes.
    m_loggedInGroup = new QActionGroup(this);
    m_loggedInGroup->setExclusive(false);
    for (TrayAction id : {ActSmb, ActOpenDir, ActMediaShow, ActRecentFiles, ActQuota, ActSyncNow, ActPause,
                          ActResume, ActSetting})
        m_loggedInGroup->addAction(m_actions[id]);
    m_loggedOutGroup = new QActionGroup(this);
    m_loggedOutGroup->setExclusive(false);
    m_loggedOutGroup->addAction(m_actions[ActLogin]);
    m_loggedInGroup->setVisible(false);
    m_loggedOutGroup->setVisible(false);
}

void CoreTray::createTrayIcon() {
    m_trayMenu = new QMenu();
    m_trayMenu->addAction(m_actions[ActLogin]);
    m_trayMenu->addAction(m_actions[ActOpenDir]);
    m_trayMenu->addAction(m_actions[ActWebHome]);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_actions[ActSmb]);
    m_trayMenu->addAction(m_actions[ActMediaShow]);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_actions[ActRecentFiles]);
    m_trayMenu->addAction(m_actions[ActQuota]);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_actions[ActSyncNow]);
    m_trayMenu->addAction(m_actions[ActPause]);
    m_trayMenu->addAction(m_actions[ActResume]);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_actions[ActSetting]);
    m_trayMenu->addAction(m_actions[ActHelp]);
    m_trayMenu->addAction(m_actions[ActAbout]);
    m_trayMenu->addSeparator();
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_actions[ActQuit]);
    // The default action only marks the entry in the menu. What a double click on the icon does is
    // decided in systemTrayIconAction.
    m_trayMenu->setDefaultAction(m_actions[ActOpenDir]);

    connect(m_presenter.get(), &ITrayPresenter::activated, this, &CoreTray::systemTrayIconAction);
    connect(m_presenter.get(), &ITrayPresenter::messageClicked, this, &CoreTray::onClickedMessageBallon);
    m_presenter->setContextMenu(m_trayMenu);
    setIcon(QStringLiteral("tray_logout.png"));
    m_presenter->show();
}

void CoreTray::connectTooltips() {
    // With a unique connection a second call adds nothing; otherwise each tool tip would be
    // handled twice.
    connect(&TooltipHelper::instance(), &TooltipHelper::showTooltipSignal, this, &CoreTray::showTooltipSlot,
            Qt::UniqueConnection);
}

// Builds the machine without starting it. A signal with no transition from the current state is
// ignored by the machine: syncFinished during Warn or Error changes nothing, and a warning during
// Error leaves it in Error. Both Error and Warn return through Syncing, so SyncDone is reached
// only from there. No transition leads from LoggedIn back to Logoff.
void CoreTray::createStateMachine() {
    m_machine = std::make_unique<QStateMachine>();
    auto* Logoff = new QState();
    auto* LoggedIn = new QState();
    auto* Syncing = new QState(LoggedIn);
    auto* Warn = new QState(LoggedIn);
    auto* Error = new QState(LoggedIn);
    auto* SyncDone = new QState(LoggedIn);
    auto* Pause = new QState(LoggedIn);

    QSignalTransition* login = Logoff->addTransition(this, &CoreTray::loginSuccess, LoggedIn);
    // Runs after Logoff has been left but before Syncing is entered, so the host still finds
    // StateLogoff in stateCode() during onLoginFinish.
    connect(login, &QAbstractTransition::triggered, this, [this] { m_host.onLoginFinish(); });
    Syncing->addTransition(this, &CoreTray::syncErrDetected, Error);
    SyncDone->addTransition(this, &CoreTray::syncErrDetected, Error);
    Warn->addTransition(this, &CoreTray::syncErrDetected, Error);
    Error->addTransition(this, &CoreTray::syncErrResolved, Syncing);
    Syncing->addTransition(this, &CoreTray::syncWarnDetected, Warn);
    Warn->addTransition(this, &CoreTray::syncWarnResolved, Syncing);
    // Pause can be entered from each other child of LoggedIn. Pausing out of Warn or Error also
    // runs their exit handlers, which abort the solving in the host.
    for (QState* from : {Syncing, Error, Warn, SyncDone})
        from->addTransition(this, &CoreTray::enterPauseState, Pause);
    Pause->addTransition(this, &CoreTray::exitPauseState, Syncing);
    Syncing->addTransition(this, &CoreTray::syncFinished, SyncDone);
    SyncDone->addTransition(this, &CoreTray::diffDetected, Syncing);

    connect(Logoff, &QState::entered, this, &CoreTray::onLogoffStateEnter);
    connect(Syncing, &QState::entered, this, &CoreTray::onSyncingStateEnter);
    connect(Syncing, &QState::exited, this, &CoreTray::onSyncingStateExit);
    connect(Warn, &QState::entered, this, &CoreTray::onWarnStateEnter);
    connect(Warn, &QState::exited, this, &CoreTray::onWarnStateExit);
    connect(Error, &QState::entered, this, &CoreTray::onErrorStateEnter);
    connect(Error, &QState::exited, this, &CoreTray::onErrorStateExit);
    connect(Pause, &QState::entered, this, &CoreTray::onPauseStateEnter);
    connect(Pause, &QState::exited, this, &CoreTray::onPauseStateExit);
    connect(SyncDone, &QState::entered, this, &CoreTray::onSyncDoneStateEnter);

    m_machine->addState(Logoff);
    m_machine->addState(LoggedIn);
    m_machine->setInitialState(Logoff);
    // A login therefore starts in Syncing, whatever the real amount of work; an idle engine moves
    // on with syncFinished.
    LoggedIn->setInitialState(Syncing);

    // The message that a warning or an error brings is what the tool tip keeps while the machine
    // is in Warn. It is taken before the message is shown: an error met in Warn is shown before the
    // machine leaves Warn for Error.
    const auto stand = [this](const QString& message) { m_standing = message; };
    // Slots run in the order they were connected, so these two must stay ahead of the
    // trayShowError connections. In the other order, a message met in Warn would be shown with the
    // previous m_standing.
    connect(this, &CoreTray::syncErrDetected, this, stand);
    connect(this, &CoreTray::syncWarnDetected, this, stand);
    connect(this, &CoreTray::syncErrDetected, this, &CoreTray::trayShowError);
    connect(this, &CoreTray::syncWarnDetected, this, &CoreTray::trayShowError);
}

void CoreTray::startStateMachine() {
    // The start is asynchronous: Logoff is entered once the event loop runs, and its entry handler
    // then asks the host to log in.
    m_machine->start();
}

// The reverse of the switch in onLogoffStateEnter. It changes only the menu; m_stateCode and the
// machine move on loginSuccess.
void CoreTray::showLoggedInEntries() {
    m_loggedInGroup->setVisible(true);
    m_loggedInGroup->setEnabled(true);
    m_loggedOutGroup->setVisible(false);
    m_loggedOutGroup->setEnabled(false);
}

bool CoreTray::onGuiThread() const {
    return QThread::currentThread() == thread();
}

void CoreTray::setIcon(const QString& fileName) {
    m_presenter->setIcon(fileName);
}

void CoreTray::showBalloon(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                           int msecs) {
    // Forgets the link of an earlier message, so that a click on this balloon cannot open it.
    // onMessageBallonInvoke calls the presenter directly because its link has to survive.
    m_balloonLink.clear();
    m_presenter->showMessage(title, text, icon, msecs);
}

// ---- tool tips, balloons, clicks

void CoreTray::showTooltipSlot(const QString& text) {
    // Queued with its own copy of the text and run again from the top, so the state checks below
    // see the state at the time of display, not at the time of the call.
    if (!onGuiThread()) {
        QMetaObject::invokeMethod(
            this, [this, text] { showTooltipSlot(text); }, Qt::QueuedConnection);
        return;
    }
    if (stateCode() == StatePause)
        return;
    // While a warning stands (removes waiting for an answer), it stays what the tool tip says:
    // what the engine does meanwhile does not replace it.
    if (stateCode() == StateWarn && !m_standing.isEmpty()) {
        // m_standing is the bare message from the signal, so the helper's header is added here.
        // The incoming text is discarded, not kept for later.
        applyToolTip(TooltipHelper::instance().header() + m_standing);
        return;
    }
    applyToolTip(text);
}

void CoreTray::applyToolTip(const QString& text) {
    // The dots count towards the limit: a text one character too long loses its last four, and
    // with "..." the result is exactly kToolTipMax long.
    if (text.size() > kToolTipMax)
        m_presenter->setToolTip(text.left(kToolTipMax - 3) + QStringLiteral("..."));
    else
        m_presenter->setToolTip(text);
}

void CoreTray::trayShowError(QString text) {
    // Detail left from earlier activity is cleared first, so that it does not stand beside the
    // error.
    TooltipHelper::instance().clearDetail();
    TooltipHelper::instance().showTooltip(text);
}

void CoreTray::trayNotify(const QString& text, int type) {
    // A status message during a pause is dropped, not queued.
    if (stateCode() == StatePause)
        return;
    // The pause check is repeated in notifyOnGuiThread, because a pause may begin while the queued
    // call waits.
    if (!onGuiThread()) {
        QMetaObject::invokeMethod(
            this, [this, text, type] { notifyOnGuiThread(text, type); }, Qt::QueuedConnection);
        return;
    }
    notifyOnGuiThread(text, type);
}

void CoreTray::notifyOnGuiThread(const QString& text, int type) {
    if (stateCode() == StatePause)
        return;
    switch (type) {
        case 0:
            showBalloon(QString(), text, QSystemTrayIcon::Information, kBalloonMsecs);
            break;
        case 1:
            showBalloon(QString(), text, QSystemTrayIcon::Warning, kBalloonMsecs);
            break;
        case 2:
            showBalloon(QStringLiteral("亲，您有新的消息"), text, QSystemTrayIcon::Information,
                        kBalloonMsecs);
            break;
        case 3:
            showBalloon(QStringLiteral("异常"), text, QSystemTrayIcon::Critical, kBalloonMsecs);
            break;
        // An unknown type shows nothing and leaves m_balloonLink as it was.
        default:
            break;
    }
}

// Shows a message that may carry a link. Unlike trayNotify it does not check for a pause, so these
// messages also appear while synchronization is paused. A refused link costs only the click: the
// text is still shown.
void CoreTray::onMessageBallonInvoke(QString text, QString title, QString link) {
    if (!onGuiThread()) {
        QMetaObject::invokeMethod(
            this, [this, text, title, link] { onMessageBallonInvoke(text, title, link); },
            Qt::QueuedConnection);
        return;
    }
    const bool own = !link.isEmpty() && isServiceLink(balloonUrl(link), m_linkPolicy);
    if (!link.isEmpty() && !own)
        kdLog::logText(kSyncCategory, kdLog::KD_WARN, QStringLiteral("消息链接不是服务的网页地址，不会打开"));
    // Replaced on each message, also with an empty string, so the stored link belongs to the
    // latest balloon.
    m_balloonLink = own ? link : QString();
    m_presenter->showMessage(title, text, QSystemTrayIcon::Information, kBalloonMsecs);
}

QString CoreTray::getUrlForJumpingIfNeed() {
    QString link;
    // Taking the link empties the member, so one balloon opens its page at most once; a second
    // click finds nothing.
    link.swap(m_balloonLink);
    return link;
}

void CoreTray::onClickedMessageBallon() {
    if (m_balloonLink.isEmpty())
        return;
    const QUrl url = balloonUrl(getUrlForJumpingIfNeed());
    // Checked again at the click, since setLinkPolicy may have replaced the policy after the
    // balloon was shown. The link is used up even when it is refused here.
    if (isServiceLink(url, m_linkPolicy) && m_linkOpener)
        m_linkOpener(url);
}

// ---- the icon and its menu

void CoreTray::systemTrayIconAction(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::DoubleClick:
            if (m_host.hasStoredUser())
                m_host.openDir();
            else
                m_host.login();
            break;
        case QSystemTrayIcon::Trigger:
            // raiseVisibleWindow is called on each single click; the login starts only when it
            // raised nothing and no user is stored.
            if (!m_host.raiseVisibleWindow() && !m_host.hasStoredUser())
                m_host.login();
            break;
        case QSystemTrayIcon::Context:
            if (m_host.hasStoredUser())
                m_host.emitCheckSmbHostReachable();
            if (m_trayMenu && m_trayMenu->windowOpacity() != 1.0)
                m_trayMenu->setWindowOpacity(1.0);
            // Puts the placeholders back each time the context menu is asked for, so old files or
            // quota figures are not shown until the next hover brings new ones.
            resetContextSubMenus();
            break;
        default:
            break;
    }
}

void CoreTray::resetContextSubMenus() {
    if (m_recentMenu) {
        // clear() also deletes actions the menu owns, such as placeholders, so pointers to such
        // entries must not be kept across it.
        m_recentMenu->clear();
        // Disabled, so that choosing the placeholder cannot reach LocateFile. The quota
        // placeholder needs no such step, as nothing is connected to that menu's triggered signal.
        m_recentMenu->addAction(recentFilesPlaceholder())->setEnabled(false);
        m_actions[ActRecentFiles]->setMenu(m_recentMenu);
    }
    if (m_quotaMenu) {
        m_quotaMenu->clear();
        m_quotaMenu->addAction(quotaPlaceholder());
    }
}

void CoreTray::onUpdateTraySubMenuSlot(traySubMenuUpdate value) {
    QList<QAction*> entries;
    switch (static_cast<int>(value)) {
        case TraySmbUnreachable:
            entries = {m_actions[ActSmbUnusable]};
            break;
        case TraySmbNoAccess:
            entries = {m_actions[ActSmbOpen]};
            break;
        case TraySmbGroupOnly:
            entries = {m_actions[ActSmbGroup], m_actions[ActSmbAddPersonal]};
            break;
        case TraySmbBoth:
            entries = {m_actions[ActSmbPersonal], m_actions[ActSmbGroup]};
            break;
        case TraySmbPreparing:
            entries = {m_actions[ActSmbPreparing]};
            break;
        default:
            // Returns before clear(), so an unknown value leaves the present entries in place.
            return;
    }
    // The SMB actions are children of the tray, not of this menu, so clear() takes them out
    // without deleting them and they can be added again later.
    m_smbMenu->clear();
    m_smbMenu->addActions(entries);
}

// ---- pause and resume

void CoreTray::onPauseClicked() {
    // Only asks for the change; icon, entries and m_stateCode follow in onPauseStateEnter. While
    // logged off or already paused, the machine has no transition for it.
    emit enterPauseState();
}

void CoreTray::onResumeClicked() {
    emit exitPauseState();
}

void CoreTray::onTransStopped() {
    // A stop of the transfer takes the same road as the user's pause, so it also ends only with
    // exitPauseState.
    emit enterPauseState();
}

void CoreTray::syncFinishedSlot() {
    emit syncFinished();
}

void CoreTray::setWaitingItems(int count, QString detail) {
    if (count == m_waitingCount && detail == m_waitingDetail)
        return;
    m_waitingCount = count;
    m_waitingDetail = detail;
    // In other states the values are just stored, and onSyncDoneStateEnter shows them later. With
    // 3 waiting items the text becomes "除3个文件外，所有文件都已同步".
    if (stateCode() == StateSyncDone)
        showSyncDoneToolTip();
}

QString CoreTray::syncDoneText() const {
    return m_waitingCount > 0 ? QStringLiteral("除%1个文件外，所有文件都已同步").arg(m_waitingCount)
                              : QStringLiteral("所有文件都已同步");
}

void CoreTray::showSyncDoneToolTip() {
    TooltipHelper::instance().clearDetail();
    if (m_waitingCount > 0)
        TooltipHelper::instance().setDetail(syncDoneText(), m_waitingDetail);
    else
        TooltipHelper::instance().showTooltip(syncDoneText());
}

// ---- the states

void CoreTray::onLogoffStateEnter() {
    stateLog(QStringLiteral("状态机：进入Logoff状态"));
    m_stateCode = StateLogoff;
    m_loggedInGroup->setVisible(false);
    m_loggedInGroup->setEnabled(false);
    m_loggedOutGroup->setVisible(true);
    m_loggedOutGroup->setEnabled(true);
    TooltipHelper::instance().showTooltip(QStringLiteral("等待登入"));
    setIcon(QStringLiteral("tray_logout.png"));
    // Comes last, so that the host finds the state code, the menu and the icon already logged off
    // when it starts the login.
    m_host.login();
}

void CoreTray::onSyncingStateEnter() {
    stateLog(QStringLiteral("状态机：进入Syncing状态"));
    // Must be set before the tool tip below: coming from Pause, the old code would make
    // showTooltipSlot drop it.
    m_stateCode = StateSyncing;
    // Frame 1 stands for tray_syncing.png, which is set below; the two must agree or the first
    // tick would show the same picture again.
    m_animationFrame = 1;
    m_actions[ActPause]->setEnabled(true);
    m_actions[ActSyncNow]->setEnabled(true);
    m_actions[ActResume]->setEnabled(false);
    m_actions[ActResume]->setVisible(false);
    m_actions[ActPause]->setVisible(true);
    m_actions[ActSyncNow]->setVisible(true);
    setIcon(QStringLiteral("tray_syncing.png"));
    // Removes a connection left from before, since two of them would run animateTrayIcon twice per
    // tick and the icon would seem to stand still. On the first entry there is nothing to remove,
    // which is harmless.
    disconnect(m_animationConnection);
    m_animationConnection = connect(&m_animationTimer, &QTimer::timeout, this, &CoreTray::animateTrayIcon);
    m_animationTimer.start(kAnimationMsecs);
    TooltipHelper::instance().showTooltip(QStringLiteral("开始同步..."));
}

void CoreTray::onSyncingStateExit() {
    stateLog(QStringLiteral("状态机：退出Syncing状态"));
    // Exit handlers run before the next state's entry handler, so no later tick can paint a
    // syncing frame over the icon set there.
    m_animationTimer.stop();
    disconnect(m_animationConnection);
}

void CoreTray::animateTrayIcon() {
    if (m_animationFrame == 1) {
        m_animationFrame = 2;
        setIcon(QStringLiteral("tray_syncing2.png"));
    } else {
        m_animationFrame = 1;
        setIcon(QStringLiteral("tray_syncing.png"));
    }
    m_animationTimer.start(kAnimationMsecs);
}

void CoreTray::onWarnStateEnter() {
    stateLog(QStringLiteral("状态机：进入Warn状态"));
    m_stateCode = StateWarn;
    // Only the icon changes here; the message was already passed on by trayShowError, which is
    // connected to the same signal.
    setIcon(QStringLiteral("tray_warning.png"));
}

void CoreTray::onWarnStateExit() {
    stateLog(QStringLiteral("状态机：退出Warn状态"));
    // m_stateCode stays StateWarn until the next state sets it. The empty m_standing is what lets
    // that state's text through showTooltipSlot, for example the one onPauseStateEnter shows
    // before it changes the code.
    m_standing.clear();
    m_host.abortWarningSolving();
}

void CoreTray::onErrorStateEnter() {
    stateLog(QStringLiteral("状态机：进入Error状态"));
    m_stateCode = StateError;
    setIcon(QStringLiteral("tray_error.png"));
}

void CoreTray::onErrorStateExit() {
    stateLog(QStringLiteral("状态机：退出Error状态"));
    // Runs on each way out of Error, so also when the user pauses and the error has not been
    // resolved.
    m_host.abortErrorSolving();
}

void CoreTray::onPauseStateEnter() {
    stateLog(QStringLiteral("状态机：进入Pause状态"));
    // The tool tip goes first: tool tips are ignored once the code says paused.
    TooltipHelper::instance().showTooltipWithoutDetail(QStringLiteral("同步已暂停"));
    m_stateCode = StatePause;
    setIcon(QStringLiteral("tray_pause.png"));
    m_actions[ActPause]->setEnabled(false);
    m_actions[ActPause]->setVisible(false);
    m_actions[ActSyncNow]->setEnabled(false);
    m_actions[ActSyncNow]->setVisible(false);
    m_actions[ActResume]->setEnabled(true);
    m_actions[ActResume]->setVisible(true);
    kdLog::logText(kSyncCategory, kdLog::KD_WARN, QStringLiteral("****** 同步暂停 ******"));
}

void CoreTray::onPauseStateExit() {
    stateLog(QStringLiteral("状态机：退出Pause状态"));
    // Restores only the enabled flags. Visibility is put right by onSyncingStateEnter, which
    // always follows, because Syncing is the one target of Pause. Until then the code is still
    // StatePause and status messages are dropped.
    m_actions[ActPause]->setEnabled(true);
    m_actions[ActSyncNow]->setEnabled(true);
    m_actions[ActResume]->setEnabled(false);
    kdLog::logText(kSyncCategory, kdLog::KD_WARN, QStringLiteral("****** 同步继续 ******"));
}

void CoreTray::onSyncDoneStateEnter() {
    stateLog(QStringLiteral("状态机：进入SyncDone状态"));
    // The host is called while the code still says Syncing. If it calls setWaitingItems meanwhile,
    // the values are only stored, and the tool tip below then shows them.
    m_host.refreshShellAfterSync();
    m_stateCode = StateSyncDone;
    setIcon(QStringLiteral("tray_syncdone.png"));
    showSyncDoneToolTip();
    if (m_host.isDesktopNotify())
        trayNotify(syncDoneText(), 0);
}
