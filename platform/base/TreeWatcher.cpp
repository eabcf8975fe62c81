#include "platform/base/TreeWatcher.h"
#include "platform/base/DirLister.h"
#include "platform/base/SignalStack.h"
#include "platform/base/testing/TreeWatcherTesting.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace kdplatform {

namespace {

// Every kind of change but reads (our own scans and uploads read files; that is no change).
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

std::atomic<int> g_liveThreads{0};
std::atomic<int> g_watchLimit{-1};

std::string errnoText(int error) {
    return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
}

// Closes a descriptor when it goes.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The path |path| without its trailing '/' ("/" stays).
std::string withoutSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Whether |a| is |b| or a folder above it ("/" is above every absolute path).
bool isAtOrAbove(const std::string& a, const std::string& b) {
    if (a == "/")
        return !b.empty() && b[0] == '/';
    return b.compare(0, a.size(), a) == 0 && (b.size() == a.size() || b[a.size()] == '/');
}

// The mount point of a line of /proc/self/mountinfo (its fifth field), its octal escapes
// (\040 for a space, \011, \012, \134) undone; empty for a line that has none.
std::string mountPointOf(const std::string& line) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5; ++i) {
        if (!(fields >> field))
            return std::string();
    }
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                path.push_back(char(std::strtol(digits.c_str(), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        path.push_back(field[i]);
    }
    return path;
}

// Whether |name| in the folder |dirFd| (on device |device|) is a folder; |mountRoot| tells whether
// it is the root of another mount. Where the kernel cannot say, a folder on another device is one.
bool isSubfolder(int dirFd, const char* name, dev_t device, bool& mountRoot) {
    struct statx stx;
    if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) == 0) {
        if (!S_ISDIR(stx.stx_mode))
            return false;
        mountRoot = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
                        ? (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0
                        : makedev(stx.stx_dev_major, stx.stx_dev_minor) != device;
        return true;
    }
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return false;
    mountRoot = st.st_dev != device;
    return true;
}

}  // namespace

// The state of one watch run: the descriptors, the folder of every watch, the mounts that concern
// the tree, the fallback and listing state. Lives on the watch thread once started.
class TreeWatcher::Session {
public:
    struct Settings {
        int64_t fallbackMs;
        int64_t listMs;
        std::string quietFolder;
    };

