#pragma once

// Runs the sync tasks one at a time on a thread of its own. The sync thread hands it task lists
// (only while it is idle), asks whether it is idle, starts the periodic retry of the to-do queue,
// pauses, resumes, stops and restarts it; every failure goes out through errorSignal to the sync
// error handling. It owns the queues and the transfer assistant that the file tasks use.

#include <QObject>
#include <QString>
#include <QThread>
#include <QtGlobal>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"
#include "kdsync/sync/run/SmartTaskQueue.h"
#include "kdsync/sync/run/WaitingItems.h"

class IDBAccessor;
class TransferAssistant;
class QTimer;
class TervioAPI;

class KDSYNC_EXPORT TaskProcessor : public QObject, public TaskStatusSink {
    Q_OBJECT
public:
    enum StateFlag { Idle = 0, TODOTaskRetrying = 1, MetaSyncing = 2, FileTransferring = 4, Pausing = 8 };
    // Hand-over modes.
    enum { UploadMode = 1, DownloadMode = 2 };
    // A to-do retry pass runs at most once in this many milliseconds.
    static constexpr qint64 kTodoRetryIntervalMs = 60000;
    // How long the destruction waits for the results of a stopped transfer's requests.
    static constexpr int kDrainLimitMs = 30000;
    // How long the chunk buffers are kept after a pass for the next one (a fresh buffer costs the
    // page faults of its first touch); a transfer in that time keeps them longer.
    static constexpr int kBufferIdleReleaseMs = 180000;

    // The processor of the process, made by the first call (from the sync thread) and connected
    // to the API client's version question and token renewals.
    static TaskProcessor& instance();

    // The processor whose worker thread makes the call: the one running the calling task. Null on
    // every other thread.
    static TaskProcessor* current();

    // Makes the processor's transfer assistant (in the worker thread).
    using AssistantMaker = std::function<std::unique_ptr<TransferAssistant>()>;

    // A processor of its own (tests). |db| null: the sync engine's database; |makeAssistant| empty:
    // a plain TransferAssistant.
    explicit TaskProcessor(IDBAccessor* db = nullptr, AssistantMaker makeAssistant = {});
    ~TaskProcessor() override;

    // Answers the API client's version question and stores renewed tokens.
    void connectApi(TervioAPI& api);

    // The gate of every task step (processTask, onFileTransferFinished, processTodoTask): asked
    // before the step, and again when the step did not succeed. While it is shut the step does
    // not run (or its failure is taken for the gate's), and the task ends with KD_SYNC_ROOT_LOST
    // as an "other" code: nothing of the step is acted on. Null: no gate. Set before tasks run.
    using StepGate = bool (*)();
    void setStepGate(StepGate gate) { m_stepGate.store(gate); }

