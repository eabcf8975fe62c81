#pragma once

// The overlay decisions: whether a path lies under the sync root, whether it is ignored, and its
// sync status, answered from two process-wide caches. The status cache keeps one answer per path
// and asks the database again only when the client raised the action stamp since; the team-name
// cache keeps the names of the user's team folders and is reloaded when the client raises the
// group stamp or another user logs in. Both are guarded by the module lock.

#include <QString>
#include <QtGlobal>

namespace kdshellext {

// The three overlays, with their icon index and priority (0 is the highest).
enum class OverlayKind { Ignore, SyncDone, Syncing };

struct StatusCacheEntry {
    int status = -1;
    qint64 stamp = -1;  // never a real stamp: the client starts at 0 and only raises it
};

// The status cache is cleared when it holds more entries than this.
constexpr size_t kStatusCacheLimit = 99999;

// |path| lies under the block's sync root (which ends with '/'): the root is shorter and a prefix
// of the path, ASCII letters compared without case. The root itself is not inside.
bool isInsideSyncRoot(const QString& path);
// The full ignore rule (excepted file names, length limits, the cache folder, the team root's
// rules, selective-sync exclusions).
bool isIgnoredPath(const QString& path);
// Substring test with ASCII letters lower-cased on both sides.
bool containsNoCase(const QString& text, const QString& part);
// The root-relative folder ('/' separators, trailing '/') lies in an exclusion of the user.
bool isInExcludedFolder(const QString& relFolder);
// Brings the path's entry up to date; true when it was read from the database now.
bool refreshStatusCache(const QString& path);
// The cached status; -6 when the path has no entry.
int lookupCachedStatus(const QString& path);
// Reloads the team folder names when the group stamp or the user changed; true when reloaded now.
bool refreshGroupCache();
bool isKnownGroupName(const QString& name);

// The answer of one overlay for |path|: true for S_OK (the overlay claims the item).
bool overlayClaims(OverlayKind kind, const QString& path);

// Empties both caches and their remembered values and closes the module's database connection
// (module load and unload).
void resetCaches();
// Number of entries of the status cache.
size_t statusCacheSize();

}  // namespace kdshellext
