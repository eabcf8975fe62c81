/*
 * Holds raw task pointers in two deques under one mutex. A task enters the normal queue at either
 * end, stays queued while its caller works on it through front, and leaves by pop or popInvalid;
 * one that has to wait goes to the to-do queue, whose head is retried and then popped or rotated.
 * Removing a single task passes ownership to the caller, while clearing deletes what it drops. The
 * total counts only tasks put into the normal queue since it was last cleared or taken, so
 * progress is that total minus what is still queued.
 */
#include "kdsync/sync/run/SmartTaskQueue.h"

#include <algorithm>
#include <mutex>

#include "kdsync/sync/model/ITask.h"
#include "kdsync/sync/run/WaitingItems.h"

SmartTaskQueue::SmartTaskQueue() = default;

SmartTaskQueue::~SmartTaskQueue() {
    clearAll();
}

int SmartTaskQueue::front(ITask*& out) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_normal.empty()) {
        out = m_normal.front();
        return 0;
    }
    return m_todo.empty() ? -1 : -15;
}

int SmartTaskQueue::frontTodo(ITask*& out) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_todo.empty()) {
        return -1;
    }
    out = m_todo.front();
    return 0;
}

// The total stays as it is, which is how a popped task comes to count as processed.
void SmartTaskQueue::pop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_normal.empty()) {
        m_normal.pop_front();
    }
    m_invalid = 0;
}

int SmartTaskQueue::popInvalid() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_normal.empty()) {
        m_normal.pop_front();
    }
    // The count goes up before the comparison, so the sixth call without a pop or reset in between
    // clears both queues. The head was removed above and escapes that deletion, so the caller may
    // still use and delete it.
    if (++m_invalid >= kMaxInvalidInRow) {
        clearAllLocked();
        m_invalid = 0;
        return KD_CANCELED_ALL;
    }
    return 0;
}

void SmartTaskQueue::popTodo() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_todo.empty()) {
        m_todo.pop_front();
    }
}

void SmartTaskQueue::pushBack(ITask* task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_normal.push_back(task);
    ++m_total;
}

void SmartTaskQueue::pushFront(ITask* task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_normal.push_front(task);
    ++m_total;
}

void SmartTaskQueue::pushFrontList(const std::deque<ITask*>& tasks) {
    // Walks backwards because pushing at the head reverses the order: A, B onto a queue holding X
    // pushes B, then A, and gives A, B, X. preprocessTask therefore runs for B first. It is called
    // without the lock, which is not recursive, so a task may call back into the queue.
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
        (*it)->preprocessTask();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_normal.push_front(*it);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_total += static_cast<int>(tasks.size());
}

void SmartTaskQueue::pushBackList(const std::deque<ITask*>& tasks) {
    for (ITask* task : tasks) {
        task->preprocessTask();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_normal.push_back(task);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_total += static_cast<int>(tasks.size());
}

void SmartTaskQueue::pushTodo(ITask* task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_todo.push_back(task);
}

// The new task inherits the turn of the one it replaces. |same| runs under the lock and must not
// call this queue, or it would deadlock.
ITask* SmartTaskQueue::putTodo(ITask* task, const std::function<bool(const ITask&)>& same) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (ITask*& waiting : m_todo) {
        if (same(*waiting)) {
            ITask* old = waiting;
            waiting = task;
            return old;
        }
    }
    m_todo.push_back(task);
    return nullptr;
}

ITask* SmartTaskQueue::takeTodo(const std::function<bool(const ITask&)>& same) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_todo.begin(); it != m_todo.end(); ++it) {
        if (same(**it)) {
            ITask* task = *it;
            m_todo.erase(it);
            return task;
        }
    }
    return nullptr;
}

bool SmartTaskQueue::holdsTodo(const std::function<bool(const ITask&)>& same) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_todo.begin(), m_todo.end(), [&same](const ITask* task) { return same(*task); });
}

void SmartTaskQueue::rotateNormal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A lone task is already both head and tail, so nothing moves. Neither the total nor the
    // invalid count changes.
    if (m_normal.size() > 1) {
        m_normal.push_back(m_normal.front());
        m_normal.pop_front();
    }
}

void SmartTaskQueue::rotateTodo() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_todo.size() > 1) {
        m_todo.push_back(m_todo.front());
        m_todo.pop_front();
    }
}

void SmartTaskQueue::clearNormal() {
    std::deque<ITask*> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapping under the lock and deleting after it is released keeps task destructors from
        // running with the mutex held. The to-do queue and the invalid count are left alone.
        dropped.swap(m_normal);
        m_total = 0;
    }
    for (ITask* task : dropped) {
        delete task;
    }
}

// The caller must hold m_mutex. The invalid count is not reset here; popInvalid does that itself,
// and others use resetInvalidCount.
void SmartTaskQueue::clearAllLocked() {
    for (ITask* task : m_normal) {
        delete task;
    }
    for (ITask* task : m_todo) {
        delete task;
    }
    m_normal.clear();
    m_todo.clear();
    m_total = 0;
}

void SmartTaskQueue::clearAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    clearAllLocked();
}

std::vector<ITask*> SmartTaskQueue::takeAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<ITask*> all(m_normal.begin(), m_normal.end());
    all.insert(all.end(), m_todo.begin(), m_todo.end());
    m_normal.clear();
    m_todo.clear();
    m_total = 0;
    return all;
}

// The pointers still belong to the queue and are valid only until their tasks are removed and
// deleted.
std::vector<ITask*> SmartTaskQueue::normalSnapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<ITask*>(m_normal.begin(), m_normal.end());
}

std::vector<ITask*> SmartTaskQueue::todoSnapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<ITask*>(m_todo.begin(), m_todo.end());
}

int SmartTaskQueue::todoCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_todo.size());
}

int SmartTaskQueue::normalCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_normal.size());
}

int SmartTaskQueue::invalidCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_invalid;
}

void SmartTaskQueue::resetInvalidCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_invalid = 0;
}

int SmartTaskQueue::total() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_total;
}

QString SmartTaskQueue::progressText() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return QStringLiteral("已处理/总差异数 ：  %1/%2 \n")
        .arg(m_total - static_cast<int>(m_normal.size()))
        .arg(m_total);
}

QString SmartTaskQueue::todoText() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_todo.empty()) {
        return QString();
    }
    // The head is read under the lock, so it cannot be taken out and deleted meanwhile. Only its
    // name and reason are shown, even when more tasks wait.
    const ITask* head = m_todo.front();
    const QString reason = todoReasonText(head->getTodoReason());
    if (reason.isEmpty()) {
        return QString();
    }
    return QStringLiteral("\n无法同步\"") + WaitingItems::nameOf(*head) + QStringLiteral("\"") +
           (m_todo.size() > 1 ? QStringLiteral("等文件") : QString()) + reason;
}
