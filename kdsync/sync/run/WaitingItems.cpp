#include "kdsync/sync/run/WaitingItems.h"

#include <algorithm>

#include "kdsync/sync/errors/CSyncErr.h"
#include "kdsync/sync/model/ITask.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"

std::wstring WaitingItems::keyOf(const ITask& task) {
    return std::to_wstring(int(task.getType())) + L':' + task.getAddPartPath() + L'\n' +
           task.getRemovePartPath();
}

QString WaitingItems::nameOf(const ITask& task) {
    const std::wstring brief = task.getBriefName();
    if (!brief.empty()) {
        return QString::fromStdWString(brief);
    }
    QString path = QString::fromStdWString(task.getAddPartPath().empty() ? task.getRemovePartPath()
                                                                         : task.getAddPartPath());
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    constexpr int kMaxUnits = 40;
    if (name.size() <= kMaxUnits) {
        return name;
    }
    const int cut = name.at(kMaxUnits - 1).isHighSurrogate() ? kMaxUnits - 1 : kMaxUnits;
    return name.left(cut) + QStringLiteral("...");
}

bool WaitingItems::fail(const ITask& task, int reason, qint64 nowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Item& item = m_items[keyOf(task)];
    ++item.failures;
    qint64 wait = kFirstWaitMs;
    for (int i = 1; i < item.failures && wait < kLongestWaitMs; ++i) {
        wait *= 2;
    }
    item.dueMs = nowMs + std::min(wait, kLongestWaitMs);
    item.reason = reason;
    item.requiredBytes = reason == KD_TODO_LOCAL_DISK_FULL ? task.getRequiredSpace() : 0;
    return item.failures == 1;
}

void WaitingItems::forget(const ITask& task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.erase(keyOf(task));
}

bool WaitingItems::waits(const ITask& task, qint64 nowMs) const {
    qint64 required = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_items.find(keyOf(task));
        if (found == m_items.end() || nowMs >= found->second.dueMs) {
            return false;
        }
        required = found->second.requiredBytes;
    }
    if (required <= 0) {
        return true;
    }
    // The room it lacked may be there now.
    qint64 available = 0;
    const QString cache = QString::fromStdWString(SyncSourcerManager::instance().getCacheDir());
    return !freeSpaceProvider().availableBytes(cache, available) || available < required;
}

int WaitingItems::reasonOf(const ITask& task) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_items.find(keyOf(task));
    return found == m_items.end() ? 0 : found->second.reason;
}

void WaitingItems::endWaits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& item : m_items) {
        item.second.dueMs = 0;
    }
}

int WaitingItems::count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_items.size());
}
