#include "kdsync/sync/run/TaskProcessor.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <mutex>

#include "kddb/IDBAccessor.h"
#include "kdsync/core/TooltipHelper.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/analyze/RefusedUploads.h"
#include "kdsync/sync/model/LocalFailure.h"
#include "kdsync/sync/run/UpAddDirsTask.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/PathRules.h"
#include "kdutils/ThreadHandoff.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/SignalStack.h"
#include "platform/base/clock.h"
#include "platform/log/kdLog.h"
#include "platform/sys/FreeMemory.h"

namespace {

constexpr const char* kCategory = "TaskProcessor";
constexpr const char* kSyncCategory = "kdsync";

void info(const QString& text) {
    kdLog::logText(kCategory, kdLog::KD_INFO, text);
}

void warn(const QString& text) {
    kdLog::logText(kSyncCategory, kdLog::KD_WARN, text);
}

QString addPathOf(const ITask* task) {
    return QString::fromStdWString(task->getAddPartPath());
}

// An upload the service does not take (a team area the user only reads): what it was to create
// stays as it is locally and is not sent again while it is unchanged; what it was to delete, move
// or rename stays on the service and is not asked for again while the local item stays away.
void noteRefused(const ITask& task) {
    if (!isUploadTask(task.getType())) {
        return;
    }
    RefusedUploads::instance().addRemoval(task.getRemovePartPath());
    if (const auto* batch = dynamic_cast<const UpAddDirsTask*>(&task)) {
        for (const auto& folder : batch->folders()) {
            RefusedUploads::instance().add(folder->absPath);
        }
        return;
    }
    RefusedUploads::instance().add(task.getAddPartPath());
}

bool isBelowRefused(const ITask& task) {
    if (task.getType() != UpAddFile && task.getType() != UpAddDir) {
        return false;
    }
    const std::wstring& path = task.getAddPartPath();
    return !path.empty() && RefusedUploads::instance().covers(getDirPath(path));
}

// What a failure answered by |result| says of its item's wait.
WaitingItems::Cause causeOf(int result) {
    if (result == KD_LOCAL_DISK_FULL) {
        return WaitingItems::Cause::NoRoom;
    }
    return isServiceFailure(result) ? WaitingItems::Cause::Service : WaitingItems::Cause::Own;
}

// The processor of the worker thread that is running.
thread_local TaskProcessor* t_current = nullptr;

}  // namespace

TaskProcessor* TaskProcessor::current() {
    return t_current;
}

TaskProcessor& TaskProcessor::instance() {
    static TaskProcessor processor;
    static const bool connected = (processor.connectApi(TervioAPI::getInstance()), true);
    Q_UNUSED(connected);
    return processor;
}

