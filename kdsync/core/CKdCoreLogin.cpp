// Login, re-login and log-off of the application object.

#include <QDateTime>
#include <QDir>
#include <atomic>
#include <cstdio>

#include "kddb/IDBAccessor.h"
#include "kdsync/core/CKdCore.h"
#include "kdsync/core/MySaveBehaviorHandler.h"
#include "kdsync/core/TooltipHelper.h"
#include "kdsync/core/settings/SettingEffects.h"
#include "kdsync/core/tray/CoreTray.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "kdsync/sync/spaces/SyncRootIdentity.h"
#include "kdsync/sync/tasks/down/FolderWrites.h"
#include "kdsync/ui/UiPrompter.h"
#include "kdsync/ui/kdRootDirDeletedNotify.h"
#include "kdtransfer/SyncSourcer.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/SyncRootFolders.h"
#include "platform/log/kdLog.h"

namespace {

const char* const kCategory = "kdsync";

void logLine(int priority, const QString& text) {
    kdLog::logText(kCategory, priority, text);
}

// Set while a retry of the background login runs: a password dialog of an earlier retry can
// still be open when the timer fires again.
std::atomic<bool> g_retrying{false};

}  // namespace

// ---- login --------------------------------------------------------------------------------------

void CKdCore::login() {
    if (m_options.loginUi && m_options.loginUi->isWizardRunning()) {
        m_options.loginUi->raiseWizard();
        return;
    }
    if (m_tokenRetryTimer.isActive()) {
        logLine(kdLog::KD_ERROR, QStringLiteral("此时有网络故障，云盘正在重试连接中，跳过当前流程"));
        return;
    }
    m_settings.showFixBugDescriptionIfExist(
        [this](const QString& title, const QString& text, int msecs) { showBalloon(title, text, msecs); });
    const int r = m_settings.loadGlobalSettingInfo(m_global);
    if (r == 0) {
        // Before the update check and the token refresh: the network may need the user's proxy.
        applyStoredUserNetwork();
    }
    if (m_services) {
        m_services->startUpdateChecker();
    }
    if (r == 0) {
        gotologin();
    } else {
        if (r != kdsettings::kNoStoredUser) {
            logLine(kdLog::KD_ERROR, QStringLiteral("读取全局设置失败：%1").arg(r));
        }
        performLogin();
    }
}

