#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>

#include "kdsync/core/tray/TrayTypes.h"
#include "kdsync/kdsync_global.h"

class ICoreTrayHost;
class ITrayPresenter;
class Menu;
class QAction;
class QActionGroup;
class QMenu;
class QStateMachine;

// The client's presence in the notification area: the tray icon with its tool tip and
// balloons, the context menu with its entries and sub-menus, and the state machine that follows
// the sync engine's reports (logged off, syncing, warning, error, paused, all synced) and sets
// icon, tool tip and entries accordingly.
//
// Lives on the GUI thread. trayNotify and showTooltipSlot may be called from any thread: they
// hand their work to the GUI thread. The machine is driven by this object's own signals; the core
// relays the sync worker's reports into them (queued).
class KDSYNC_EXPORT CoreTray : public QObject {
    Q_OBJECT
public:
    enum StateCode {
        StateLogoff = 0,
        StateWarn = 1,
        StateError = 2,
        StatePause = 3,
        StateSyncing = 4,
        StateSyncDone = 5,
    };

    enum TrayAction {
        ActOpenDir,
        ActWebHome,
        ActSmb,
        ActSmbPreparing,
        ActSmbUnusable,
        ActSmbOpen,
        ActSmbAddPersonal,
        ActSmbPersonal,
        ActSmbGroup,
        ActMediaShow,
        ActRecentFiles,
        ActQuota,
        ActLogin,
        ActSyncNow,
        ActPause,
        ActResume,
        ActSetting,
        ActHelp,
        ActHelpCenter,
        ActFeedback,
        ActAbout,
        ActQuit,
        ActCount
    };

    // Tells whether a balloon link belongs to the service (an http/https URL of one of its own
    // hosts). Links that fail it are never opened.
    using LinkPolicy = std::function<bool(const QUrl&)>;
    // Opens a checked link in the browser; true when it was handed over.
    using LinkOpener = std::function<bool(const QUrl&)>;

    static constexpr int kBalloonMsecs = 5000;
    static constexpr int kAnimationMsecs = 1000;
    static constexpr int kToolTipMax = 120;

    // |presenter| is owned from here on. Nothing is built until createActions/createTrayIcon/
    // createStateMachine run.
    CoreTray(ICoreTrayHost& host, std::unique_ptr<ITrayPresenter> presenter, QObject* parent = nullptr);
    ~CoreTray() override;

    // Default: no link is the service's own (nothing is opened).
    void setLinkPolicy(LinkPolicy policy);
    // Default: the process-wide browser launcher.
    void setLinkOpener(LinkOpener opener);

    // The actions, their groups and the sub-menus; both groups hidden.
    void createActions();
    // The tray menu and the icon (logged-off artwork), shown.
    void createTrayIcon();
    // Routes TooltipHelper's tool tips into showTooltipSlot.
    void connectTooltips();
    // States, transitions, entry and exit handlers; the machine is not started.
    void createStateMachine();
    // Starts the machine: Logoff is entered in the event loop (and asks the host to log in).
    void startStateMachine();

    // After a successful login: logged-in entries shown and enabled, log in hidden and disabled.
    void showLoggedInEntries();

    // A balloon that carries no link (it drops a link left by an earlier balloon).
    void showBalloon(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int msecs);

    // The single entry the recent-files and quota sub-menus get each time the tray menu opens:
    // the sub-menu is to be filled again at the next hover.
    static QString recentFilesPlaceholder();
    static QString quotaPlaceholder();

    // 0..5, see StateCode; 0 until the machine sets it. Safe from any thread.
    int stateCode() const { return m_stateCode.load(); }

    ITrayPresenter& presenter() { return *m_presenter; }
    QStateMachine& machine() { return *m_machine; }
    QAction* action(TrayAction which) const { return m_actions[which]; }
    QActionGroup* loggedInGroup() const { return m_loggedInGroup; }
    QActionGroup* loggedOutGroup() const { return m_loggedOutGroup; }
    QMenu* trayMenu() const { return m_trayMenu; }
    Menu* smbMenu() const { return m_smbMenu; }
    Menu* recentFilesMenu() const { return m_recentMenu; }
    QMenu* quotaMenu() const { return m_quotaMenu; }
    QMenu* helpMenu() const { return m_helpMenu; }
    int animationFrame() const { return m_animationFrame; }
    bool isAnimating() const { return m_animationTimer.isActive(); }
    // The link the next balloon click would open; empty when none is pending.
    QString pendingLink() const { return m_balloonLink; }

signals:
    void loginSuccess();
    void syncErrDetected(QString message);
    void syncErrResolved();
    void syncWarnDetected(QString message);
    void syncWarnResolved();
    void diffDetected();
    void syncFinished();
    void enterPauseState();
    void exitPauseState();

public slots:
    void systemTrayIconAction(QSystemTrayIcon::ActivationReason reason);
    // type: 0 information, 1 warning, 2 new message, 3 error (StatusMsgType). Any thread.
    void trayNotify(const QString& text, int type);
    // Any thread.
    void showTooltipSlot(const QString& text);
    void trayShowError(QString text);
    void onMessageBallonInvoke(QString text, QString title, QString link);
    void onClickedMessageBallon();
    void onUpdateTraySubMenuSlot(traySubMenuUpdate value);
    void animateTrayIcon();
    void onPauseClicked();
    void onResumeClicked();
    void onTransStopped();
    void syncFinishedSlot();
    // The items that wait to be tried again with the last "all synced" (0: none), and the detail
    // that names the first and why: "all synced" then reads "除N个文件外，所有文件都已同步".
    void setWaitingItems(int count, QString detail);

    void onLogoffStateEnter();
    void onSyncingStateEnter();
    void onSyncingStateExit();
    void onWarnStateEnter();
    void onWarnStateExit();
    void onErrorStateEnter();
    void onErrorStateExit();
    void onPauseStateEnter();
    void onPauseStateExit();
    void onSyncDoneStateEnter();

private:
    QString getUrlForJumpingIfNeed();
    bool onGuiThread() const;
    void notifyOnGuiThread(const QString& text, int type);
    void applyToolTip(const QString& text);
    void setIcon(const QString& fileName);
    void resetContextSubMenus();
    // "所有文件都已同步", or its form that names the items that wait.
    QString syncDoneText() const;
    void showSyncDoneToolTip();

    ICoreTrayHost& m_host;
    std::unique_ptr<ITrayPresenter> m_presenter;
    LinkPolicy m_linkPolicy;
    LinkOpener m_linkOpener;

    QAction* m_actions[ActCount] = {};
    QActionGroup* m_loggedInGroup = nullptr;
    QActionGroup* m_loggedOutGroup = nullptr;
    QMenu* m_trayMenu = nullptr;
    Menu* m_smbMenu = nullptr;
    Menu* m_recentMenu = nullptr;
    QMenu* m_quotaMenu = nullptr;
    QMenu* m_helpMenu = nullptr;

    QTimer m_animationTimer;
    QMetaObject::Connection m_animationConnection;
    int m_animationFrame = 1;

    std::unique_ptr<QStateMachine> m_machine;
    std::atomic<int> m_stateCode{StateLogoff};
    QString m_balloonLink;
    int m_waitingCount = 0;
    QString m_waitingDetail;
    QString m_standing;  // the last warning's or error's message: the tool tip while in Warn
};
