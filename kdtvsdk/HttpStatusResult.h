#pragma once

// What an HTTP status means to the API client, shared by its transports (Qt's network manager for
// the asynchronous commands, libcurl for the blocking commands and the chunk requests) and by the
// reply dispatch.

#include <QByteArray>
#include <QtGlobal>

#include "kdtvsdk/kdtvsdk_global.h"

namespace kdhttp {

// The result of a reply that arrived in full with HTTP status |status|: 0 for 200, -110/-111/-112
// for 400/404/500, -43 for any other status (0, no status, included).
KDTVSDK_EXPORT int resultOfStatus(int status);

// True for the results whose reply body and headers are handed to the requester: those of the
// statuses above.
KDTVSDK_EXPORT bool deliversBody(int result);

// True when the body of |bodySize| bytes of a finished reply with HTTP status |status| is what its
// framing (the values of its Content-Encoding, Content-Length and Transfer-Encoding headers, empty
// when absent) announced: a Content-Length of plain digits that the body matches, or chunked
// framing, which the transport checks. A missing length leaves the end to the closing connection,
// which a cut cannot be told from; only a reply that carries no body may go without one. A
// compressed body is not comparable with its length and is left to the transport's own checks.
KDTVSDK_EXPORT bool bodyMatchesFraming(const QByteArray& contentEncoding, const QByteArray& contentLength,
                                       const QByteArray& transferEncoding, int status, qint64 bodySize);

}  // namespace kdhttp
