/*
 * Keeps the account of failed tasks and decides how long each has to wait before it is tried
 * again. The map in memory answers the questions, and the database behind it is written on each
 * change of a failure, a removal or the end of all waits. The public methods that touch the map
 * take the mutex and then call database(), which may replace the whole map when the current user
 * has changed. That call therefore has to come before any lookup or reference into the map.
 */
#include "kdsync/sync/run/WaitingItems.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/errors/CSyncErr.h"
#include "kdsync/sync/model/ITask.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "platform/log/kdLog.h"

namespace {

void logStoreFailure(const char* what, int result) {
    kdLog::logText(
        "kdsync", kdLog::KD_WARN,
        QStringLiteral("等待重试的文件%1数据库失败，错误值：%2").arg(QString::fromUtf8(what)).arg(result));
}

}  // namespace

WaitingItems::WaitingItems(std::function<IDBAccessor*()> db) : m_db(std::move(db)) {}

// Called with the mutex held. Without a database the items in memory stay as they are; with one, a
// change of the current user empties the map and loads that user's rows.
IDBAccessor* WaitingItems::database() const {
    IDBAccessor* db = m_db ? m_db() : nullptr;
    if (!db) {
        return nullptr;
    }
    const qint64 user = db->getCurrentUserId();
    if (user == m_user) {
        return db;
    }
    // Another user's items are not carried over.
    m_user = user;
    m_items.clear();
    std::vector<kddb::WaitingItemRow> rows;
    const int r = db->loadWaitingItems(rows);
    // A failed load is logged and not repeated while the user stays the same, since m_user is
    // already set. Rows that did arrive are still taken.
    if (r != 0) {
        logStoreFailure("读取", r);
    }
    for (const kddb::WaitingItemRow& row : rows) {
        // The reported flag is not stored, so a loaded item can be reported once more.
        Item& item = m_items[row.item];
        item.failures = row.failures;
        item.reason = row.reason;
        item.dueMs = row.dueMs;
        item.requiredBytes = row.requiredBytes;
    }
    return db;
}

// The kind, the created path and the removed path make up the key. A task of kind 3 that creates
// /r/a and removes nothing gives "3:/r/a" followed by a line break.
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
    // Without this a folder path such as /r/docs/ would give an empty name instead of "docs".
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    constexpr int kMaxUnits = 40;
    if (name.size() <= kMaxUnits) {
        return name;
    }
    // A surrogate pair that straddles the limit is left out whole: the cut is then at 39 units,
    // not 40.
    const int cut = name.at(kMaxUnits - 1).isHighSurrogate() ? kMaxUnits - 1 : kMaxUnits;
    return name.left(cut) + QStringLiteral("...");
}

void WaitingItems::fail(const ITask& task, int reason, qint64 nowMs, Cause cause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    IDBAccessor* db = database();
    const std::wstring key = keyOf(task);
    Item& item = m_items[key];
    qint64 wait = kFirstWaitMs;
    if (cause != Cause::Service) {
        ++item.failures;
        // The first failure waits 60000 ms, the second 120000, the sixth 1920000. The seventh
        // reaches 3840000 and is cut to 3600000 below; the loop stops there, so a high count
        // cannot overflow the value.
        for (int i = 1; i < item.failures && wait < kLongestWaitMs; ++i) {
            wait *= 2;
        }
    }
    item.dueMs = nowMs + std::min(wait, kLongestWaitMs);
    item.reason = reason;
    // Reset to 0 for the other causes, so an item that once lacked room is not held to that size
    // after a different failure.
    item.requiredBytes = cause == Cause::NoRoom ? task.getRequiredSpace() : 0;
    if (!db) {
        return;
    }
    kddb::WaitingItemRow row;
    row.item = key;
    row.failures = item.failures;
    row.reason = item.reason;
    row.dueMs = item.dueMs;
    row.requiredBytes = item.requiredBytes;
    if (const int r = db->saveWaitingItem(row)) {
        logStoreFailure("写入", r);
    }
}

bool WaitingItems::takeReport(const ITask& task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    database();
    const auto found = m_items.find(keyOf(task));
    if (found == m_items.end() || found->second.reported) {
        return false;
    }
    found->second.reported = true;
    return true;
}

void WaitingItems::forget(const ITask& task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    IDBAccessor* db = database();
    const std::wstring key = keyOf(task);
    if (m_items.erase(key) == 0 || !db) {
        return;
    }
    if (const int r = db->dropWaitingItem(key)) {
        logStoreFailure("删除", r);
    }
}

bool WaitingItems::waits(const ITask& task, qint64 nowMs) const {
    qint64 required = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        database();
        const auto found = m_items.find(keyOf(task));
        // Once the time is over the item is due, even if the disk still lacks the room; the room
        // can end a wait early but not prolong it.
        if (found == m_items.end() || nowMs >= found->second.dueMs) {
            return false;
        }
        required = found->second.requiredBytes;
    }
    // The lock is released by now, so the disk query does not hold up other threads.
    if (required <= 0) {
        return true;
    }
    // The room it lacked may be there now.
    qint64 available = 0;
    const QString cache = QString::fromStdWString(SyncSourcerManager::instance().getCacheDir());
    // When the free space cannot be read, the item goes on waiting until its time is over.
    return !freeSpaceProvider().availableBytes(cache, available) || available < required;
}

int WaitingItems::reasonOf(const ITask& task) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    database();
    const auto found = m_items.find(keyOf(task));
    // An item whose wait has ended still gives its reason until it is forgotten.
    return found == m_items.end() ? 0 : found->second.reason;
}

void WaitingItems::endWaits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    IDBAccessor* db = database();
    for (auto& item : m_items) {
        // The failure count stays: an item with three own failures that fails again waits eight
        // minutes, not one.
        item.second.dueMs = 0;
    }
    if (db && !m_items.empty()) {
        if (const int r = db->endWaitingItemWaits()) {
            logStoreFailure("写入", r);
        }
    }
}

int WaitingItems::count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    database();
    return int(m_items.size());
}
