/*
 * Runs the core's background helpers and answers requests from the tray. The update checker and
 * the share manager each live on a thread of their own; their cycles and checks reach them as
 * queued calls, and their status messages return to the tray the same way. Feedback, quota and
 * recent files are handled on demand by helpers made at first use. start() should run before the
 * other start methods, because it stores the tray they connect to. stop() ends both threads, and
 * the destructor calls it too.
 */
#include "kdsync/core/CoreServices.h"

#include "kdsync/core/Menu.h"

#include <QAction>
#include <QMenu>
#include <list>

#include "kdsync/core/crash/CrashHandler.h"
#include "kdsync/core/crash/PendingCrashReports.h"
#include "kdsync/core/feedback/LogFeedback.h"
#include "kdsync/core/feedback/QuotaMenu.h"
#include "kdsync/core/feedback/RecentFiles.h"
#include "kdsync/core/tray/CoreTray.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdutils/ThreadHandoff.h"
#include "platform/base/SignalStack.h"
#include "platform/log/kdLog.h"

namespace {

// Ends |thread| and its |object|; one that does not end in time is left running (never waited
// for without a limit, never destroyed while it runs).
template <typename Object>
void endThread(std::unique_ptr<QThread>& thread, std::unique_ptr<Object>& object) {
    if (thread && thread->isRunning()) {
        thread->quit();
        // After a timeout both pointers are released, not reset: destroying a running QThread ends
        // the program, and the object may still be in use there. The members are then null, so a
        // later start can build a new pair.
        if (!thread->wait(CoreServices::kThreadEndWaitMs)) {
            kdLog::logText("kdsync", 300,
                           QStringLiteral("服务线程未能按时结束：%1").arg(thread->objectName()));
            (void)thread.release();
            (void)object.release();
            return;
        }
    }
    // The thread has ended or never ran, so the object can be deleted from here; the caller then
    // resets the thread pointer.
    object.reset();
}

}  // namespace

CoreServices::CoreServices(const CoreServicesOptions& options, UiPrompter& prompter)
    : m_options(options), m_prompter(prompter) {}

CoreServices::~CoreServices() {
    // After an earlier stop() both objects are null and this does nothing.
    stop();
}

QString CoreServices::logFolder() const {
    return m_options.logFolder.isEmpty() ? kdLog::defaultLogDir() : m_options.logFolder;
}

QString CoreServices::crashFolder() const {
    return logFolder() + QStringLiteral("/crash");
}

void CoreServices::installCrashHandler() {
    if (!m_options.crashHandler) {
        return;
    }
    kdcrash::CrashHandlerOptions crash;
    crash.folder = crashFolder();
    if (!kdcrash::installCrashHandler(crash)) {
        kdLog::logText("kdsync", 300, QStringLiteral("错误报告目录不可用，未安装崩溃处理"));
    }
}

void CoreServices::start(CoreTray* tray) {
    // Stored before startUpdateChecker() and startShareManager() run, as they read it once while
    // connecting; without a tray their status messages go nowhere.
    m_tray = tray;
    // Reports of an earlier run go only with the user's consent; each wait is limited. The
    // question does not hold the start: the login and the sync go on while it is open.
    kdcrash::PendingCrashReports(crashFolder()).offerLater(m_prompter, this, m_options.crashReportWaitMs);
}

void CoreServices::startUpdateChecker() {
    // A second call finds m_checker set and keeps the existing checker.
    if (!m_options.updateChecker || m_checker) {
        return;
    }
    CoreTray* tray = m_tray;
    m_updateThread = std::make_unique<QThread>();
    kdsys::giveSignalStack(*m_updateThread);
    m_updateThread->setObjectName(QStringLiteral("update"));
    m_checker = std::make_unique<kdUpdateThreadObj>(m_options.update);
    m_checker->moveToThread(m_updateThread.get());
    connect(m_updateThread.get(), &QThread::started, m_checker.get(), &kdUpdateThreadObj::start,
            Qt::QueuedConnection);
    connect(this, &CoreServices::checkNewApp, m_checker.get(), &kdUpdateThreadObj::checkNewAppSlot,
            Qt::QueuedConnection);
    if (tray) {
        // The tray is told on the GUI thread.
        connect(
            m_checker.get(), &kdUpdateThreadObj::statusMessageReport, tray,
            [tray](QString text, StatusMsgType type) { tray->trayNotify(text, int(type)); },
            Qt::QueuedConnection);
    }
    // Started last, so that the started signal finds its connection and the checker's start() runs
    // in this thread's event loop.
    m_updateThread->start();
}

