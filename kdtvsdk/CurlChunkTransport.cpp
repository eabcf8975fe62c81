#include "kdtvsdk/CurlChunkTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kdtvsdk/CurlSetup.h"
#include "kdtvsdk/HttpStatusResult.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/SignalStack.h"

namespace {

using kdcurl::steadyMs;

// One request in flight, owned by the transport's thread once it is queued.
struct Request {
    CURL* easy = nullptr;  // lent by the transport's handle pool while the request runs
    kdcurl::HeaderLines headerLines;
    kdcurl::Target target;
    const char* body = nullptr;
    qint64 bodySize = 0;
    RawHeaderPairList* replyHeaders = nullptr;
    char* buffer = nullptr;
    int bufferSize = 0;
    int* receivedSize = nullptr;
    HttpCallback* callback = nullptr;
    QObject* context = nullptr;
    bool progress = false;
    bool upload = false;
    int timeoutMs = 0;

    RawHeaderPairList gotHeaders;
    int received = 0;
    bool overflow = false;
    int keepBody = -1;     // -1: not known yet; 0: a status whose body is not handed over
    qint64 discarded = 0;  // body bytes of a reply that is not handed over
    int64_t lastActivityMs = 0;
    curl_off_t lastDone = -1;
    curl_off_t lastMoved = 0;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    const size_t n = size * count;
    r->lastActivityMs = steadyMs();
    if (r->keepBody < 0) {
        long status = 0;
        curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &status);
        r->keepBody = kdhttp::deliversBody(kdhttp::resultOfStatus(int(status))) ? 1 : 0;
        curl_off_t announced = -1;
        curl_easy_getinfo(r->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (r->keepBody && announced > curl_off_t(std::max(0, r->bufferSize))) {
            // Refused with its first bytes rather than read up to the buffer's end.
            r->overflow = true;
            return 0;
        }
    }
    if (!r->keepBody) {
        // The requester's buffer keeps what it held for a reply that is not handed over; such a
        // reply is read no further than a body the buffer could have held.
        r->discarded += qint64(n);
        return r->discarded > std::max(0, r->bufferSize) ? 0 : n;
    }
    if (n > size_t(std::max(0, r->bufferSize - r->received))) {
        // Fails the transfer; reported as a reply longer than the buffer.
        r->overflow = true;
        return 0;
    }
    std::memcpy(r->buffer + r->received, data, n);
    r->received += int(n);
    r->callback->onBodyWritten(r->context, r->received);
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    const size_t n = size * count;
    r->lastActivityMs = steadyMs();
    kdcurl::takeHeaderLine(r->gotHeaders, data, n);
    return n;
}

int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
    auto* r = static_cast<Request*>(user);
    kdcurl::noteMoved(dlNow + ulNow, r->lastMoved, r->lastActivityMs);
    if (r->progress) {
        const curl_off_t done = r->upload ? ulNow : dlNow;
        const curl_off_t total = r->upload ? ulTotal : dlTotal;
        // A step is bytes moved: each report goes to the requester's thread, and one with nothing
        // done yet (the total just learnt) would tell it nothing.
        if (done != r->lastDone && done > 0) {
            r->lastDone = done;
            r->callback->onProgressNotify(r->context, qint64(done), qint64(total));
        }
    }
    return 0;
}

}  // namespace

namespace {

// One thread with a multi handle of its own: the requests posted to it run there from start to
// end (libcurl's handles are used by one thread only).
struct Worker {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::unique_ptr<Request>> incoming;
    std::vector<std::pair<HttpCallback*, QObject*>> aborts;
    uint64_t abortsQueued = 0;
    uint64_t abortsDone = 0;
    bool stopping = false;
    bool stopped = false;
    // Requests posted to this thread whose callback has not been called yet.
    std::atomic<int> load{0};

    CURLM* multi = nullptr;
    std::thread thread;
    std::thread::id threadId;
    std::map<CURL*, std::unique_ptr<Request>> active;  // the worker's thread only
    // Easy handles of finished requests, kept for the next ones: a handle keeps its setup (the
    // options every request shares) and its buffers, which a fresh one would allocate (and fault
    // in) again for every chunk. At most one per request in flight at the busiest moment, bounded
    // by kMaxIdleHandles.
    std::vector<CURL*> idleHandles;  // the worker's thread only
    static constexpr size_t kMaxIdleHandles = 8;

    Worker();
    ~Worker();
    // False once stopping.
    bool post(std::unique_ptr<Request> r);
    // Queues the aborts and waits until the thread has carried them out.
    void abort(HttpCallback* callback, const QVector<QObject*>& contexts);
    void stop();

    void run();
    CURL* takeHandle();
    void giveBack(CURL* easy);
    bool start(Request& r);
    void finish(CURL* easy, int result);
    int resultOf(Request& r, CURLcode code);
    void abortActive(HttpCallback* callback, QObject* context);
};

std::atomic<CurlChunkTransport*> g_instance{nullptr};

}  // namespace