    Session(std::string root, Callbacks callbacks, Settings settings, std::atomic<size_t>& watchCount,
            std::atomic<bool>& listing)
        : m_root(std::move(root)),
          m_callbacks(std::move(callbacks)),
          m_fallbackMs(settings.fallbackMs),
          m_listMs(settings.listMs),
          m_quietFolder(std::move(settings.quietFolder)),
          m_watchCount(watchCount),
          m_listing(listing),
          m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          m_inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
          m_inotifyError(m_inotify.fd < 0 ? errno : 0),
          m_mounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
        if (m_root.empty() || m_root.back() != '/')
            m_root.push_back('/');
        // The way to the root as given and, where a link lies on it, as the kernel follows it.
        m_ways.push_back(withoutSlash(m_root));
        if (char* real = ::realpath(m_root.c_str(), nullptr)) {
            if (m_ways.front() != real)
                m_ways.push_back(real);
            std::free(real);
        }
    }

    bool canStop() const { return m_stop.fd >= 0; }

    // Adds the watches of the whole tree; runs before the thread starts, so that a change made
    // right after start() returned is seen.
    void setUp() {
        lookAtRoot();
        if (m_mounts.fd >= 0)
            readConcernedMounts(m_concernedMounts);
        if (m_inotify.fd < 0) {
            degrade("inotify cannot be used: " + errnoText(m_inotifyError));
            return;
        }
        addTree(m_root, true);
    }

    void requestStop() {
        const uint64_t one = 1;
        while (::write(m_stop.fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    // Counted in liveThreads() from before the thread starts until it ends.
    void run() {
        loop();
        --g_liveThreads;
    }

private:
    void loop() {
        // The mount table reports every mount and unmount as an exceptional condition: a mount
        // appearing or going away on the way to the root or inside the tree changes what the tree
        // shows without an event of its folders.
        pollfd fds[3] = {{m_stop.fd, POLLIN, 0}, {m_inotify.fd, POLLIN, 0}, {m_mounts.fd, POLLPRI, 0}};
        nfds_t count = m_inotify.fd >= 0 ? (m_mounts.fd >= 0 ? 3 : 2) : 1;
        for (;;) {
            const int n = ::poll(fds, count, timeoutMs());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // The descriptors are ours, so this should not happen. Keep stamping rather than
                // end: without the events, then without waiting for the stop request.
                degrade("waiting for changes failed: " + errnoText(errno));
                if (count == 1) {
                    uint64_t requests = 0;
                    if (::read(m_stop.fd, &requests, sizeof requests) == ssize_t(sizeof requests))
                        return;
                    ::usleep(useconds_t(m_fallbackMs * 1000));
                    changed();
                }
                count = 1;
                continue;
            }
            if (fds[0].revents)
                return;
            bool any = false;
            if (count > 2 && (fds[2].revents & (POLLPRI | POLLERR)) && concernedMountsChanged()) {
                addTree(m_root, true);  // folders that a mount covered or an unmount laid bare
                lookAtRoot();
                any = true;
            }
            if (count > 1 && fds[1].revents && readEvents())
                any = true;
            if (any)
                changed();
            runDue();
        }
    }

    // Milliseconds until the next fallback call or listing is due; -1 while none is.
    int timeoutMs() const {
        int64_t next = -1;
        if (m_degraded)
            next = m_nextFallback;
        if (m_listingOn)
            next = next < 0 ? m_nextList : std::min(next, m_nextList);
        if (next < 0)
            return -1;
        return int(std::clamp<int64_t>(next - steadyMs(), 0, INT_MAX));
    }

    // The fallback call and the listing whose time has come.
    void runDue() {
        if (m_degraded && steadyMs() >= m_nextFallback) {
            changed();
            m_nextFallback = steadyMs() + m_fallbackMs;
        }
        if (m_listingOn && steadyMs() >= m_nextList) {
            m_callbacks.listDue();
            m_nextList = steadyMs() + m_listMs;
        }
    }

    // Whether the root lies on a file system whose files may change without an event here; the
    // listings are called for from now on where it does.
    void lookAtRoot() {
        struct statfs fs;
        const bool on = m_callbacks.listDue && ::statfs(m_root.c_str(), &fs) == 0 &&
                        !keepsInodeNumbers(int64_t(fs.f_type));
        if (on && !m_listingOn)
            m_nextList = steadyMs() + m_listMs;
        m_listingOn = on;
        m_listing = on;
    }

    // The lines of the mount table whose mount point lies on the way to the root, at it or below
    // it, sorted; false when the table cannot be read.
    bool readConcernedMounts(std::vector<std::string>& out) {
        std::string table;
        char buffer[16384];
        if (::lseek(m_mounts.fd, 0, SEEK_SET) != 0)
            return false;
        for (;;) {
            const ssize_t got = ::read(m_mounts.fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return false;
            if (got == 0)
                break;
            table.append(buffer, size_t(got));
        }
        out.clear();
        std::istringstream lines(table);
        std::string line;
        while (std::getline(lines, line)) {
            const std::string at = mountPointOf(line);
            for (const std::string& way : m_ways) {
                if (!at.empty() && (isAtOrAbove(at, way) || isAtOrAbove(way, at))) {
                    out.push_back(line);
                    break;
                }
            }
        }
        std::sort(out.begin(), out.end());
        return true;
    }

    // Whether a mount or an unmount concerned the tree since the last look; an unreadable table
    // counts as one.
    bool concernedMountsChanged() {
        std::vector<std::string> now;
        if (!readConcernedMounts(now))
            return true;
        if (now == m_concernedMounts)
            return false;
        m_concernedMounts = std::move(now);
        return true;
    }

    void changed() {
        if (m_callbacks.changed)
            m_callbacks.changed();
    }

    void degrade(const std::string& reason) {
        if (m_degraded)
            return;
        m_degraded = true;
        m_nextFallback = steadyMs() + m_fallbackMs;
        if (m_callbacks.degraded)
            m_callbacks.degraded(reason);
    }

    // Whether a change of the tree was among the events.
    bool readEvents() {
        alignas(inotify_event) char buffer[64 * 1024];
        bool rescan = false;
        bool any = false;
        for (;;) {
            const ssize_t got = ::read(m_inotify.fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                break;  // EAGAIN: drained
            }
            if (got == 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW)
                    rescan = true;  // creations of folders may be among the lost events
                else if (handle(*ev))
                    any = true;
            }
        }
        if (rescan)
            addTree(m_root, true);
        return any || rescan;
    }

    // Brings the watches up to date with |ev|; whether it is a change of the tree.
    bool handle(const inotify_event& ev) {
        if (ev.wd == m_rootWd && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
            degrade("the watched folder " + m_root + " is gone");
            if (ev.mask & IN_IGNORED)
                forget(ev.wd);
            return true;
        }
        if (ev.mask & IN_IGNORED) {
            // A watch that ended: its folder went, which the folder above it reported.
            forget(ev.wd);
            return false;
        }
        if (ev.wd == m_rootWd && (ev.len == 0 || isQuiet(ev.name)))
            return false;  // the root's own attributes (the client's mark), or the quiet folder
        if (!(ev.mask & IN_ISDIR) || ev.len == 0)
            return true;
        auto it = m_pathOf.find(ev.wd);
        if (it == m_pathOf.end())
            return true;  // a folder that left the tree
        const std::string path = it->second + ev.name + '/';
        if (ev.mask & IN_MOVED_FROM)
            removeTree(path);
        else if (ev.mask & (IN_CREATE | IN_MOVED_TO))
            addTree(path, false);
        return true;
    }

    // Whether |name|, right below the root, is the quiet folder.
    bool isQuiet(const char* name) const { return !m_quietFolder.empty() && m_quietFolder == name; }

    // Watches |top| and every folder below it. A folder added again (after an overflow, or moved
    // within the tree) keeps its watch and gets its new path.
    void addTree(const std::string& top, bool isRoot) {
        std::vector<std::string> pending{top};
        while (!pending.empty()) {
            std::string dir = std::move(pending.back());
            pending.pop_back();
            const bool root = isRoot && dir == m_root;
            if (!addWatch(dir, root))
                continue;
            listSubfolders(dir, pending);
        }
    }

    bool addWatch(const std::string& dir, bool root) {
        const int limit = g_watchLimit.load();
        int wd;
        if (limit >= 0 && m_pathOf.size() >= size_t(limit) && m_wdOf.find(dir) == m_wdOf.end()) {
            wd = -1;
            errno = ENOSPC;
        } else {
            wd = ::inotify_add_watch(m_inotify.fd, dir.c_str(),
                                     kMask | IN_ONLYDIR | (root ? 0 : IN_DONT_FOLLOW));
        }
        if (wd < 0) {
            const int error = errno;
            // A folder that vanished or became something else: the watch of its parent reports that.
            if (!root && (error == ENOENT || error == ENOTDIR || error == ELOOP))
                return false;
            if (error == ENOSPC)
                degrade("the limit of folder watches (fs.inotify.max_user_watches) is reached at " + dir);
            else
                degrade("cannot watch " + dir + ": " + errnoText(error));
            return false;
        }
        if (root)
            m_rootWd = wd;
        auto old = m_pathOf.find(wd);
        if (old != m_pathOf.end()) {
            if (old->second == dir)
                return true;
            m_wdOf.erase(old->second);
        }
        m_pathOf[wd] = dir;
        m_wdOf[dir] = wd;
        m_watchCount = m_pathOf.size();
        return true;
    }

    // The subfolders of |dir|, those that are the roots of other mounts left out (the sync leaves
    // them out too, and a watch there would hold the mount).
    void listSubfolders(const std::string& dir, std::vector<std::string>& out) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT && errno != ENOTDIR)
                degrade("cannot list " + dir + ": " + errnoText(errno));
            return;
        }
        struct stat dirStat;
        if (::fstat(fd, &dirStat) != 0) {
            ::close(fd);
            return;
        }
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return;
        }
        while (const dirent* e = ::readdir(d)) {
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)
                continue;
            if (dir == m_root && isQuiet(name))
                continue;
            bool mountRoot = false;
            if (!isSubfolder(fd, name, dirStat.st_dev, mountRoot))
                continue;
            if (!mountRoot)
                out.push_back(dir + name + '/');
        }
        ::closedir(d);
    }

    // Drops the watches of |top| and of every folder below it (a folder moved away; if it moved
    // within the tree, its new place is added again).
    void removeTree(const std::string& top) {
        auto it = m_wdOf.lower_bound(top);
        while (it != m_wdOf.end() && it->first.compare(0, top.size(), top) == 0) {
            ::inotify_rm_watch(m_inotify.fd, it->second);
            m_pathOf.erase(it->second);
            it = m_wdOf.erase(it);
        }
        m_watchCount = m_pathOf.size();
    }

    void forget(int wd) {
        auto it = m_pathOf.find(wd);
        if (it == m_pathOf.end())
            return;
        m_wdOf.erase(it->second);
        m_pathOf.erase(it);
        m_watchCount = m_pathOf.size();
    }

    std::string m_root;
    Callbacks m_callbacks;
    int64_t m_fallbackMs;
    int64_t m_listMs;
    std::string m_quietFolder;
    std::atomic<size_t>& m_watchCount;
    std::atomic<bool>& m_listing;
    Fd m_stop;
    Fd m_inotify;
    int m_inotifyError;
    Fd m_mounts;  // the mount table, polled for changes
    int m_rootWd = -1;
    bool m_degraded = false;
    int64_t m_nextFallback = 0;                  // steady ms of the next fallback call while degraded
    bool m_listingOn = false;                    // the root lies where changes come without events
    int64_t m_nextList = 0;                      // steady ms of the next listing then
    std::vector<std::string> m_ways;             // the root's path, and its real path if other
    std::vector<std::string> m_concernedMounts;  // see readConcernedMounts
    std::unordered_map<int, std::string> m_pathOf;
    std::map<std::string, int> m_wdOf;
};

TreeWatcher::TreeWatcher() = default;

TreeWatcher::~TreeWatcher() {
    stop();
}

int TreeWatcher::start(const std::string& root, Callbacks callbacks) {
    stop();
    {
        // The root must be a folder that can be opened now; a link to one is accepted.
        Fd probe(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (probe.fd < 0)
            return errno;
    }
    auto session = std::make_unique<Session>(root, std::move(callbacks),
                                             Session::Settings{m_fallbackMs, m_listMs, m_quietFolder},
                                             m_watchCount, m_listing);
    if (!session->canStop())
        return errno;
    session->setUp();
    Session* s = session.get();
    m_session = std::move(session);
    ++g_liveThreads;
    m_thread = std::thread([s] {
        kdsys::ensureSignalStack();
        s->run();
    });
    return 0;
}

void TreeWatcher::stop() {
    if (m_thread.joinable()) {
        m_session->requestStop();
        m_thread.join();
    }
    m_session.reset();
    m_watchCount = 0;
    m_listing = false;
}

int TreeWatcher::liveThreads() {
    return g_liveThreads.load();
}

void setWatchLimitForTests(int limit) {
    g_watchLimit = limit;
}

}  // namespace kdplatform
