#pragma once

// The application object of the client. The host program creates one inside its QApplication and
// calls run(), which returns when the event loop ends: it owns the tray (CoreTray), drives login
// and log-off, holds the settings records and runs the sync worker on a thread of its own.
//
// The sources are split by concern: CKdCore.cpp (start-up, wiring, threads, shut-down, messages
// of other starts, the waiting installer), CKdCoreLogin.cpp (login, re-login, log-off),
// CKdCoreVerificode.cpp (the verification-code service of the login dialogs),
// CKdCoreTrayHost.cpp (what the tray asks of the core) and CKdCoreScreenShare.cpp (the
// screen-sharing controller of a login).

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "kddb/DbRecords.h"
#include "kdsync/core/CoreServices.h"
#include "kdsync/core/MySaveBehaviorHandler.h"
#include "kdsync/core/login/ILoginUi.h"
#include "kdsync/core/settings/CoreSettings.h"
#include "kdsync/core/tray/ICoreTrayHost.h"
#include "kdsync/core/tray/TrayTypes.h"
#include "kdsync/kdsync_global.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdsync/ui/CKdSettingDlg.h"
#include "kdtvsdk/CmdFeedback.h"

class CKdMainWindow;
class CNginXPushHandler;
class CoreTray;
class FileManage;
class IDBAccessor;
class ITrayPresenter;
class QWidget;
class TaskProcessor;
class UiPrompter;
class VNCControler;
class kdaboutterviodlg;
struct ScreenShareServices;

// Starts another program detached, with an argument vector (never through a shell).
class KDSYNC_EXPORT ICoreProcessLauncher {
public:
    virtual ~ICoreProcessLauncher();
    virtual bool startDetached(const QString& program, const QStringList& arguments) = 0;
};

// QProcess::startDetached with the program and its arguments as they are.
class KDSYNC_EXPORT DetachedProcessLauncher : public ICoreProcessLauncher {
public:
    bool startDetached(const QString& program, const QStringList& arguments) override;
};

// A behaviour report that notes when the API client has answered it.
class KDSYNC_EXPORT CoreBehaviourReport : public MySaveBehaviorHandler {
public:
    using MySaveBehaviorHandler::MySaveBehaviorHandler;
    void OnCallback(int result) override {
        MySaveBehaviorHandler::OnCallback(result);
        m_answered = true;
    }
    bool isAnswered() const { return m_answered; }

private:
    bool m_answered = false;  // GUI thread only
};

// What the core is built with; every member has a working default.
struct KDSYNC_EXPORT CKdCoreOptions {
    // The local database; null: the sync engine's (syncDB()).
    IDBAccessor* db = nullptr;
    // The password re-check and the wizard; required for any login (null: every interactive step
    // ends the program with 0).
    ILoginUi* loginUi = nullptr;
    // Makes the tray icon; empty: the desktop's notification area (QtTrayPresenter).
    std::function<std::unique_ptr<ITrayPresenter>()> makeTrayPresenter;
    // The questions to the user; null: Qt's message boxes.
    UiPrompter* prompter = nullptr;
    // The client's configuration file (the waiting installer's key); empty: the per-user default.
    QString configFile;
    // The only folder from which a waiting installer package is ever started; empty: "updates"
    // in the client's data folder. It must be a folder of this user that nobody else can enter.
    QString installerFolder;
    // The programs that hand a downloaded Debian package to the system's installer.
    kdupdate::PackageTools packageTools;
    // Starts the installer and the restarted host; null: DetachedProcessLauncher.
    ICoreProcessLauncher* launcher = nullptr;
    // A person at a desktop: a log-off for a new login starts the host again (as a restart does),
    // so that the login wizard follows; otherwise run only ends with 773 and the host decides.
    bool restartForNewLogin = false;
    // A person is there to answer questions (a desktop). Without one, questions that would cost
    // the user data or the stored login are not asked: the client holds and says why instead.
    bool attended = false;
    // Makes the screen-sharing controller of a login from the services the core fills in; empty:
    // the controller with its own dialog and web show.
    std::function<std::unique_ptr<VNCControler>(const ScreenShareServices&)> makeScreenShare;
    // The background login's retry interval while the network is down.
    int tokenRetryIntervalMs = 5000;
    // What the preferences dialog uses; its database and prompter default to the ones above.
    SettingDlgServices settingDlg;
    // Crash reports, update checker, network-disk shares, feedback (the configuration file and the
    // package folder of the update checker are the core's own).
    CoreServicesOptions services;
};

