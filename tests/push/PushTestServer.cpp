#include "PushTestServer.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTest>
#include <stdexcept>
#include <thread>

#include "devcloud/PushServer.h"

namespace pushtest {

struct PushTestServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::unique_ptr<devcloud::PushServer> push;
    std::thread thread;
};

PushTestServer::PushTestServer() : d(std::make_unique<Impl>()) {
    restart();
}

PushTestServer::~PushTestServer() {
    stop();
}

QString PushTestServer::subUrl() const {
    return QStringLiteral("http://127.0.0.1:%1/sub").arg(m_port);
}

void PushTestServer::stop() {
    if (!d->server) {
        return;
    }
    d->push->stop();
    d->server->stop();
    if (d->thread.joinable()) {
        d->thread.join();
    }
    d->server.reset();
    d->push.reset();
}

void PushTestServer::restart() {
    stop();
    d->push = std::make_unique<devcloud::PushServer>();
    d->server = std::make_unique<httplib::Server>();
    d->server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    d->push->registerRoutes(*d->server);
    if (m_port == 0) {
        m_port = d->server->bind_to_any_port("127.0.0.1");
    } else {
        for (int i = 0; i < 100 && !d->server->bind_to_port("127.0.0.1", m_port); ++i) {
            QTest::qWait(50);
        }
    }
    if (m_port <= 0) {
        throw std::runtime_error("push test server: cannot bind");
    }
    httplib::Server* server = d->server.get();
    d->thread = std::thread([server] { server->listen_after_bind(); });
    while (!server->is_running()) {
        std::this_thread::yield();
    }
}

QJsonObject PushTestServer::control(const QString& method, const QString& path, const QJsonObject& body) {
    httplib::Client client("127.0.0.1", m_port);
    client.set_read_timeout(30, 0);
    const std::string p = path.toStdString();
    const std::string text = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
    httplib::Result res = method == QLatin1String("GET") ? client.Get(p.c_str())
                          : method == QLatin1String("DELETE")
                              ? client.Delete(p.c_str())
                              : client.Post(p.c_str(), text, "application/json");
    if (!res) {
        return QJsonObject{{QStringLiteral("error"), QStringLiteral("no answer")}};
    }
    return QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object();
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
