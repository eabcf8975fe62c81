#pragma once

#include <QString>

#include "kdtvsdk/kdtvsdk_global.h"

// Low-delay TCP (TCP_NODELAY) for every connection the client opens to the service.
//
// A request written in two pieces (Qt's network manager writes the head, then fetches the body
// from the requester's thread and writes it) otherwise waits for the peer's delayed
// acknowledgement, about 40 ms per request.
//
// - libcurl (the chunk transport) sets the option itself through its socket-option callback,
//   where it makes the socket (setOn below).
// - Qt's network stack (QNetworkAccessManager, QTcpSocket, QSslSocket) has no option for it and
//   gives no access to the sockets it opens. enableForQtNetwork() therefore points the entry of
//   `socket` in the import table of Qt's network library at a function that makes the socket and
//   sets the option on every TCP one: this does not depend on the order in which symbols are looked
//   up (how the program was linked or started, LD_BIND_NOW or not), and it is checked once when it
//   is made. Where it cannot be made, the client logs it once and its Qt connections keep Nagle's
//   algorithm.
namespace kdlowdelay {

// Sets TCP_NODELAY on the TCP socket |fd|; false (logged once per process) when the system
// refuses it.
KDTVSDK_EXPORT bool setOn(int fd);

// Makes every TCP socket that Qt's network library opens from now on a low-delay one. Idempotent
// and thread-safe; call it before the first Qt connection. False, and logged once, when it could
// not be done (|why| then tells why).
KDTVSDK_EXPORT bool enableForQtNetwork(QString* why = nullptr);

}  // namespace kdlowdelay
