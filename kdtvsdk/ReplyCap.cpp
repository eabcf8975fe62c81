#include "kdtvsdk/ReplyCap.h"

#include <QNetworkReply>
#include <memory>

namespace {

// Room above a reader's limit in Qt's read buffer (several of the network thread's blocks).
constexpr qint64 kReadAheadMargin = 1 << 20;

}  // namespace

void capReplyBody(QNetworkReply* reply, qint64 maxBytes, std::function<void()> onRefused) {
    maxBytes = qMax<qint64>(0, maxBytes);
    // Qt's network thread reads no further ahead than this (0 would mean no limit at all). What it
    // has read reaches the reply a block at a time, and the reply may hold back up to a block of
    // it until it takes more, so the buffer leaves room for a body to be seen going past the limit.
    const qint64 readAhead = maxBytes + kReadAheadMargin;
    reply->setReadBufferSize(readAhead);
    // A request with a body is started from the reply's event loop, after this call: the size set
    // above reaches only the reply, not Qt's network thread, which would then read a fast peer's
    // body without end. Set again once the request has started, before any answer can arrive.
    QMetaObject::invokeMethod(
        reply, [reply, readAhead]() { reply->setReadBufferSize(readAhead); }, Qt::QueuedConnection);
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
