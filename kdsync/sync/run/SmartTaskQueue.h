#pragma once

#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "kdsync/kdsync_global.h"

class ITask;

// The task processor's two queues: the normal queue (head first) and the to-do queue of tasks
// that failed for a passing reason and are retried periodically. The queue owns every task in it.
// The processor's thread works on it; the sync thread only hands tasks over while the processor
// is idle. A lock keeps the sizes readable from any thread.
class KDSYNC_EXPORT SmartTaskQueue : public QObject {
    Q_OBJECT
public:
    // Six invalid tasks in a row drop everything.
    static constexpr int kMaxInvalidInRow = 6;

    SmartTaskQueue();
    ~SmartTaskQueue() override;

    // 0 with the head of the normal queue; -15 when it is empty but to-do tasks wait; -1 when
    // both are empty.
    int front(ITask*& out) const;
    // 0 with the head of the to-do queue; -1 when it is empty.
    int frontTodo(ITask*& out) const;
    // Removes the head (not deleted); the invalid count starts again.
    void pop();
    // Removes the head (not deleted) as invalid; at the sixth in a row both queues are dropped
    // (clearAll) and the result is -10, else 0.
    int popInvalid();
    void popTodo();
    void pushBack(ITask* task);
    void pushFront(ITask* task);
    // preprocessTask of each, then queued at the head keeping the list's order / at the tail.
    void pushFrontList(const std::deque<ITask*>& tasks);
    void pushBackList(const std::deque<ITask*>& tasks);
    void pushTodo(ITask* task);
    // Adds |task| to the to-do queue in the place of the first task there for which |same| is true,
    // which is taken out and handed back (neither deleted nor called); at the tail when there is
    // none (null).
    ITask* putTodo(ITask* task, const std::function<bool(const ITask&)>& same);
    // The first task of the to-do queue for which |same| is true, taken out (neither deleted nor
    // called); null when there is none. |holdsTodo| only looks.
    ITask* takeTodo(const std::function<bool(const ITask&)>& same);
    bool holdsTodo(const std::function<bool(const ITask&)>& same) const;
    void rotateNormal();
    void rotateTodo();
    // Delete the dropped tasks; the total becomes 0.
    void clearNormal();
    void clearAll();
    // Drops both queues without deleting the tasks and hands them to the caller.
    std::vector<ITask*> takeAll();

    // The tasks of each queue, head first (for diagnostics).
    std::vector<ITask*> normalSnapshot() const;
    std::vector<ITask*> todoSnapshot() const;

    int todoCount() const;
    int normalCount() const;
    int invalidCount() const;
    void resetInvalidCount();
    int total() const;
    // "已处理/总差异数 ：  %1/%2 \n"
    QString progressText() const;
    // Empty without to-do tasks; else "\n无法同步\"<brief name>\"[等文件]：<reason>".
    QString todoText() const;

signals:
    void updateLocalVersionSignal();

private:
    void clearAllLocked();

    mutable std::mutex m_mutex;
    std::deque<ITask*> m_normal;
    std::deque<ITask*> m_todo;
    int m_invalid = 0;
    int m_total = 0;
};
