#include "kdsync/sync/CKdSyncThread.h"

#include <QThread>
#include <QUrl>
#include <algorithm>
#include <mutex>

#include "kddb/IDBAccessor.h"
#include "kdfilemanage/FileManage.h"
#include "kdsync/core/TooltipHelper.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/SyncPasses.h"
#include "kdsync/sync/analyze/RefusedUploads.h"
#include "kdsync/sync/errors/CSyncErr.h"
#include "kdsync/sync/passes/SyncDiffPasses.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/spaces/SyncRootIdentity.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync/sync/tasks/down/DownTaskFactory.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdsync/sync/tasks/down/FolderWrites.h"
#include "kdsync/sync/tasks/down/LocalPlacement.h"
#include "kdsync/sync/tasks/up/UpTaskFactory.h"
#include "kdtransfer/CNginXPushHandler.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/SyncRootFolders.h"
#include "kdutils/ThreadHandoff.h"
#include "kdutils/kdErrorCode.h"
#include "platform/log/kdLog.h"
#include "platform/sys/BrowserLauncher.h"
#include "platform/sys/FreeMemory.h"

namespace {

constexpr const char* kCategory = "kdsync";

void logInfo(const QString& text) {
    kdLog::logText(kCategory, kdLog::KD_INFO, text);
}

void logError(const QString& text) {
    kdLog::logText(kCategory, kdLog::KD_ERROR, text);
}

SelfRestarter& selfRestarter() {
    static SelfRestarter restarter;
    return restarter;
}

}  // namespace

// The engine's own passes: the difference passes over the real task factories. The download
// factory also builds the downloads of split folder moves while the engine lives.
struct CKdSyncThread::RealPasses {
    UpTaskFactory upFactory;
    DownTaskFactory downFactory;
    SyncDiffPasses passes{upFactory, downFactory};

    RealPasses() { downtask::setSplitTaskFactory(&downFactory); }
    ~RealPasses() {
        if (downtask::splitTaskFactory() == &downFactory) {
            downtask::setSplitTaskFactory(nullptr);
        }
    }
    RealPasses(const RealPasses&) = delete;
    RealPasses& operator=(const RealPasses&) = delete;
};

CKdSyncThread::CKdSyncThread() : QObject(nullptr), m_errManager(this), m_errorHandler(*this) {
    m_timer.setParent(this);
    m_timer.setInterval(kPollIntervalMs);
    m_timer.setSingleShot(false);
    m_rootWait.setParent(this);
    m_rootWait.setInterval(kRootWaitIntervalMs);
    m_rootWait.setSingleShot(false);
    connect(this, qOverload<CSyncErr*>(&CKdSyncThread::syncErrDetected), this, &CKdSyncThread::solveProblem);
    connect(this, qOverload<CSyncErr*>(&CKdSyncThread::syncWarnDetected), this,
            &CKdSyncThread::listenWarning);
    connect(this, &CKdSyncThread::enableTimerNotify, this, &CKdSyncThread::enableTimers);
    connect(this, &CKdSyncThread::restoreSyncThread, this, &CKdSyncThread::restoreSyncThreadSlot);
    connect(&m_errManager, &CErrManager::errSolvedF, this, &CKdSyncThread::syncErrResolved);
    connect(&m_errManager, &CErrManager::errSolvedC, this, &CKdSyncThread::syncWarnResolved);
    connect(this, &CKdSyncThread::abortErrSolving, &m_errManager, &CErrManager::abort);
    connect(&m_timer, &QTimer::timeout, this, &CKdSyncThread::checkDeltaDiff);
    connect(&m_rootWait, &QTimer::timeout, this, &CKdSyncThread::lookForRoot);
    LocalFirst::install(&m_localFirst);
}

CKdSyncThread::~CKdSyncThread() {
    LocalFirst::uninstall(&m_localFirst);
    m_timer.setParent(nullptr);
    m_rootWait.setParent(nullptr);
    m_realPasses.reset();
}