class KDSYNC_EXPORT CKdCore : public QObject, public ICoreTrayHost {
    Q_OBJECT
public:
    // Results of the background login besides KD_OK and KD_NETWORK_ERR_OF_OTHER_REASON.
    enum LoginResult {
        kNoUsableUser = -23,
        kChangeUserChosen = -24,
        kExitChosen = -25,
    };
    // run's result for a log-off before a new login.
    static constexpr int kRelogoffCode = 773;
    // How long the end waits for behaviour reports still on their way.
    static constexpr int kBehaviourReportWaitMs = 3000;
    // At a desktop, a session the service ended leads to the password check; when the service
    // ends it again within this time of a passed check, the client ends with kRelogoffCode
    // instead of asking again (no loop).
    static constexpr qint64 kSessionEndQuietMs = 5 * 60 * 1000;

    explicit CKdCore(const CKdCoreOptions& options = CKdCoreOptions());
    ~CKdCore() override;

    // The screen show the host was started for; used once after the next login.
    void setWebOrvaneUrlPara(const QString& para);
    // The start-up sequence; returns the event loop's result, or 0 (installer handed over) or 1
    // (a required Qt plug-in is missing) without one.
    int run(QApplication* app);
    // Starts the host program again with "-delay" "1500" and ends this process through the
    // core's quit path (or the application's end when no core runs).
    static void rebootProcess();

    // A yes/no message box with the given icon: true when |yesText| was clicked. Nothing in the
    // client asks it (the questions go through the prompter); kept for the host program.
    static bool showMessageBox(const QString& title, const QString& text, QMessageBox::Icon icon,
                               const QString& yesText, const QString& noText);

    // The verification-code service of the login dialogs; each waits at most kVerificodeWaitMs.
    static bool getVerificode(QPixmap& picture);
    static bool confirmVerificode(const QString& code);
    static constexpr int kVerificodeWaitMs = 2000;
    // The id under which the service pairs a picture with its confirmation.
    static QString m_strVerificodeSessionID;

    // The query of a screen-show request: the part after the first '?' (the whole text without
    // one), split into its fields; each field percent-decoded, checked and encoded again, so that
    // it stays one field of the invitation's form body. Fields the client sets itself
    // ("accessToken", "streamId"), keys that are not plain names and values with control
    // characters are dropped. Empty when nothing remains.
    static QString parseWebShowParameter(const QString& text);

    // ---- state, for the host and the tests ----
    const GlobalSettingInfo& globalSettings() const { return m_global; }
    const UserSettingInfo& userSettings() const { return m_user; }
    const LoginUserRecord& loginRecord() const { return m_loginRecord; }
    QString pendingWebShow() const { return m_pendingWebShow; }
    CoreTray* tray() const { return m_tray; }
    QTimer& tokenRetryTimer() { return m_tokenRetryTimer; }
    CKdSyncThread& syncWorker() { return m_syncWorker; }
    QThread& syncThread() { return m_syncThread; }
    bool isSyncRunning() const { return m_syncThread.isRunning(); }
    // The sync folder is lost and the client waits for it.
    bool isSyncRootLost() const { return m_rootDirLost; }
    // The preferences dialog (null when none exists) and the about dialog (null before first use).
    CKdSettingDlg* settingDlg() const { return m_settingDlg; }
    kdaboutterviodlg* aboutDlg() const { return m_aboutDlg; }
    // The screen-sharing controller of the login (null before the login and after the log-off).
    VNCControler* screenShare() const { return m_screenShare.get(); }
    CoreServices* services() const { return m_services.get(); }

