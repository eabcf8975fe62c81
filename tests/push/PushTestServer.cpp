#include "PushTestServer.h"

#include <QJsonDocument>
#include <QTest>

#include "common/support/DevCloud.h"

namespace pushtest {

struct PushTestServer::Impl {
    kdtest::DevCloud cloud;
};

PushTestServer::PushTestServer() : d(std::make_unique<Impl>()) {
    m_port = d->cloud.httpPort();
}

PushTestServer::~PushTestServer() = default;

QString PushTestServer::subUrl() const {
    return d->cloud.httpBase() + QStringLiteral("sub");
}

QString PushTestServer::httpsSubUrl() const {
    return d->cloud.httpsBase() + QStringLiteral("sub");
}

QString PushTestServer::caFile() const {
    return d->cloud.caFile();
}

void PushTestServer::stop() {
    d->cloud.stop();
}

void PushTestServer::restart() {
    d->cloud.restart();
}

QJsonObject PushTestServer::control(const QString& method, const QString& path, const QJsonObject& body) {
    return d->cloud.control(method.toLatin1(), path, body).object();
}
qint64 PushTestServer::publish(const QString& itemJson, qint64 target) {
    QJsonObject body{{QStringLiteral("item"), QJsonDocument::fromJson(itemJson.toUtf8()).object()}};
    if (target != 0) {
        body.insert(QStringLiteral("target"), target);
    }
    return control(QStringLiteral("POST"), QStringLiteral("/_control/push/publish"), body)
        .value(QStringLiteral("seq"))
        .toVariant()
        .toLongLong();
}

qint64 PushTestServer::publishRaw(const QString& raw, qint64 target) {
    const QJsonObject body{{QStringLiteral("raw"), raw}, {QStringLiteral("target"), target}};
    return control(QStringLiteral("POST"), QStringLiteral("/_control/push/publish"), body)
        .value(QStringLiteral("seq"))
        .toVariant()
        .toLongLong();
}

void PushTestServer::script(const QString& match, const QString& body, int status, int count) {
    control(QStringLiteral("POST"), QStringLiteral("/_control/push/script"),
            QJsonObject{{QStringLiteral("match"), match},
                        {QStringLiteral("body"), body},
                        {QStringLiteral("status"), status},
                        {QStringLiteral("count"), count}});
}

void PushTestServer::setHoldMs(int holdMs) {
    control(QStringLiteral("POST"), QStringLiteral("/_control/push/config"),
            QJsonObject{{QStringLiteral("holdMs"), holdMs}});
}

QJsonObject PushTestServer::counters() {
    return control(QStringLiteral("GET"), QStringLiteral("/_control/push/counters"));
}

QJsonArray PushTestServer::subRequests() {
    return control(QStringLiteral("GET"), QStringLiteral("/_control/push/requests"))
        .value(QStringLiteral("requests"))
        .toArray();
}

QJsonArray PushTestServer::sessions() {
    return control(QStringLiteral("GET"), QStringLiteral("/_control/push/sessions"))
        .value(QStringLiteral("sessions"))
        .toArray();
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
    return QTest::qWaitFor(pred, timeoutMs);
}

}  // namespace pushtest
