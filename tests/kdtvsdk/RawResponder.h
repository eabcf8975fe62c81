#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QThread>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "kdtvsdk/HttpBase.h"

class QTcpServer;

namespace kdtest {

// A scripted HTTP server on 127.0.0.1 that writes literal bytes, on a thread of its own. It
// serves what a regular server cannot: exact header order, broken bodies, silence.
class RawResponder {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        RawHeaderPairList headers;
        QByteArray body;
    };
    struct Answer {
        QByteArray bytes;    // written as they are
        bool hang = false;   // write nothing and keep the connection open
        int delayMs = 0;     // wait before writing
        bool close = true;   // close the connection after writing
        QByteArray trickle;  // written after |bytes|, one byte every |trickleMs|
        int trickleMs = 0;
    };
    using Script = std::function<Answer(const Request&)>;

    explicit RawResponder(Script script);
    ~RawResponder();
    RawResponder(const RawResponder&) = delete;
    RawResponder& operator=(const RawResponder&) = delete;

    quint16 port() const { return m_port; }
    QString base() const;  // http://127.0.0.1:PORT/
    QList<Request> requests() const;
    // Event trail: "recv <path>" when a request is complete, "sent <path>" as its answer is written.
    QStringList events() const;
    // How many connections were accepted.
    int connections() const;
    // Waits until at least |count| requests were received.
    bool waitForRequests(int count, int timeoutMs = 20000) const;

    // A complete HTTP/1.1 response with the given status line, headers and body.
    static QByteArray response(int status, const QByteArray& body,
                               const QList<QPair<QByteArray, QByteArray>>& headers = {});

    void record(const Request& request);
    void countConnection();
    void event(const QString& text);
    Answer answer(const Request& request) const { return m_script(request); }

private:
    Script m_script;
    QThread m_thread;
    QObject* m_worker = nullptr;
    quint16 m_port = 0;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    QList<Request> m_requests;
    QStringList m_events;
    int m_connections = 0;
};

}  // namespace kdtest