    // ---- ICoreTrayHost ----
    void login() override;
    void onLoginFinish() override;
    bool hasStoredUser() const override { return m_global.curUserID != 0; }
    bool isDesktopNotify() const override { return m_global.isDesktopNotify; }
    void abortWarningSolving() override;
    void abortErrorSolving() override;
    void refreshShellAfterSync() override;
    void syncAtOnce() override;
    void openDir() override;
    void openDir(QString& path) override;
    void launchWebSite() override;
    void helpCenter() override;
    void onCommitLog() override;
    void aboutTervioInfo() override;
    void onQuit() override;
    void config() override;
    void onOpenSmb() override;
    void onAddPersonalSmb() override;
    void onOpenPersonalSmb() override;
    void onOpenGroupSmb() override;
    void onMediaShowOperateSlot() override;
    void browseRecentlyFiles() override;
    void reqQuotaInfo() override;
    void LocateFile(QAction* action) override;
    bool raiseVisibleWindow() override;
    void emitCheckSmbHostReachable() override;
    QString hotKeyText() const override;

signals:
    void loginSuccess();
    void updateAppSignal();
    void checkSMBHostReachableSignal();

public slots:
    void logoff(int code);
    void relogoff();
    void ableToQuitOffSafelySlot(int code);
    void reloginSlot(int code);
    void otherInstNotify(const QString& text);
    void retryRefrashTokenSlot();
    // |replaced|: another folder stands under the sync folder's name (else it is missing).
    void onRootDirDeleted(bool replaced = false);
    // A local pass holds removes that would empty a space, or the held removes now cover another
    // number of files (CKdCoreHeldRemovals.cpp).
    void onRemovalsHeld(qlonglong spaceId, qlonglong removedFiles, qlonglong recordedFiles, QString folder);
    // The space holds no removes any more: the question and the warning go.
    void onRemovalsHeldEnded(qlonglong spaceId);
    // A later start handed over an answer to the held removes (tervio --held-deletions): true
    // when |text| was one.
    bool takeHeldDeletionsAnswer(const QString& text);
    void onRootDirRestored();
    // With every "all synced": |count| items wait to be tried again, |detail| names the first
    // and why. A change is logged and, without a desktop, said on stderr.
    void onItemsWaiting(int count, QString detail);
    void mainExecQuit(int code);
    // The preferences dialog's results.
    void finishSetting();
    void setGlobalSetting();
    void closeSettingDlg();

protected:
    // The session's end (QEvent::Quit to the application) goes through onQuit.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void gotologin();
    int backgroundLogin();
    int reloginMove();
    int examUserIdentity();
    void prepareCallPerformLogin();
    void performLogin();
    int saveUserGroupInfo();
    void postLogin() {}
    void startLoginFinshThread();
    void closeLoginFinshThread();
    bool quitToSetupIfHaveNewVerToInst();
    bool loadPlugins(QString& failedName);
    void centerWidget(QWidget* widget);
    bool createLoginIdentifier();
    void removeLoginIdentifier();
    // Makes the preferences dialog (hidden) and connects it to the core and the sync worker.
    void initSettingDlgAfterLogin();

private:
    void SaveUserBehavior(UserBehaviorType type);
    void makeConnections();
    void showBalloon(const QString& title, const QString& text, int msecs);
    // The pending screen show, handed to the screen-sharing controller (which asks the user).
    void startPendingWebShow();
    // The screen-sharing controller of a login (CKdCoreScreenShare.cpp).
    void createScreenShare();
    void closeScreenShare();
    QString installerFolder() const;
    IDBAccessor* db() const;
    UiPrompter& prompter();
    ICoreProcessLauncher& launcher();
    // Starts the host program again, delayed until this process has gone; false when it failed.
    static bool startHostAgain(ICoreProcessLauncher& starter);
    // The auto-run choice of the settings record made true: the autostart entry written or removed.
    void applyAutoRunChoice();
    // The stored choice applied once a run, at its first successful login (never before one): the
    // entry and the choice agree from the first login on, not only after the preferences were
    // confirmed.
    void applyStoredAutoRun();
    // The suggested sync folder of a new login: "Vantrel" in the home folder. It takes the place
    // of getNonRootFixedDriveSet, the search of the fixed drives other than the system's, which
    // has no counterpart without drive letters.
    static QString defaultNewRootDir();
    // Opens |folder| in the file manager when it is the sync folder or lies below it.
    bool openSyncFolder(const QString& folder);
    void notAvailable(const char* entry);
    // The sync worker waits in its quit-done call while the preferences move the sync folder:
    // frees it before the sync thread is waited for; false when the GUI thread is inside the move
    // itself (the thread can only be closed once the move has returned).
    bool releaseSyncThreadFromSettingDlg();
    void VNCHotKeyChanged();
    // Makes the services (once) and installs the crash handler (CKdCoreServices.cpp).
    void makeServices();
    // The stored user's proxy and speed limits, before the start's first request; at the login,
    // the logged-in user's (CKdCoreNetwork.cpp).
    void applyStoredUserNetwork();
    void applyLoginNetwork();

