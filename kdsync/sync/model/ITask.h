#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <deque>
#include <string>
#include <type_traits>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/TaskResult.h"
#include "kdsync/sync/model/TaskType.h"

// Where the status texts of the running tasks go: the task processor installs itself and shows
// them in the tray tool tip.
class KDSYNC_EXPORT TaskStatusSink {
public:
    virtual ~TaskStatusSink();
    virtual void showProgressTooltip(const QString& text) = 0;
};

// The base of every sync task: one operation on the server (upload task) or on the local disk
// (download task). The analyzers create tasks; from the hand-over on, the task processor's queue
// owns them and runs them on its thread (see TaskResult.h for what each answer leads to).
//
// Paths are absolute, '/'-separated, folders ending in '/', and compared in UTF-16 code-unit
// order (kd::pathLess).
class KDSYNC_EXPORT ITask : public QObject {
public:
    ITask(TaskType type, qint64 groupId);
    ~ITask() override;

    TaskType getType() const { return type; }
    // The space (personal space or team area) the task belongs to; sent as the target user id
    // of its requests.
    qint64 getGroupId() const { return groupId; }
    const QString& getStatusText() const { return statusText; }
    // Keeps |text| and hands it to the installed status sink.
    void setStatusText(const QString& text);

    // Carries out the task.
    virtual int processTask() = 0;
    // Retries a task waiting in the to-do queue.
    virtual int processTodoTask();
    // Finishes a file task once the transfer assistant reported the whole file transferred.
    virtual int onFileTransferFinished();
    virtual void OnSucceed() = 0;
    virtual void OnFailed() = 0;
    // Undoes what a cancelled or ignored task left behind.
    virtual void OnCancel();
    // The same for a task dropped from the to-do queue.
    virtual void OnCancelTodo();
    // Splits a task that answered KD_TASK_MUST_SPLIT: tasks put into |front| are queued at the head of the
    // normal queue, those put into |back| at its tail. The result is not read.
    virtual int degradeTask(std::deque<ITask*>& front, std::deque<ITask*>& back);
    // Short name of the task's file for user texts.
    virtual std::wstring getBriefName() const;
    // Called once when the task is queued; the result is not read.
    virtual int preprocessTask();
    // The path the task creates; empty for tasks that create nothing.
    virtual const std::wstring& getAddPartPath() const;
    virtual int getTodoReason() const;
    virtual void setTodoReason(int reason);
    // The path the task removes; empty for tasks that remove nothing.
    virtual const std::wstring& getRemovePartPath() const;
    // Bytes the task needs on the local disk.
    virtual qint64 getRequiredSpace() const;
    // After the service refused a request of the task with |failure|: whether it no longer knows
    // what the task was sending (the file, or the version the task registered, was removed or
    // replaced from elsewhere), so that sending it again can never succeed. False unless the task
    // asked the service and it said so.
    virtual bool isForgottenByService(int failure);

    // The one empty path that the base's path operations return.
    static const std::wstring& emptyPath();

    // Installs the receiver of every task's status texts (not owned; nullptr removes it).
    static void setStatusSink(TaskStatusSink* sink);

protected:
    const TaskType type;
    const qint64 groupId;
    QString statusText;
    int todoReason = KD_TODO_FILE_IN_USE;

private:
    Q_DISABLE_COPY(ITask)
};

// True when T overrides onFileTransferFinished (or degradeTask) itself or through a base between
// it and ITask. A class whose processTask can answer KD_ASYNC_STARTED needs the first, one that
// can answer KD_TASK_MUST_SPLIT the second; otherwise the base answers KD_TASK_NOT_IMPLEMENTED and the
// processor stops on it.
template <class T>
constexpr bool overridesFileTransferFinished =
    !std::is_same_v<decltype(&T::onFileTransferFinished), int (ITask::*)()>;
template <class T>
constexpr bool overridesDegradeTask =
    !std::is_same_v<decltype(&T::degradeTask), int (ITask::*)(std::deque<ITask*>&, std::deque<ITask*>&)>;
