#pragma once

// What an HTTP status means to the API client, shared by both transports (Qt's network manager
// for the commands, libcurl for the chunk requests) and by the reply dispatch.

#include "kdtvsdk/kdtvsdk_global.h"

namespace kdhttp {

// The result of a reply that arrived in full with HTTP status |status|: 0 for 200, -110/-111/-112
// for 400/404/500, -43 for any other status (0, no status, included).
KDTVSDK_EXPORT int resultOfStatus(int status);

// True for the results whose reply body and headers are handed to the requester: those of the
// statuses above.
KDTVSDK_EXPORT bool deliversBody(int result);

}  // namespace kdhttp
