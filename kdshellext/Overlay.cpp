/*
 * Decides which overlay icon a path gets, from the shared block, the local database and two
 * caches. overlayClaims reads the block once and passes it down: the Ignore kind refreshes the
 * team names and applies the ignore rules, the other kinds refresh the path's status and compare
 * it with 0. The caches are tied to the user and to stamps in the block, so the database is asked
 * again when one of these changes. Both are guarded by the module lock, which each function takes
 * for itself.
 */
#include "kdshellext/Overlay.h"

#include <QFile>

#include <sys/stat.h>

#include <map>
#include <set>

#include "kdshellext/ShellData.h"
#include "kdshellext/testing/OverlayTesting.h"
#include "platform/base/ExceptNames.h"

namespace kdshellext {

namespace {

// Guarded by the module lock.
std::map<QString, StatusCacheEntry> statusCache;
// The user the cached statuses belong to; 0 before any refresh.
qint64 cachedUserId = 0;
std::set<QString> groupNameCache;
// Stamp and user of the last successful load of the names; both have to match for groupNameCache
// to count as current.
qint64 cachedGroupStamp = 0;
qint64 cachedGroupUserId = 0;

// Length limits of paths (UTF-16 units): at or above them an item is ignored.
constexpr int kFileLengthLimit = 260;
// One more than for files: a file path of 260 units is ignored, a folder path of 260 is not, and
// one of 261 is.
constexpr int kFolderLengthLimit = 261;

// The item is a folder (links followed); |missingIsFolder| decides for a path that cannot be read.
bool isFolder(const QString& path, bool missingIsFolder) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return missingIsFolder;
    return S_ISDIR(st.st_mode);
}

// The team root followed by '/'.
QString teamRootPrefix() {
    return kTeamRootName + QLatin1Char('/');
}

// The root-relative folder |rel| (trailing '/') is the team root or a first-level team folder.
bool isTeamAggregateFolder(const QString& rel) {
    const QString prefix = teamRootPrefix();
    if (!rel.startsWith(prefix))
        return false;
    const QString rest = rel.mid(prefix.size());
    if (rest.isEmpty())
        return true;
    // The first slash must also be the last character: with the team root "T", "T/Blue/" passes,
    // "T/Blue/x/" does not, and slash > 0 turns away "T//".
    const int slash = rest.indexOf(QLatin1Char('/'));
    return slash > 0 && slash == rest.size() - 1;
}

}  // namespace

bool containsNoCase(const QString& text, const QString& part) {
    return lowerAscii(text).contains(lowerAscii(part));
}

namespace {

// The path has to be longer than the root, so the root folder itself gets no overlay.
bool insideRoot(const QString& path, const ShellBlock& block) {
    return block.root.size() < path.size() && startsWithNoCase(path, block.root);
}

// An empty folder means an item directly in the root, which no exclusion can cover. Without a
// database nothing counts as excluded.
bool excludedFor(const QString& relFolder, qint64 user) {
    if (relFolder.isEmpty() || user == 0)
        return false;
    CriticalSectionLock lock;
    LocalDatabase* db = moduleDatabase();
    return db && queryExcludeDirMatch(*db, relFolder, user);
}

// The rules run from cheap to costly, with the database last. A path that cannot be read is taken
// for a folder, which skips the file-name rule. Team names come from the cache as it stands, so a
// caller that needs them current runs refreshGroupsFor first.
bool ignoredFor(const QString& path, const ShellBlock& block) {
    const bool folder = isFolder(path, true);
    if (!folder) {
        const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        if (kdfs::isExceptFileName(name.toStdWString()))
            return true;
    }
    if (block.root.isEmpty() || !startsWithNoCase(path, block.root))
        return false;
    const QString& root = block.root;
    if (path.size() >= (folder ? kFolderLengthLimit : kFileLengthLimit))
        return true;
    // With the slash added, the cache folder itself matches the test below, while a folder whose
    // name merely begins the same way does not.
    QString copy = folder ? withSlash(path) : path;
    if (containsNoCase(copy, root + kCacheFolderName + QLatin1Char('/')))
        return true;
    const QString teamPrefix = teamRootPrefix();
    const QString rel = copy.mid(root.size());
    if (rel.startsWith(teamPrefix)) {
        const QString rest = rel.mid(teamPrefix.size());
        if (!rest.isEmpty()) {
            const int slash = rest.indexOf(QLatin1Char('/'));
            if (slash < 0)
                return true;  // a file directly in the team root
            // For "T/Blue/x.doc" |rest| is "Blue/x.doc" and the name tested is "Blue"; a folder
            // that is no known team is ignored with all it holds.
            if (!isKnownGroupName(rest.left(slash)))
                return true;
        }
    }
    // Keeps the trailing slash: "docs/a.txt" gives "docs/", and "a.txt" gives an empty folder,
    // since lastIndexOf returns -1 and left(0) is taken.
    QString relFolder = rel;
    if (!folder)
        relFolder = rel.left(rel.lastIndexOf(QLatin1Char('/')) + 1);
    return excludedFor(relFolder, block.userId);
}

// True only when a new status was read and stored. False covers both an entry that is already
// current and a failure, so callers go on to the cached value.
bool refreshStatusFor(const QString& path, const ShellBlock& block) {
    if (block.userId == 0)
        return false;
    CriticalSectionLock lock;
    // Statuses of another user must not be shown, and a cache grown past the limit is dropped
    // whole rather than entry by entry.
    if (block.userId != cachedUserId || statusCache.size() > kStatusCacheLimit)
        statusCache.clear();
    // Creates the entry if the path is new. The user is compared as well as the stamp, because
    // cachedUserId still names the previous user at this point.
    StatusCacheEntry& entry = statusCache[path];
    if (entry.stamp == block.actionStamp && block.userId == cachedUserId)
        return false;
    cachedUserId = block.userId;
    const bool folder = isFolder(path, false);
    LocalDatabase* db = moduleDatabase();
    if (!db)
        return false;
    int status = -1;
    bool ok;
    if (folder) {
        const QString full = withSlash(path);
        if (!startsWithNoCase(full, block.root))
            return false;
        const bool aggregate = isTeamAggregateFolder(full.mid(block.root.size()));
        ok = queryDirectoryStatus(*db, block.userId, full, status, aggregate);
    } else {
        ok = queryFileStatus(*db, block.userId, path, status);
    }
    entry.status = status;
    if (!ok)
        return false;
    // Set only after a successful query: after a failure the old stamp stays, and a later call
    // that still sees a different one asks again.
    entry.stamp = block.actionStamp;
    return true;
}

bool refreshGroupsFor(const ShellBlock& block) {
    if (block.userId == 0)
        return false;
    CriticalSectionLock lock;
    if (block.groupStamp == cachedGroupStamp && block.userId == cachedGroupUserId)
        return false;
    LocalDatabase* db = moduleDatabase();
    if (!db)
        return false;  // the pair stays unremembered: the next call tries again
    // Loaded into a local set and swapped in at the end, so a failed query keeps the names known
    // so far.
    std::set<QString> names;
    if (!queryOwnedGroupNames(*db, block.userId, names))
        return false;
    groupNameCache.swap(names);
    cachedGroupStamp = block.groupStamp;
    cachedGroupUserId = block.userId;
    return true;
}

}  // namespace

