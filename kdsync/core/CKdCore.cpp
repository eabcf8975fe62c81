// Start-up, wiring, threads and shut-down of the application object; messages of other starts
// and the hand-over to a waiting installer.

#include "kdsync/core/CKdCore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImageReader>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTextCodec>
#include <QUrl>
#include <QWidget>
#include <atomic>

#include "kddb/IDBAccessor.h"
#include "kdfilemanage/FileManage.h"
#include "kdsync/core/CKdMainWindow.h"
#include "kdsync/core/MySaveBehaviorHandler.h"
#include "kdsync/core/TooltipHelper.h"
#include "kdsync/core/tray/CoreTray.h"
#include "kdsync/core/tray/QtTrayPresenter.h"
#include "kdsync/screenshare/VNCControler.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/ui/MessageBoxes.h"
#include "kdsync/ui/UiPrompter.h"
#include "kdsync/ui/kdaboutterviodlg.h"
#include "kdtransfer/CNginXPushHandler.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/Config.h"
#include "kdutils/SyncRootFolders.h"
#include "kdutils/ThreadHandoff.h"
#include "platform/base/PrivateFiles.h"
#include "platform/base/SignalStack.h"
#include "platform/log/kdLog.h"

namespace {

const char* const kCategory = "kdsync";

// The core that runs, for the restart (a static operation).
std::atomic<CKdCore*> g_runningCore{nullptr};

void logLine(int priority, const QString& text) {
    kdLog::logText(kCategory, priority, text);
}

// A regular file of this user (no link) that nobody else may change.
bool isOwnPlainFile(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// The fields that the client itself puts into the invitation: a request never sets them.
bool isOwnInvitationField(const QString& key) {
    return key.compare(QStringLiteral("accessToken"), Qt::CaseInsensitive) == 0 ||
           key.compare(QStringLiteral("streamId"), Qt::CaseInsensitive) == 0;
}

bool isPlainKey(const QString& key) {
    if (key.isEmpty() || key.size() > 64) {
        return false;
    }
    for (const QChar c : key) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                        u == '_' || u == '-' || u == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The sync engine's restart of the program (after a reset of the own space) goes through the
// core's restart, so that it ends through the quit path.
class CoreRestarter : public IProcessRestarter {
public:
    void rebootProcess() override { CKdCore::rebootProcess(); }
};

CoreRestarter& coreRestarter() {
    static CoreRestarter restarter;
    return restarter;
}

}  // namespace

ICoreProcessLauncher::~ICoreProcessLauncher() = default;

bool DetachedProcessLauncher::startDetached(const QString& program, const QStringList& arguments) {
    // The program and each argument go to the new process as they are: no shell sees them.
    return QProcess::startDetached(program, arguments);
}

QString CKdCore::m_strVerificodeSessionID;

CKdCore::CKdCore(const CKdCoreOptions& options)
    : QObject(nullptr),
      m_options(options),
      m_settings(options.db ? options.db : syncDB()),
      m_syncThread(this) {
    m_syncThread.setObjectName(QStringLiteral("sync"));
    m_syncWorker.setProcessRestarter(&coreRestarter());
    // The autostart entry follows the stored choice from the first successful login on: a start
    // that never got past the wizard leaves the desktop's session alone.
    connect(this, &CKdCore::loginSuccess, this, &CKdCore::applyStoredAutoRun);
}

CKdCore::~CKdCore() {
    closeScreenShare();
    // The screen-sharing controller given up at the end of the event loop goes now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    closeLoginFinshThread();
    CKdCore* self = this;
    g_runningCore.compare_exchange_strong(self, nullptr);
    delete m_tray;
    m_tray = nullptr;
    delete m_aboutDlg;
    m_aboutDlg = nullptr;
    delete m_mainWindow;
    m_mainWindow = nullptr;
    removeLoginIdentifier();
    mrSysFolderUnRegister();
    // The behaviour reports still on their way (the quit's report is sent as the loop ends) get a
    // short while to be answered; the API client drops an answer that comes after they went.
    QElapsedTimer wait;
    wait.start();
    auto pending = [this]() {
        for (const auto& report : m_behaviourReports) {
            if (!report->isAnswered()) {
                return true;
            }
        }
        return false;
    };
    while (pending() && wait.elapsed() < kBehaviourReportWaitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    m_behaviourReports.clear();
}

IDBAccessor* CKdCore::db() const {
    return m_options.db ? m_options.db : syncDB();
}

UiPrompter& CKdCore::prompter() {
    if (m_options.prompter) {
        return *m_options.prompter;
    }
    if (!m_ownPrompter) {
        m_ownPrompter = std::make_unique<QtUiPrompter>(m_mainWindow);
    }
    return *m_ownPrompter;
}

ICoreProcessLauncher& CKdCore::launcher() {
    if (m_options.launcher) {
        return *m_options.launcher;
    }
    if (!m_ownLauncher) {
        m_ownLauncher = std::make_unique<DetachedProcessLauncher>();
    }
    return *m_ownLauncher;
}

QString CKdCore::installerFolder() const {
    return m_options.installerFolder.isEmpty() ? kdupdate::defaultPackageFolder() : m_options.installerFolder;
}

void CKdCore::setWebOrvaneUrlPara(const QString& para) {
    m_pendingWebShow = para;
}

// ---- start-up -----------------------------------------------------------------------------------

bool CKdCore::quitToSetupIfHaveNewVerToInst() {
    const std::wstring file = m_options.configFile.toStdWString();
    const wchar_t* configFile = m_options.configFile.isEmpty() ? nullptr : file.c_str();
    wchar_t value[260] = {0};
    getConfig(L"NewVer", L"TervioInstPackagPath", value, 260, configFile);
    const QString package = QString::fromWCharArray(value);
    if (package.isEmpty()) {
        return false;
    }
    // Cleared first: a package that does not start is not tried again.
    setConfig(L"NewVer", L"TervioInstPackagPath", L"", configFile);
    // Only a package that the update checker left in our own private folder is ever started;
    // a path pointing anywhere else is refused.
    const QString folder = installerFolder();
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    const QFileInfo info(package);
    const bool inside = info.isAbsolute() && !canonicalFolder.isEmpty() && kdfs::isPrivateFolder(folder) &&
                        QFileInfo(info.absolutePath()).canonicalFilePath() == canonicalFolder &&
                        isOwnPlainFile(info.absoluteFilePath()) &&
                        kdupdate::verifyWaitingPackage(info.absoluteFilePath(), m_options.configFile);
    if (!inside) {
        logLine(
            kdLog::KD_ERROR,
            QStringLiteral("安装包不在客户端的更新目录中，拒绝启动：%1").arg(kdLog::escapeControls(package)));
        // Nothing was handed over: the client starts as usual.
        return false;
    }
    // The form decides how it starts: an installer program itself, the Debian package through
    // the system's installer. A package of no usable form is not started either.
    QString program, why;
    QStringList arguments;
    if (!kdupdate::installerCommand(info.absoluteFilePath(), m_options.packageTools, program, arguments,
                                    &why)) {
        logLine(
            kdLog::KD_ERROR,
            QStringLiteral("安装包无法启动（%1），拒绝启动：%2").arg(why, kdLog::escapeControls(package)));
        return false;
    }
    if (!launcher().startDetached(program, arguments)) {
        logLine(kdLog::KD_ERROR, QStringLiteral("启动安装包失败"));
    }
    return true;
}

bool CKdCore::loadPlugins(QString& failedName) {
    // The Chinese text codecs (GBK) and the JPEG image format must be at hand.
    if (!QTextCodec::codecForName("GBK")) {
        failedName = QStringLiteral("GBK codec");
        return false;
    }
    if (!QImageReader::supportedImageFormats().contains("jpeg")) {
        failedName = QStringLiteral("qjpeg");
        return false;
    }
    return true;
}

void CKdCore::centerWidget(QWidget* widget) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!widget || !screen) {
        return;
    }
    QRect rect = widget->frameGeometry();
    rect.moveCenter(screen->geometry().center());
    widget->move(rect.topLeft());
}

int CKdCore::run(QApplication* app) {
    makeServices();
    if (quitToSetupIfHaveNewVerToInst()) {
        return 0;
    }
    logLine(kdLog::KD_INFO, QString());
    logLine(kdLog::KD_INFO, QStringLiteral("Tervio程序启动"));
    m_app = app;
    QString failed;
    if (!loadPlugins(failed)) {
        prompter().info(
            QStringLiteral("error"),
            QStringLiteral("Unable to load lib %1, reinstall the application is suggested.").arg(failed));
        kdLog::logText(kCategory, 0, QStringLiteral("%1 插件装载出错").arg(failed));
        QThread::msleep(1);
        return 1;
    }
    g_runningCore = this;
    // The host's signals (connected by name: the host's application class declares them). A
    // message is taken from the event loop, after the host's socket handler has returned: what it
    // starts may ask the user, and the socket may be gone by the answer.
    if (app && app->metaObject()->indexOfSignal("messageReceived(QString)") >= 0) {
        connect(app, SIGNAL(messageReceived(QString)), this, SLOT(otherInstNotify(QString)),
                Qt::QueuedConnection);
    }
    // The session's end (log-off) takes the quit path, whatever question is open.
    if (app) {
        app->installEventFilter(this);
    }
    QApplication::setQuitOnLastWindowClosed(false);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    m_mainWindow = new CKdMainWindow();
    centerWidget(m_mainWindow);

    std::unique_ptr<ITrayPresenter> presenter =
        m_options.makeTrayPresenter ? m_options.makeTrayPresenter() : std::make_unique<QtTrayPresenter>();
    m_tray = new CoreTray(*this, std::move(presenter));
    m_tray->setLinkPolicy([](const QUrl& url) { return TervioAPI::isServiceWebUrl(url.toString()); });
    m_tray->createActions();
    m_tray->createTrayIcon();
    m_tray->connectTooltips();
    TooltipHelper::instance().showTooltip(QStringLiteral("正在启动Tervio..."));
    m_tray->createStateMachine();
    if (IDBAccessor* database = db()) {
        connect(database, &IDBAccessor::reloginSignal, this, &CKdCore::reloginSlot, Qt::QueuedConnection);
    }

    m_syncWorker.moveToThread(&m_syncThread);
    m_services->start(m_tray);
    makeConnections();
    m_tray->startStateMachine();
    const int result = QApplication::exec();
    closeLoginFinshThread();
    m_services->stop();
    logLine(kdLog::KD_INFO, QStringLiteral("Tervio程序退出，结果：%1").arg(result));
    return result;
}

void CKdCore::makeConnections() {
    qRegisterMetaType<StatusMsgType>("StatusMsgType");
    qRegisterMetaType<traySubMenuUpdate>("traySubMenuUpdate");
    CKdSyncThread* worker = &m_syncWorker;
    CoreTray* tray = m_tray;
    // Everything the worker reports reaches the tray and the core queued, on the GUI thread.
    connect(
        worker, &CKdSyncThread::statusMessageReport, tray,
        [tray](QString text, StatusMsgType type) { tray->trayNotify(text, int(type)); },
        Qt::QueuedConnection);
    connect(worker, &CKdSyncThread::updateAppSignal, this, &CKdCore::updateAppSignal, Qt::QueuedConnection);
    connect(tray, &CoreTray::enterPauseState, worker, &CKdSyncThread::pauseSlot, Qt::QueuedConnection);
    connect(tray, &CoreTray::exitPauseState, worker, &CKdSyncThread::resumeSlot, Qt::QueuedConnection);
    connect(worker, &CKdSyncThread::messageBallonInvoke, tray, &CoreTray::onMessageBallonInvoke,
            Qt::QueuedConnection);
    connect(worker, &CKdSyncThread::rootDirDeleted, this, &CKdCore::onRootDirDeleted, Qt::QueuedConnection);
    connect(worker, &CKdSyncThread::removalsHeld, this, &CKdCore::onRemovalsHeld, Qt::QueuedConnection);
    connect(worker, &CKdSyncThread::removalsHeldEnded, this, &CKdCore::onRemovalsHeldEnded,
            Qt::QueuedConnection);
    connect(worker, &CKdSyncThread::rootDirRestored, this, &CKdCore::onRootDirRestored, Qt::QueuedConnection);
    connect(worker, &CKdSyncThread::reloginSignal, this, &CKdCore::reloginSlot, Qt::QueuedConnection);
    connect(worker, QOverload<QString>::of(&CKdSyncThread::syncErrDetected), tray, &CoreTray::syncErrDetected,
            Qt::QueuedConnection);
    connect(worker, &CKdSyncThread::syncErrResolved, tray, &CoreTray::syncErrResolved, Qt::QueuedConnection);
    connect(worker, QOverload<QString>::of(&CKdSyncThread::syncWarnDetected), tray,
            &CoreTray::syncWarnDetected, Qt::QueuedConnection);
    connect(worker, &CKdSyncThread::syncWarnResolved, tray, &CoreTray::syncWarnResolved,
            Qt::QueuedConnection);
    // The items that wait reach the tray before the "all synced" they come with.
    connect(worker, &CKdSyncThread::itemsWaiting, tray, &CoreTray::setWaitingItems, Qt::QueuedConnection);
    connect(worker, &CKdSyncThread::itemsWaiting, this, &CKdCore::onItemsWaiting, Qt::QueuedConnection);
    connect(worker, &CKdSyncThread::syncFinished, tray, &CoreTray::syncFinishedSlot, Qt::QueuedConnection);
    connect(worker, &CKdSyncThread::diffDetected, tray, &CoreTray::diffDetected, Qt::QueuedConnection);
    // The sync-now entry reaches the worker through the tray (syncAtOnce), once per click.
    connect(this, &CKdCore::loginSuccess, tray, &CoreTray::loginSuccess);
    connect(this, &CKdCore::updateAppSignal, m_services.get(), &CoreServices::checkNewApp);
    connect(this, &CKdCore::checkSMBHostReachableSignal, m_services.get(), &CoreServices::checkShareHost);
    connect(worker, &CKdSyncThread::pluginChangedSignal, m_services.get(), &CoreServices::pluginChanged,
            Qt::QueuedConnection);
    connect(m_services.get(), &CoreServices::reloginRequested, this, &CKdCore::reloginSlot,
            Qt::QueuedConnection);
}

// ---- threads ------------------------------------------------------------------------------------

void CKdCore::startLoginFinshThread() {
    if (m_syncThread.isRunning()) {
        return;
    }
    if (m_syncWorker.thread() != &m_syncThread) {
        m_syncWorker.moveToThread(&m_syncThread);
    }
    m_watcher = std::make_unique<FileManage>();
    m_processor = std::make_unique<TaskProcessor>(db());
    m_processor->connectApi(TervioAPI::getInstance());
    m_syncWorker.setProcessor(m_processor.get());
    m_syncWorker.setWatcher(m_watcher.get());
    // The push channel is made in the sync thread, where it lives, before the worker starts.
    connect(
        &m_syncThread, &QThread::started, &m_syncWorker,
        [this]() {
            kdsys::ensureSignalStack();
            m_push = std::make_unique<CNginXPushHandler>();
            m_syncWorker.setPushChannel(m_push.get());
            m_syncWorker.start();
        },
        Qt::DirectConnection);
    m_syncThread.start(QThread::InheritPriority);
    // The network-disk share manager would start on its own thread here; it is not part of the
    // client yet.
}

void CKdCore::closeLoginFinshThread() {
    if (!m_syncThread.isRunning() || !releaseSyncThreadFromSettingDlg()) {
        return;
    }
    // The worker's timer and the push channel belong to the sync thread: stopped and released
    // there, then the thread ends and is waited for before anything it used goes.
    kdthread::runAndWait(&m_syncWorker, [this]() {
        m_syncWorker.stopTimers();
        m_syncWorker.setPushChannel(nullptr);
        m_push.reset();
    });
    m_syncThread.quit();
    m_syncThread.wait();
    disconnect(&m_syncThread, &QThread::started, &m_syncWorker, nullptr);
    m_processor.reset();
    m_watcher.reset();
}

void CKdCore::mainExecQuit(int code) {
    m_quitting = true;
    // No open question keeps the client: each closes as answered "no".
    prompter().closeQuestions();
    closeOpenQuestionBoxes();
    closeScreenShare();
    closeLoginFinshThread();
    // The service threads end after the event loop (run).
    QCoreApplication::exit(code);
}

bool CKdCore::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Quit && watched == m_app) {
        kdLog::logText(kCategory, kdLog::KD_INFO, QStringLiteral("会话结束，程序退出"));
        if (!m_quitting) {
            onQuit();
        }
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void CKdCore::onQuit() {
    SaveUserBehavior(UserBehaviorQuit);
    closeLoginFinshThread();
    mainExecQuit(0);
}

void CKdCore::reloginSlot(int code) {
    if (m_quitting) {
        return;
    }
    // Without a person at a desktop (or for another cause than refused tokens) the client ends
    // with the code and the host decides.
    if (code != kRelogoffCode || !m_options.attended || !m_options.loginUi || m_global.curUserID == 0) {
        mainExecQuit(code);
        return;
    }
    if (m_reexamining) {
        // The password check is already open.
        return;
    }
    if (m_sessionEndedClock.isValid() && m_sessionEndedClock.elapsed() < kSessionEndQuietMs) {
        logLine(kdLog::KD_ERROR, QStringLiteral("服务端在%1分钟内再次结束会话，不再自动重新登录，程序退出")
                                     .arg(kSessionEndQuietMs / 60000));
        mainExecQuit(code);
        return;
    }
    logLine(kdLog::KD_INFO, QStringLiteral("服务端结束了会话，停止同步并验证用户身份"));
    // The sync waits for the check: nothing is sent with the refused tokens meanwhile.
    m_reexamining = true;
    closeLoginFinshThread();
    // The service refused the session (its refresh too): the password check of the stored
    // account, whose other choices (another account, exit) end the program themselves.
    const int r = examUserIdentity();
    m_reexamining = false;
    if (m_quitting || r == kChangeUserChosen || r == kExitChosen) {
        return;
    }
    if (r != 0) {
        logLine(kdLog::KD_ERROR, QStringLiteral("重新登录失败：%1，程序退出").arg(r));
        mainExecQuit(code);
        return;
    }
    m_sessionEndedClock.start();
    logLine(kdLog::KD_INFO, QStringLiteral("重新验证完成，继续同步"));
    // The sync starts anew: an error the tray showed until the check (the service out of reach
    // until it answered that the session was over, say) is no longer the sync's state.
    if (m_tray) {
        emit m_tray->syncErrResolved();
    }
    startLoginFinshThread();
}

bool CKdCore::startHostAgain(ICoreProcessLauncher& starter) {
    const bool started = starter.startDetached(QCoreApplication::applicationFilePath(),
                                               QStringList{QStringLiteral("-delay"), QStringLiteral("1500")});
    if (!started) {
        logLine(kdLog::KD_ERROR, QStringLiteral("无法重新启动程序"));
    }
    return started;
}

void CKdCore::rebootProcess() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        return;
    }
    // Carried out on the GUI thread, whoever asks.
    QMetaObject::invokeMethod(
        app,
        []() {
            CKdCore* core = g_runningCore.load();
            ICoreProcessLauncher* starter = core ? &core->launcher() : nullptr;
            DetachedProcessLauncher plain;
            if (!starter) {
                starter = &plain;
            }
            startHostAgain(*starter);
            // This process ends through the ordinary quit path; no process is killed by name.
            if (core) {
                core->mainExecQuit(0);
            } else {
                QCoreApplication::exit(0);
            }
        },
        Qt::QueuedConnection);
}

