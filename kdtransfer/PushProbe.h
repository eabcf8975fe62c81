#pragma once

// The push channel's use of the API client's transport: the blocking availability probe and the
// extra certificate authorities that https requests trust.

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

// Longest push answer (and probe answer) read; a longer one fails as soon as it grows past it.
constexpr qint64 kPushMaxAnswerBytes = 4 * 1024 * 1024;

// Blocking GET of |url| on the API client's blocking-request thread, given up after |timeoutMs|
// without progress. Returns 0 with the body, or the transport's failure code (-70 for an answer
// longer than kPushMaxAnswerBytes).
int pushProbeGet(const QString& url, int timeoutMs, QByteArray& body);

// Certificate authorities trusted in addition to the system's (from the API client's settings).
QList<QSslCertificate> pushExtraCaCertificates();
