#pragma once

// Change notification over a whole folder tree with inotify: one watch per folder, added as
// folders appear (created or moved in; a moved-in folder is walked again), dropped as they go.
// It only tells that something changed, not what.
//
// Every batch of events read from the kernel, a queue overflow included, ends in one call of
// |changed| on the watch thread. A stop request ends the thread without calling it.
//
// When part of the tree cannot be watched (a watch cannot be added, for example at the
// fs.inotify.max_user_watches limit, or the root itself vanished or was moved), |degraded| is
// called once with the reason, and from then on |changed| is also called at every fallback
// interval, so that no change goes unnoticed.
//
// Links are never followed below the root; the root itself may be a link to a folder. Folders that
// are the roots of other mounts (another disk, a network share, a tmpfs, a FUSE or bind mount) are
// not watched. A change of the mount table that concerns the tree (a mount or an unmount on the way
// to the root, at it or inside the tree) ends in a call of |changed| too, after the tree's watches
// were brought up to date: a mount appearing or going away there changes what the tree shows
// without an event of its folders. Mounts elsewhere on the machine are no change of the tree.
//
// Not changes of what the tree holds: the root folder's own attributes (its mode, its extended
// attributes) and the quiet folder (setQuietFolder), which is not watched at all.
//
// Where the root lies on a file system whose files may change without an event here (the other
// side of a network share or a FUSE mount: every file system but the local disk ones and tmpfs,
// see keepsInodeNumbers), |listDue| is called on the watch thread at every list interval, so that
// the tree is listed and compared; the watch goes on meanwhile for the changes made on this side.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/platform_global.h"

namespace kdplatform {

class KDPLATFORM_EXPORT TreeWatcher {
public:
    struct Callbacks {
        std::function<void()> changed;
        std::function<void(const std::string& reason)> degraded;
        std::function<void()> listDue;
    };

    TreeWatcher();
    // Stops a running watch.
    ~TreeWatcher();
    TreeWatcher(const TreeWatcher&) = delete;
    TreeWatcher& operator=(const TreeWatcher&) = delete;

    // Stops a running watch, then watches the tree under |root| (UTF-8) on a new thread. 0, or
    // the errno when |root| cannot be opened as a folder; no thread runs then.
    int start(const std::string& root, Callbacks callbacks);
    // Ends the watch thread and waits for it; no callback runs after it returns.
    void stop();
    bool isRunning() const { return m_thread.joinable(); }

    // Period of the fallback calls of |changed| (default 60 s); read at start.
    void setFallbackIntervalMs(int64_t ms) { m_fallbackMs = ms; }
    // Period of the calls of |listDue| (default 60 s); read at start.
    void setListIntervalMs(int64_t ms) { m_listMs = ms; }
    // A folder right below the root, by name, whose changes are none of the tree (the client's own
    // work folder): neither it nor anything below it is watched, nor is its creation, removal or
    // renaming a change. Empty (the default): none. Read at start.
    void setQuietFolder(const std::string& name) { m_quietFolder = name; }
    // Folders watched right now.
    size_t watchCount() const { return m_watchCount.load(); }
    // Whether |listDue| is being called: the root lies on a file system whose changes made
    // elsewhere send no event here.
    bool listsPeriodically() const { return m_listing.load(); }

    // Watch threads of all watchers that are running.
    static int liveThreads();

private:
    class Session;

    std::unique_ptr<Session> m_session;
    std::thread m_thread;
    int64_t m_fallbackMs = 60000;
    int64_t m_listMs = 60000;
    std::string m_quietFolder;
    std::atomic<size_t> m_watchCount{0};
    std::atomic<bool> m_listing{false};
};

}  // namespace kdplatform
