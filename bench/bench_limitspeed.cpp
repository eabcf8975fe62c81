// Network speed limiter: downloads and uploads over HTTP on the loopback interface through
// QNetworkAccessManager with the limiter installed at 64 KB/s, 2 MiB/s and 200 MiB/s, and a 64 MiB
// transfer after 10 s of idle time at 100 MiB/s, and prints the measured rates (goal: each within
// 15 % of the limit). Then compares large unlimited transfers with the limiter removed and with it
// installed but unlimited, in alternating pairs (goal: median ratio of the pairs at least 0.95).
//
// The HTTP peer runs in a child process (this program started with --serve), so that only the
// client's side of each transfer goes through the installed limiter.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "kdtransfer/kdlimitspeed.h"

namespace {

// Serves "GET /data/<n>" with n bytes and answers a POST with the number of body bytes read.
class Server : public QTcpServer {
protected:
    void incomingConnection(qintptr fd) override {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(fd);
        auto state = std::make_shared<Conn>();
        connect(socket, &QIODevice::readyRead, socket, [socket, state] { onRead(socket, *state); });
        connect(socket, &QIODevice::bytesWritten, socket, [socket, state] { feed(socket, *state); });
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    struct Conn {
        QByteArray head;
        qint64 bodyLeft = -1;  // of the request being read
        qint64 bodyRead = 0;
        qint64 toSend = 0;  // of the answer being written
    };

    static void feed(QTcpSocket* socket, Conn& c) {
        static const QByteArray chunk(1 << 20, 'd');
        while (c.toSend > 0 && socket->bytesToWrite() < (4 << 20)) {
            const qint64 n = std::min<qint64>(c.toSend, chunk.size());
            socket->write(chunk.constData(), n);
            c.toSend -= n;
        }
    }

    static void answer(QTcpSocket* socket, Conn& c, const QByteArray& body, qint64 dataBytes) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      QByteArray::number(dataBytes >= 0 ? dataBytes : body.size()) + "\r\n\r\n");
        if (dataBytes >= 0) {
            c.toSend = dataBytes;
            feed(socket, c);
        } else {
            socket->write(body);
        }
    }

    static void onRead(QTcpSocket* socket, Conn& c) {
        while (socket->bytesAvailable() > 0) {
            if (c.bodyLeft < 0) {
                c.head += socket->read(socket->bytesAvailable());
                const int end = c.head.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const QByteArray head = c.head.left(end);
                const QByteArray rest = c.head.mid(end + 4);
                c.head.clear();
                qint64 length = 0;
                for (const QByteArray& line : head.split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                if (head.startsWith("GET /data/")) {
                    answer(socket, c, QByteArray(), head.mid(10, head.indexOf(' ', 10) - 10).toLongLong());
                    c.head = rest;
                    continue;
                }
                c.bodyLeft = length;
                c.bodyRead = 0;
                c.head = rest;  // body bytes that came with the head
                const qint64 n = std::min<qint64>(c.head.size(), c.bodyLeft);
                c.bodyRead += n;
                c.bodyLeft -= n;
                c.head.remove(0, int(n));
            } else {
                // Into one buffer kept for the process: a fresh 1 MiB array per read (what read(qint64)
                // allocates, whatever arrived) held uploads at about 170 MB/s.
                static QByteArray sink(1 << 20, Qt::Uninitialized);
                const qint64 n = socket->read(sink.data(), std::min<qint64>(c.bodyLeft, sink.size()));
                if (n <= 0)
                    break;
                c.bodyRead += n;
                c.bodyLeft -= n;
            }
            if (c.bodyLeft == 0) {
                answer(socket, c, QByteArray::number(c.bodyRead), -1);
                c.bodyLeft = -1;
            }
        }
    }
};

int serve(QCoreApplication& app) {
    Server server;
    if (!server.listen(QHostAddress::LocalHost))
        return 1;
    std::printf("%d\n", int(server.serverPort()));
    std::fflush(stdout);
    return app.exec();
}

class Client {
public:
    explicit Client(quint16 port) : m_base(QString("http://127.0.0.1:%1").arg(port)) {}

    // Seconds the transfer took, or -1 on a failure.
    double download(qint64 bytes) {
        return run(m_nam.get(request(QString("/data/%1").arg(bytes))), bytes, QByteArray());
    }
    double upload(qint64 bytes) {
        const QByteArray body(int(bytes), 'u');
        return run(m_nam.post(request("/upload"), body), -1, QByteArray::number(bytes));
    }

private:
    QNetworkRequest request(const QString& path) const {
        QNetworkRequest r(QUrl(m_base + path));
        r.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
        return r;
    }
    double run(QNetworkReply* reply, qint64 expectBytes, const QByteArray& expectBody) {
        std::unique_ptr<QNetworkReply> guard(reply);
        // Bounded, so that a reader that falls behind holds the sender back instead of piling up
        // hundreds of MiB in the reply.
        reply->setReadBufferSize(4 << 20);
        QElapsedTimer timer;
        timer.start();
        qint64 received = 0;
        QByteArray body;
        QObject::connect(reply, &QIODevice::readyRead, [&] {
            const QByteArray part = reply->readAll();
            received += part.size();
            if (expectBytes < 0)
                body += part;
        });
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        const QByteArray rest = reply->readAll();
        received += rest.size();
        if (expectBytes < 0)
            body += rest;
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        if (reply->error() != QNetworkReply::NoError) {
            std::printf("  request failed: %s\n", qPrintable(reply->errorString()));
            return -1;
        }
        if (expectBytes >= 0 ? received != expectBytes : body != expectBody) {
            std::printf("  request answered wrongly\n");
            return -1;
        }
        return seconds;
    }