// ---- messages of other starts -------------------------------------------------------------------

QString CKdCore::parseWebShowParameter(const QString& text) {
    const int mark = text.indexOf(QLatin1Char('?'));
    const QString query = mark < 0 ? text : text.mid(mark + 1);
    QStringList out;
    QStringList seen;
    for (const QString& item : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const int eq = item.indexOf(QLatin1Char('='));
        const QString key = QUrl::fromPercentEncoding((eq < 0 ? item : item.left(eq)).toUtf8());
        if (!isPlainKey(key) || isOwnInvitationField(key) || seen.contains(key)) {
            continue;
        }
        if (eq < 0) {
            seen << key;
            out << key;
            continue;
        }
        const QString value = QUrl::fromPercentEncoding(item.mid(eq + 1).toUtf8());
        bool plain = value.size() <= 1024;
        for (const QChar c : value) {
            plain = plain && c.isPrint();
        }
        if (!plain) {
            continue;
        }
        seen << key;
        // Encoded again: the value can only ever be one form field's value.
        out << key + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(value));
    }
    return out.join(QLatin1Char('&'));
}

void CKdCore::otherInstNotify(const QString& text) {
    if (takeHeldDeletionsAnswer(text)) {
        return;
    }
    if (text == QStringLiteral("activate!")) {
        logLine(kdLog::KD_INFO, QStringLiteral("程序再次启动，激活当前实例"));
        if (QWidget* modal = QApplication::activeModalWidget()) {
            modal->activateWindow();
            modal->raise();
        } else if (m_tray) {
            showBalloon(QString(), QStringLiteral("Tervio程序已经启动，请右击托盘图标浏览菜单"), 2000);
        }
        return;
    }
    if (m_global.curUserID == 0) {
        logLine(kdLog::KD_INFO, QStringLiteral("未登录，忽略屏幕共享请求"));
        return;
    }
    const QString parameter = parseWebShowParameter(text);
    if (parameter.isEmpty()) {
        logLine(kdLog::KD_WARN, QStringLiteral("屏幕共享请求无可用参数，已忽略"));
        return;
    }
    // Kept as the pending show; it starts only after the user agreed.
    m_pendingWebShow = parameter;
    if (m_loginFinished) {
        startPendingWebShow();
    }
}

void CKdCore::startPendingWebShow() {
    if (m_pendingWebShow.isEmpty()) {
        return;
    }
    const QString parameter = m_pendingWebShow;
    m_pendingWebShow.clear();
    if (!m_screenShare) {
        logLine(kdLog::KD_WARN, QStringLiteral("屏幕共享不可用，请求已忽略"));
        return;
    }
    // The controller asks the user (once) before a show a web page asked for; the question does
    // not wait, so neither the login nor the sync waits for the answer. The balloon follows a yes
    // (webShowStarted).
    m_screenShare->startDemo(1, parameter);
}

void CKdCore::showBalloon(const QString& title, const QString& text, int msecs) {
    if (m_tray) {
        m_tray->showBalloon(title, text, QSystemTrayIcon::Information, msecs);
    }
}