void CKdCore::gotologin() {
    const int r = backgroundLogin();
    switch (r) {
        case KD_OK:
            emit loginSuccess();
            break;
        case kChangeUserChosen:
        case kExitChosen:
            break;
        case KD_NETWORK_ERR_OF_OTHER_REASON: {
            const QString text = QStringLiteral("请检查网络状况，当前连接服务器出现异常，正在重试连接中...");
            logLine(kdLog::KD_INFO, text);
            const QString proxy = kdsettings::proxyTroubleText();
            if (!proxy.isEmpty()) {
                logLine(kdLog::KD_WARN, proxy);
            }
            TooltipHelper::instance().showTooltip(proxy.isEmpty() ? text : text + QLatin1Char('\n') + proxy);
            // Queued: the retry may open the password window, which is not to run inside the
            // timer's own signal.
            connect(&m_tokenRetryTimer, &QTimer::timeout, this, &CKdCore::retryRefrashTokenSlot,
                    Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
            m_tokenRetryTimer.setInterval(m_options.tokenRetryIntervalMs);
            m_tokenRetryTimer.setSingleShot(false);
            m_tokenRetryTimer.start();
            break;
        }
        default:
            prepareCallPerformLogin();
            break;
    }
}

void CKdCore::retryRefrashTokenSlot() {
    bool expected = false;
    if (!g_retrying.compare_exchange_strong(expected, true)) {
        return;
    }
    const int r = reloginMove();
    if (r == 0) {
        m_tokenRetryTimer.stop();
        emit loginSuccess();
    } else if (r == kChangeUserChosen || r == kExitChosen) {
        // The program is already ending.
        m_tokenRetryTimer.stop();
    }
    g_retrying = false;
}

int CKdCore::backgroundLogin() {
    m_loginRecord.userId = m_global.curUserID;
    const int loaded = m_settings.loadUserRecord(m_loginRecord);
    if (loaded != 0) {
        return loaded;
    }
    m_user.userID = m_global.curUserID;
    if (m_settings.loadUserSettingInfo(m_user) != 0) {
        m_settings.saveUserSettingInfo(m_user);
        return kNoUsableUser;
    }
    if (m_user.rootDir.isEmpty()) {
        // The user's recorded data stays until a folder is chosen in the wizard, which starts it
        // anew (or keeps it) itself: nothing is lost when the wizard is cancelled.
        logLine(kdLog::KD_WARN,
                QStringLiteral("检测到用户根目录名为空，ID为%1的用户需重新选择目录").arg(m_user.userID));
        return kNoUsableUser;
    }
    if (m_options.loginUi) {
        m_options.loginUi->storedLoginUsed(m_user.account);
    }
    logLine(kdLog::KD_INFO, QStringLiteral("进入reloginMove()，进行刷token操作"));
    return reloginMove();
}

int CKdCore::reloginMove() {
    TervioAPI& api = TervioAPI::getInstance();
    api.backgroundLogin(m_global.curUserID, m_global.accessToken, m_global.refreshToken);
    const int r = api.refreshAccessToken(m_global.accessToken, m_global.refreshToken);
    if (r == 0) {
        logLine(kdLog::KD_INFO, QStringLiteral("refreshAccessToken成功"));
        if (api.backgroundLogin(m_global.curUserID, m_global.accessToken, m_global.refreshToken) == 0) {
            m_settings.updateTokenAssociatedInfoInDB(m_global);
        }
        return 0;
    }
    if (r == KD_NETWORK_ERR_OF_OTHER_REASON) {
        return KD_NETWORK_ERR_OF_OTHER_REASON;
    }
    logLine(kdLog::KD_INFO, QStringLiteral("refreshAccessToken时返回失败值：%1，开始密码验证").arg(r));
    return examUserIdentity();
}

int CKdCore::examUserIdentity() {
    LoginAccount account;
    const ILoginUi::ExamResult answer =
        m_options.loginUi ? m_options.loginUi->examUserIdentity(m_global.curUserID, m_user.account, account)
                          : ILoginUi::ExamExit;
    if (answer == ILoginUi::ExamAccepted && account.userId == m_global.curUserID) {
        m_global.accessToken = account.accessToken;
        m_global.refreshToken = account.refreshToken;
        TervioAPI& api = TervioAPI::getInstance();
        const int r = api.backgroundLogin(m_global.curUserID, m_global.accessToken, m_global.refreshToken);
        if (r == 0) {
            m_settings.updateTokenAssociatedInfoInDB(m_global);
        }
        return r;
    }
    if (answer == ILoginUi::ExamChangeUser) {
        logoff(kRelogoffCode);
        return kChangeUserChosen;
    }
    mainExecQuit(0);
    return kExitChosen;
}

QString CKdCore::defaultNewRootDir() {
    // The folder "Vantrel" in the user's home folder (there are no drive letters to choose from).
    return QDir::homePath() + QStringLiteral("/Vantrel/");
}

void CKdCore::prepareCallPerformLogin() {
    m_global.curUserID = 0;
    m_global.accessToken.clear();
    m_user = UserSettingInfo();
    m_loginRecord = LoginUserRecord();
    performLogin();
}

void CKdCore::performLogin() {
    std::vector<UserSettingInfo> stored;
    if (IDBAccessor* database = db()) {
        database->loadAllUserSettings(stored);
    }
    if (!m_options.loginUi) {
        logLine(kdLog::KD_ERROR, QStringLiteral("没有可用的登录界面"));
        mainExecQuit(0);
        return;
    }
    const ILoginUi::WizardResult result = m_options.loginUi->runWizard(stored, defaultNewRootDir());
    if (!result.accepted || result.login.userId <= 0 || result.rootDir.isEmpty()) {
        mainExecQuit(0);
        return;
    }
    const LoginAccount& account = result.login;
    m_global.curUserID = account.userId;
    m_global.accessToken = account.accessToken;
    m_global.refreshToken = account.refreshToken;
    UserSettingInfo user;
    user.userID = account.userId;
    if (!result.fullSetup) {
        for (const UserSettingInfo& s : stored) {
            if (s.userID == account.userId) {
                user = s;
            }
        }
    }
    user.account = account.account;
    user.rootDir = result.rootDir;
    m_user = user;
    m_loginRecord.userId = account.userId;
    m_loginRecord.features = account.features;
    m_loginRecord.loginTime = account.loginTime;
    IDBAccessor* database = db();
    if (database) {
        database->initUserData(account.userId, result.fullSetup ? 0 : 1);
        if (!result.excludedPaths.isEmpty()) {
            // The list is kept relative to the sync root, for the user it belongs to: both are set
            // first, so that no chosen folder is dropped and the first sync already leaves them out.
            database->openUser(account.userId);
            QString rootDir = QDir::fromNativeSeparators(m_user.rootDir);
            if (!rootDir.endsWith(QLatin1Char('/'))) {
                rootDir += QLatin1Char('/');
            }
            database->setRootDir(rootDir);
            const int saved = database->saveExcludedPaths(result.excludedPaths);
            std::vector<std::wstring> stored;
            database->getExcludedPaths(stored, 0, 0);
            if (saved != 0 || stored.size() != size_t(result.excludedPaths.size())) {
                logLine(kdLog::KD_ERROR, QStringLiteral("保存选择性同步设置失败：%1，%2/%3")
                                             .arg(saved)
                                             .arg(stored.size())
                                             .arg(result.excludedPaths.size()));
            } else {
                logLine(kdLog::KD_INFO, QStringLiteral("选择性同步：排除%1个目录").arg(stored.size()));
            }
        }
    }
    // The chosen folder is the sync folder from now on; records kept from before that describe
    // another folder are not compared with it. The folder is judged as found, then made (with its
    // cache folder) where missing.
    kdrootid::adoptAtLogin(database, account.userId, m_user.rootDir, !result.fullSetup);
    m_settings.saveUserRecord(m_loginRecord);
    saveUserGroupInfo();
    m_settings.saveGlobalSettingInfo(m_global);
    m_settings.saveUserSettingInfo(m_user);
    TervioAPI::getInstance().backgroundLogin(m_global.curUserID, m_global.accessToken, m_global.refreshToken);
    showBalloon(QStringLiteral("已连上Tervio"),
                QStringLiteral("本电脑现已连接Tervio！云盘目录下的文件将自动与云端同步和在线备份"), 5000);
    emit loginSuccess();
}

int CKdCore::saveUserGroupInfo() {
    IDBAccessor* database = db();
    if (!database) {
        return KD_DB_FAILED;
    }
    SyncSourcer personal;
    personal.id = m_global.curUserID;
    return database->saveGroupInfo(personal);
}

void CKdCore::onLoginFinish() {
    if (IDBAccessor* database = db()) {
        database->openUser(m_global.curUserID);
    }
    // A dialog of the previous login goes. The new user's is built when it is first shown: a
    // hidden one would hold several megabytes of widgets and fonts for the whole session.
    closeSettingDlg();
    // The folder's customisation goes only into a folder recognised as the sync folder: nothing
    // is written into another folder under its name, or into an empty mount point.
    const SyncRootStanding standing = kdrootid::judge(db(), m_global.curUserID, m_user.rootDir);
    if (standing == SyncRootStanding::Recorded || standing == SyncRootStanding::Adoptable ||
        standing == SyncRootStanding::OlderCopy) {
        folderwrite::registerSyncFolder(m_user.rootDir.toStdWString());
    } else {
        logLine(kdLog::KD_WARN, QStringLiteral("同步目录%1未被识别为上次同步的目录，不写入目录设置")
                                    .arg(kdLog::escapeControls(m_user.rootDir)));
    }
    TooltipHelper::instance().showTooltip(QStringLiteral("开始中..."));
    if (m_tray) {
        m_tray->showLoggedInEntries();
    }
    applyLoginNetwork();
    createScreenShare();
    logLine(kdLog::KD_INFO, QStringLiteral("%1 用户登录成功").arg(kdLog::escapeControls(m_user.account)));
    createLoginIdentifier();
    startLoginFinshThread();
    if (m_services) {
        m_services->startShareManager(m_user.account);
    }
    SaveUserBehavior(UserBehaviorLogin);
    m_loginFinished = true;
    startPendingWebShow();
}

bool CKdCore::createLoginIdentifier() {
    if (!SharedMemoryForShell::create()) {
        return false;
    }
    const std::wstring root = m_user.rootDir.toStdWString();
    const unsigned length = unsigned(std::min<size_t>(root.size(), SharedMemoryForShell::kRootUnits - 1));
    SharedMemoryForShell::setRootDir(root, length);
    SharedMemoryForShell::setUserID(m_user.userID);
    return true;
}

void CKdCore::removeLoginIdentifier() {
    SharedMemoryForShell::close();
}

void CKdCore::SaveUserBehavior(UserBehaviorType type) {
    if (m_global.curUserID <= 0) {
        return;
    }
    auto report = std::make_unique<CoreBehaviourReport>(m_global.curUserID, type);
    // Asynchronous; the answer is not looked at.
    TervioAPI::getInstance().saveBehavior(report.get());
    m_behaviourReports.push_back(std::move(report));
}

// ---- log-off ------------------------------------------------------------------------------------

void CKdCore::relogoff() {
    logoff(kRelogoffCode);
}

void CKdCore::logoff(int code) {
    kdsettings::clearLoginProxy(m_user);
    kdsettings::clearLoginSpeedLimits(m_user);
    logLine(kdLog::KD_INFO, QStringLiteral("%1 用户登出").arg(kdLog::escapeControls(m_user.account)));
    logLine(kdLog::KD_INFO, QString());
    ableToQuitOffSafelySlot(code);
}

void CKdCore::ableToQuitOffSafelySlot(int code) {
    // The client's network drives go first.
    if (m_services) {
        m_services->stopShareManager();
    }
    closeLoginFinshThread();
    // Both tokens go: a logged-off client keeps no way back into the account.
    m_global.curUserID = 0;
    m_global.accessToken.clear();
    m_global.refreshToken.clear();
    TervioAPI::getInstance().backgroundLogin(0, QString(), QString());
    removeLoginIdentifier();
    m_settings.saveGlobalSettingInfo(m_global);
    mrSysFolderUnRegister();
    if (code == kRelogoffCode && m_options.restartForNewLogin) {
        // A person at the desktop logged off to log in anew: the client comes back with the
        // wizard instead of leaving the desktop without it.
        logLine(kdLog::KD_INFO, QStringLiteral("登出后重新启动程序，等待新的登录"));
        startHostAgain(launcher());
    }
    mainExecQuit(code);
}

void CKdCore::applyStoredAutoRun() {
    if (!m_autoRunApplied) {
        m_autoRunApplied = true;
        applyAutoRunChoice();
    }
}

void CKdCore::onRootDirDeleted(bool replaced) {
    if (m_rootDirLost || m_quitting) {
        return;
    }
    m_rootDirLost = true;
    // The tray shows the error for as long as the folder stays lost: the sync worker waits for
    // the recorded folder and starts again by itself once it is back (onRootDirRestored).
    if (m_tray) {
        emit m_tray->syncErrDetected(QStringLiteral("找不到同步目录：%1").arg(m_user.rootDir));
    }
    if (!m_options.attended) {
        // Nobody to ask (a disk or share not mounted yet, say): the login stays and the client
        // waits for the folder.
        logLine(kdLog::KD_WARN, QStringLiteral("找不到同步目录%1，保留登录，等待目录恢复后继续同步")
                                    .arg(kdLog::escapeControls(m_user.rootDir)));
        std::fprintf(stderr,
                     replaced
                         ? "tervio: the folder at %s is not the synced folder; waiting for it to come back\n"
                         : "tervio: the sync folder %s is missing; waiting for it to come back\n",
                     qPrintable(kdLog::escapeControls(m_user.rootDir)));
        std::fflush(stderr);
        return;
    }
    // Reached from the sync worker's report: the question does not wait here; the answer goes on
    // from the event loop. Closing the notice chooses nothing (the client goes on waiting); one
    // that comes while the client already ends, or after the folder came back, changes nothing.
    auto* question = new QObject(this);
    m_rootLostQuestion = question;
    prompter().ask(QStringLiteral("Tervio"), kdRootDirDeletedNotify::questionText(m_user.rootDir),
                   QStringLiteral("退出"), QStringLiteral("重新登录"), question,
                   [this, question](int answer) {
                       question->deleteLater();
                       if (m_quitting || !m_rootDirLost) {
                           return;
                       }
                       if (answer == 0) {
                           onQuit();
                       } else if (answer == 1) {
                           relogoff();
                       } else {
                           logLine(kdLog::KD_INFO, QStringLiteral("同步目录提示被关闭，等待目录恢复"));
                       }
                   });
}

void CKdCore::onRootDirRestored() {
    if (!m_rootDirLost) {
        return;
    }
    m_rootDirLost = false;
    logLine(kdLog::KD_INFO,
            QStringLiteral("同步目录%1已恢复，继续同步").arg(kdLog::escapeControls(m_user.rootDir)));
    // The question about it has no more point: it closes unanswered.
    delete m_rootLostQuestion.data();
    if (m_tray) {
        emit m_tray->syncErrResolved();
    }
    if (!m_options.attended) {
        std::fprintf(stderr, "tervio: the sync folder %s is back; syncing\n",
                     qPrintable(kdLog::escapeControls(m_user.rootDir)));
        std::fflush(stderr);
    }
}