void CKdSyncThread::setPasses(ISyncPasses* passes) {
    m_passes = passes;
    if (m_passes) {
        m_passes->setHost(this);
    }
}
void CKdSyncThread::setProcessor(TaskProcessor* processor) {
    m_processor = processor;
    if (m_realPasses) {
        m_realPasses->passes.setProcessor(processor);
    }
}
void CKdSyncThread::setPushChannel(CPushChannelBase* push) {
    m_push = push;
}
void CKdSyncThread::setWatcher(FileManage* watcher) {
    m_watcher = watcher;
    if (m_realPasses) {
        m_realPasses->passes.setWatcher(watcher);
    }
}
void CKdSyncThread::setLocalSettleMs(qint64 ms) {
    m_settle.setSettleMs(ms);
}
void CKdSyncThread::setLocalMaxWaitMs(qint64 ms) {
    m_settle.setMaxWaitMs(ms);
}
void CKdSyncThread::setPollIntervalMs(int ms) {
    m_timer.setInterval(ms);
}
void CKdSyncThread::setProcessRestarter(IProcessRestarter* restarter) {
    m_restarter = restarter;
}

ISyncPasses& CKdSyncThread::passes() {
    if (m_passes) {
        return *m_passes;
    }
    if (!m_realPasses) {
        m_realPasses = std::make_unique<RealPasses>();
        SyncDiffPasses& real = m_realPasses->passes;
        // The passes answer their feedback replies in the thread that runs the loop.
        real.moveToThread(thread());
        real.setProcessor(m_processor);
        real.setWatcher(m_watcher);
        real.setHost(this);
    }
    return m_realPasses->passes;
}
TaskProcessor& CKdSyncThread::processor() {
    return m_processor ? *m_processor : TaskProcessor::instance();
}
CPushChannelBase& CKdSyncThread::push() {
    return m_push ? *m_push : CNginXPushHandler::getInstance();
}
FileManage* CKdSyncThread::watcher() {
    return m_watcher ? m_watcher : kdlib_wrapper<FileManage, defaultCons<FileManage>>::getInstance();
}
SyncSourcerManager& CKdSyncThread::spaces() {
    return SyncSourcerManager::instance();
}

// ---- start and restart ------------------------------------------------------------------------

void CKdSyncThread::start() {
    m_stopped = false;
    // A timer state left from an earlier run of the thread is not trusted.
    m_timer.stop();
    m_rootWait.stop();
    // Nor an error of it that is still held (the one that ended in a re-login, say).
    m_errManager.onAbort(ErrLevelError);
    startupModules();
    setShellNotifyDB(syncDB());
}

void CKdSyncThread::startupModules() {
    spaces().setPushChannel(m_push);
    spaces().setWatcher(m_watcher);
    spaces().initAtLogin();
    // What the service refused before is asked again once per start (a role may have changed).
    RefusedUploads::instance().clear();
    // No task step runs while the folder is not the recorded one, nor once a change was refused for
    // a mount inside it, until a pass has left that mount out.
    processor().setStepGate(
        []() { return SyncSourcerManager::instance().mayWriteInRoot() && !folderwrite::mountsMet(); });
    connectErrorSignals();
    if (!spaces().isRootDirExist() || spaces().isRootDirReplaced()) {
        // Nothing is restored into, or removed from, a folder that is not the recorded one: the
        // first tick reports it.
        resetStamps();
        enableTimers(true);
        return;
    }
    startInRoot();
}

void CKdSyncThread::startInRoot() {
    const int r = restartSyncResult();
    if (r == -1) {
        logInfo(QStringLiteral("开始清空cache目录"));
        // The kept copies of removed files stay, and with them their records, so that a file
        // that comes back is still taken from its copy.
        const int e = emptyCacheFolder();
        if (e == 0) {
            logInfo(QStringLiteral("清空cache目录成功"));
        } else {
            logError(QStringLiteral("清空cache目录失败，错误字：%1").arg(e));
        }
    } else if (r != 0 && r != KD_ASYNC_STARTED) {
        emit errorSignal(r);
    }
    // Our stale folder customisations are looked for over the whole tree once the first turn is
    // over: the passes ignore them, and a restart on a large tree is all synced the sooner.
    QMetaObject::invokeMethod(
        this, [this]() { spaces().removeStaleFolderIcons(); }, Qt::QueuedConnection);
}

