// The verification-code service that the login dialogs use: a picture for a session id, then the
// confirmation of the code the user read from it.

#include <QEventLoop>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "kdsync/core/CKdCore.h"
#include "kdsync/core/ReplyLimit.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdtvsdk/LowDelay.h"
#include "kdutils/SysFunctions.h"

namespace {

// A code's picture is a few kilobytes; the confirmation a word.
constexpr qint64 kMaxPictureBytes = 1024 * 1024;
constexpr qint64 kMaxConfirmBytes = 1024;

// One GET, waited for at most |waitMs| in a local event loop; false when it did not finish in
// time, failed or grew past |maxBytes|. |body| gets the reply's bytes.
bool fetch(const QString& address, int waitMs, qint64 maxBytes, QByteArray& body) {
    kdlowdelay::enableForQtNetwork();
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(address, QUrl::StrictMode)));
    bool tooLong = false;
    limitReplySize(reply, maxBytes, &tooLong);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(waitMs);
    if (!reply->isFinished()) {
        loop.exec();
    }
    bool ok = false;
    if (reply->isFinished()) {
        ok = reply->error() == QNetworkReply::NoError && !tooLong;
        body = reply->readAll();
    } else {
        reply->abort();
    }
    delete reply;
    return ok;
}

QString sessionId() {
    if (CKdCore::m_strVerificodeSessionID.isEmpty()) {
        CKdCore::m_strVerificodeSessionID = GetUuid();
    }
    return QString::fromLatin1(QUrl::toPercentEncoding(CKdCore::m_strVerificodeSessionID));
}

}  // namespace

bool CKdCore::getVerificode(QPixmap& picture) {
    const QString address = g_strVerificodeImageUrl() + QStringLiteral("?sessionID=%1").arg(sessionId());
    QByteArray body;
    if (!fetch(address, kVerificodeWaitMs, kMaxPictureBytes, body) || body.isEmpty()) {
        return false;
    }
    const QImage image = QImage::fromData(body);
    if (image.isNull()) {
        return false;
    }
    picture = QPixmap::fromImage(image);
    return true;
}

bool CKdCore::confirmVerificode(const QString& code) {
    const QString address = g_strVerificodeConfirmUrl() +
                            QStringLiteral("?sessionID=%1&code=%2")
                                .arg(sessionId(), QString::fromLatin1(QUrl::toPercentEncoding(code)));
    QByteArray body;
    return fetch(address, kVerificodeWaitMs, kMaxConfirmBytes, body) && body == "SUCCESS.";
}
