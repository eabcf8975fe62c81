/*
 * Tracks which items and parent folders are marked as changing, and tells the file manager when
 * their display should be refreshed. Marking walks up from an item towards the root and builds a
 * tree of cache entries with child counts; releasing walks the same links upwards and stops at a
 * folder that still has marked children. Notifications are sent at once or queued until
 * flushShellNotifications. The cache and the queue share one non-recursive mutex, which is also
 * held during status writes and sends, so neither may call back into these functions on the same
 * thread.
 */
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/shell/testing/ShellNotifyTesting.h"

#include <sys/stat.h>

#include <QFile>
#include <QString>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "platform/shell/ShellRegistrar.h"

namespace {

struct CacheEntry {
    std::wstring parent;  // key of the parent entry; empty when none
    // Marked entries directly below this one; the entry can be released when this is 0.
    int children = 0;
    bool isFolder = false;
};

struct ShellState {
    std::mutex mutex;
    std::map<std::wstring, CacheEntry> cache;
    std::vector<std::wstring> deferred;
};

ShellState& state() {
    static ShellState s;
    return s;
}

std::atomic<IDBAccessor*> g_db{nullptr};

// A symbolic link to a directory does not count as a folder, since lstat looks at the link itself.
bool isFolderOnDisk(const std::wstring& path) {
    struct stat st;
    return lstat(QFile::encodeName(QString::fromStdWString(path)).constData(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

std::wstring withoutTrailingSlash(const std::wstring& path) {
    if (!path.empty() && path.back() == L'/') {
        return path.substr(0, path.size() - 1);
    }
    return path;
}

bool startsWithNoCase(const std::wstring& path, const std::wstring& root) {
    return QString::fromStdWString(path).startsWith(QString::fromStdWString(root), Qt::CaseInsensitive);
}

void sendNow(const std::wstring& path) {
    kdshell::shellRegistrar()->notifyUpdateItem(QString::fromStdWString(path));
}

// With the state's lock held.
void notifyLocked(ShellState& s, const std::wstring& path, bool defer) {
    // The queue is not checked for duplicates: a path queued twice is sent twice.
    if (defer) {
        s.deferred.push_back(path);
        return;
    }
    // The stamp goes first, so that the extension finds its cached states stale by the time it is
    // told to refresh the item.
    SharedMemoryForShell::updateActionStamp();
    sendNow(path);
}

void setStatus(const std::wstring& folderKey, int status) {
    if (IDBAccessor* db = g_db.load()) {
        // Cache keys have no slash at the end, but the status is stored under the folder path with
        // one. Without a database nothing is stored, while the cache and the notifications work
        // on.
        db->setShellStatus(folderKey + L"/", status);
    }
}

}  // namespace

void setShellNotifyDB(IDBAccessor* db) {
    g_db.store(db);
}

IDBAccessor* shellNotifyDB() {
    return g_db.load();
}

void notifyShellPathChanged(const std::wstring& path, bool defer) {
    ShellState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    notifyLocked(s, path, defer);
}

void flushShellNotifications() {
    ShellState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.deferred.empty()) {
        return;
    }
    // One raise serves the whole queue, ahead of the sends.
    SharedMemoryForShell::updateActionStamp();
    for (const std::wstring& path : s.deferred) {
        sendNow(path);
    }
    std::vector<std::wstring>().swap(s.deferred);  // a large pass's room goes too
}

// Returns the number of newly marked levels. With root /r, marking /r/a/x marks x and a and
// returns 2; marking /r/a/y then returns 1 and brings a to two children. Marking an item that is
// already in the cache changes nothing and returns 0.
int notifyShellItemAndParents(const std::wstring& path, const std::wstring& root, bool defer) {
    if (root.empty() || path.size() <= root.size() || !startsWithNoCase(path, root)) {
        return 0;
    }
    std::wstring work = withoutTrailingSlash(path);
    const std::wstring rootKey = withoutTrailingSlash(root);
    if (work.size() <= rootKey.size()) {
        return 0;
    }
    // The disk is asked before the lock is taken, and just for the item itself; everything above
    // it is a folder by nature.
    bool isFolder = isFolderOnDisk(work);
    ShellState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::wstring previous;
    int count = 0;
    for (;;) {
        auto found = s.cache.find(work);
        bool stop = false;
        if (found == s.cache.end()) {
            if (isFolder) {
                setStatus(work, -1);
            }
            notifyLocked(s, work, defer);
            found = s.cache.emplace(work, CacheEntry{std::wstring(), 0, isFolder}).first;
            ++count;
            isFolder = true;
        } else {
            // An entry found here was linked to its own parents when it was made, so the walk ends
            // after counting the new child. Going on would count it twice further up.
            stop = true;
        }
        if (!previous.empty()) {
            found->second.children += 1;
            s.cache[previous].parent = work;
        }
        previous = work;
        const size_t slash = work.rfind(L'/');
        if (stop || slash == std::wstring::npos) {
            break;
        }
        work.resize(slash);
        // The root itself is not marked.
        if (work.size() <= rootKey.size()) {
            break;
        }
    }
    return count;
}

// Needs no root, because the parent links end below it. After the two marks of the example above,
// releasing x returns 1 and leaves a with one child; releasing y then returns 2, as a goes with
// it.
int releaseShellItemAndParents(const std::wstring& path, const std::wstring& /*root*/, bool defer) {
    std::wstring work = withoutTrailingSlash(path);
    ShellState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = s.cache.find(work);
    // An unknown item has nothing to release, and a folder with marked children stays until the
    // last of them is released.
    if (found == s.cache.end() || found->second.children > 0) {
        return 0;
    }
    int count = 0;
    for (;;) {
        ++count;
        // Copied, because the entry is erased before the parent is looked up.
        const std::wstring parent = found->second.parent;
        // Whether the item was a folder is known from the time it was marked: a folder that was
        // just removed must get its status back as well.
        if (found->second.isFolder) {
            setStatus(found->first, 0);
        }
        notifyLocked(s, found->first, defer);
        s.cache.erase(found);
        if (parent.empty()) {
            break;
        }
        found = s.cache.find(parent);
        if (found == s.cache.end()) {
            break;
        }
        found->second.children -= 1;
        if (found->second.children > 0) {
            break;
        }
    }
    return count;
}

void refreshShellAfterSync() {
    {
        ShellState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Paths marked before this are forgotten, so a later release of one returns 0. Queued
        // notifications stay for the next flush.
        s.cache.clear();
    }
    if (IDBAccessor* db = g_db.load()) {
        int pending = 0;
        db->countPendingShellUpdates(pending);
        // The stamp is raised just when updates are pending, so an idle pass does not make the
        // extension drop its cached states.
        if (pending > 0) {
            SharedMemoryForShell::updateActionStamp();
        }
    }
}

int shellCacheSize() {
    ShellState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.cache.size());
}

int shellCacheChildren(const std::wstring& path) {
    ShellState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = s.cache.find(withoutTrailingSlash(path));
    // -1 tells an unmarked path from a marked one without children, which gives 0.
    return found == s.cache.end() ? -1 : found->second.children;
}