TaskProcessor::TaskProcessor(IDBAccessor* db, AssistantMaker makeAssistant)
    : QObject(nullptr), m_db(db), m_waiting([this]() { return this->db(); }) {
    m_thread.setObjectName(QStringLiteral("TaskProcessor"));
    m_queue.moveToThread(&m_thread);
    moveToThread(&m_thread);
    kdsys::giveSignalStack(m_thread);
    m_thread.start(QThread::InheritPriority);
    // The assistant is made in the worker thread, where it lives and is destroyed.
    runOnWorker([this, &makeAssistant]() {
        t_current = this;
        m_assistant = makeAssistant ? makeAssistant() : std::make_unique<TransferAssistant>();
    });
    resetState();

    connect(this, &TaskProcessor::readyForProcessing, this, &TaskProcessor::preprocessTask,
            Qt::QueuedConnection);
    connect(m_assistant.get(), &TransferAssistant::chunkSyncFinished, this,
            &TaskProcessor::chunkTransferFinished);
    // The end of a file is taken later, in the processor's own turn; an end announced before a
    // restart belongs to a task that is gone.
    connect(
        m_assistant.get(), &TransferAssistant::fileSyncFinished, this,
        [this](long long, long long) {
            const quint64 generation = m_generation.load();
            QMetaObject::invokeMethod(
                this, [this, generation]() { onFileSyncFinished(generation); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    connect(m_assistant.get(), &TransferAssistant::realtimeTransferInfo, this,
            &TaskProcessor::realtimeTransferInfoSlot);
    connect(m_assistant.get(), &TransferAssistant::transferChunkError, this,
            &TaskProcessor::transferChunkErrorSlot);
    connect(this, &TaskProcessor::pauseSignal, this, &TaskProcessor::pauseSlot);
    connect(this, &TaskProcessor::resumeSignal, this, &TaskProcessor::resumeSlot);
    connect(this, &TaskProcessor::processTodoTaskSignal, this, &TaskProcessor::processTodoTaskSlot);
    ITask::setStatusSink(this);
}

TaskProcessor::~TaskProcessor() {
    ITask::setStatusSink(nullptr);
    m_quit = true;
    stopTransferAndDrain();
    runOnWorker([this]() {
        delete m_bufferRelease;
        m_bufferRelease = nullptr;
        m_assistant->disconnect(this);
        m_assistant->releaseBuff();
        m_assistant.reset();
        m_queue.clearAll();
        m_current = nullptr;
        t_current = nullptr;
    });
    m_thread.quit();
    m_thread.wait();
}

void TaskProcessor::stopTransferAndDrain() {
    // The results of aborted chunk requests pass through the API client's thread, which may be
    // this very thread: they are let in here, with this thread's events running, before the
    // worker is blocked for the clean-up, so that the assistant never frees a request whose
    // result is still on its way.
    QEventLoop loop;
    connect(m_assistant.get(), &TransferAssistant::abortedRequestsDrained, &loop, &QEventLoop::quit,
            Qt::QueuedConnection);
    bool draining = false;
    runOnWorker([this, &draining]() {
        if (m_transferInFlight || !m_assistant->isIdle()) {
            m_ignoreQuitError = true;
            m_transferInFlight = false;
            m_assistant->quit(KD_CANCLE);
        }
        draining = m_assistant->awaitsAbortedResults();
    });
    if (!draining || !QCoreApplication::instance() || QThread::currentThread() == &m_thread) {
        return;  // nothing to wait for, or no event loop to wait in
    }
    QTimer::singleShot(kDrainLimitMs, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

void TaskProcessor::connectApi(TervioAPI& api) {
    connect(&api, &TervioAPI::getLocalVersion, this, &TaskProcessor::getLocalVersionSlot,
            Qt::DirectConnection);
    connect(&api, &TervioAPI::tokenRefreshed, this, &TaskProcessor::tokenRefreshedSlot);
}

IDBAccessor* TaskProcessor::db() const {
    return m_db ? m_db : syncDB();
}

void TaskProcessor::runOnWorker(const std::function<void()>& fn) {
    // Waits on a standard primitive, so that what |fn| did is seen as done before the caller goes
    // on (a blocking queued call's semaphore lies inside Qt, out of the race detector's sight).
    kdthread::runAndWait(this, fn);
}

bool TaskProcessor::isCompletelyIdle() const {
    return m_flags.load() == Idle && m_queue.normalCount() == 0 && m_queue.todoCount() == 0;
}

// ---- hand-over ------------------------------------------------------------------------------

void TaskProcessor::leaveWaitingItems(std::vector<ITask*>& tasks) {
    const qint64 now = kdclock::systemMs();
    auto planned = tasks.begin();
    for (ITask* task : tasks) {
        const std::wstring key = WaitingItems::keyOf(*task);
        const auto same = [&key](const ITask& waiting) { return WaitingItems::keyOf(waiting) == key; };
        if (m_waiting.waits(*task, now) && m_queue.holdsTodo(same)) {
            delete task;  // not preprocessed: nothing to undo
            continue;
        }
        // The wait is over (or there is none): the task of the new plan is the one that runs. The
        // waiting one left the same records behind that this one makes again.
        delete m_queue.takeTodo(same);
        *planned++ = task;
    }
    tasks.erase(planned, tasks.end());
}

int TaskProcessor::appendTasks(std::vector<ITask*>& tasks, int mode) {
    leaveWaitingItems(tasks);
    if (tasks.empty()) {
        return -1;
    }
    m_queue.clearNormal();
    IDBAccessor* database = db();
    if (database) {
        database->beginTransaction();
    }
    qint64 space = tasks.empty() ? 0 : tasks.front()->getGroupId();
    std::vector<boost::shared_ptr<FolderMetaInfo>> batch;
    std::vector<ITask*> batchTasks;
    std::vector<ITask*> deletions;
    auto flush = [&]() {
        if (!batch.empty()) {
            batchTasks.push_back(new UpAddDirsTask(space, batch));
            batch.clear();
        }
    };
    for (ITask* task : tasks) {
        task->preprocessTask();
        if (mode == DownloadMode) {
            m_queue.pushBack(task);
            continue;
        }
        if (task->getGroupId() != space) {
            flush();
            space = task->getGroupId();
        }
        auto* folder = task->getType() == UpAddDir ? dynamic_cast<IFolderBatchSource*>(task) : nullptr;
        if (!folder) {
            flush();
            if (task->getType() == UpDelFile) {
                deletions.push_back(task);
            } else {
                m_queue.pushBack(task);
            }
            continue;
        }
        batch.push_back(boost::shared_ptr<FolderMetaInfo>(new FolderMetaInfo(folder->batchRecord())));
        delete task;
        if (batch.size() >= UpAddDirsTask::kMaxFolders) {
            flush();
        }
    }
    flush();
    for (auto it = batchTasks.rbegin(); it != batchTasks.rend(); ++it) {
        m_queue.pushFront(*it);
    }
    for (auto it = deletions.rbegin(); it != deletions.rend(); ++it) {
        m_queue.pushFront(*it);
    }
    tasks.clear();
    if (database) {
        database->commitTransaction();
    }
    flushShellNotifications();
    setFlag(MetaSyncing);
    info(QStringLiteral("TaskProcessor进入MetaSyncing状态"));
    emit readyForProcessing();
    return KD_ASYNC_STARTED;
}

int TaskProcessor::appendRestoredTasks(std::vector<ITask*>& tasks) {
    info(QStringLiteral("向TaskProcessor模块追加恢复的任务"));
    leaveWaitingItems(tasks);
    m_queue.clearNormal();
    for (ITask* task : tasks) {
        m_queue.pushBack(task);
    }
    tasks.clear();
    setFlag(MetaSyncing);
    info(QStringLiteral("TaskProcessor模块进入MetaSyncing状态"));
    emit readyForProcessing();
    return KD_ASYNC_STARTED;
}

void TaskProcessor::addTodoTask(ITask* task) {
    m_queue.pushTodo(task);
}

bool TaskProcessor::isTodoRetryDue(qint64& lastTime) {
    if (m_queue.todoCount() == 0) {
        return false;
    }
    const qint64 now = kdclock::systemMs();
    if (now - lastTime <= kTodoRetryIntervalMs) {
        return false;
    }
    // Called while the processor is idle: the to-do queue stays as it is meanwhile.
    const std::vector<ITask*> waiting = m_queue.todoSnapshot();
    if (std::all_of(waiting.begin(), waiting.end(),
                    [this, now](const ITask* task) { return m_waiting.waits(*task, now); })) {
        return false;
    }
    lastTime = now;
    return true;
}

void TaskProcessor::enterTodoRetrying() {
    setFlag(TODOTaskRetrying);
    info(QStringLiteral("TaskProcessor模块进入TODOTaskRetrying状态"));
    emit processTodoTaskSignal();
}

// ---- control --------------------------------------------------------------------------------

int TaskProcessor::syncQuit(int code) {
    std::lock_guard<std::mutex> lock(m_quitMutex);
    m_quit = true;
    int result = 0;
    // Blocks until the worker has answered through |result| (at once when called on the worker).
    // The call goes through the hand-off the race detector follows: a blocking queued signal reads
    // its arguments from the caller's stack behind Qt's semaphore, which it cannot see.
    runOnWorker([this, code, &result]() { syncQuitSlot(code, &result); });
    return result;
}

void TaskProcessor::syncQuitSlot(int code, int* result) {
    info(QStringLiteral("TaskProcessor的传输模块退出"));
    if (m_transferInFlight) {
        *result = KD_ASYNC_STARTED;
        m_assistant->quit(code);
    } else {
        *result = 0;
    }
}

void TaskProcessor::restart() {
    info(QStringLiteral("触发TaskProcessor模块restart"));
    runOnWorker([this]() { resetState(); });
}

void TaskProcessor::resetState() {
    if (m_transferInFlight) {
        // The task of the transfer goes now; the transfer must not outlive it.
        m_ignoreQuitError = true;
        m_assistant->quit(KD_CANCLE);
        m_transferInFlight = false;
    }
    ++m_generation;
    m_queue.clearAll();
    m_queue.resetInvalidCount();
    m_flags = Idle;
    m_current = nullptr;
    m_notYetInARow = 0;
    m_quit = false;
}

void TaskProcessor::pause() {
    setFlag(Pausing);
    info(QStringLiteral("TaskProcessor模块进入Pausing状态"));
    emit pauseSignal();
}

void TaskProcessor::resume() {
    clearFlag(Pausing);
    info(QStringLiteral("TaskProcessor模块进入启动继续状态"));
    emit resumeSignal();
}

void TaskProcessor::pauseSlot() {
    m_assistant->pause();
}

void TaskProcessor::resumeSlot() {
    m_assistant->resume();
}

void TaskProcessor::releaseTransferBuffers() {
    runOnWorker([this]() {
        if (m_bufferRelease) {
            m_bufferRelease->stop();
        }
        if (!m_transferInFlight) {
            m_assistant->releaseBuff();
        }
    });
}

void TaskProcessor::releaseTransferBuffersWhenIdle() {
    runOnWorker([this]() {
        if (!m_bufferRelease) {
            m_bufferRelease = new QTimer();
            m_bufferRelease->setSingleShot(true);
            connect(m_bufferRelease, &QTimer::timeout, this, [this]() {
                if (!m_transferInFlight) {
                    const bool held = m_assistant->isBuffAllocated();
                    m_assistant->releaseBuff();
                    kdsys::returnFreeMemory();  // the heap keeps freed buffers otherwise
                    if (held) {
                        info(QStringLiteral("传输缓冲区闲置%1秒，已释放").arg(m_bufferIdleReleaseMs / 1000));
                    }
                }
            });
        }
        // The loop says so at every turn that finds everything synced: the delay runs from the
        // first of them, and only a transfer (which stops it) starts it anew.
        if (m_assistant->isBuffAllocated() && !m_bufferRelease->isActive()) {
            m_bufferRelease->start(m_bufferIdleReleaseMs);
        }
    });
}

void TaskProcessor::setBufferIdleReleaseMs(int ms) {
    runOnWorker([this, ms]() {
        m_bufferIdleReleaseMs = ms;
        if (m_bufferRelease && m_bufferRelease->isActive()) {
            m_bufferRelease->start(ms);
        }
    });
}

TransferAssistant& TaskProcessor::transferAssistant() {
    return *m_assistant;
}

// ---- tool tips ------------------------------------------------------------------------------

void TaskProcessor::showProgressTooltip(const QString& text) {
    TooltipHelper::instance().setDetail(m_queue.progressText() + text, m_queue.todoText());
}

void TaskProcessor::refreshTodoTooltip() {
    if (m_queue.todoCount() > 0) {
        TooltipHelper::instance().setDetail(QStringLiteral("正在周期性尝试被占用文件..."),
                                            m_queue.todoText());
    }
}

void TaskProcessor::realtimeTransferInfoSlot(QString text) {
    showProgressTooltip(text);
}

// ---- processing -----------------------------------------------------------------------------

void TaskProcessor::dropCurrent() {
    delete m_current;
    m_current = nullptr;
}

void TaskProcessor::waitInTodo(int reason, bool failed, WaitingItems::Cause cause) {
    ITask* task = m_current;
    m_current = nullptr;
    task->setTodoReason(reason);
    const std::wstring key = WaitingItems::keyOf(*task);
    // A task planned again for an item that waits takes the place of the one waiting there.
    delete m_queue.putTodo(task,
                           [&key](const ITask& waiting) { return WaitingItems::keyOf(waiting) == key; });
    if (failed) {
        m_waiting.fail(*task, reason, kdclock::systemMs(), cause);
    }
    if (!m_waiting.takeReport(*task)) {
        return;
    }
    const QString name = WaitingItems::nameOf(*task);
    const QString text =
        QStringLiteral("“%1”暂时无法同步%2，稍后会自动重试").arg(name, todoReasonText(reason));
    warn(QStringLiteral("“%1”暂时无法同步%2，稍后会自动重试，其余文件照常同步")
             .arg(kdLog::escapeControls(QString::fromStdWString(
                      task->getAddPartPath().empty() ? task->getRemovePartPath() : task->getAddPartPath())),
                  todoReasonText(reason)));
    emit itemWaiting(text);
}

int TaskProcessor::reasonKeptOrNoted() const {
    return m_stepFailure != 0 ? localTodoReason(m_stepFailure) : m_current->getTodoReason();
}

void TaskProcessor::waitAgain(int reason, WaitingItems::Cause cause) {
    m_current->setTodoReason(reason);
    m_waiting.fail(*m_current, reason, kdclock::systemMs(), cause);
    m_queue.rotateTodo();
    m_current = nullptr;
}

void TaskProcessor::clearAllSteps(const QString& logText, int priority) {
    IDBAccessor* database = db();
    if (database) {
        database->clearTaskRecords(database->getCurrentUserId());
    }
    kdLog::logText(kCategory, priority, logText);
    // Nothing is left to process: idle at once, so the sync can hand over new work.
    m_flags = Idle;
    emit errorSignal(KD_CANCELED_ALL);
}

bool TaskProcessor::dropInvalid() {
    emit errorSignal(KD_CANCLE);
    m_current->OnCancel();
    const int n = m_queue.popInvalid();
    dropCurrent();
    if (n != KD_CANCELED_ALL) {
        return false;
    }
    clearAllSteps(QStringLiteral("因无效任务过多，TaskProcessor清空所有任务，并进入Idle状态"),
                  kdLog::KD_INFO);
    return true;
}

void TaskProcessor::dropIgnored(bool todo) {
    warn(QStringLiteral("TaskProcessor::fileTransferFinished时，任务被IGNORED，对应文件为：%1")
             .arg(addPathOf(m_current)));
    if (todo) {
        m_current->OnCancelTodo();
        m_queue.popTodo();
    } else {
        m_current->OnCancel();
        m_queue.pop();
    }
    dropCurrent();
}

template <class Step>
int TaskProcessor::gated(Step step) {
    const StepGate gate = m_stepGate.load();
    m_stepFailure = 0;
    if (gate && !gate()) {
        return KD_SYNC_ROOT_LOST;
    }
    localfailure::take();
    const int r = step();
    m_stepFailure = localfailure::take();
    if (r != KD_OK && r != KD_ASYNC_STARTED && gate && !gate()) {
        // Refused on the way: what the task would do with its failure is not done either.
        return KD_SYNC_ROOT_LOST;
    }
    return r;
}

void TaskProcessor::preprocessTask() {
    info(QStringLiteral("TaskProcessor开始循环处理普通任务"));
    while (!m_quit) {
        ITask* head = nullptr;
        const int f = m_queue.front(head);
        if (f == -1) {
            m_flags = Idle;
            info(QStringLiteral("TaskProcessor进入Idle状态，所有任务都已处理完毕"));
            return;
        }
        if (f == -15) {
            m_flags = Idle;
            emit allTasksDoneExceptTodo();
            info(QStringLiteral("TaskProcessor进入Idle状态，除todo任务外，所有任务都已处理完毕"));
            return;
        }
        m_current = head;
        info(QStringLiteral(
            "TaskProcessor当前无传输中任务，移除FileTransferring状态（如果具备此状态），准备处理下一任务"));
        clearFlag(FileTransferring);
        if (m_waiting.waits(*m_current, kdclock::systemMs())) {
            // Planned again while its item waits: it waits the rest of the wait.
            m_queue.pop();
            waitInTodo(m_waiting.reasonOf(*m_current), false);
            continue;
        }
        // What lies in a folder the service refused cannot be created either: dropped quietly.
        const int r = isBelowRefused(*m_current) ? int(KD_TASK_IGNORED)
                                                 : gated([this]() { return m_current->processTask(); });
        if (r != KD_TASK_NOT_YET) {
            m_notYetInARow = 0;
        }
        switch (r) {
            case KD_OK:
                m_waiting.forget(*m_current);
                m_current->OnSucceed();
                m_queue.pop();
                dropCurrent();
                break;
            case KD_ASYNC_STARTED:
                setFlag(FileTransferring);
                m_transferInFlight = true;
                if (m_bufferRelease) {
                    // Busy again: the buffers stay until the next idle delay after a pass.
                    m_bufferRelease->stop();
                }
                m_ignoreQuitError = false;
                m_current->OnSucceed();
                info(QStringLiteral("TaskProcessor进入FileTransferring状态"));
                return;
            case KD_FILEACCESSERR:
            case KD_API_OUT_OF_QUOTA:
                m_current->OnFailed();
                m_queue.pop();
                waitInTodo(todoReasonOf(r, m_stepFailure), true);
                break;
            case KD_TASK_NOT_YET:
                m_current->OnFailed();
                // A whole round of the queue without progress would spin for ever: the task waits in
                // the to-do queue and is tried again with the next retry pass.
                if (++m_notYetInARow > m_queue.normalCount()) {
                    m_notYetInARow = 0;
                    m_queue.pushTodo(m_current);
                    m_queue.pop();
                } else {
                    m_queue.rotateNormal();
                }
                m_current = nullptr;
                break;
            case KD_TASK_MUST_SPLIT: {
                m_current->OnFailed();
                std::deque<ITask*> front;
                std::deque<ITask*> back;
                m_current->degradeTask(front, back);
                m_queue.pop();
                dropCurrent();
                m_queue.pushFrontList(front);
                m_queue.pushBackList(back);
                break;
            }
            case KD_TASK_IGNORED:
                m_waiting.forget(*m_current);
                dropIgnored(false);
                break;
            case KD_CANCLE:
            case KD_API_VERSION_MISMATCH:
            case KD_API_ILLEGAL_GROUP_OPERATION:
                warn(QStringLiteral("m_curTask->processTask()执行出现特殊场景：retValue值为%1").arg(r));
                if (r == KD_API_ILLEGAL_GROUP_OPERATION) {
                    noteRefused(*m_current);
                }
                forgetCurrentItem();
                if (dropInvalid()) {
                    return;
                }
                break;
            default:
                m_current->OnFailed();
                if ((isItemFailure(r) || isServiceFailure(r)) && m_current->getType() != UpAddDirs) {
                    // This item's own trouble (a file too large for the disk, a chunk the service took
                    // as damaged), or the service's that may be this item's: it waits, and the rest
                    // goes on. (A batch of new folders is many items: it takes the restart of the
                    // whole sync, which plans them again.)
                    if (r == KD_LOCAL_DISK_FULL) {
                        warn(QStringLiteral("无法同步文件%1，本地磁盘空间不足")
                                 .arg(QString::fromStdWString(m_current->getBriefName())));
                    }
                    m_queue.pop();
                    waitInTodo(todoReasonOf(r), true, causeOf(r));
                    break;
                }
                m_current = nullptr;
                emit errorSignal(r);
                return;
        }
    }
}

void TaskProcessor::onFileSyncFinished(quint64 generation) {
    if (generation != m_generation.load() || !m_transferInFlight || !m_current) {
        return;  // the end of a transfer whose task a restart dropped
    }
    fileTransferFinished(0, 0);
}

void TaskProcessor::fileTransferFinished(long long, long long) {
    if (!m_current) {
        return;
    }
    m_transferInFlight = false;
    const int r = gated([this]() { return m_current->onFileTransferFinished(); });
    switch (r) {
        case KD_OK:
            m_waiting.forget(*m_current);
            m_queue.pop();
            dropCurrent();
            break;
        case KD_FILEACCESSERR:
        case KD_TASK_CANNOT_PLACE_YET:
            m_queue.pop();
            waitInTodo(r == KD_FILEACCESSERR ? reasonKeptOrNoted() : m_current->getTodoReason(), true);
            break;
        case KD_TRANSFERRED_FILE_VANISHED:
            m_queue.rotateNormal();
            m_current = nullptr;
            break;
        case KD_TASK_IGNORED:
            forgetCurrentItem();
            dropIgnored(false);
            break;
        case KD_CANCLE:
            warn(QStringLiteral("TaskProcessor::fileTransferFinished时，任务被cancle，对应文件为：%1")
                     .arg(addPathOf(m_current)));
            forgetCurrentItem();
            if (dropInvalid()) {
                return;
            }
            break;
        default:
            if (isItemFailure(r) || isServiceFailure(r)) {
                m_queue.pop();
                waitInTodo(todoReasonOf(r), true, causeOf(r));
                break;
            }
            kdLog::logText(kSyncCategory, kdLog::KD_ERROR,
                           QStringLiteral("m_curTask->fileTransferFinished()返回值异常，其值为%1").arg(r));
            emit errorSignal(r);
            return;
    }
    preprocessTask();
}

void TaskProcessor::transferChunkErrorSlot(int code) {
    if (m_ignoreQuitError) {
        m_ignoreQuitError = false;  // the stop of a transfer whose task a restart dropped
        return;
    }
    if (!m_transferInFlight) {
        return;
    }
    m_transferInFlight = false;
    if (code != KD_CANCLE && m_current && m_current->isForgottenByService(code)) {
        // Sending it again could never succeed: the task goes, and the rest is not held back.
        code = KD_CANCLE;
    }
    emit errorSignal(code);
    if (code != KD_CANCLE || !m_current) {
        return;
    }
    forgetCurrentItem();
    m_current->OnCancel();
    dropCurrent();
    if (m_queue.popInvalid() == KD_CANCELED_ALL) {
        clearAllSteps(
            QStringLiteral("TaskProcessor模块传输chunk过程中错误返回值为KD_CANCLE,并且触发了KD_CANCELED_ALL"),
            kdLog::KD_ERROR);
        return;
    }
    emit readyForProcessing();
}

void TaskProcessor::processTodoTaskSlot() {
    info(QStringLiteral("TaskProcessor开始处理todo任务"));
    refreshTodoTooltip();
    const int n = m_queue.todoCount();
    if (n == 0) {
        info(QStringLiteral("无todo任务可供处理"));
        m_flags = Idle;
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (m_quit) {
            return;
        }
        ITask* head = nullptr;
        if (m_queue.frontTodo(head) != 0) {
            info(QStringLiteral("TaskProcessor模块进入Idle状态"));
            m_flags = Idle;
            continue;
        }
        m_current = head;
        if (m_waiting.waits(*m_current, kdclock::systemMs())) {
            m_queue.rotateTodo();  // its wait is not over
            m_current = nullptr;
            continue;
        }
        const int r = gated([this]() { return m_current->processTodoTask(); });
        switch (r) {
            case KD_OK:
                m_waiting.forget(*m_current);
                m_current->OnSucceed();
                m_queue.popTodo();
                dropCurrent();
                break;
            case KD_FILEACCESSERR:
            case KD_API_OUT_OF_QUOTA:
            case KD_TASK_NOT_YET:
                m_current->OnFailed();
                info(QStringLiteral("当前todo任务失败，失败返回值：%1，后期会重试").arg(r));
                waitAgain(r == KD_API_OUT_OF_QUOTA ? todoReasonOf(r) : reasonKeptOrNoted(),
                          WaitingItems::Cause::Own);
                break;
            case KD_TASK_NOT_IMPLEMENTED:
                // Carried out from the normal queue only: the next passes plan it again, and its
                // item's wait being over, it runs there.
                m_current->OnCancelTodo();
                m_queue.popTodo();
                dropCurrent();
                emit errorSignal(KD_CANCLE);
                break;
            case KD_TRANSFERRED_FILE_VANISHED:
                forgetCurrentItem();
                m_current->OnCancel();
                dropCurrent();
                m_queue.popTodo();
                emit errorSignal(KD_CANCLE);
                break;
            case KD_TASK_IGNORED:
                m_waiting.forget(*m_current);
                dropIgnored(true);
                break;
            case KD_CANCLE:
                forgetCurrentItem();
                m_current->OnCancelTodo();
                m_queue.popTodo();
                dropCurrent();
                emit errorSignal(KD_CANCLE);
                break;
            default:
                m_current->OnFailed();
                if (isItemFailure(r) || isServiceFailure(r)) {
                    waitAgain(todoReasonOf(r), causeOf(r));
                    break;
                }
                m_current = nullptr;
                emit errorSignal(r);
                return;
        }
    }
    m_flags = Idle;
    info(QStringLiteral("复位TaskProcessor模块状态到Idle，使得任务可以被追加"));
}

// ---- assistant and API callbacks --------------------------------------------------------------

void TaskProcessor::chunkTransferFinished(long long, long long chunkId) {
    if (!m_transferInFlight) {
        return;
    }
    if (IDBAccessor* database = db()) {
        database->saveChunkProgress(chunkId);
    }
}

void TaskProcessor::tokenRefreshedSlot(QString accessToken, QString refreshToken) {
    if (IDBAccessor* database = db()) {
        database->setValue(QStringLiteral("accessToken"), QVariant(accessToken));
        database->setValue(QStringLiteral("refreshToken"), QVariant(refreshToken));
    }
}

void TaskProcessor::getLocalVersionSlot(long long spaceId, long long* version) {
    if (version) {
        *version = SyncSourcerManager::instance().getSpaceTimestamp(spaceId);
    }
}
