#pragma once

#include <QtGlobal>
#include <functional>

#include "kdtvsdk/kdtvsdk_global.h"

class QNetworkReply;

// Refuses a reply body longer than its reader can use while it arrives, for readers that take the
// body once the reply has finished: Qt's network thread reads at most |maxBytes| and 1 MiB ahead
// (the reply's read buffer), so a long or endless body is never held whole; a Content-Length above
// |maxBytes| is refused with the headers, and a body that grows past |maxBytes| as soon as it does.
// A refused reply is aborted, which closes its connection; |onRefused| runs once before, in the
// reply's thread. Call it right after the request was made.
KDTVSDK_EXPORT void capReplyBody(QNetworkReply* reply, qint64 maxBytes, std::function<void()> onRefused);
