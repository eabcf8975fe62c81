#pragma once

// Replies of the side services (update check, verification codes) are read whole into memory:
// each is cut off as soon as its body grows past what such a reply can hold, instead of being
// read until the service stops sending.

#include <QNetworkReply>

// Aborts |reply| once more than |maxBytes| have arrived; |*tooLong| (set to false here) tells
// afterwards. |tooLong| must outlive the reply's transfer.
inline void limitReplySize(QNetworkReply* reply, qint64 maxBytes, bool* tooLong) {
    *tooLong = false;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, maxBytes, tooLong](qint64 received, qint64) {
                         if (received > maxBytes && !*tooLong) {
                             *tooLong = true;
                             reply->abort();
                         }
                     });
}
