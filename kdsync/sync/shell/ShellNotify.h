#pragma once

// Shell notifications: the file manager is asked to redraw items whose sync state changed, each
// folder on the way to the sync root once per pass, and the database records per folder whether
// work is in progress under it (what the file-manager extension shows as "syncing").
//
// Paths use '/'; folder paths given here may end in '/'. The path cache is keyed by the path
// without a trailing '/'. One lock guards the cache and the list of deferred notifications.

#include <string>

#include "kdsync/kdsync_global.h"

class IDBAccessor;

// The database accessor of the functions below (null: no database calls).
KDSYNC_EXPORT void setShellNotifyDB(IDBAccessor* db);
KDSYNC_EXPORT IDBAccessor* shellNotifyDB();

// Asks the file manager to redraw |path| now (raising the action stamp first) or after the next
// flushShellNotifications.
KDSYNC_EXPORT void notifyShellPathChanged(const std::wstring& path, bool defer);
// One action-stamp raise, then every deferred path in order; nothing when none waits.
KDSYNC_EXPORT void flushShellNotifications();
// Marks |path| and every folder up to (not including) |root| as in progress, stopping at the first
// level already marked in this pass (whose child count grows). Folders get database status -1.
// Returns the number of levels marked.
KDSYNC_EXPORT int notifyShellItemAndParents(const std::wstring& path, const std::wstring& root, bool defer);
// Releases |path| when nothing below it is in progress, then every folder above it left without
// work. Folders get database status 0. Returns the number of levels released.
KDSYNC_EXPORT int releaseShellItemAndParents(const std::wstring& path, const std::wstring& root, bool defer);
// End of a pass: the cache is emptied; the action stamp is raised when the database still counts
// folders in progress.
KDSYNC_EXPORT void refreshShellAfterSync();