    // ---- called directly from the sync thread ----
    bool isIdle() const { return m_flags.load() == Idle; }
    bool isCompletelyIdle() const;
    int stateFlags() const { return m_flags.load(); }
    // Queues |tasks| (owned from now on) and starts processing; returns -2. A task planned again
    // for an item that waits in the to-do queue is dropped while that wait lasts; once it is over,
    // the task takes the waiting one's place. -1 when no task is left (nothing is started).
    int appendTasks(std::vector<ITask*>& tasks, int mode);
    int appendRestoredTasks(std::vector<ITask*>& tasks);
    void addTodoTask(ITask* task);
    int todoTaskCount() const { return m_queue.todoCount(); }
    int normalTaskCount() const { return m_queue.normalCount(); }
    int invalidCount() const { return m_queue.invalidCount(); }
    const SmartTaskQueue& queue() const { return m_queue; }
    // True (and |lastTime| := now) when to-do tasks wait, the wait of one of them is over and more
    // than a minute passed since |lastTime|.
    bool isTodoRetryDue(qint64& lastTime);
    // The items that wait (WaitingItems.h): the tasks of the to-do queue, and the to-do text that
    // names the first of them and why it waits. Any thread.
    int waitingCount() const { return m_queue.todoCount(); }
    QString waitingText() const { return m_queue.todoText(); }
    // Every wait is over: what waits is tried again at the next retry ("sync now"). Any thread.
    void endWaits() { m_waiting.endWaits(); }
    void enterTodoRetrying();
    void refreshTodoTooltip();
    // Stops processing (the loop ends at its next test); -2 when a running transfer is being
    // stopped with |code| (its end comes back as errorSignal(code)), else 0.
    int syncQuit(int code);
    // Drops every task and returns to Idle. A transfer in flight is stopped first; its late
    // signals are ignored.
    void restart();
    void pause();
    void resume();
    // Frees the chunk buffers now, unless a transfer is in flight.
    void releaseTransferBuffers();
    // The end of a pass: the chunk buffers stay for the next pass and are freed once the
    // processor has started no transfer for the idle delay (kBufferIdleReleaseMs by default).
    void releaseTransferBuffersWhenIdle();
    void setBufferIdleReleaseMs(int ms);
    TransferAssistant& transferAssistant();
    void showProgressTooltip(const QString& text) override;

signals:
    void allTasksDoneExceptTodo();
    void readyForProcessing();
    void errorSignal(int code, void* info = nullptr);
    void pauseSignal();
    void resumeSignal();
    // Declared, not emitted: syncQuit hands its call to the worker in a form the race detector
    // follows, and waits for it as a blocking queued call would.
    void syncQuitSignal(int code, int* result);
    void todoTaskFinishedSignal(QString path);
    // An item waits from now on (the first failure of its task): |text| names it and says why, for
    // the user. Not repeated while it keeps failing.
    void itemWaiting(QString text);
    void processTodoTaskSignal();

public slots:
    void processTodoTaskSlot();
    void pauseSlot();
    void resumeSlot();
    void syncQuitSlot(int code, int* result);
    void transferChunkErrorSlot(int code);
    void tokenRefreshedSlot(QString accessToken, QString refreshToken);
    // Processes the normal queue.
    void preprocessTask();
    void chunkTransferFinished(long long tuid, long long chunkId);
    void fileTransferFinished(long long tuid, long long fileId);
    void realtimeTransferInfoSlot(QString text);
    void getLocalVersionSlot(long long spaceId, long long* version);

private:
    IDBAccessor* db() const;
    void setFlag(int flag) { m_flags.fetch_or(flag); }
    void clearFlag(int flag) { m_flags.fetch_and(~flag); }
    void resetState();
    // Everything was dropped: task records cleared, idle, -10 reported.
    void clearAllSteps(const QString& logText, int priority);
    // The current task is invalid: reported, cancelled, counted and deleted; true when it was
    // the sixth in a row and everything was dropped.
    bool dropInvalid();
    // The current task (of the to-do queue with |todo|) has nothing to do any more.
    void dropIgnored(bool todo);
    void dropCurrent();
    // Drops from |tasks| (deleted) those planned again for an item whose task waits in the to-do
    // queue while the wait lasts; takes the waiting task out (deleted) for the others.
    void leaveWaitingItems(std::vector<ITask*>& tasks);
    // The current task (failed, or planned again while its item waits) goes to the to-do queue in
    // the place of a task of the same item waiting there, and waits with |reason|; a |failed| one
    // starts a new wait of its item (WaitingItems::fail with |cause|). The item is reported the
    // first time it waits in this process.
    void waitInTodo(int reason, bool failed, WaitingItems::Cause cause = WaitingItems::Cause::Own);
    // The reason of the local failure the current task's last step noted; its reason so far when
    // the step noted none.
    int reasonKeptOrNoted() const;
    // The current task of the to-do queue failed again with |reason|: a new wait.
    void waitAgain(int reason, WaitingItems::Cause cause);
    // The current task goes for good (cancelled, or nothing left to do): its item waits no more.
    void forgetCurrentItem() { m_waiting.forget(*m_current); }
    // Stops a transfer in flight and waits, running the calling thread's events, until the results
    // of its aborted requests have come back (at most kDrainLimitMs).
    void stopTransferAndDrain();
    // Runs |fn| on the worker thread and waits for it.
    void runOnWorker(const std::function<void()>& fn);
    void onFileSyncFinished(quint64 generation);
    // Runs one step of the current task behind the step gate; the local failure the step noted
    // (LocalFailure.h) is kept in m_stepFailure.
    template <class Step>
    int gated(Step step);

    IDBAccessor* m_db;
    std::atomic<StepGate> m_stepGate{nullptr};
    std::atomic<bool> m_quit{false};
    QThread m_thread;
    std::atomic<int> m_flags{Idle};
    SmartTaskQueue m_queue;
    WaitingItems m_waiting;
    ITask* m_current = nullptr;
    std::unique_ptr<TransferAssistant> m_assistant;
    std::mutex m_quitMutex;
    // Raised by every restart; assistant signals emitted before it are stale.
    std::atomic<quint64> m_generation{0};
    // A transfer started by the current task has not ended yet.
    bool m_transferInFlight = false;
    // Frees the chunk buffers after an idle delay; made and used in the worker thread.
    QTimer* m_bufferRelease = nullptr;
    int m_bufferIdleReleaseMs = kBufferIdleReleaseMs;
    // A restart stopped a transfer; the one error signal of that stop is not about any task.
    bool m_ignoreQuitError = false;
    // processTask answers -15 in a row without progress.
    int m_notYetInARow = 0;
    // The local failure (an errno) that the last step noted; 0 when none.
    int m_stepFailure = 0;
};
