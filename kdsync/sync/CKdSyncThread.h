#pragma once

// The worker that drives the sync: a one-second timer runs the main loop (checkDeltaDiff) on the
// sync thread, which notices local and server changes, hands work to the task processor while
// it is idle and sends every failure to the error handling. Control slots serve the core and the
// preferences dialog (pause, resume, sync now, selective sync, moving the sync folder).

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtGlobal>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/SyncPasses.h"
#include "kdsync/sync/errors/CErrManager.h"
#include "kdsync/sync/errors/CSyncErr.h"
#include "kdsync/sync/errors/ErrLevel.h"
#include "kdsync/sync/errors/SyncErrorHandler.h"
#include "kdsync/sync/passes/LocalFirst.h"
#include "kdsync/sync/passes/LocalSettle.h"

class CPushChannelBase;
class CSyncErr;
class FileManage;
class IProcessRestarter;
class IRecoveryProbe;
class SyncSourcerManager;
class TaskProcessor;

// The kind of a status message for the tray; each shows a balloon of its own title and icon.
enum StatusMsgType {
    StatusMsgInformation = 0,
    StatusMsgWarning = 1,
    StatusMsgNewMessage = 2,
    StatusMsgError = 3,
};

class KDSYNC_EXPORT CKdSyncThread : public QObject,
                                    private ISyncErrorHost,
                                    private IRecoveryProbe,
                                    private ISyncPassHost {
    Q_OBJECT
public:
    static constexpr int kPollIntervalMs = 1000;
    // While the sync folder is lost, it is looked for this often.
    static constexpr int kRootWaitIntervalMs = 2000;
    // Blocking requests of the loop itself (messages, probes) wait at most this long for a byte.
    static constexpr int kShortRequestTimeoutMs = 10000;

    CKdSyncThread();
    ~CKdSyncThread() override;

    // Collaborators (not owned; null: the process-wide ones). Set before the thread starts.
    // Without passes of its own the thread runs the real difference passes over the real task
    // factories, made in its own thread at the first pass and kept until it is destroyed.
    void setPasses(ISyncPasses* passes);
    void setProcessor(TaskProcessor* processor);
    void setPushChannel(CPushChannelBase* push);
    void setWatcher(FileManage* watcher);
    void setProcessRestarter(IProcessRestarter* restarter);
    // How long a local change waits for the folder to be quiet before the local pass compares
    // it (LocalSettle; negative: the default). Set before the thread starts.
    void setLocalSettleMs(qint64 ms);
    // The longest wait of a change in a folder that does not go quiet (LocalSettle; negative: the
    // default). Set before the thread starts.
    void setLocalMaxWaitMs(qint64 ms);
    // How often the loop looks for changes (kPollIntervalMs unless set). Set before the thread starts.
    void setPollIntervalMs(int ms);

    // Called by the core on the GUI thread: no tick runs after it.
    void stopTimers();
    void abortErrorSolving();
    void abortWarningSolving();

    bool isPaused() const { return m_paused.load(); }
    bool isTimerActive() const { return m_timer.isActive(); }
    // The sync folder is lost and the worker waits for it to come back.
    bool isWaitingForRoot() const { return m_rootWait.isActive(); }
    CErrManager& errorManager() { return m_errManager; }

    QString text() const { return m_text; }
    void setText(const QString& text) { m_text = text; }

signals:
    void pluginChangedSignal();
    void quitDoneSignal();
    void errorSignal(int code, void* info = nullptr);
    void statusMessageReport(QString text, StatusMsgType type = StatusMsgInformation);
    void syncFinished();
    // Sent with every "all synced" (before syncFinished): |count| items wait to be tried again
    // (0: none), |detail| names the first and why ("\n无法同步\"…\"[等文件]：…"). All synced
    // but for them.
    void itemsWaiting(int count, QString detail);
    void syncErrDetected(QString message);
    void syncErrDetected(CSyncErr* err);
    void syncErrResolved();
    void syncWarnDetected(QString message);
    void syncWarnDetected(CSyncErr* err);
    void syncWarnResolved();
    void abortErrSolving(ErrLevel level);
    void diffDetected();
    void enableTimerNotify(bool on);
    void updateAppSignal();
    void restoreSyncThread();
    void userAbort();
    void reloginSignal(int code);
    void transStopped();
    void messageBallonInvoke(QString text, QString title, QString url);
    // The sync folder is missing, or another folder stands under its name (|replaced|): the loop
    // stops and the folder is looked for until the recorded one is back (rootDirRestored), when
    // the sync starts again as at a start. Reported once per loss.
    void rootDirDeleted(bool replaced = false);
    // A local pass holds the removes that would empty a space (see ISyncPassHost).
    void removalsHeld(qlonglong spaceId, qlonglong removedFiles, qlonglong recordedFiles, QString folder);
    // The space holds no removes any more (see ISyncPassHost).
    void removalsHeldEnded(qlonglong spaceId);
    void rootDirRestored();

public slots:
    void isVeryIdleSlot(bool* out);
    void putIndividualOwnerFirst(long long userId, std::vector<long long>& ids);
    void checkDeltaDiff();
    void allTasksDoneExceptTodoSlot();
    // The processor's itemWaiting: a balloon "部分文件未能同步" with |text|.
    void itemWaitingSlot(QString text);
    int pullSrvDiff(std::vector<long long>& changed);
    int pullSrvGroupDiff();
    int scanLocalDiff();
    void errorHandleSlot(int code, void* info = nullptr);
    void speedLimitChanged();
    void start();
    void solveProblem(CSyncErr* err);
    void listenWarning(CSyncErr* err);
    void enableTimers(bool on);
    void restoreSyncThreadSlot();
    void startupModules();
    void pauseSlot();
    void resumeSlot();
    void syncAtOnceSlot();
    int quitSyncSlot();
    void moveRootDirSucceedSlot(QString oldRoot, QString newRoot);
    void moveRootDirFailedSlot();
    int onSelectSyncPathsChanged();
    // The user's answer to held removes: removed on the service too, or kept there and brought back.
    void answerHeldRemovals(qlonglong spaceId, bool removeOnService);

private:
    // ISyncErrorHost
    void restartSync() override;
    void resetStamps() override;  // also ISyncPassHost
    void pauseSync() override { pauseSlot(); }
    int quitSync(int code) override;
    int processorSyncQuit(int code) override;
    void notifyQuitDone() override;
    bool confirmSpaceReset(qint64 spaceId) override;
    void removeSpaceRecords(qint64 spaceId) override;
    void rebootProcess() override;
    std::wstring cacheDir() override;
    QString webBaseUrl() override;
    QString pushServerUrl() override;
    void reportError(CSyncErr* err) override { emit syncErrDetected(err); }
    void requestRelogin(int code) override { emit reloginSignal(code); }
    void requestUpdate() override { emit updateAppSignal(); }
    IRecoveryProbe* recoveryProbe() override { return this; }
    void syncRootNotRecorded() override;

    // ISyncPassHost
    void showBalloon(const QString& text, const QString& title) override {
        emit messageBallonInvoke(text, title, QString());
    }
    void reportHeldRemovals(qint64 spaceId, qint64 removedFiles, qint64 recordedFiles,
                            const QString& folder) override {
        emit removalsHeld(spaceId, removedFiles, recordedFiles, folder);
    }
    void reportHeldRemovalsEnded(qint64 spaceId) override { emit removalsHeldEnded(spaceId); }

    // IRecoveryProbe: the API client and this thread's push channel, with short time-outs.
    int probeWeb() override;
    bool isPushAvailable() override;

    int restartSyncResult();
    // The turn queued by a start or restart; none when the timer was stopped (or paused) since.
    void firstTurn();
    void connectErrorSignals();
    // The start's work once the recorded sync folder is there: the sync starts again.
    void startInRoot();
    // Stops the loop for a lost sync folder (|why| logged) and waits for it.
    void rootLost(const QString& why);
    // The wait's look for the folder.
    void lookForRoot();
    int fetchNewMessage();
    int emptyCacheFolder();
    void applySelectiveSync();

    ISyncPasses& passes();
    TaskProcessor& processor();
    CPushChannelBase& push();
    FileManage* watcher();
    SyncSourcerManager& spaces();

    QTimer m_timer;
    QTimer m_rootWait;
    QString m_text;
    CErrManager m_errManager;
    qint64 m_localStamp = 0;
    LocalSettle m_settle;
    LocalFirst m_localFirst;  // server moves that wait for the local pass
    qint64 m_pluginsStamp = 0;
    qint64 m_messageStamp = 0;
    qint64 m_groupStamp = 0;
    qint64 m_lastTodoRetry = 0;
    // A pass ran or tasks were handed over since the client was last all synced: what they freed
    // goes back to the system once it is.
    bool m_workedSinceIdle = false;
    std::atomic<bool> m_paused{false};
    std::mutex m_quitMutex;

    SyncErrorHandler m_errorHandler;
    // Set by stopTimers: no tick runs until the next start.
    std::atomic<bool> m_stopped{false};
    // A selective-sync change waits for a running transfer to stop.
    bool m_exclusionsPending = false;
    // The message last shown, so that the same one is not shown again.
    QString m_lastMessage;

    ISyncPasses* m_passes = nullptr;
    struct RealPasses;
    std::unique_ptr<RealPasses> m_realPasses;
    TaskProcessor* m_processor = nullptr;
    CPushChannelBase* m_push = nullptr;
    FileManage* m_watcher = nullptr;
    IProcessRestarter* m_restarter = nullptr;
};
