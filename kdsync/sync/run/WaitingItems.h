#pragma once

// The items that wait: an item whose task failed for a reason of its own (a file in use or that
// cannot be read, a disk without room for it, a change the service refused, see isItemFailure)
// waits in the task processor's to-do queue while the rest of the sync goes on, and is tried again
// after a wait that doubles with every failure: a minute, then two, four, ... up to an hour. An
// item that lacks room on the disk is tried again as soon as the disk has it. "Sync now" ends
// every wait.
//
// An item is its task's kind and paths: a task that the next pass plans again for the same change
// is the same item, and waits the rest of its wait. The account is the processor's, kept across
// its restarts (the tasks go, their items are planned again) and forgotten when the item's task
// succeeds or is no longer needed. Any thread.

#include <QString>
#include <QtGlobal>

#include <map>
#include <mutex>
#include <string>

#include "kdsync/kdsync_global.h"

class ITask;

class KDSYNC_EXPORT WaitingItems {
public:
    static constexpr qint64 kFirstWaitMs = 60000;
    static constexpr qint64 kLongestWaitMs = 3600000;

    // The item of |task|: its kind, the path it creates and the path it removes.
    static std::wstring keyOf(const ITask& task);
    // The item's name for the user: the task's brief name, else the last part of its path (at most
    // 40 characters, then "...").
    static QString nameOf(const ITask& task);

    // |task| failed (again) with the to-do reason |reason| at |nowMs|: its wait starts, twice as
    // long as the last one. True on the item's first failure, which is the one to report.
    bool fail(const ITask& task, int reason, qint64 nowMs);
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
        int failures = 0;
        int reason = 0;
        qint64 dueMs = 0;
        qint64 requiredBytes = 0;
    };
    mutable std::mutex m_mutex;
    std::map<std::wstring, Item> m_items;
};