bool isInsideSyncRoot(const QString& path) {
    ShellBlock block;
    return readShellBlock(block) && insideRoot(path, block);
}

bool isInExcludedFolder(const QString& relFolder) {
    return excludedFor(relFolder, getSharedUserId());
}

// Does not refresh the team names itself; refreshGroupCache does that.
bool isIgnoredPath(const QString& path) {
    ShellBlock block;
    readShellBlock(block);  // without a block only the name rule applies
    return ignoredFor(path, block);
}

bool refreshStatusCache(const QString& path) {
    ShellBlock block;
    return readShellBlock(block) && refreshStatusFor(path, block);
}

bool refreshGroupCache() {
    ShellBlock block;
    return readShellBlock(block) && refreshGroupsFor(block);
}

int lookupCachedStatus(const QString& path) {
    CriticalSectionLock lock;
    const auto it = statusCache.find(path);
    // -6 marks a path with no entry, apart from the -1 a refresh starts from. Neither is 0, so
    // overlayClaims treats both as not done.
    return it == statusCache.end() ? -6 : it->second.status;
}

bool isKnownGroupName(const QString& name) {
    CriticalSectionLock lock;
    return groupNameCache.count(name) != 0;
}

// One copy of the block serves the whole answer.
bool overlayClaims(OverlayKind kind, const QString& path) {
    if (!isHostActive())
        return false;
    ShellBlock block;
    if (!readShellBlock(block)) {
        // The client logged off or ended: its database is let go until it is back.
        CriticalSectionLock lock;
        closeModuleDatabase();
        return false;
    }
    if (!insideRoot(path, block))
        return false;
    if (kind == OverlayKind::Ignore) {
        // Has to come first, as ignoredFor would otherwise judge team folders by outdated names.
        refreshGroupsFor(block);
        return ignoredFor(path, block);
    }
    refreshStatusFor(path, block);
    const int status = lookupCachedStatus(path);
    // Status 0 goes to SyncDone alone; any other value, including -1 and -6, is claimed by the
    // remaining kind or kinds.
    return kind == OverlayKind::SyncDone ? status == 0 : status != 0;
}

// Puts the users and stamps back to their starting values along with the data, so that old pairs
// cannot make the emptied caches look current.
void resetCaches() {
    CriticalSectionLock lock;
    closeModuleDatabase();
    statusCache.clear();
    cachedUserId = 0;
    groupNameCache.clear();
    cachedGroupStamp = 0;
    cachedGroupUserId = 0;
}

void fillStatusCacheForTesting(size_t count, qint64 userId) {
    CriticalSectionLock lock;
    // Set so that the next refresh for |userId| does not clear the made-up entries as another
    // user's; only the size limit can then do it.
    cachedUserId = userId;
    for (size_t i = 0; i < count; ++i)
        statusCache[QStringLiteral("/made-up/%1").arg(i)] = StatusCacheEntry{0, -1};
}

size_t statusCacheSize() {
    CriticalSectionLock lock;
    return statusCache.size();
}

}  // namespace kdshellext
