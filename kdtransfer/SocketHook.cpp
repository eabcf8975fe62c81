#include "kdtransfer/SocketHook.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <type_traits>

#include "kdtransfer/SpeedThrottle.h"

namespace kdsockethook {

namespace {

// Per direction: installed, and "installed with a limit" (the only state in which calls are
// inspected). Constant-initialised: the functions below may run before any constructor.
std::atomic<bool> g_installed[2] = {{false}, {false}};
std::atomic<bool> g_active[2] = {{false}, {false}};

void refreshActive(Direction d) {
    g_active[d].store(g_installed[d].load() && throttle(d).isLimited(), std::memory_order_release);
}

// Socket kinds by descriptor, keyed by the socket's inode so that a descriptor number reused
// for another socket is recognised: (inode << 2) | known | throttled.
constexpr int kCachedFds = 4096;
constexpr uint64_t kKnown = 2;
constexpr uint64_t kThrottled = 1;
std::atomic<uint64_t> g_fdKinds[kCachedFds] = {};

bool classify(int fd, ino_t ino) {
    int domain = 0;
    int type = 0;
    socklen_t len = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0)
        return false;
    len = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return false;
    const bool throttled = (domain == AF_INET || domain == AF_INET6) && type == SOCK_STREAM;
    const uint64_t key = uint64_t(ino);
    if (fd >= 0 && fd < kCachedFds && key < (uint64_t(1) << 62))
        g_fdKinds[fd].store((key << 2) | kKnown | (throttled ? kThrottled : 0), std::memory_order_relaxed);
    return throttled;
}

bool throttledSocket(int fd) {
    const int savedErrno = errno;
    bool result = false;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
        const uint64_t key = uint64_t(st.st_ino);
        const uint64_t cached =
            (fd >= 0 && fd < kCachedFds) ? g_fdKinds[fd].load(std::memory_order_relaxed) : 0;
        if ((cached & kKnown) && (cached >> 2) == key)
            result = (cached & kThrottled) != 0;
        else
            result = classify(fd, st.st_ino);
    }
    errno = savedErrno;
    return result;
}

struct Throttles {
    SpeedThrottle send;
    SpeedThrottle receive;
};

constexpr size_t kUnlimited = ~size_t(0);

