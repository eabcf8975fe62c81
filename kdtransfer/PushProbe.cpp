/*
 * Hands the push channel's blocking GET and extra certificates over to the API client; reply
 * headers are dropped, and kPushMaxAnswerBytes caps the body.
 */
#include "kdtransfer/PushProbe.h"

#include "kdtvsdk/HttpBase.h"
#include "kdtvsdk/TervioSdkSettings.h"

int pushProbeGet(const QString& url, int timeoutMs, QByteArray& body) {
    RawHeaderPairList replyHeaders;
    return HttpBase::getInstance().syncGet(url, RawHeaderPairList(), replyHeaders, body, timeoutMs,
                                           kPushMaxAnswerBytes);
}

QList<QSslCertificate> pushExtraCaCertificates() {
    return tervioSdkExtraCaCertificates();
}
