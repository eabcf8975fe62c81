#pragma once

// devcloud (started per test through the kdtest::DevCloud fixture) as the push server of the push
// channel tests, with helpers for its push test-control API.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>

namespace pushtest {

class PushTestServer {
public:
    PushTestServer();
    ~PushTestServer();
    PushTestServer(const PushTestServer&) = delete;
    PushTestServer& operator=(const PushTestServer&) = delete;

    // "http://127.0.0.1:PORT/sub" and "https://127.0.0.1:PORT/sub"
    QString subUrl() const;
    QString httpsSubUrl() const;
    // The test CA that signed devcloud's https certificate.
    QString caFile() const;
    int port() const { return m_port; }

    // Stops devcloud (held polls are answered, the ports are closed); restart starts it again on
    // the same ports with nothing remembered.
    void stop();
    void restart();

    QJsonObject control(const QString& method, const QString& path, const QJsonObject& body = QJsonObject());

    // Queues an item (JSON object text) for |target| (0: the item's "cid").
    qint64 publish(const QString& itemJson, qint64 target = 0);
    // Queues raw item text for |target|.
    qint64 publishRaw(const QString& raw, qint64 target);
    // The next matching /sub request (or held poll) is answered with |body| and |status|.
    void script(const QString& match, const QString& body, int status = 200, int count = 1);
    void setHoldMs(int holdMs);
    QJsonObject counters();
    // The /sub requests seen so far, oldest first.
    QJsonArray subRequests();
    QJsonArray sessions();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
    int m_port = 0;
};

// Runs the event loop until |pred| holds or |timeoutMs| passed; returns |pred|'s last value.
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 20000);

}  // namespace pushtest
