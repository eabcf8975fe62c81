// One request of the transport on a path of its choice, in a process of its own, for the tests
// that measure how much a reply makes the process grow:
//
//   kdtvsdk_peak blocking|async|chunk WARMUP_URL URL LIMIT
//
// A first request to WARMUP_URL sets up the transport's threads and network managers; then the
// peak resident size starts anew, one request to URL takes at most LIMIT bytes of reply (the
// blocking reply limit, or the buffer of an asynchronous or chunk request) and the program prints
// "result R growth BYTES" (R: the request's result, BYTES: the peak's growth).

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
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    int m_result = 1;
};

int request(const QByteArray& path, const QString& url, QByteArray& buffer) {
    RawHeaderPairList headers;
    QObject context;
    Waiter waiter;
    int received = 0;
    static const QByteArray body("c=%7B%7D");
    if (path == "blocking") {
        QByteArray reply;
        return HttpBase::getInstance().syncPost(url, {}, body, headers, reply);
    }
    if (path == "async") {
        HttpBase::getInstance().asyncPost(url, {}, body, &headers, buffer.data(), buffer.size(), &received,
                                          &waiter, &context, false, false);
    } else {
        CurlChunkTransport::instance().post(url, {}, body.constData(), body.size(), &headers, buffer.data(),
                                            buffer.size(), &received, &waiter, &context, false, false);
    }
    return waiter.wait();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: kdtvsdk_peak blocking|async|chunk WARMUP_URL URL LIMIT\n");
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
    const int result = request(path, QString::fromLocal8Bit(argv[3]), buffer);
    const qint64 growth = kdtest::peakResident() - before;
    std::printf("warmup %d result %d growth %lld\n", warm, result, static_cast<long long>(growth));
    std::fflush(stdout);
    HttpBase::getInstance().shutdown();
    return 0;
}