struct CurlChunkTransport::Private {
    // Where the requests go, kept from one request to the next.
    kdcurl::TargetCache targets;
    // Two threads, each driving about half of the requests in flight: one thread alone spends
    // most of its time copying the bodies of all of them, and a request that ends or a reply that
    // begins waits for it.
    static constexpr int kThreads = 2;
    std::array<Worker, kThreads> workers;

    Worker* workerOfThisThread() {
        for (Worker& w : workers) {
            if (w.threadId == std::this_thread::get_id()) {
                return &w;
            }
        }
        return nullptr;
    }
};

CurlChunkTransport& CurlChunkTransport::instance() {
    static CurlChunkTransport transport;
    return transport;
}

CurlChunkTransport* CurlChunkTransport::existing() {
    return g_instance.load(std::memory_order_acquire);
}

void CurlChunkTransport::shutdownInstance() {
    if (CurlChunkTransport* t = existing()) {
        t->shutdown();
    }
}

CurlChunkTransport::CurlChunkTransport() {
    // Before the threads' multi handles are made.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    d = std::make_unique<Private>();
    g_instance.store(this, std::memory_order_release);
}

CurlChunkTransport::~CurlChunkTransport() {
    shutdown();
    g_instance.store(nullptr, std::memory_order_release);
}

Worker::Worker() {
    multi = curl_multi_init();
    // HTTP/1.1 only: a request never waits for another's connection to learn whether it could be
    // shared; each slot gets a connection of its own.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_NOTHING));
    thread = std::thread([this]() {
        kdsys::ensureSignalStack();
        run();
    });
    threadId = thread.get_id();
}

Worker::~Worker() {
    stop();
    // The thread has ended: its pool is left to this one.
    for (CURL* easy : idleHandles) {
        curl_easy_cleanup(easy);
    }
    idleHandles.clear();
    curl_multi_cleanup(multi);
}

bool Worker::post(std::unique_ptr<Request> r) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            return false;
        }
        ++load;
        incoming.push_back(std::move(r));
    }
    curl_multi_wakeup(multi);
    return true;
}

void Worker::abort(HttpCallback* callback, const QVector<QObject*>& contexts) {
    std::unique_lock<std::mutex> lock(mutex);
    if (stopped) {
        return;
    }
    for (QObject* context : contexts) {
        aborts.emplace_back(callback, context);
    }
    const uint64_t ticket = ++abortsQueued;
    lock.unlock();
    curl_multi_wakeup(multi);
    lock.lock();
    // Once this returns the request no longer touches the requester's buffers.
    done.wait(lock, [&]() { return abortsDone >= ticket || stopped; });
}

void Worker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    curl_multi_wakeup(multi);
    if (thread.joinable()) {
        thread.join();
    }
}

int CurlChunkTransport::post(const QString& url, const RawHeaderPairList& headers, const char* body,
                             qint64 bodySize, RawHeaderPairList* replyHeaders, char* buffer, int bufferSize,
                             int* receivedSize, HttpCallback* callback, QObject* context, bool progress,
                             bool upload) {
    auto r = std::make_unique<Request>();
    r->target = d->targets.of(url);
    r->timeoutMs = tervioSdkTransferTimeoutMs();
    r->body = body;
    r->bodySize = bodySize;
    r->replyHeaders = replyHeaders;
    r->buffer = buffer;
    r->bufferSize = bufferSize;
    r->receivedSize = receivedSize;
    r->callback = callback;
    r->context = context;
    r->progress = progress;
    r->upload = upload;
    r->headerLines.build(headers, true);
    // The thread with the fewest requests takes it.
    Worker* target = &d->workers[0];
    for (Worker& w : d->workers) {
        if (w.load.load() < target->load.load()) {
            target = &w;
        }
    }
    return target->post(std::move(r)) ? KD_OK : KD_NETWORK_ERR_OF_OTHER_REASON;
}

void CurlChunkTransport::abort(HttpCallback* callback, QObject* context) {
    abort(callback, QVector<QObject*>{context});
}

void CurlChunkTransport::abort(HttpCallback* callback, const QVector<QObject*>& contexts) {
    // The request may run on either thread. From a callback of one of them, that thread's own
    // requests are aborted at once.
    Worker* own = d->workerOfThisThread();
    for (Worker& w : d->workers) {
        if (&w == own) {
            for (QObject* context : contexts) {
                w.abortActive(callback, context);
            }
        } else {
            w.abort(callback, contexts);
        }
    }
}

void CurlChunkTransport::shutdown() {
    // Every thread refuses new requests before any is stopped, so that no request goes to a
    // thread still running after another one has stopped.
    for (Worker& w : d->workers) {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.stopping = true;
    }
    for (Worker& w : d->workers) {
        w.stop();
    }
}