    CKdCoreOptions m_options;
    mutable kdsettings::CoreSettings m_settings;
    std::vector<std::unique_ptr<CoreBehaviourReport>> m_behaviourReports;
    QApplication* m_app = nullptr;
    QTimer m_tokenRetryTimer;
    CKdMainWindow* m_mainWindow = nullptr;
    CoreTray* m_tray = nullptr;
    CKdSyncThread m_syncWorker;
    QThread m_syncThread;
    // The engine's parts that live for one login: made when the sync thread starts, gone when it
    // ends (the push channel lives in the sync thread).
    std::unique_ptr<TaskProcessor> m_processor;
    std::unique_ptr<FileManage> m_watcher;
    std::unique_ptr<CNginXPushHandler> m_push;
    GlobalSettingInfo m_global;
    UserSettingInfo m_user;
    // The settings applyStoredUserNetwork put in force, until the login takes over.
    std::optional<UserSettingInfo> m_startNetwork;
    LoginUserRecord m_loginRecord;
    QString m_pendingWebShow;
    std::unique_ptr<UiPrompter> m_ownPrompter;
    std::unique_ptr<ICoreProcessLauncher> m_ownLauncher;
    std::unique_ptr<CoreServices> m_services;
    bool m_loginFinished = false;
    bool m_quitting = false;
    bool m_autoRunApplied = false;
    // The sync folder is lost; the open question about it (its context object: deleting it closes
    // the question unanswered).
    bool m_rootDirLost = false;
    QPointer<QObject> m_rootLostQuestion;
    // The items that waited at the last "all synced" (see onItemsWaiting).
    int m_waitingCount = 0;
    QString m_waitingDetail;
    // The password check after the service ended the session is open; when the last one passed.
    bool m_reexamining = false;
    QElapsedTimer m_sessionEndedClock;
    QPointer<CKdSettingDlg> m_settingDlg;
    QMetaObject::Connection m_quitDoneConnection;
    // > 0 while the GUI thread runs the sync-folder move for the waiting sync worker.
    int m_rootDirMoveDepth = 0;
    // The sync thread was to be closed during the move: closed once the move has returned.
    bool m_closeAfterMove = false;
    kdaboutterviodlg* m_aboutDlg = nullptr;
    std::unique_ptr<VNCControler> m_screenShare;
    // A space whose removes were reported held: its folder, and the question asked about them
    // while it is open (deleting it takes the question back).
    struct HeldRemovalsShown {
        QString folder;
        QPointer<QObject> question;
    };
    std::map<qlonglong, HeldRemovalsShown> m_heldRemovals;
};