void CKdSyncThread::connectErrorSignals() {
    connect(this, &CKdSyncThread::errorSignal, this, &CKdSyncThread::errorHandleSlot, Qt::UniqueConnection);
    connect(&push(), &CPushChannelBase::NginXAlertSignal, this, &CKdSyncThread::errorHandleSlot,
            Qt::UniqueConnection);
    connect(&processor(), &TaskProcessor::errorSignal, this, &CKdSyncThread::errorHandleSlot,
            Qt::UniqueConnection);
    connect(&processor(), &TaskProcessor::allTasksDoneExceptTodo, this,
            &CKdSyncThread::allTasksDoneExceptTodoSlot, Qt::UniqueConnection);
    // An item that starts to wait is told once.
    connect(&processor(), &TaskProcessor::itemWaiting, this, &CKdSyncThread::itemWaitingSlot,
            Qt::UniqueConnection);
}

int CKdSyncThread::emptyCacheFolder() {
    const std::wstring cache = spaces().getCacheDir();
    if (!SyncSourcerManager::isFolderExist(QString::fromStdWString(cache))) {
        return 0;
    }
    return emptyCacheFolderKeepingCopies(cache);
}

void CKdSyncThread::restartSync() {
    restartSyncResult();
}

int CKdSyncThread::restartSyncResult() {
    logInfo(QStringLiteral("重新索引差异..."));
    TooltipHelper::instance().clearDetail();
    TooltipHelper::instance().showTooltip(QStringLiteral("重新索引差异..."));
    resetStamps();
    // The processor drops its tasks (stopping a transfer in flight) before the records of
    // unfinished work are cleaned, so no task writes behind the cleaning.
    processor().restart();
    if (IDBAccessor* db = syncDB()) {
        db->resetSyncState();
    }
    if (m_exclusionsPending) {
        m_exclusionsPending = false;
        applySelectiveSync();
    }
    const int r = passes().resumeUnfinishedTasks();
    enableTimers(true);
    // The first turn comes at once, not a poll interval later: a start or restart on a tree with
    // nothing to do is all synced as soon as its passes have run.
    QMetaObject::invokeMethod(this, &CKdSyncThread::firstTurn, Qt::QueuedConnection);
    return r;
}

void CKdSyncThread::firstTurn() {
    if (m_timer.isActive()) {
        checkDeltaDiff();
    }
}

void CKdSyncThread::resetStamps() {
    m_localStamp = 0;
    m_localFirst.setComparedStamp(0);
    m_pluginsStamp = 0;
    m_messageStamp = 0;
    m_groupStamp = 0;
    m_lastTodoRetry = 0;
    spaces().clearPushStamps();
}

void CKdSyncThread::enableTimers(bool on) {
    if (on) {
        if (!m_timer.isActive() && !m_stopped) {
            m_timer.start();
        }
    } else {
        m_timer.stop();
    }
}

void CKdSyncThread::stopTimers() {
    m_stopped = true;
    if (QThread::currentThread() == thread()) {
        m_timer.stop();
        m_rootWait.stop();
        return;
    }
    // Ticks see the flag; the timer itself is stopped in its own thread when that still runs.
    // A start clears the flag, so a stop that comes late does nothing then.
    kdthread::post(this, [this]() {
        if (m_stopped) {
            m_timer.stop();
            m_rootWait.stop();
        }
    });
}

void CKdSyncThread::rootLost(const QString& why) {
    logError(why);
    if (m_rootWait.isActive()) {
        return;
    }
    m_rootWait.start();
    emit rootDirDeleted(spaces().isRootDirExist());
}

void CKdSyncThread::syncRootNotRecorded() {
    // What is queued was planned for the recorded folder: it goes, and is planned again once the
    // folder is back.
    enableTimers(false);
    processor().restart();
    resetStamps();
    if (spaces().isRootDirRecorded()) {
        restartSync();  // back already
        return;
    }
    rootLost(QStringLiteral("同步任务检测到根目录已不是记录的目录"));
}

void CKdSyncThread::lookForRoot() {
    if (m_stopped) {
        m_rootWait.stop();
        return;
    }
    // A folder not taken at the start may be the recorded one by now.
    spaces().judgeRootAgain();
    if (!spaces().isRootDirExist() || spaces().isRootDirReplaced()) {
        return;
    }
    m_rootWait.stop();
    logInfo(QStringLiteral("同步目录已恢复，重新开始同步"));
    emit rootDirRestored();
    // The watch ended with the folder (or never began without it).
    if (FileManage* local = watcher()) {
        local->StartWatch();
    }
    startInRoot();
    if (m_paused) {
        // The user's pause holds: the turns come when the sync is resumed.
        enableTimers(false);
    }
}

// ---- the main loop ----------------------------------------------------------------------------

