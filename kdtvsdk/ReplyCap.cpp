#include "kdtvsdk/ReplyCap.h"

#include <QNetworkReply>
#include <memory>

void capReplyBody(QNetworkReply* reply, qint64 maxBytes, std::function<void()> onRefused) {
    maxBytes = qMax<qint64>(0, maxBytes);
    // Qt's network thread reads no further ahead than this (0 would mean no limit at all).
    reply->setReadBufferSize(maxBytes + 1);
    auto refused = std::make_shared<bool>(false);
    auto refuse = [reply, refused, onRefused = std::move(onRefused)]() {
        if (*refused) {
            return;
        }
        *refused = true;
        onRefused();
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, maxBytes, refuse]() {
        bool ok = false;
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok && announced > maxBytes) {
            refuse();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, maxBytes, refuse]() {
        if (reply->bytesAvailable() > maxBytes) {
            refuse();
        }
    });
}
