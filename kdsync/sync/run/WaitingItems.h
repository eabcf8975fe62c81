#pragma once

// The items that wait: an item whose task failed for a reason of its own (a file in use or that
// cannot be read, a disk without room for it, a chunk the service took as damaged, see
// isItemFailure) waits in the task processor's to-do queue while the rest of the sync goes on, and
// is tried again after a wait that doubles with every failure: a minute, then two, four, ... up to
// an hour. An item that lacks room on the disk is tried again as soon as the disk has it. A
// failure of the service in general (isServiceFailure) is not the item's own: the item waits the
// first wait only, and its own failures are not counted up by it. "Sync now" ends every wait.
//
// An item is its task's kind and paths: a task that the next pass plans again for the same change
// is the same item, and waits the rest of its wait. The account is the processor's, kept across
// its restarts (the tasks go, their items are planned again) and in the database across the
// client's starts, per user; an item is forgotten when its task succeeds, is no longer needed or
// is dropped as cancelled. Any thread.

#include <QString>
#include <QtGlobal>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "kdsync/kdsync_global.h"

class IDBAccessor;
class ITask;

class KDSYNC_EXPORT WaitingItems {
public:
    static constexpr qint64 kFirstWaitMs = 60000;
    static constexpr qint64 kLongestWaitMs = 3600000;

    // The items are kept in the database |db| gives (null: in memory only), for its current user.
    explicit WaitingItems(std::function<IDBAccessor*()> db = {});

    // The item of |task|: its kind, the path it creates and the path it removes.
    static std::wstring keyOf(const ITask& task);
    // The item's name for the user: the task's brief name, else the last part of its path (at most
    // 40 characters, then "...").
    static QString nameOf(const ITask& task);

    // What a failure was: the item's own, the item's own for want of room on the disk (it waits
    // until the disk has room for it), or the service's in general.
    enum class Cause { Own, NoRoom, Service };
    // |task| failed (again) with the to-do reason |reason| at |nowMs|: its wait starts, twice as
    // long as the last one for a failure of its own, the first wait for the service's.
    void fail(const ITask& task, int reason, qint64 nowMs, Cause cause = Cause::Own);
    // True the first time it is asked for an item that waits, in this process: the one time to
    // report it (again after a start).
    bool takeReport(const ITask& task);
    // The item of |task| synced, or is not wanted any more.
    void forget(const ITask& task);
    // True while the item of |task| has to wait: its wait is not over and, for an item that lacks
    // room, the disk of the sync folder still lacks it.
    bool waits(const ITask& task, qint64 nowMs) const;
    // The reason the item of |task| waits with (0 when it does not wait).
    int reasonOf(const ITask& task) const;
    // Every wait is over ("sync now").
    void endWaits();
    int count() const;

private:
    struct Item {
        int failures = 0;  // its own
        int reason = 0;
        qint64 dueMs = 0;
        qint64 requiredBytes = 0;
        bool reported = false;  // in this process
    };
    // The database of the items, their user's items loaded (with m_mutex held); null: none.
    IDBAccessor* database() const;

    std::function<IDBAccessor*()> m_db;
    mutable std::mutex m_mutex;
    mutable std::map<std::wstring, Item> m_items;
    // The user whose items m_items holds (-1: none loaded yet).
    mutable qint64 m_user = -1;
};