void CKdSyncThread::checkDeltaDiff() {
    if (m_stopped) {
        m_timer.stop();
        return;
    }
    enableTimers(false);
    CPushChannelBase& channel = push();
    // The plug-ins are fetched by the services on their own thread; the turn goes on.
    if (channel.isPluginsChanged(m_pluginsStamp)) {
        logInfo(QStringLiteral(
            "CKdSyncThread::checkDeltaDiff()，发信号pluginChangedSignal，触发对方去获取plugin信息"));
        emit pluginChangedSignal();
    }
    int result = -1;
    const SyncSourcerManager::RootState root = spaces().rootState();
    if (root == SyncSourcerManager::RootState::Missing) {
        rootLost(QStringLiteral("检测到根目录不存在"));
        return;
    }
    if (root == SyncSourcerManager::RootState::Replaced) {
        // Another folder under the same name: it is not compared with the records of this one.
        rootLost(QStringLiteral("检测到根目录已被替换为另一个目录"));
        return;
    }
    if (root == SyncSourcerManager::RootState::OlderCopy) {
        // A copy of an earlier state put back while the sync ran: what was planned for the folder
        // it replaced goes, and it is merged with the service as at a start, not compared.
        processor().restart();
        spaces().judgeRootAgain();
        if (FileManage* local = watcher()) {
            local->StartWatch();  // the watch went with the folder that was moved away
        }
        restartSync();
        return;
    }
    if (channel.isNewMessageArrived(m_messageStamp)) {
        result = fetchNewMessage();
        if (result != 0) {
            emit errorSignal(result);
            return;
        }
    }
    if (!processor().isIdle()) {
        enableTimers(true);
        return;
    }
    if (channel.isGroupChanged(m_groupStamp)) {
        m_workedSinceIdle = true;
        result = pullSrvGroupDiff();
    }
    // A server move waits for the local pass (LocalFirst.h): no server pass comes before it.
    m_localFirst.setWatcher(watcher());
    const bool localFirst = m_localFirst.isLocalPassWanted();
    std::vector<qint64> changed;
    if (result == -1 && !localFirst && channel.isModified(spaces().spaces(), changed) > 0) {
        emit diffDetected();
        TooltipHelper::instance().showTooltip(QStringLiteral("正在索引服务端差异..."));
        std::vector<long long> ids(changed.begin(), changed.end());
        putIndividualOwnerFirst(spaces().getUserId(), ids);
        m_workedSinceIdle = true;
        result = pullSrvDiff(ids);
        if (result == -1 || result == KD_ASYNC_STARTED) {
            m_errorHandler.resetRetryDelay();
        }
    }
    bool settling = false;
    if (result == -1) {
        if (processor().isTodoRetryDue(m_lastTodoRetry)) {
            processor().enterTodoRetrying();
            enableTimers(true);
            return;
        }
        FileManage* local = watcher();
        const LocalSettle::Turn turn = local ? m_settle.turn(*local, m_localStamp) : LocalSettle::Turn::Idle;
        m_localFirst.setComparedStamp(m_localStamp);
        if (turn == LocalSettle::Turn::Settling) {
            // Not all synced: a change waits for the folder to be quiet.
            settling = true;
            emit diffDetected();
        } else if (turn == LocalSettle::Turn::Due || turn == LocalSettle::Turn::Forced) {
            emit diffDetected();
            logInfo(QStringLiteral("正在索引本地差异..."));
            TooltipHelper::instance().showTooltip(QStringLiteral("正在索引本地差异..."));
            m_workedSinceIdle = true;
            result = passes().scanLocalDiff(turn == LocalSettle::Turn::Due);
            if (result == KD_SYNC_ROOT_LOST) {
                // Replaced or unmounted while the pass ran: as found at the start of a tick.
                rootLost(QStringLiteral("索引本地差异时检测到根目录已不是记录的目录"));
                return;
            }
        }
        if (localFirst && turn != LocalSettle::Turn::Settling) {
            // The local pass the server moves waited for has run (or had nothing to compare): the
            // server pass is planned again once its tasks are done.
            m_localFirst.localPassDone();
            spaces().clearPushStamps();
            if (result == -1) {
                result = 0;  // not all synced yet
            }
        }
    }
    switch (result) {
        case -1:
            if (!settling) {
                // All synced, but for the items that wait to be tried again (if any): they do not
                // keep the client syncing.
                m_localFirst.settled();
                spaces().syncedStateSettled();
                emit itemsWaiting(processor().waitingCount(), processor().waitingText());
                emit syncFinished();
                processor().releaseTransferBuffersWhenIdle();
                if (m_workedSinceIdle) {
                    // What the passes and their tasks freed: a large tree leaves hundreds of MB
                    // that the heap would otherwise keep while the client idles.
                    m_workedSinceIdle = false;
                    kdsys::returnFreeMemory();
                }
            }
            enableTimers(true);
            break;
        case KD_ASYNC_STARTED:
        case 0:
            m_workedSinceIdle = true;
            spaces().syncedStateMoving();
            enableTimers(true);
            break;
        default:
            resetStamps();
            emit errorSignal(result);
            break;
    }
}

