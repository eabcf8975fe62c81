/*
 * Hands out the sync engine's database accessor: an installed one wins, and with none stored each
 * call falls back to the singleton.
 */
#include "kdsync/sync/SyncDatabase.h"

#include <atomic>

#include "kddb/IDBAccessor.h"
#include "kdutils/kdlib_wrapper.h"

namespace {
std::atomic<IDBAccessor*> g_installed{nullptr};
}

IDBAccessor* syncDB() {
    if (IDBAccessor* db = g_installed.load()) {
        return db;
    }
    return kdlib_wrapper<IDBAccessor, IDBAcsConstructor>::getInstance();
}

void setSyncDB(IDBAccessor* db) {
    g_installed.store(db);
}
