// One request of the transport on a path of its choice, in a process of its own, for the tests
// that measure how much a reply makes the process grow:
//
//   kdtvsdk_peak blocking|async|chunk WARMUP_URL URL LIMIT [held]
//
// A first request to WARMUP_URL sets up the transport's threads and network managers; then the
// peak resident size starts anew, one request to URL takes at most LIMIT bytes of reply (the
// blocking reply limit, or the buffer of an asynchronous or chunk request) and the program prints
// "result R growth BYTES" (R: the request's result, BYTES: the peak's growth).
//
// With "held" (asynchronous requests only), the thread that reads the reply is held at the reply's
// first bytes, as a busy machine may hold it: the program prints "held" and lets it go on when a
// line arrives on its standard input.

#include <QCoreApplication>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "common/support/StreamingServer.h"
#include "kdtvsdk/CurlChunkTransport.h"
#include "kdtvsdk/HttpBase.h"
#include "kdtvsdk/TervioSdkSettings.h"

namespace {

class Waiter : public HttpCallback {
public:
    explicit Waiter(bool hold = false) : m_hold(hold) {}

    void onProgressNotify(QObject*, qint64 done, qint64) override {
        if (!m_hold || done <= 0) {
            return;
        }
        m_hold = false;
        std::printf("held\n");
        std::fflush(stdout);
        char line[16];
        if (!std::fgets(line, sizeof line, stdin)) {
            std::fprintf(stderr, "kdtvsdk_peak: no line to go on\n");
        }
    }
    void OnCallback(int r, QObject*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = r;
        m_done = true;
        m_changed.notify_all();
    }
    int wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&]() { return m_done; });
        return m_result;
    }

private:
    bool m_hold;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    int m_result = 1;
};

int request(const QByteArray& path, const QString& url, QByteArray& buffer, bool hold = false) {
    RawHeaderPairList headers;
    QObject context;
    Waiter waiter(hold);
    int received = 0;
    static const QByteArray body("c=%7B%7D");
    if (path == "blocking") {
        QByteArray reply;
        return HttpBase::getInstance().syncPost(url, {}, body, headers, reply);
    }
    if (path == "async") {
        HttpBase::getInstance().asyncPost(url, {}, body, &headers, buffer.data(), buffer.size(), &received,
                                          &waiter, &context, hold, false);
    } else {
        CurlChunkTransport::instance().post(url, {}, body.constData(), body.size(), &headers, buffer.data(),
                                            buffer.size(), &received, &waiter, &context, false, false);
    }
    return waiter.wait();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool hold = argc == 6 && QByteArray(argv[5]) == "held" && QByteArray(argv[1]) == "async";
    if (argc != 5 && !hold) {
        std::fprintf(stderr, "usage: kdtvsdk_peak blocking|async|chunk WARMUP_URL URL LIMIT [held]\n");
        return 2;
    }
    const QByteArray path = argv[1];
    const qint64 limit = QByteArray(argv[4]).toLongLong();
    TervioSdkSettings settings;
    settings.https = false;
    settings.blockingReplyLimit = limit;
    if (!setTervioSdkSettings(settings)) {
        return 2;
    }
    // The requester's buffer exists before the measure starts.
    QByteArray buffer(int(limit), '\0');
    const int warm = request(path, QString::fromLocal8Bit(argv[2]), buffer);
    if (!kdtest::resetPeakResident()) {
        std::fprintf(stderr, "kdtvsdk_peak: the peak resident size cannot be reset\n");
        return 3;
    }
    const qint64 before = kdtest::peakResident();
    const int result = request(path, QString::fromLocal8Bit(argv[3]), buffer, hold);
    const qint64 growth = kdtest::peakResident() - before;
    std::printf("warmup %d result %d growth %lld\n", warm, result, static_cast<long long>(growth));
    std::fflush(stdout);
    HttpBase::getInstance().shutdown();
    return 0;
}
