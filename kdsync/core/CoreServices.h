#pragma once

// The application core's services besides login and sync: the crash handler and the reports it
// left, the update checker on its thread, the network-disk share manager on the plug-in thread,
// log feedback, the quota and recent-files sub-menus and the web shortcuts of the tray. The core
// owns one and hands it the tray's requests.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <memory>

#include "kdsync/core/netdisk/kdPluginManage.h"
#include "kdsync/core/update/kdUpdateThreadObj.h"
#include "kdsync/kdsync_global.h"

class CoreTray;
class IFolderShower;
class LogFeedback;
class QAction;
class QuotaMenu;
class UiPrompter;

struct KDSYNC_EXPORT CoreServicesOptions {
    // The log folder (log feedback); crash reports lie in its folder "crash". Empty: the
    // client's log folder.
    QString logFolder;
    // Install the handler of fatal signals at start.
    bool crashHandler = true;
    // How long the start waits for the service's answer to each crash report.
    int crashReportWaitMs = 30000;
    // Run the update checker (its configuration file and package folder are the core's).
    bool updateChecker = true;
    UpdateCheckerOptions update;
    PluginManageOptions netdisk;
    // "Show in folder"; null: the desktop's file manager.
    IFolderShower* shower = nullptr;
};

class KDSYNC_EXPORT CoreServices : public QObject {
    Q_OBJECT
public:
    // How long the end waits for a service thread.
    static constexpr int kThreadEndWaitMs = 30000;

    CoreServices(const CoreServicesOptions& options, UiPrompter& prompter);
    ~CoreServices() override;

    QString logFolder() const;
    QString crashFolder() const;

    // First of all at the start: the handler of fatal signals (unless switched off).
    void installCrashHandler();
    // Once the tray exists: the reports of an earlier crash (the user is asked first) and the
    // update thread. |tray| gets the status messages and balloons.
    void start(CoreTray* tray);
    // The update thread (once): its first check follows at once, so it starts when the https
    // choice of the stored settings is in force.
    void startUpdateChecker();
    // The update checker's thread and object (null before start or without the checker).
    kdUpdateThreadObj* updateChecker() const { return m_checker.get(); }
    // After login: the share manager on the plug-in thread, with the account as share user.
    void startShareManager(const QString& account);
    // At log-off: the client's own drives disconnected (also those an earlier run left connected
    // when no manager runs), the plug-in thread ended.
    void stopShareManager();
    kdPluginManage* shareManager() const { return m_shares.get(); }
    // At the end: both threads ended. The client's drives stay connected (only a log-off
    // disconnects them); the share manager of the next start adopts them.
    void stop();

    // ---- tray entries ----
    void commitLog(const QString& account, const QStringList& secrets);
    void requestQuota(qint64 userId);
    void browseRecentFiles(const QString& root);
    void locateFile(QAction* action, const QString& root);
    void openPersonalDrive();
    void openGroupDrive();

signals:
    // Relayed to the update checker (queued): the service rejected this client version.
    void checkNewApp();
    // Relayed to the share manager (queued): the tray menu was opened.
    void checkShareHost();
    // Relayed to the share manager (queued): the service reported changed plug-ins.
    void pluginChanged();
    // The share manager found the login expired for good.
    void reloginRequested(int code);

private:
    // The plug-in thread ended, the drives left as they are.
    void endShareManager();

    CoreServicesOptions m_options;
    UiPrompter& m_prompter;
    QPointer<CoreTray> m_tray;
    // A thread that does not end in time is left to the process's end with its object (a
    // running thread may not be destroyed).
    std::unique_ptr<QThread> m_updateThread;
    std::unique_ptr<kdUpdateThreadObj> m_checker;
    std::unique_ptr<QThread> m_pluginThread;
    std::unique_ptr<kdPluginManage> m_shares;
    std::unique_ptr<LogFeedback> m_feedback;
    std::unique_ptr<QuotaMenu> m_quota;
    std::unique_ptr<IFolderShower> m_ownShower;
    QStringList m_recentPaths;
};