// Resolves the next definition of |name| after this library (the C library's) once.
template <typename Fn>
Fn next(std::atomic<void*>& slot, const char* name) {
    void* p = slot.load(std::memory_order_acquire);
    if (!p) {
        p = ::dlsym(RTLD_NEXT, name);
        slot.store(p, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(p);
}

// Runs |call| (the forwarded function) with the most bytes it may move, and throttles its result
// when the direction is active and |fd| is a throttled socket. A throttled call moves at most a
// slice of the limit (a partial transfer, which every caller of a socket handles), so that its
// wait stays short and its connection keeps moving; otherwise the call is made unchanged.
template <typename Call>
ssize_t throttled(Direction d, int fd, Call&& call) {
    if (!g_active[d].load(std::memory_order_acquire) || !throttledSocket(fd))
        return call(kUnlimited);
    SpeedThrottle& t = throttle(d);
    t.begin();
    const int64_t slice = t.sliceBytes();
    const ssize_t result = call(slice > 0 ? size_t(slice) : kUnlimited);
    if (result > 0) {
        const int savedErrno = errno;
        t.throttle(result);
        errno = savedErrno;
    }
    return result;
}

// The buffers of |iov| cut down to |cap| bytes: the first ones that hold up to |cap| bytes
// together, the last of them shortened. Several calls then move what one would have moved.
class SlicedIov {
public:
    SlicedIov(const struct iovec* iov, int count, size_t cap) : m_iov(iov), m_count(count) {
        if (cap == kUnlimited || !iov || count <= 0)
            return;
        size_t total = 0;
        int n = 0;
        for (; n < count && n < kMaxParts && total < cap; ++n) {
            m_parts[n] = iov[n];
            if (m_parts[n].iov_len > cap - total)
                m_parts[n].iov_len = cap - total;
            total += m_parts[n].iov_len;
        }
        if (n == count && total < cap)
            return;  // all of it fits
        m_iov = m_parts;
        m_count = n;
    }
    const struct iovec* iov() const { return m_iov; }
    int count() const { return m_count; }

private:
    static constexpr int kMaxParts = 16;
    struct iovec m_parts[kMaxParts];
    const struct iovec* m_iov;
    int m_count;
};

// |msg| with its buffers cut down to |cap| bytes (SlicedIov); a null message stays null.
class SlicedMsg {
public:
    SlicedMsg(const struct msghdr* msg, size_t cap)
        : m_iov(msg ? msg->msg_iov : nullptr, msg ? int(msg->msg_iovlen) : 0, cap), m_null(!msg) {
        if (msg) {
            m_msg = *msg;
            m_msg.msg_iov = const_cast<struct iovec*>(m_iov.iov());
            m_msg.msg_iovlen = size_t(m_iov.count());
        }
    }
    struct msghdr* get() {
        return m_null ? nullptr : &m_msg;
    }
    // Hands what a receive reports besides the bytes back to the caller's |msg|.
    void reportTo(struct msghdr* msg) const {
        if (!msg)
            return;
        msg->msg_namelen = m_msg.msg_namelen;
        msg->msg_controllen = m_msg.msg_controllen;
        msg->msg_flags = m_msg.msg_flags;
    }

private:
    SlicedIov m_iov;
    struct msghdr m_msg {};
    bool m_null;
};

// A send on no descriptor with this length is the self-check of isInterposed().
constexpr size_t kProbeLength = 0x4b44;
std::atomic<bool> g_probeSeen{false};

ssize_t missing() {
    errno = ENOSYS;
    return -1;
}

}  // namespace

SpeedThrottle& throttle(Direction d) {
    // Never destroyed: threads may still send or receive while the process exits.
    static std::aligned_storage_t<sizeof(Throttles), alignof(Throttles)> storage;
    static Throttles* const throttles = new (&storage) Throttles();
    return d == Send ? throttles->send : throttles->receive;
}

void setInstalled(Direction d, bool on) {
    g_installed[d].store(on, std::memory_order_release);
    refreshActive(d);
}

bool isInstalled(Direction d) {
    return g_installed[d].load(std::memory_order_acquire);
}

void setMaxSpeed(Direction d, int bytesPerSecond) {
    SpeedThrottle& t = throttle(d);
    if (t.maxSpeed() != bytesPerSecond)
        t.setMaxSpeed(bytesPerSecond);
    refreshActive(d);
}

bool isThrottledSocket(int fd) {
    return throttledSocket(fd);
}

bool isInterposed() {
    if (g_probeSeen.load(std::memory_order_acquire))
        return true;
    // Goes through the process's lookup like any other caller; EBADF if it ends in the C library.
    const int savedErrno = errno;
    (void)::send(-1, nullptr, kProbeLength, MSG_DONTWAIT | MSG_NOSIGNAL);
    errno = savedErrno;
    return g_probeSeen.load(std::memory_order_acquire);
}

}  // namespace kdsockethook

CApiHook::CApiHook(kdsockethook::Direction direction) : m_direction(direction) {}

CApiHook::~CApiHook() {
    removeHook();
}

bool CApiHook::installHook() {
    if (m_installed)
        return false;
    m_installed = true;
    kdsockethook::setInstalled(m_direction, true);
    return true;
}

bool CApiHook::removeHook() {
    if (!m_installed)
        return false;
    m_installed = false;
    kdsockethook::setInstalled(m_direction, false);
    return true;
}

// ---- the interposed functions -------------------------------------------------------------

using kdsockethook::Receive;
using kdsockethook::Send;

#define KD_NEXT(name, type)                                 \
    static std::atomic<void*> s_next{nullptr};              \
    const auto fn = kdsockethook::next<type>(s_next, name); \
    if (!fn)                                                \
    return kdsockethook::missing()

extern "C" {

KDTRANSFER_EXPORT ssize_t read(int fd, void* buf, size_t n) {
    KD_NEXT("read", ssize_t(*)(int, void*, size_t));
    return kdsockethook::throttled(Receive, fd, [&](size_t cap) { return fn(fd, buf, std::min(n, cap)); });
}

KDTRANSFER_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
    KD_NEXT("write", ssize_t(*)(int, const void*, size_t));
    return kdsockethook::throttled(Send, fd, [&](size_t cap) { return fn(fd, buf, std::min(n, cap)); });
}

KDTRANSFER_EXPORT ssize_t readv(int fd, const struct iovec* iov, int count) {
    KD_NEXT("readv", ssize_t(*)(int, const struct iovec*, int));
    return kdsockethook::throttled(Receive, fd, [&](size_t cap) {
        const kdsockethook::SlicedIov sliced(iov, count, cap);
        return fn(fd, sliced.iov(), sliced.count());
    });
}

KDTRANSFER_EXPORT ssize_t writev(int fd, const struct iovec* iov, int count) {
    KD_NEXT("writev", ssize_t(*)(int, const struct iovec*, int));
    return kdsockethook::throttled(Send, fd, [&](size_t cap) {
        const kdsockethook::SlicedIov sliced(iov, count, cap);
        return fn(fd, sliced.iov(), sliced.count());
    });
}

