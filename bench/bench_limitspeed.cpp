// Network speed limiter: downloads and uploads over HTTP on the loopback interface with the limiter
// installed at 64 KB/s, 2 MiB/s and 200 MiB/s, and a 64 MiB transfer after 10 s of idle time at
// 100 MiB/s, and prints the measured rates (goal: each within 15 % of the limit). Then compares
// unlimited transfers with the limiter removed and with it installed but unlimited (each side at
// least half a second of 256 MiB transfers), in alternating pairs (goal: median ratio of the pairs
// at least 0.95).
//
// All of it runs over both client paths: QNetworkAccessManager (the client's API calls) and the
// chunk transport over libcurl (the client's chunk uploads and downloads). A path shows only a
// limit it can carry, so each 200 MiB/s row prints beside it what its path carries with the
// limiter removed (median of three measures), and says so when that is below the limit. Qt's
// manager hands an upload body from the caller's thread to its network thread in pieces of
// 16 KiB, one round trip between the two threads per piece: when the threads run on different
// processors its uploads may stay well below 200 MiB/s, limiter or not.
//
// The HTTP peer runs in a child process (this program started with --serve), so that only the
// client's side of each transfer goes through the installed limiter. It serves each connection on
// a thread of its own with blocking calls on buffers of MiBs, far faster than either path.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kdtransfer/kdlimitspeed.h"
#include "kdtvsdk/CurlChunkTransport.h"

namespace {

// ---- the peer ----------------------------------------------------------------------------------

bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        n -= size_t(sent);
    }
    return true;
}

// Serves the requests of one connection, one after the other: any request for "/data/<n>" is
// answered with n bytes, any other with the number of body bytes it carried (read and dropped).
void serveConnection(int fd) {
    static const std::vector<char> data(size_t(4) << 20, 'd');
    std::vector<char> buffer(size_t(4) << 20);
    std::string pending;  // bytes read beyond what was handled
    for (;;) {
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer.data(), 64 << 10, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            pending.append(buffer.data(), size_t(n));
        }
        std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        long long length = 0;
        if (const size_t at = head.find("\ncontent-length:"); at != std::string::npos)
            length = std::atoll(head.c_str() + at + 16);
        long long dataBytes = -1;
        if (const size_t at = head.find(" /data/"); at != std::string::npos && at < head.find('\n'))
            dataBytes = std::atoll(head.c_str() + at + 7);
        const long long fromPending = std::min<long long>(length, (long long)pending.size());
        pending.erase(0, size_t(fromPending));
        long long bodyLeft = length - fromPending;
        while (bodyLeft > 0) {
            const ssize_t n =
                ::recv(fd, buffer.data(), size_t(std::min<long long>(bodyLeft, buffer.size())), 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            bodyLeft -= n;
        }
        const std::string body = dataBytes >= 0 ? std::string() : std::to_string(length);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(dataBytes >= 0 ? dataBytes : (long long)body.size()) + "\r\n\r\n" + body;
        bool ok = sendAll(fd, answer.data(), answer.size());
        for (long long left = dataBytes; ok && left > 0;) {
            const size_t n = size_t(std::min<long long>(left, data.size()));
            ok = sendAll(fd, data.data(), n);
            left -= (long long)n;
        }
        if (!ok) {
            ::close(fd);
            return;
        }
    }
}

int serve() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 1;
    std::printf("%d\n", int(ntohs(address.sin_port)));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        std::thread(serveConnection, fd).detach();
    }
}

// ---- the client paths --------------------------------------------------------------------------

// The body of every upload: the largest one, made once.
constexpr qint64 kMaxBytes = qint64(400) << 20;
const char* uploadBody() {
    static const std::vector<char> body(size_t(kMaxBytes), 'u');
    return body.data();
}

class Path {
public:
    virtual ~Path() = default;
    virtual const char* name() const = 0;
    // Seconds the transfer took, or -1 on a failure.
    virtual double download(qint64 bytes) = 0;
    virtual double upload(qint64 bytes) = 0;
    double transfer(bool up, qint64 bytes) { return up ? upload(bytes) : download(bytes); }
};

class QtPath : public Path {
public:
    explicit QtPath(quint16 port) : m_base(QString("http://127.0.0.1:%1").arg(port)) {}
    const char* name() const override { return "QNetworkAccessManager (API calls)"; }

