#pragma once

#include "kdtvsdk/kdtvsdk_global.h"

// Low-delay TCP for every connection of the process.
//
// Qt's network stack gives no access to the sockets it opens and never switches Nagle's algorithm
// off, so a request written in two pieces (head, then body) waits for the peer's delayed
// acknowledgement, about 40 ms per request. kdtvsdk therefore defines the C library's connect
// itself: on a TCP socket over IPv4 or IPv6 it sets TCP_NODELAY before passing the call on to the
// next definition (dlsym RTLD_NEXT: the C library); every other socket passes straight on. This
// covers every connection of the process that is opened through connect (API, chunk, OAuth, push,
// probes; http and https alike), as long as kdtvsdk comes before the C library in the symbol
// lookup order, which holds for a program that links kdtvsdk (or kdtransfer) directly.
namespace kdconnecthook {

// True when a connect made through the normal symbol lookup of the process reaches this
// library's connect.
KDTVSDK_EXPORT bool isInterposed();

// Logs once per process that connections keep Nagle's algorithm when the connect above is not
// reached.
KDTVSDK_EXPORT void warnWhenNotInterposed();

}  // namespace kdconnecthook