KDTRANSFER_EXPORT ssize_t send(int fd, const void* buf, size_t n, int flags) {
    KD_NEXT("send", ssize_t(*)(int, const void*, size_t, int));
    if (fd == -1 && !buf && n == kdsockethook::kProbeLength) {
        kdsockethook::g_probeSeen.store(true, std::memory_order_release);
        errno = EBADF;
        return -1;
    }
    return kdsockethook::throttled(Send, fd,
                                   [&](size_t cap) { return fn(fd, buf, std::min(n, cap), flags); });
}

KDTRANSFER_EXPORT ssize_t recv(int fd, void* buf, size_t n, int flags) {
    KD_NEXT("recv", ssize_t(*)(int, void*, size_t, int));
    // A peek leaves the bytes queued; they are counted when they are read.
    if (flags & MSG_PEEK)
        return fn(fd, buf, n, flags);
    return kdsockethook::throttled(Receive, fd,
                                   [&](size_t cap) { return fn(fd, buf, std::min(n, cap), flags); });
}

KDTRANSFER_EXPORT ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* addr,
                                 socklen_t addrLen) {
    KD_NEXT("sendto", ssize_t(*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t));
    return kdsockethook::throttled(
        Send, fd, [&](size_t cap) { return fn(fd, buf, std::min(n, cap), flags, addr, addrLen); });
}

KDTRANSFER_EXPORT ssize_t recvfrom(int fd, void* __restrict buf, size_t n, int flags, struct sockaddr* addr,
                                   socklen_t* __restrict addrLen) {
    KD_NEXT("recvfrom", ssize_t(*)(int, void*, size_t, int, struct sockaddr*, socklen_t*));
    if (flags & MSG_PEEK)
        return fn(fd, buf, n, flags, addr, addrLen);
    return kdsockethook::throttled(
        Receive, fd, [&](size_t cap) { return fn(fd, buf, std::min(n, cap), flags, addr, addrLen); });
}

KDTRANSFER_EXPORT ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    KD_NEXT("sendmsg", ssize_t(*)(int, const struct msghdr*, int));
    return kdsockethook::throttled(Send, fd, [&](size_t cap) {
        kdsockethook::SlicedMsg sliced(msg, cap);
        return fn(fd, sliced.get(), flags);
    });
}

KDTRANSFER_EXPORT ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
    KD_NEXT("recvmsg", ssize_t(*)(int, struct msghdr*, int));
    if (flags & MSG_PEEK)
        return fn(fd, msg, flags);
    return kdsockethook::throttled(Receive, fd, [&](size_t cap) {
        kdsockethook::SlicedMsg sliced(msg, cap);
        const ssize_t r = fn(fd, sliced.get(), flags);
        sliced.reportTo(msg);
        return r;
    });
}

// Fortified forms that callers built with _FORTIFY_SOURCE reach instead of read/recv/recvfrom.
KDTRANSFER_EXPORT ssize_t __read_chk(int fd, void* buf, size_t n, size_t bufLen) {
    KD_NEXT("__read_chk", ssize_t(*)(int, void*, size_t, size_t));
    return kdsockethook::throttled(Receive, fd,
                                   [&](size_t cap) { return fn(fd, buf, std::min(n, cap), bufLen); });
}

KDTRANSFER_EXPORT ssize_t __recv_chk(int fd, void* buf, size_t n, size_t bufLen, int flags) {
    KD_NEXT("__recv_chk", ssize_t(*)(int, void*, size_t, size_t, int));
    if (flags & MSG_PEEK)
        return fn(fd, buf, n, bufLen, flags);
    return kdsockethook::throttled(Receive, fd,
                                   [&](size_t cap) { return fn(fd, buf, std::min(n, cap), bufLen, flags); });
}

KDTRANSFER_EXPORT ssize_t __recvfrom_chk(int fd, void* __restrict buf, size_t n, size_t bufLen, int flags,
                                         struct sockaddr* addr, socklen_t* __restrict addrLen) {
    KD_NEXT("__recvfrom_chk", ssize_t(*)(int, void*, size_t, size_t, int, struct sockaddr*, socklen_t*));
    if (flags & MSG_PEEK)
        return fn(fd, buf, n, bufLen, flags, addr, addrLen);
    return kdsockethook::throttled(
        Receive, fd, [&](size_t cap) { return fn(fd, buf, std::min(n, cap), bufLen, flags, addr, addrLen); });
}

}  // extern "C"
