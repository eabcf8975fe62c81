#pragma once

// Replies of the side services (update check, verification codes) are read whole into memory:
// each is refused as soon as it announces or grows past what such a reply can hold, and its
// connection closed, instead of being read until the service stops sending.

#include <QNetworkReply>

#include "kdtvsdk/ReplyCap.h"

// Aborts |reply| once it announces or brings more than |maxBytes|; |*tooLong| (set to false here)
// tells afterwards. |tooLong| must outlive the reply's transfer.
inline void limitReplySize(QNetworkReply* reply, qint64 maxBytes, bool* tooLong) {
    *tooLong = false;
    capReplyBody(reply, maxBytes, [tooLong]() { *tooLong = true; });
}
