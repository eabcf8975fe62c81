/*
 * Accepts connections on a loopback port, parses the HTTP requests by hand and writes back the
 * bytes a script returns. A Worker in the responder's own thread does the socket work: it collects
 * bytes per connection until a request is complete, records it, asks the script, then writes at
 * once, late or byte by byte. The recorded requests, events and connection count are shared with
 * the test's thread under one mutex.
 */
#include "RawResponder.h"

#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <memory>
#include <mutex>

#include "kdutils/ThreadHandoff.h"

namespace kdtest {

namespace {

// Lives in the responder thread; owns the server and its connections.
class Worker : public QObject {
public:
    explicit Worker(RawResponder* owner) : m_owner(owner) {}

    // The server is built here and not in the constructor, which runs in the creating thread: a
    // child QObject must live in its parent's thread. Port 0 lets the system pick a free port.
    quint16 listen() {
        m_server = new QTcpServer(this);
        m_server->listen(QHostAddress::LocalHost, 0);
        connect(m_server, &QTcpServer::newConnection, this, [this]() {
            // One newConnection signal may stand for several waiting connections, so the queue is
            // drained.
            while (QTcpSocket* socket = m_server->nextPendingConnection()) {
                socket->setParent(this);
                m_owner->countConnection();
                connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onRead(socket); });
            }
        });
        return m_server->serverPort();
    }

private:
    // Runs on every readyRead, perhaps with part of a request: an incomplete one stays in the
    // buffer and is parsed again from its start when more arrives. For "POST / HTTP/1.1",
    // "Content-Length: 3" and the body "abc", headerEnd is 34, so the request is complete at 34 +
    // 4 + 3 = 41 bytes.
    void onRead(QTcpSocket* socket) {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            return;
        }
        RawResponder::Request request;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        int length = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const int colon = line.indexOf(':');
            if (colon <= 0) {
                continue;
            }
            const QByteArray name = line.left(colon);
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append(qMakePair(name, value));
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                length = value.toInt();
            }
        }
        if (buffer.size() < headerEnd + 4 + length) {
            return;
        }
        request.body = buffer.mid(headerEnd + 4, length);
        buffer.remove(0, headerEnd + 4 + length);
        // Recorded before the script is asked, so a request that is left hanging still counts in
        // waitForRequests(). The script runs in this thread with no lock held and may call
        // requests() itself.
        m_owner->record(request);
        const RawResponder::Answer answer = m_owner->answer(request);
        if (answer.hang) {
            return;
        }
        QPointer<QTcpSocket> guarded(socket);
        const QByteArray path = request.path;
        RawResponder* owner = m_owner;
        auto write = [guarded, answer, path, owner]() {
            if (!guarded) {
                return;
            }
            // Recorded before the bytes go out, so that the client cannot see them first.
            owner->event(QStringLiteral("sent ") + QString::fromLatin1(path));
            guarded->write(answer.bytes);
            guarded->flush();
            if (!answer.trickle.isEmpty()) {
                auto* timer = new QTimer(guarded);
                // Shared because the lambda's own captures are const; each tick takes one byte off
                // the same array.
                auto left = std::make_shared<QByteArray>(answer.trickle);
                QObject::connect(timer, &QTimer::timeout, guarded, [guarded, timer, left, answer]() {
                    guarded->write(left->left(1));
                    guarded->flush();
                    left->remove(0, 1);
                    if (left->isEmpty()) {
                        timer->stop();
                        if (answer.close) {
                            guarded->disconnectFromHost();
                        }
                    }
                });
                timer->start(answer.trickleMs);
                return;
            }
            if (answer.close) {
                guarded->disconnectFromHost();
            }
        };
        if (answer.delayMs > 0) {
            // With the worker as context, a pending write is dropped once the worker is deleted,
            // so it cannot reach a destroyed |owner|.
            QTimer::singleShot(answer.delayMs, this, write);
        } else {
            write();
        }
    }

    RawResponder* m_owner;
    QTcpServer* m_server = nullptr;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

}  // namespace

RawResponder::RawResponder(Script script) : m_script(std::move(script)) {
    m_thread.start();
    auto* worker = new Worker(this);
    worker->moveToThread(&m_thread);
    m_worker = worker;
    kdthread::runAndWait(worker, [this, worker]() { m_port = worker->listen(); });
}

RawResponder::~RawResponder() {
    QObject* worker = m_worker;
    // The worker goes in its own thread, where its sockets and timers must be torn down, so the
    // event loop may quit only afterwards.
    kdthread::runAndWait(worker, [worker]() { delete worker; });
    m_thread.quit();
    m_thread.wait();
}

QString RawResponder::base() const {
    return QStringLiteral("http://127.0.0.1:%1/").arg(m_port);
}

QList<RawResponder::Request> RawResponder::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

QStringList RawResponder::events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

bool RawResponder::waitForRequests(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return kdthread::waitFor(m_changed, lock, std::chrono::milliseconds(timeoutMs),
                             [&]() { return m_requests.size() >= count; });
}

void RawResponder::record(const Request& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.append(request);
    m_events.append(QStringLiteral("recv ") + QString::fromLatin1(request.path));
    m_changed.notify_all();
}

void RawResponder::countConnection() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_connections;
}

int RawResponder::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

void RawResponder::event(const QString& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.append(text);
    m_changed.notify_all();
}

// The caller's headers keep their order and come before the two framing ones: status 200, body
// "{}" and the header t: 301 give "HTTP/1.1 200 X", "t: 301", "Content-Length: 2", "Connection:
// close", an empty line and the body.
QByteArray RawResponder::response(int status, const QByteArray& body,
                                  const QList<QPair<QByteArray, QByteArray>>& headers) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
    for (const auto& header : headers) {
        out += header.first + ": " + header.second + "\r\n";
    }
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
}

}  // namespace kdtest
