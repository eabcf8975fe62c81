#pragma once

#include <atomic>
#include <cstdint>

#include "kdtransfer/kdtransfer_global.h"

class SpeedThrottle;

// Throttling of the process's network traffic.
//
// kdtransfer defines the C library's socket send and receive functions itself (read, write,
// readv, writev, send, recv, sendto, recvfrom, sendmsg, recvmsg and the fortified __read_chk,
// __recv_chk, __recvfrom_chk). A program that links kdtransfer directly has it before the C
// library in the (breadth-first) symbol lookup order, so every caller in the process (Qt's network stack,
// which moves TCP data with read/write, TLS included) reaches these first; each forwards to the next
// definition (dlsym RTLD_NEXT: the C library). While a direction is installed with a limit above 0, calls on
// internet stream sockets (TCP over IPv4/IPv6) are throttled by that direction's SpeedThrottle:
// each moves at most a slice of the limit (a tenth of a second's worth; the caller gets a partial
// transfer and calls again) and then waits for its budget, so every throttled connection keeps
// sending or reading several times a second. Everything else, local sockets, pipes and files
// included, passes straight on. When nothing is
// installed a call costs one atomic load. A program that reaches kdtransfer only through another
// library finds the C library first and is not throttled; isInterposed() tells, and installing
// logs an error then. The client program therefore links kdtransfer explicitly ahead of the C
// library (app/CMakeLists.txt), whatever else it uses of it.
//
// Libraries opened later with dlopen are covered as well, since their references are looked up
// in the program's scope first; not seen are libraries opened with RTLD_DEEPBIND, raw system
// calls and sendfile/splice.
namespace kdsockethook {

enum Direction { Send = 0, Receive = 1 };

// The process-wide throttle of a direction (never destroyed, so calls made while the process
// exits stay safe).
KDTRANSFER_EXPORT SpeedThrottle& throttle(Direction d);

// Switches the throttling of a direction on or off; the throttle's window is left as it is.
KDTRANSFER_EXPORT void setInstalled(Direction d, bool on);
KDTRANSFER_EXPORT bool isInstalled(Direction d);

// Sets the maximum of a direction in bytes per second (0 or below: unlimited). A change of
// value starts a new window; setting the same value again changes nothing.
KDTRANSFER_EXPORT void setMaxSpeed(Direction d, int bytesPerSecond);

// True when |fd| is a TCP socket over IPv4 or IPv6 (the sockets that are throttled).
KDTRANSFER_EXPORT bool isThrottledSocket(int fd);

// True when a send made through the normal symbol lookup of the process reaches this library's
// send. It does when kdtransfer is loaded before the C library in the lookup order, as it is
// for a program that links kdtransfer directly; a program that reaches kdtransfer only through
// another library must link it directly too.
KDTRANSFER_EXPORT bool isInterposed();

}  // namespace kdsockethook

// The record of one interposed direction: installHook switches the throttling on, removeHook
// switches it off. Both are idempotent.
class KDTRANSFER_EXPORT CApiHook {
public:
    explicit CApiHook(kdsockethook::Direction direction);
    ~CApiHook();
    CApiHook(const CApiHook&) = delete;
    CApiHook& operator=(const CApiHook&) = delete;

    // False when it was already installed (nothing changes then).
    bool installHook();
    // False when it was not installed.
    bool removeHook();
    bool isInstalled() const { return m_installed; }
    kdsockethook::Direction direction() const { return m_direction; }

private:
    kdsockethook::Direction m_direction;
    bool m_installed = false;
};