    double download(qint64 bytes) override {
        return run(m_nam.get(request(QString("/data/%1").arg(bytes))), bytes, QByteArray());
    }
    double upload(qint64 bytes) override {
        // Shares the bytes, copies nothing.
        const QByteArray body = QByteArray::fromRawData(uploadBody(), int(bytes));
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

// One chunk request per transfer, its body sent from memory and its reply written into a buffer,
// as the transfer assistant's chunk slots do.
class CurlPath : public Path, public HttpCallback {
public:
    explicit CurlPath(quint16 port) : m_base(QString("http://127.0.0.1:%1").arg(port)) {}
    const char* name() const override { return "libcurl chunk transport (chunk uploads and downloads)"; }

    double download(qint64 bytes) override {
        if (!m_replyBuffer) {
            // Touched once, so that no transfer pays for faulting its pages in.
            m_replyBuffer.reset(new char[size_t(kMaxBytes)]);
            std::memset(m_replyBuffer.get(), 0, size_t(kMaxBytes));
        }
        const double s = run(QString("/data/%1").arg(bytes), nullptr, 0, m_replyBuffer.get(), int(kMaxBytes));
        return s > 0 && m_received != bytes ? fail("answered wrongly") : s;
    }
    double upload(qint64 bytes) override {
        char answer[32];
        const double s = run("/upload", uploadBody(), bytes, answer, int(sizeof(answer)));
        return s > 0 && QByteArray(answer, m_received) != QByteArray::number(bytes) ? fail("answered wrongly")
                                                                                    : s;
    }

    void OnCallback(int result, QObject*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
        m_done = true;
        m_cv.notify_all();
    }

private:
    double fail(const char* what) {
        std::printf("  chunk request %s\n", what);
        return -1;
    }
    double run(const QString& path, const char* body, qint64 bodySize, char* buffer, int bufferSize) {
        m_done = false;
        m_received = 0;
        QElapsedTimer timer;
        timer.start();
        const RawHeaderPairList headers{{"Content-Type", "application/octet-stream"}};
        if (CurlChunkTransport::instance().post(m_base + path, headers, body, bodySize, &m_replyHeaders,
                                                buffer, bufferSize, &m_received, this, nullptr, false,
                                                body != nullptr) != 0)
            return fail("not queued");
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_done; });
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        return m_result == 0 ? seconds : fail(qPrintable(QString("failed: %1").arg(m_result)));
    }

    QString m_base;
    std::unique_ptr<char[]> m_replyBuffer;
    RawHeaderPairList m_replyHeaders;
    int m_received = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    int m_result = 0;
};

// ---- the measurements --------------------------------------------------------------------------

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double kbPerSecond(qint64 bytes, double seconds) {
    return double(bytes) / 1024.0 / seconds;
}

// |ceiling|: what the path carries with the limiter removed, KB/s (0: not measured). A path that
// carries less than the limit bounds the row, not the limiter: the row then tells so, with its rate
// over the path's (near 1 when the installed limiter costs nothing).
void report(const char* what, bool upload, int limitKb, qint64 bytes, double s, double ceiling) {
    const double rate = kbPerSecond(bytes, s);
    const double deviation = (rate - limitKb) / limitKb;
    const bool met = deviation >= -0.15 && deviation <= 0.15;
    std::printf("  %-8s %-12s at %6d KB/s: %9.1f KB/s in %5.2f s  (%+5.1f %%, goal within 15 %%: %s)",
                upload ? "upload" : "download", what, limitKb, rate, s, deviation * 100.0,
                met ? "met" : "NOT met");
    if (ceiling > 0) {
        std::printf("; with the limiter removed the path carries %.1f KB/s", ceiling);
        if (ceiling < limitKb)
            std::printf(", less than the limit: bounded by the path (%.2f of it)", rate / ceiling);
    }
    std::printf("\n");
}

void limit(kdlimitspeed* limiter, int sendKb, int receiveKb) {
    limiter->setMaxSendspeed(sendKb << 10);
    limiter->setMaxRecvspeed(receiveKb << 10);
    limiter->wsaSendHook();
    limiter->wsaRecvHook();
}

void unlimit(kdlimitspeed* limiter) {
    limiter->recoverwsaSend();
    limiter->recoverwsaRecv();
}

// Large unlimited transfers with the limiter removed or installed without a limit, one after the
// other until half a second has passed (a single one takes a tenth of that on a fast path, short
// enough for any hiccup of the machine to swing it); MB/s (MiB), or -1 on a failure.
double unlimited(Path& path, kdlimitspeed* limiter, bool up, bool installed) {
    const qint64 bytes = qint64(256) << 20;
    unlimit(limiter);
    if (installed)
        limit(limiter, 0, 0);
    double seconds = 0;
    qint64 moved = 0;
    while (seconds < 0.5) {
        const double s = path.transfer(up, bytes);
        if (s <= 0) {
            seconds = -1;
            break;
        }
        seconds += s;
        moved += bytes;
    }
    unlimit(limiter);
    return seconds > 0 ? double(moved) / 1048576.0 / seconds : -1;
}