void CKdSyncThread::putIndividualOwnerFirst(long long userId, std::vector<long long>& ids) {
    auto found = std::find(ids.begin(), ids.end(), userId);
    if (found != ids.end() && found != ids.begin()) {
        std::iter_swap(ids.begin(), found);
    }
}

int CKdSyncThread::pullSrvDiff(std::vector<long long>& changed) {
    std::vector<qint64> ids(changed.begin(), changed.end());
    return passes().pullSrvDiff(ids);
}

int CKdSyncThread::pullSrvGroupDiff() {
    return passes().pullSrvGroupDiff();
}

int CKdSyncThread::scanLocalDiff() {
    return passes().scanLocalDiff();
}

void CKdSyncThread::allTasksDoneExceptTodoSlot() {}

void CKdSyncThread::itemWaitingSlot(QString text) {
    emit messageBallonInvoke(text, QStringLiteral("部分文件未能同步"), QString());
}

int CKdSyncThread::fetchNewMessage() {
    ScopedRequestTimeout shortWait(kShortRequestTimeoutMs);
    TervioAPI& api = TervioAPI::getInstance();
    std::vector<TVMessage> messages;
    const int r = api.getAllMessage(spaces().getUserId(), messages);
    if (r != 0 || messages.empty()) {
        return r;
    }
    const TVMessage& message = messages.front();
    const QString link = QString::fromStdWString(message.url);
    if (link.isEmpty()) {
        return 0;
    }
    QString url;
    if (kdsys::isOpenableWebUrl(link)) {
        url = link;
        // The one-time login code goes only to the service's own web host.
        if (TervioAPI::isServiceWebUrl(link)) {
            QString code;
            QString errorText;
            const int codeResult = api.getAuthCode(code, errorText);
            if (codeResult == 0) {
                url = link + (link.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?")) +
                      QStringLiteral("code=") + QString::fromLatin1(QUrl::toPercentEncoding(code));
            } else {
                // The message is still shown, once, with the bare link.
                logError(QStringLiteral("获取网页授权码失败，错误值：%1").arg(codeResult));
            }
        }
    }
    const QString text = QString::fromStdWString(message.message);
    const QString key = text + QLatin1Char('\n') + link;
    if (key == m_lastMessage) {
        return 0;
    }
    m_lastMessage = key;
    emit messageBallonInvoke(text + QStringLiteral("[请点击查看]"), QStringLiteral("亲，您有新的消息"), url);
    return 0;
}

// ---- control ----------------------------------------------------------------------------------

void CKdSyncThread::isVeryIdleSlot(bool* out) {
    if (m_paused) {
        *out = true;
        return;
    }
    *out = processor().isCompletelyIdle();
    if (*out) {
        m_paused = true;
        QMetaObject::invokeMethod(this, &CKdSyncThread::pauseSlot, Qt::QueuedConnection);
    }
}

void CKdSyncThread::pauseSlot() {
    enableTimers(false);
    processor().pause();
    m_paused = true;
}

void CKdSyncThread::resumeSlot() {
    enableTimers(true);
    processor().resume();
    m_paused = false;
}

void CKdSyncThread::syncAtOnceSlot() {
    m_paused = false;
    emit diffDetected();
    resetStamps();
    // What waits is tried again now.
    processor().endWaits();
}

int CKdSyncThread::quitSync(int code) {
    enableTimers(false);
    return processor().syncQuit(code);
}

int CKdSyncThread::processorSyncQuit(int code) {
    return processor().syncQuit(code);
}

void CKdSyncThread::notifyQuitDone() {
    std::lock_guard<std::mutex> lock(m_quitMutex);
    emit quitDoneSignal();
}

int CKdSyncThread::quitSyncSlot() {
    enableTimers(false);
    const int r = quitSync(-22);
    if (r != 0) {
        return r;
    }
    notifyQuitDone();
    return 0;
}

void CKdSyncThread::applySelectiveSync() {
    spaces().applyExclusions();
}

int CKdSyncThread::onSelectSyncPathsChanged() {
    logInfo(QStringLiteral("选择性同步操作生效"));
    const int r = quitSync(-21);
    if (r != 0) {
        // The processor's -21 restarts the sync once the transfer has stopped; the exclusions
        // are applied then.
        m_exclusionsPending = true;
        return r;
    }
    applySelectiveSync();
    return restartSyncResult();
}

void CKdSyncThread::moveRootDirSucceedSlot(QString oldRoot, QString newRoot) {
    folderwrite::registerSyncFolder(newRoot.toStdWString());
    if (IDBAccessor* db = syncDB()) {
        db->changeRootDir(oldRoot, newRoot, db->getCurrentUserId());
        // The records now describe the folder at the new place.
        kdrootid::record(db, db->getCurrentUserId(), newRoot);
    }
    startupModules();
}

void CKdSyncThread::answerHeldRemovals(qlonglong spaceId, bool removeOnService) {
    passes().answerHeldRemovals(spaceId, removeOnService);
}

void CKdSyncThread::moveRootDirFailedSlot() {
    startupModules();
}

void CKdSyncThread::speedLimitChanged() {
    processor().transferAssistant().adjustTime();
}

void CKdSyncThread::solveProblem(CSyncErr* err) {
    if (!err) {
        return;
    }
    enableTimers(false);
    const QString message = err->getMessage();
    if (m_errManager.report(err, ErrLevelError)) {
        emit syncErrDetected(message);
    }
}

void CKdSyncThread::listenWarning(CSyncErr* err) {
    if (!err) {
        return;
    }
    const QString message = err->getMessage();
    if (m_errManager.report(err, ErrLevelWarning)) {
        emit syncWarnDetected(message);
    }
}

void CKdSyncThread::restoreSyncThreadSlot() {
    restartSync();
    push().startListen();
}

void CKdSyncThread::abortErrorSolving() {
    emit abortErrSolving(ErrLevelError);
    emit restoreSyncThread();
}

void CKdSyncThread::abortWarningSolving() {
    emit abortErrSolving(ErrLevelWarning);
}

// ---- error handling ---------------------------------------------------------------------------

void CKdSyncThread::errorHandleSlot(int code, void* info) {
    QObject* from = sender();
    ErrSource source = ErrSource::SyncThread;
    if (from == &processor()) {
        source = ErrSource::Processor;
    } else if (from == &push()) {
        source = ErrSource::PushChannel;
    }
    m_errorHandler.handle(code, info, source);
}

bool CKdSyncThread::confirmSpaceReset(qint64 spaceId) {
    if (spaces().spaces().count(spaceId) == 0) {
        return false;
    }
    ScopedRequestTimeout shortWait(kShortRequestTimeoutMs);
    qint64 stamp = 0;
    if (TervioAPI::getInstance().getServerTimestamp(spaceId, stamp) != 0) {
        return false;
    }
    return stamp != spaces().getSpaceTimestamp(spaceId);
}

void CKdSyncThread::removeSpaceRecords(qint64 spaceId) {
    if (IDBAccessor* db = syncDB()) {
        db->removeSpaceRecords(spaceId);
    }
}

void CKdSyncThread::rebootProcess() {
    (m_restarter ? *m_restarter : selfRestarter()).rebootProcess();
}

std::wstring CKdSyncThread::cacheDir() {
    return spaces().getCacheDir();
}

QString CKdSyncThread::webBaseUrl() {
    return TervioAPI::getInstance().getCurrentHomeUrl();
}

QString CKdSyncThread::pushServerUrl() {
    return push().serverUrl();
}

int CKdSyncThread::probeWeb() {
    ScopedRequestTimeout shortWait(kShortRequestTimeoutMs);
    std::vector<TVGroupInfo> groups;
    return TervioAPI::getInstance().getAllGroup(spaces().getUserId(), groups);
}

bool CKdSyncThread::isPushAvailable() {
    return push().isServerAvailable();
}
