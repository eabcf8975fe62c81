/*
 * Exports a connect that turns off Nagle's algorithm on TCP sockets, then forwards the call. To
 * learn whether callers reach it, isInterposed() makes a marked connect call, which the exported
 * function records in g_probeSeen. warnWhenNotInterposed() logs according to that answer.
 */
#include "kdtvsdk/ConnectHook.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "platform/log/kdLog.h"

namespace kdconnecthook {

namespace {

// A connect on no descriptor with this length is the self-check of isInterposed().
constexpr socklen_t kProbeLength = 0x4b43;
std::atomic<bool> g_probeSeen{false};

void setNoDelayOnTcp(int fd) {
    const int savedErrno = errno;
    int domain = 0;
    int type = 0;
    socklen_t len = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 &&
        (domain == AF_INET || domain == AF_INET6)) {
        // getsockopt overwrites len with the size it stored, so it is set anew for the second
        // query.
        len = sizeof(type);
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
            const int one = 1;
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
    }
    errno = savedErrno;
}

}  // namespace

bool isInterposed() {
    // Only a positive answer is remembered; after a negative one the next call probes again.
    if (g_probeSeen.load(std::memory_order_acquire))
        return true;
    // Goes through the process's lookup like any other caller; EBADF if it ends in the C library.
    const int savedErrno = errno;
    (void)::connect(-1, nullptr, kProbeLength);
    errno = savedErrno;
    return g_probeSeen.load(std::memory_order_acquire);
}

void warnWhenNotInterposed() {
    static std::atomic<bool> warned{false};
    // The probe comes first, so warned is set only when the warning is due; exchange lets a single
    // thread log it.
    if (isInterposed() || warned.exchange(true))
        return;
    kdLog::log("kdtvsdk", kdLog::KD_ERROR, "%s%s%-40s", "", "",
               "connections keep Nagle's algorithm: connect is not interposed");
}

}  // namespace kdconnecthook

extern "C" KDTVSDK_EXPORT int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    using Fn = int (*)(int, const struct sockaddr*, socklen_t);
    static std::atomic<void*> s_next{nullptr};
    void* p = s_next.load(std::memory_order_acquire);
    // Racing threads may each do the lookup; a null result is not kept, so the next call retries.
    if (!p) {
        p = ::dlsym(RTLD_NEXT, "connect");
        s_next.store(p, std::memory_order_release);
    }
    // Answered ahead of the null check on p, so the probe succeeds even when no next definition
    // was found.
    if (fd == -1 && !addr && len == kdconnecthook::kProbeLength) {
        kdconnecthook::g_probeSeen.store(true, std::memory_order_release);
        errno = EBADF;
        return -1;
    }
    if (!p) {
        errno = ENOSYS;
        return -1;
    }
    kdconnecthook::setNoDelayOnTcp(fd);
    return reinterpret_cast<Fn>(p)(fd, addr, len);
}
