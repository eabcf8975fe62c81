/*
 * Holds what a task does when its class overrides nothing, and the one status sink all tasks
 * share. A status text goes from setStatusText through an atomic pointer to the installed sink.
 * Optional steps answer KD_TASK_NOT_IMPLEMENTED, KD_OK or do nothing, and both path getters return
 * the same empty string.
 */
#include "kdsync/sync/model/ITask.h"

#include <atomic>

namespace {

std::atomic<TaskStatusSink*> g_statusSink{nullptr};

}  // namespace

TaskStatusSink::~TaskStatusSink() = default;

ITask::ITask(TaskType type_, qint64 groupId_) : type(type_), groupId(groupId_) {}

ITask::~ITask() = default;

void ITask::setStatusText(const QString& text) {
    statusText = text;
    // Loaded once, so the pointer tested is the one called even if setStatusSink stores another
    // meanwhile.
    if (TaskStatusSink* sink = g_statusSink.load())
        sink->showProgressTooltip(text);
}

int ITask::processTodoTask() {
    return KD_TASK_NOT_IMPLEMENTED;
}

int ITask::onFileTransferFinished() {
    return KD_TASK_NOT_IMPLEMENTED;
}

void ITask::OnCancel() {}

void ITask::OnCancelTodo() {}

int ITask::degradeTask(std::deque<ITask*>& front, std::deque<ITask*>& back) {
    Q_UNUSED(front);
    Q_UNUSED(back);
    return KD_TASK_NOT_IMPLEMENTED;
}

std::wstring ITask::getBriefName() const {
    return std::wstring();
}

int ITask::preprocessTask() {
    return KD_OK;
}

const std::wstring& ITask::getAddPartPath() const {
    return emptyPath();
}

int ITask::getTodoReason() const {
    return todoReason;
}

void ITask::setTodoReason(int reason) {
    todoReason = reason;
}

const std::wstring& ITask::getRemovePartPath() const {
    return emptyPath();
}

qint64 ITask::getRequiredSpace() const {
    return 0;
}

bool ITask::isForgottenByService(int) {
    return false;
}

const std::wstring& ITask::emptyPath() {
    // Static because callers keep a reference, which must outlive the call.
    static const std::wstring empty;
    return empty;
}

void ITask::setStatusSink(TaskStatusSink* sink) {
    g_statusSink.store(sink);
}