void CoreServices::startShareManager(const QString& account) {
    // A later login reuses the manager and its thread: only the account is set again and another
    // cycle queued. The connections below are therefore made once per manager.
    if (!m_shares) {
        m_pluginThread = std::make_unique<QThread>();
        kdsys::giveSignalStack(*m_pluginThread);
        m_pluginThread->setObjectName(QStringLiteral("plugin"));
        m_shares = std::make_unique<kdPluginManage>(m_options.netdisk);
        m_shares->moveToThread(m_pluginThread.get());
        connect(this, &CoreServices::checkShareHost, m_shares.get(),
                &kdPluginManage::onCheckSMBHostReachableSlot,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
        connect(this, &CoreServices::pluginChanged, m_shares.get(), &kdPluginManage::onGetPluginSlot,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
        connect(m_shares.get(), &kdPluginManage::reloginSignal, this, &CoreServices::reloginRequested,
                Qt::QueuedConnection);
        if (CoreTray* tray = m_tray) {
            connect(m_shares.get(), &kdPluginManage::UpdateTraySubMenuSignal, tray,
                    &CoreTray::onUpdateTraySubMenuSlot, Qt::QueuedConnection);
            connect(
                m_shares.get(), &kdPluginManage::statusMessageReport, tray,
                [tray](QString text, StatusMsgType type) { tray->trayNotify(text, int(type)); },
                Qt::QueuedConnection);
        }
    }
    m_shares->setSmbAccount(account);
    if (!m_pluginThread->isRunning()) {
        m_pluginThread->start();
    }
    // The first cycle; later ones follow the sync engine's plug-in changes and the retries.
    QMetaObject::invokeMethod(m_shares.get(), "onGetPluginSlot", Qt::QueuedConnection);
}

void CoreServices::stopShareManager() {
    if (!m_shares) {
        // Drives kept from an earlier run of this login go as well: the next login may be
        // another user's.
        kdPluginManage::disconnectLeftDrives(m_options.netdisk);
        return;
    }
    // Drives are disconnected while the manager still exists; endShareManager() alone would leave
    // them connected.
    m_shares->disconnectAllDrives();
    endShareManager();
}

void CoreServices::endShareManager() {
    if (!m_shares) {
        return;
    }
    m_shares->stop();
    // Leaves m_shares null in either outcome, but m_pluginThread only after a timeout, hence the
    // reset that follows.
    endThread(m_pluginThread, m_shares);
    m_pluginThread.reset();
}

void CoreServices::stop() {
    // The drives stay connected when the program ends; the next start adopts them.
    endShareManager();
    if (m_checker) {
        // The checker stops in its own thread, and this waits for it before that thread is told to
        // quit. With the thread not running, nothing there would carry out the call.
        if (m_updateThread->isRunning()) {
            kdUpdateThreadObj* checker = m_checker.get();
            kdthread::runAndWait(checker, [checker]() { checker->stop(); });
        }
        endThread(m_updateThread, m_checker);
        m_updateThread.reset();
    }
}

void CoreServices::commitLog(const QString& account, const QStringList& secrets) {
    // Made and connected once, so repeated commits do not show a result twice.
    if (!m_feedback) {
        m_feedback = std::make_unique<LogFeedback>();
        connect(m_feedback.get(), &LogFeedback::feedbackFinished, this, [this](int result) {
            // The tray is looked up when the result arrives, not when the log is committed.
            if (CoreTray* tray = m_tray) {
                tray->showBalloon(QString(), LogFeedback::resultText(result), QSystemTrayIcon::Information,
                                  5000);
            }
        });
    }
    LogFeedbackOptions options;
    options.logFolder = logFolder();
    options.account = account;
    options.secrets = secrets;
    m_feedback->commit(m_prompter, options);
}

void CoreServices::requestQuota(qint64 userId) {
    if (!m_quota) {
        m_quota = std::make_unique<QuotaMenu>();
    }
    if (CoreTray* tray = m_tray) {
        m_quota->request(tray->quotaMenu(), userId);
    }
}

void CoreServices::browseRecentFiles(const QString& root) {
    CoreTray* tray = m_tray;
    if (!tray) {
        return;
    }
    std::list<std::wstring> files;
    RecordFileHelper::instance().readRecentFiles(files);
    QStringList paths;
    for (const std::wstring& f : files) {
        paths << QString::fromStdWString(f);
    }
    // m_recentPaths changes only when the menu was filled, because locateFile() finds a path by
    // its action's position.
    if (kdrecent::fillMenu(tray->recentFilesMenu(), paths, root)) {
        m_recentPaths = paths;
    }
}

void CoreServices::locateFile(QAction* action, const QString& root) {
    CoreTray* tray = m_tray;
    if (!tray || !action || !tray->recentFilesMenu()) {
        return;
    }
    // The first action maps to m_recentPaths[0], the third to m_recentPaths[2]. An action from
    // another menu gives -1, and one past the stored list has no path; both are ignored.
    const int index = tray->recentFilesMenu()->actions().indexOf(action);
    if (index < 0 || index >= m_recentPaths.size()) {
        return;
    }
    // A shower from the options is preferred; otherwise one is made on first use and kept.
    if (!m_options.shower && !m_ownShower) {
        m_ownShower = std::make_unique<DesktopFolderShower>();
    }
    kdrecent::showInFolder(m_recentPaths[index], root, m_options.shower ? *m_options.shower : *m_ownShower);
}

void CoreServices::openPersonalDrive() {
    if (m_shares) {
        m_shares->openPersonalDrive();
    }
}

void CoreServices::openGroupDrive() {
    if (m_shares) {
        m_shares->openGroupDrive();
    }
}
