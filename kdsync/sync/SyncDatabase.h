#pragma once

#include "kdsync/kdsync_global.h"

class IDBAccessor;

// The database of the sync engine: the process-wide accessor unless another one was installed
// (tests install one on a temporary file).
KDSYNC_EXPORT IDBAccessor* syncDB();
// Installs |db| (not owned; null restores the process-wide accessor).
KDSYNC_EXPORT void setSyncDB(IDBAccessor* db);
