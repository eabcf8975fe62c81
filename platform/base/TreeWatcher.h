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
// not watched. Every change of the mount table (a mount or an unmount anywhere) ends in a call of
// |changed| too, after the tree's watches were brought up to date: a mount appearing or going away
// inside the tree changes what it shows without an event of its folders.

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
    // Folders watched right now.
    size_t watchCount() const { return m_watchCount.load(); }

    // Watch threads of all watchers that are running.
    static int liveThreads();

private:
    class Session;

    std::unique_ptr<Session> m_session;
    std::thread m_thread;
    int64_t m_fallbackMs = 60000;
    std::atomic<size_t> m_watchCount{0};
};

}  // namespace kdplatform