bool limitedRun(Path& path, kdlimitspeed* limiter, int kb, bool up) {
    // Beside the highest limit: what the path carries with the limiter removed, just before.
    double ceiling = 0;
    if (kb >= (100 << 10)) {
        std::vector<double> rates;
        for (int i = 0; i < 3; ++i)
            rates.push_back(unlimited(path, limiter, up, false) * 1024.0);
        if (*std::min_element(rates.begin(), rates.end()) <= 0)
            return false;
        ceiling = median(rates);
    }
    limit(limiter, up ? kb : 0, up ? 0 : kb);
    // About 4 s at the limit, at most 400 MiB.
    const qint64 bytes = std::min(qint64(kb) * 1024 * 4, kMaxBytes);
    const double s = path.transfer(up, bytes);
    unlimit(limiter);
    if (s <= 0)
        return false;
    report("steady", up, kb, bytes, s, ceiling);
    return true;
}

// A burst after an idle period may use a little credit, not the whole idle time. Both directions
// rest through the same 10 s.
bool burstRuns(Path& path, kdlimitspeed* limiter) {
    const int kb = 100 << 10;
    limit(limiter, kb, kb);
    bool ok = path.download(qint64(8) << 20) > 0 && path.upload(qint64(8) << 20) > 0;
    QThread::sleep(10);
    const qint64 bytes = qint64(64) << 20;
    for (bool up : {false, true}) {
        const double s = path.transfer(up, bytes);
        ok = ok && s > 0;
        if (ok)
            report("after 10 s", up, kb, bytes, s, 0);
    }
    unlimit(limiter);
    return ok;
}

// Unlimited: removed against installed with no limit, in pairs whose order alternates (so that
// neither side always runs second on a warmed connection); the goal is checked on the median of
// the pairs' ratios, which a single slow transfer cannot swing the way it swings two medians.
bool unlimitedPairs(Path& path, kdlimitspeed* limiter) {
    std::vector<double> removed[2], installed[2], ratios[2];
    for (int i = 0; i < 9; ++i) {
        for (int up = 0; up < 2; ++up) {
            const bool installedFirst = i % 2 == 1;
            const double first = unlimited(path, limiter, up, installedFirst);
            const double second = unlimited(path, limiter, up, !installedFirst);
            const double a = installedFirst ? second : first;  // removed
            const double b = installedFirst ? first : second;  // installed
            if (a <= 0 || b <= 0)
                return false;
            removed[up].push_back(a);
            installed[up].push_back(b);
            ratios[up].push_back(b / a);
        }
    }
    for (int up = 0; up < 2; ++up) {
        const double ratio = median(ratios[up]);
        std::printf(
            "  unlimited %-8s removed %8.1f MB/s, installed %8.1f MB/s (medians of 9), median ratio of the "
            "pairs %.3f (goal >= 0.95: %s)\n",
            up ? "upload" : "download", median(removed[up]), median(installed[up]), ratio,
            ratio >= 0.95 ? "met" : "NOT met");
    }
    return true;
}

bool runPath(Path& path, kdlimitspeed* limiter) {
    std::printf(" %s\n", path.name());
    bool ok = path.download(1024) > 0;  // opens the connection
    for (int kb : {64, 2048, 200 << 10})
        for (bool up : {false, true})
            ok = limitedRun(path, limiter, kb, up) && ok;
    ok = burstRuns(path, limiter) && ok;
    ok = ok && unlimitedPairs(path, limiter);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "--serve")
        return serve();

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QProcess peer;
    peer.start(QCoreApplication::applicationFilePath(), {"--serve"});
    if (!peer.waitForStarted(10000) || !peer.waitForReadyRead(10000)) {
        std::printf("bench_limitspeed: the HTTP peer did not start\n");
        return 1;
    }
    const quint16 port = quint16(peer.readLine().trimmed().toUInt());
    kdlimitspeed* limiter = kdlimitspeed_wrapper::getInstance();
    std::printf("bench_limitspeed: HTTP over loopback\n");
    QtPath qt(port);
    CurlPath curl(port);
    bool ok = runPath(qt, limiter);
    ok = runPath(curl, limiter) && ok;
    CurlChunkTransport::shutdownInstance();
    peer.kill();
    peer.waitForFinished(10000);
    return ok ? 0 : 1;
}