CURL* Worker::takeHandle() {
    if (idleHandles.empty()) {
        CURL* easy = curl_easy_init();
        if (easy) {
            kdcurl::setFixed(easy);
            curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
            curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
            curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
        }
        return easy;
    }
    CURL* easy = idleHandles.back();
    idleHandles.pop_back();
    return easy;
}

void Worker::giveBack(CURL* easy) {
    // Nothing of the last request stays: its header list, body and the callbacks' data point into
    // memory that is about to be freed. The handle keeps the options every request shares (set
    // when it was made) and its buffers; the next request sets all of its own again in start().
    kdcurl::forgetRequest(easy);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, nullptr);
    if (idleHandles.size() < kMaxIdleHandles) {
        idleHandles.push_back(easy);
    } else {
        curl_easy_cleanup(easy);
    }
}

bool Worker::start(Request& r) {
    CURL* e = r.easy;
    kdcurl::setTarget(e, r.target);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.bodySize));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, r.headerLines.list());
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &r);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &r);
    r.lastActivityMs = steadyMs();
    // A body written from here on starts again at the front of the buffer.
    r.callback->onBodyWritten(r.context, 0);
    return curl_multi_add_handle(multi, e) == CURLM_OK;
}

int Worker::resultOf(Request& r, CURLcode code) {
    if (r.overflow) {
        return KD_API_PARSE_ERROR;
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
        return KD_NETWORK_PROTOCOL_UNKNOWN;
    }
    if (code != CURLE_OK) {
        return KD_NETWORK_ERR_OF_OTHER_REASON;
    }
    long status = 0;
    curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &status);
    return kdhttp::resultOfStatus(int(status));
}

void Worker::finish(CURL* easy, int result) {
    auto it = active.find(easy);
    if (it == active.end()) {
        return;
    }
    std::unique_ptr<Request> r = std::move(it->second);
    active.erase(it);
    // Removing a handle whose transfer has not ended closes its connection: an aborted or
    // failed request leaves nothing behind for the next one on the pooled handle.
    curl_multi_remove_handle(multi, easy);
    if (kdhttp::deliversBody(result)) {
        *r->receivedSize = r->received;
        *r->replyHeaders = r->gotHeaders;
    }
    r->easy = nullptr;
    giveBack(easy);
    HttpCallback* callback = r->callback;
    QObject* context = r->context;
    r.reset();
    callback->OnCallback(result, context);
    --load;
}

void Worker::abortActive(HttpCallback* callback, QObject* context) {
    for (auto& entry : active) {
        if (entry.second->callback == callback && entry.second->context == context) {
            finish(entry.first, KD_NETWORK_ABORTED);
            return;
        }
    }
}

void Worker::run() {
    for (;;) {
        std::vector<std::unique_ptr<Request>> added;
        std::vector<std::pair<HttpCallback*, QObject*>> aborting;
        uint64_t abortTicket = 0;
        bool stop = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            added.swap(incoming);
            aborting.swap(aborts);
            abortTicket = abortsQueued;
            stop = stopping;
        }
        for (auto& r : added) {
            CURL* easy = takeHandle();
            if (!easy) {
                r->callback->OnCallback(KD_NETWORK_ERR_OF_OTHER_REASON, r->context);
                --load;
                continue;
            }
            r->easy = easy;
            Request& request = *r;
            active.emplace(easy, std::move(r));
            if (request.target.unsupportedScheme) {
                finish(easy, KD_NETWORK_PROTOCOL_UNKNOWN);
            } else if (!start(request)) {
                finish(easy, KD_NETWORK_ERR_OF_OTHER_REASON);
            }
        }
        for (const auto& a : aborting) {
            abortActive(a.first, a.second);
        }
        if (abortTicket) {
            std::lock_guard<std::mutex> lock(mutex);
            abortsDone = std::max(abortsDone, abortTicket);
            done.notify_all();
        }
        if (stop) {
            // post() refuses new requests once stopping is set: everything queued was taken above.
            while (!active.empty()) {
                finish(active.begin()->first, KD_NETWORK_ABORTED);
            }
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
            done.notify_all();
            return;
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        while (CURLMsg* msg = curl_multi_info_read(multi, &running)) {
            if (msg->msg == CURLMSG_DONE) {
                Request* r = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &r);
                const CURLcode code = msg->data.result;
                CURL* easy = msg->easy_handle;
                finish(easy, r ? resultOf(*r, code) : KD_NETWORK_ERR_OF_OTHER_REASON);
            }
        }
        // The transfer time-out: no bytes moved for that long.
        const int64_t now = steadyMs();
        std::vector<CURL*> expired;
        for (const auto& entry : active) {
            if (now - entry.second->lastActivityMs > entry.second->timeoutMs) {
                expired.push_back(entry.first);
            }
        }
        for (CURL* easy : expired) {
            finish(easy, KD_NETWORK_ERR_OF_OTHER_REASON);
        }
        curl_multi_poll(multi, nullptr, 0, active.empty() ? 1000 : 50, nullptr);
    }
}