    QString m_base;
    QNetworkAccessManager m_nam;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void report(const char* what, bool upload, int kbPerSecond, qint64 bytes, double s) {
    const double rate = double(bytes) / 1024.0 / s;
    const double deviation = (rate - kbPerSecond) / kbPerSecond;
    const bool met = deviation >= -0.15 && deviation <= 0.15;
    std::printf("  %-8s %-12s at %6d KB/s: %9.1f KB/s in %5.2f s  (%+5.1f %%, goal within 15 %%: %s)\n",
                upload ? "upload" : "download", what, kbPerSecond, rate, s, deviation * 100.0,
                met ? "met" : "NOT met");
}

void limit(kdlimitspeed* limiter, int kbPerSecond, bool upload) {
    limiter->setMaxSendspeed(upload ? kbPerSecond << 10 : 0);
    limiter->setMaxRecvspeed(upload ? 0 : kbPerSecond << 10);
    limiter->wsaSendHook();
    limiter->wsaRecvHook();
}

void unlimit(kdlimitspeed* limiter) {
    limiter->recoverwsaSend();
    limiter->recoverwsaRecv();
}

double transfer(Client& client, bool upload, qint64 bytes) {
    return upload ? client.upload(bytes) : client.download(bytes);
}

bool limitedRun(Client& client, kdlimitspeed* limiter, int kbPerSecond, bool upload) {
    limit(limiter, kbPerSecond, upload);
    // About 4 s at the limit, at most 400 MiB.
    const qint64 bytes = std::min(qint64(kbPerSecond) * 1024 * 4, qint64(400) << 20);
    const double s = transfer(client, upload, bytes);
    unlimit(limiter);
    if (s <= 0)
        return false;
    report("steady", upload, kbPerSecond, bytes, s);
    return true;
}

// A burst after an idle period may use a little credit, not the whole idle time.
bool burstRun(Client& client, kdlimitspeed* limiter, bool upload) {
    const int kbPerSecond = 100 << 10;
    limit(limiter, kbPerSecond, upload);
    bool ok = transfer(client, upload, qint64(8) << 20) > 0;
    QThread::sleep(10);
    const qint64 bytes = qint64(64) << 20;
    const double s = transfer(client, upload, bytes);
    unlimit(limiter);
    if (!ok || s <= 0)
        return false;
    report("after 10 s", upload, kbPerSecond, bytes, s);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "--serve")
        return serve(app);

    QProcess peer;
    peer.start(QCoreApplication::applicationFilePath(), {"--serve"});
    if (!peer.waitForStarted(10000) || !peer.waitForReadyRead(10000)) {
        std::printf("bench_limitspeed: the HTTP peer did not start\n");
        return 1;
    }
    const quint16 port = quint16(peer.readLine().trimmed().toUInt());
    Client client(port);
    kdlimitspeed* limiter = kdlimitspeed_wrapper::getInstance();
    bool ok = client.download(1024) > 0;  // opens the connection

    std::printf("bench_limitspeed: HTTP over loopback through QNetworkAccessManager\n");
    for (int kb : {64, 2048, 200 << 10})
        for (bool up : {false, true})
            ok = limitedRun(client, limiter, kb, up) && ok;
    for (bool up : {false, true})
        ok = burstRun(client, limiter, up) && ok;

    // Unlimited: removed against installed with no limit, in pairs whose order alternates (so that
    // neither side always runs second on a warmed connection); the goal is checked on the median of
    // the pairs' ratios, which a single slow transfer cannot swing the way it swings two medians.
    const qint64 big = qint64(256) << 20;
    auto timed = [&](bool up, bool hooked) {
        limiter->recoverwsaSend();
        limiter->recoverwsaRecv();
        if (hooked) {
            limiter->setMaxSendspeed(0);
            limiter->setMaxRecvspeed(0);
            limiter->wsaSendHook();
            limiter->wsaRecvHook();
        }
        const double s = up ? client.upload(big) : client.download(big);
        limiter->recoverwsaSend();
        limiter->recoverwsaRecv();
        return s;
    };
    std::vector<double> removed[2], installed[2], ratios[2];
    for (int i = 0; i < 9 && ok; ++i) {
        for (int up = 0; up < 2; ++up) {
            const bool hookedFirst = i % 2 == 1;
            const double first = timed(up, hookedFirst);
            const double second = timed(up, !hookedFirst);
            const double a = hookedFirst ? second : first;  // removed
            const double b = hookedFirst ? first : second;  // installed
            ok = ok && a > 0 && b > 0;
            const double mb = double(big) / 1048576.0;
            removed[up].push_back(mb / a);
            installed[up].push_back(mb / b);
            ratios[up].push_back(a / b);
        }
    }
    if (ok) {
        for (int up = 0; up < 2; ++up) {
            const double ratio = median(ratios[up]);
            std::printf(
                "  unlimited %-8s removed %8.1f MB/s, installed %8.1f MB/s (medians of 9), median ratio "
                "of the pairs %.3f (goal >= 0.95: %s)\n",
                up ? "upload" : "download", median(removed[up]), median(installed[up]), ratio,
                ratio >= 0.95 ? "met" : "NOT met");
        }
    }
    peer.kill();
    peer.waitForFinished(10000);
    return ok ? 0 : 1;
}
