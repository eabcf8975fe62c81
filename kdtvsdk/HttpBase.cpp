/*
 * Sends HTTP requests from two threads and turns each outcome into a KD result code. The HttpBase
 * object lives in the asynchronous thread with the network manager and the map from running
 * replies to their requesters; the map has no lock because the calls that touch it are handed to
 * that thread. Blocking requests go to a delegatee in a second thread, made on first use, while
 * the caller waits. An asynchronous request passes from asyncPost through asyncPostSlot to
 * httpFinishedSlot, which reports to its callback. Shutdown first refuses new work, then aborts
 * what runs, then ends the threads.
 */
#include "kdtvsdk/HttpBase.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QUrl>
#include <cstring>
#include <memory>

#include "kdtvsdk/CurlChunkTransport.h"
#include "kdtvsdk/HttpStatusResult.h"
#include "kdtvsdk/LowDelay.h"
#include "kdtvsdk/ReplyCap.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/ThreadHandoff.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/SignalStack.h"

// ---------------------------------------------------------------------------------------------
// HttpCallback, HttpCallbackParam

HttpCallback::~HttpCallback() = default;

void HttpCallback::onProgressNotify(QObject*, qint64, qint64) {}

void HttpCallback::onBodyWritten(QObject*, qint64) {}

// asyncPost asks for this in the caller's thread before the hand-over; the value comes back
// unchanged in OnReply, so an override can tell which request of a context an answer belongs to.
quint64 HttpCallback::contextToken(QObject*) {
    return 0;
}

// Stores first, so that the requester's buffer, size and headers are filled by the time OnCallback
// hears of the result. For a result that delivers no body, store does nothing and those outputs
// stay untouched. Runs in the asynchronous thread.
void HttpCallback::OnReply(int result, QObject* context, quint64, std::function<void()> store) {
    store();
    OnCallback(result, context);
}

// The pointers are borrowed: nothing is copied or freed here, so the requester's callback, buffer,
// size and header list must stay valid until the request has been reported.
HttpCallbackParam::HttpCallbackParam(HttpCallback* callback_, QObject* context_, quint64 contextToken_,
                                     RawHeaderPairList* replyHeaders_, char* buffer_, int bufferSize_,
                                     int* receivedSize_)
    : QObject(nullptr),
      callback(callback_),
      context(context_),
      contextToken(contextToken_),
      replyHeaders(replyHeaders_),
      buffer(buffer_),
      bufferSize(bufferSize_),
      receivedSize(receivedSize_) {}

HttpCallbackParam::~HttpCallbackParam() = default;

// Connected to either the upload or the download signal of the reply, never both. Qt passes a
// total of -1 when the size is not known.
void HttpCallbackParam::onProgress(qint64 done, qint64 total) {
    if (callback) {
        callback->onProgressNotify(context, done, total);
    }
}

// ---------------------------------------------------------------------------------------------
// Request building and result mapping

QNetworkRequest HttpBase::buildRequest(const QString& url, const RawHeaderPairList& headers) {
    QNetworkRequest request{QUrl(url)};
    bool hasContentType = false;
    for (const auto& header : headers) {
        // Qt replaces an earlier value of the same name, so of two headers with one name the later
        // counts.
        request.setRawHeader(header.first, header.second);
        if (header.first.compare("Content-Type", Qt::CaseInsensitive) == 0) {
            hasContentType = true;
        }
    }
    if (!hasContentType) {
        // What Qt would declare anyway; set explicitly so that Qt does not warn per request.
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/x-www-form-urlencoded"));
    }
    request.setTransferTimeout(ScopedRequestTimeout::current());
    const QList<QSslCertificate> extra = tervioSdkExtraCaCertificates();
    // The extra authorities join those of the default configuration rather than replace them. A
    // plain http request needs no TLS set-up and skips the copy.
    if (!extra.isEmpty() && request.url().scheme() == QLatin1String("https")) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(extra);
        request.setSslConfiguration(ssl);
    }
    return request;
}

// The order of the checks matters: a cancelled reply may already carry a status, so cancellation
// is decided before the status is looked at, and the status is read only from a finished reply.
int HttpBase::resultOf(QNetworkReply* reply, bool abortedByCaller) {
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::OperationCanceledError) {
        // Qt reports its transfer time-out as a cancellation too; only the requester's own abort
        // is "aborted".
        return abortedByCaller ? KD_NETWORK_ABORTED : KD_NETWORK_ERR_OF_OTHER_REASON;
    }
    if (!reply->isFinished()) {
        return KD_NETWORK_UNFINISHED;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An absent attribute converts to 0, which means that no HTTP answer arrived at all (name
    // lookup, connection or TLS failed, for example), so only Qt's error can tell the cause.
    if (status == 0) {
        return error == QNetworkReply::ProtocolUnknownError ? KD_NETWORK_PROTOCOL_UNKNOWN
                                                            : KD_NETWORK_ERR_OF_OTHER_REASON;
    }
    const int result = kdhttp::resultOfStatus(status);
    // A success needs the reply whole; the error statuses come with an error of Qt's by nature.
    return result == KD_OK && error != QNetworkReply::NoError ? KD_NETWORK_ERR_OF_OTHER_REASON : result;
}

namespace {

// True when the body of the finished |reply| is what its framing announced (Qt drops the
// Content-Length of a body it inflated).
bool bodyComplete(QNetworkReply* reply) {
    // Counts the bytes still waiting in the reply, so this has to run before anything is read from
    // it.
    return kdhttp::bodyMatchesFraming(
        reply->rawHeader("Content-Encoding"), reply->rawHeader("Content-Length"),
        reply->rawHeader("Transfer-Encoding"),
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->bytesAvailable());
}

RawHeaderPairList headersOf(QNetworkReply* reply) {
    RawHeaderPairList list;
    for (const auto& pair : reply->rawHeaderPairs()) {
        list.append(qMakePair(pair.first, pair.second));
    }
    return list;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HttpBase

namespace {

// Qt's post routines are plain functions without arguments, hence this wrapper. The destructor
// calls shutdown again later and returns early, as the flag is already set.
void shutdownTransportAtExit() {
    HttpBase::getInstance().shutdown();
}

}  // namespace

// The constructor waits for initSlot, so the manager exists once this returns. For the same reason
// nothing that initSlot runs may call getInstance: it would wait for a construction that waits for
// it.
HttpBase& HttpBase::getInstance() {
    static HttpBase instance;
    return instance;
}

HttpBase::HttpBase() : QObject(nullptr) {
    // Before either manager opens a connection.
    kdlowdelay::enableForQtNetwork();
    qRegisterMetaType<RawHeaderPairList>("RawHeaderPairList");
    m_asyncThread.setObjectName(QStringLiteral("kdtvsdk-async"));
    // From here on, work handed to this object runs in the asynchronous thread. Qt only allows the
    // move from the object's current thread and without a parent.
    moveToThread(&m_asyncThread);
    kdsys::giveSignalStack(m_asyncThread);
    m_asyncThread.start(QThread::InheritPriority);
    // Created inside the asynchronous-request thread; anything handed over later finds it there.
    kdthread::runAndWait(this, [this]() { initSlot(); });
    // Stop both threads while the application object goes away (a running QThread must not be
    // destroyed).
    qAddPostRoutine(shutdownTransportAtExit);
}

HttpBase::~HttpBase() {
    shutdown();
}

// Runs in the asynchronous thread, so the manager, its replies and this object share one thread
// and the finished signal is a direct call: httpFinishedSlot can run inside a reply's abort().
void HttpBase::initSlot() {
    m_asyncManager = new QNetworkAccessManager();
    connect(m_asyncManager, &QNetworkAccessManager::finished, this, &HttpBase::httpFinishedSlot);
}

// False as well before the first blocking request and after shutdown, when there is no such
// thread.
bool HttpBase::inBlockingThread() const {
    QThread* thread = m_syncThread.load();
    return thread && QThread::currentThread() == thread;
}

bool HttpBase::isShutDown() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_shutDown;
}

// Runs fn in the asynchronous thread and returns once it is done, which is why callers may capture
// their locals by reference. False means that fn did not run because of shutdown.
template <typename Fn>
bool HttpBase::runInAsyncThread(Fn fn) {
    // A callback may call back into this class from here. It must not take m_asyncMutex: another
    // thread may hold it while waiting for this very thread, and both would wait forever.
    if (QThread::currentThread() == &m_asyncThread) {
        if (isShutDown()) {
            return false;
        }
        fn();
        return true;
    }
    // Held until fn has run. Shutdown takes the same mutex before it sets the flag, so the thread
    // cannot be stopped between the check below and the hand-over.
    std::lock_guard<std::mutex> lock(m_asyncMutex);
    if (isShutDown()) {
        return false;
    }
    kdthread::runAndWait(this, fn);
    return true;
}

// KD_OK only says that the request was handed over; its outcome comes through the callback,
// possibly before this returns. With any other result the callback is not called. The callback
// must not be null.
int HttpBase::asyncPost(const QString& url, const RawHeaderPairList& headers, const QByteArray& body,
                        RawHeaderPairList* replyHeaders, char* buffer, int bufferSize, int* receivedSize,
                        HttpCallback* callback, QObject* context, bool progress, bool upload) {
    const quint64 token = callback->contextToken(context);
    const bool posted = runInAsyncThread([&]() {
        asyncPostSlot(url, headers, body, replyHeaders, buffer, bufferSize, receivedSize, callback, context,
                      token, progress, upload);
    });
    return posted ? KD_OK : KD_NETWORK_ERR_OF_OTHER_REASON;
}

void HttpBase::asyncPostSlot(const QString& url, const RawHeaderPairList& headers, const QByteArray& body,
                             RawHeaderPairList* replyHeaders, char* buffer, int bufferSize, int* receivedSize,
                             HttpCallback* callback, QObject* context, quint64 contextToken, bool progress,
                             bool upload) {
    // Connections opened under the old settings are dropped, so that the next request is made
    // under the new ones, such as changed extra authorities.
    const int generation = tervioSdkSettingsGeneration();
    if (generation != m_asyncSettingsGeneration) {
        m_asyncManager->clearConnectionCache();
        m_asyncSettingsGeneration = generation;
    }
    QNetworkReply* reply = m_asyncManager->post(buildRequest(url, headers), body);
    auto* param = new HttpCallbackParam(callback, context, contextToken, replyHeaders, buffer, bufferSize,
                                        receivedSize);
    // Entered before control returns to the event loop, since httpFinishedSlot ignores a reply
    // that has no entry.
    m_replyMap.insert(reply, param);
    if (progress) {
        if (upload) {
            connect(reply, &QNetworkReply::uploadProgress, param, &HttpCallbackParam::onProgress);
        } else {
            connect(reply, &QNetworkReply::downloadProgress, param, &HttpCallbackParam::onProgress);
        }
    }
    // A reply that outgrows the requester's buffer is stopped as it arrives instead of being held in
    // memory.
    capReplyBody(reply, qMax(0, bufferSize), [this, reply]() {
        // Looked up by the reply instead of capturing param, which is freed as soon as the reply
        // has been reported.
        if (HttpCallbackParam* p = m_replyMap.value(reply, nullptr)) {
            p->overflow = true;
        }
    });
}

// Taking the entry out of the map makes sure that a reply is reported no more than once, and hands
// param to this function to free. The reply is still emitting its signal, so it may only be
// deleted later.
void HttpBase::httpFinishedSlot(QNetworkReply* reply) {
    reply->deleteLater();
    const std::unique_ptr<HttpCallbackParam> param(m_replyMap.take(reply));
    if (!param) {
        return;
    }
    // The overflow flag goes first: stopping the oversized reply would otherwise show up as a
    // network error.
    int result = param->overflow ? KD_API_PARSE_ERROR : resultOf(reply, param->abortedByCaller);
    if (kdhttp::deliversBody(result) && !bodyComplete(reply)) {
        result = KD_NETWORK_ERR_OF_OTHER_REASON;
    }
    // With a buffer of 8 bytes, 8 waiting bytes pass and 9 do not. With a size of 0 or less, only
    // an empty body passes.
    if (kdhttp::deliversBody(result) && reply->bytesAvailable() > qMax(0, param->bufferSize)) {
        // Never hand a cut reply over as if it were whole.
        result = KD_API_PARSE_ERROR;
    }
    QByteArray body;
    RawHeaderPairList headers;
    if (kdhttp::deliversBody(result) && param->bufferSize > 0) {
        body.resize(param->bufferSize);
        const qint64 read = reply->read(body.data(), param->bufferSize);
        // The result may turn into a failure here, so deliversBody is asked once more before the
        // outputs are prepared.
        if (read < 0) {
            result = KD_NETWORK_ERR_OF_OTHER_REASON;
        }
        body.truncate(static_cast<int>(qMax<qint64>(0, read)));
    }
    std::function<void()> store = [] {};
    if (kdhttp::deliversBody(result)) {
        headers = headersOf(reply);
        // Holds copies of the body and headers and the bare destination pointers, so it depends on
        // neither the reply nor param. Whoever runs it must know that the requester's memory still
        // exists.
        store = [body, headers, buffer = param->buffer, receivedSize = param->receivedSize,
                 replyHeaders = param->replyHeaders]() {
            if (!body.isEmpty()) {
                std::memcpy(buffer, body.constData(), static_cast<size_t>(body.size()));
            }
            *receivedSize = body.size();
            *replyHeaders = headers;
        };
    }
    param->callback->OnReply(result, param->context, param->contextToken, std::move(store));
}

// Stops at the first match: if a callback has two requests running for one context, one call
// aborts one of them. The abort waits until after the loop because httpFinishedSlot removes the
// entry from the map being walked.
void HttpBase::abortReplySlot(HttpCallback* callback, QObject* context) {
    QNetworkReply* found = nullptr;
    for (auto it = m_replyMap.constBegin(); it != m_replyMap.constEnd(); ++it) {
        if (it.value()->callback == callback && it.value()->context == context) {
            found = it.key();
            it.value()->abortedByCaller = true;
            break;
        }
    }
    if (found) {
        // Finishes the reply, which reaches httpFinishedSlot with the cancellation error.
        found->abort();
    }
}

void HttpBase::abortReplysSlot(HttpCallback* callback, QVector<QObject*>* contexts) {
    if (!contexts) {
        return;
    }
    for (QObject* context : *contexts) {
        abortReplySlot(callback, context);
    }
}

// Returns KD_OK even when nothing matched or after shutdown. The callback may run in the
// asynchronous thread while the caller waits here, so the caller must not hold a lock that its
// callback takes.
int HttpBase::abortReply(HttpCallback* callback, QObject* context) {
    runInAsyncThread([&]() { abortReplySlot(callback, context); });
    return KD_OK;
}

int HttpBase::abortReplys(HttpCallback* callback, QVector<QObject*>* contexts) {
    runInAsyncThread([&]() { abortReplysSlot(callback, contexts); });
    return KD_OK;
}

// Starts from begin() each round, since an abort changes the map through httpFinishedSlot.
// Shutdown has set its flag before, so a callback cannot add a request and each round leaves one
// entry fewer.
void HttpBase::abortAllInFlight() {
    while (!m_replyMap.isEmpty()) {
        auto it = m_replyMap.begin();
        QNetworkReply* reply = it.key();
        HttpCallbackParam* param = it.value();
        param->abortedByCaller = true;
        reply->abort();
        if (m_replyMap.contains(reply)) {
            // Not finished by the abort: report it here so that the requester still hears once.
            HttpCallback* callback = param->callback;
            QObject* context = param->context;
            // The entry is gone before the callback runs, so a callback that aborts the same
            // request again finds nothing; callback and context were copied out because param is
            // freed here.
            m_replyMap.remove(reply);
            delete param;
            reply->deleteLater();
            callback->OnCallback(KD_NETWORK_ABORTED, context);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Blocking requests

void HttpBase::createDelegatee() {
    m_delegatee = new CSyncHttpDelegatee();
    auto* thread = new QThread();
    thread->setObjectName(QStringLiteral("kdtvsdk-blocking"));
    m_delegatee->moveToThread(thread);
    kdsys::giveSignalStack(*thread);
    thread->start(QThread::InheritPriority);
    m_syncThread = thread;
}

// The mutex is held for the whole request, so blocking requests run one after another and later
// callers queue. Those still queued when shutdown sets its flag get the error without being sent.
// The call writes its outcome into result through the caller's capture.
int HttpBase::runBlocking(int& result, const std::function<void(CSyncHttpDelegatee*)>& call) {
    std::lock_guard<std::mutex> lock(m_syncMutex);
    if (isShutDown()) {
        result = KD_NETWORK_ERR_OF_OTHER_REASON;
        return result;
    }
    if (!m_delegatee) {
        createDelegatee();
    }
    CSyncHttpDelegatee* delegatee = m_delegatee;
    kdthread::runAndWait(delegatee, [&]() { call(delegatee); });
    return result;
}

int HttpBase::syncPost(const QString& url, const RawHeaderPairList& headers, const QByteArray& body,
                       RawHeaderPairList& replyHeaders, QByteArray& replyBody, qint64 maxReplyBytes) {
    if (inBlockingThread()) {
        // A blocking request from the blocking-request thread would wait for itself.
        return KD_NETWORK_ERR_OF_OTHER_REASON;
    }
    // Only points at the caller's objects, which is sound because the caller does not return
    // before the delegatee is done.
    BlockingRequest request;
    request.url = &url;
    request.headers = &headers;
    request.body = &body;
    request.transferTimeoutMs = ScopedRequestTimeout::current();
    request.maxBytes = maxReplyBytes;
    int result = KD_OK;
    // The reply goes straight into the caller's objects, written only for the results that deliver
    // it, while the caller waits.
    return runBlocking(result, [&](CSyncHttpDelegatee* delegatee) {
        delegatee->run(request, &result, &replyBody, &replyHeaders);
    });
}

int HttpBase::syncGet(const QString& url, const RawHeaderPairList& headers, RawHeaderPairList& replyHeaders,
                      QByteArray& replyBody) {
    return syncGet(url, headers, replyHeaders, replyBody, ScopedRequestTimeout::current(), -1);
}

int HttpBase::syncGet(const QString& url, const RawHeaderPairList& headers, RawHeaderPairList& replyHeaders,
                      QByteArray& replyBody, int transferTimeoutMs, qint64 maxReplyBytes) {
    if (inBlockingThread()) {
        return KD_NETWORK_ERR_OF_OTHER_REASON;
    }
    // The body pointer stays unset, the one thing that tells this request from one of syncPost.
    BlockingRequest request;
    request.url = &url;
    request.headers = &headers;
    request.transferTimeoutMs = transferTimeoutMs;
    request.maxBytes = maxReplyBytes;
    int result = KD_OK;
    return runBlocking(result, [&](CSyncHttpDelegatee* delegatee) {
        delegatee->run(request, &result, &replyBody, &replyHeaders);
    });
}

// ---------------------------------------------------------------------------------------------
// Shutdown

void HttpBase::shutdown() {
    // Either thread would end up waiting for its own end.
    if (QThread::currentThread() == &m_asyncThread || inBlockingThread()) {
        qWarning("HttpBase::shutdown must not run in a transport thread");
        return;
    }
    CurlChunkTransport::shutdownInstance();
    {
        std::lock_guard<std::mutex> asyncLock(m_asyncMutex);
        {
            std::lock_guard<std::mutex> stateLock(m_stateMutex);
            if (m_shutDown) {
                return;
            }
            // Set before the aborts below, so that callbacks they trigger cannot start new
            // requests.
            m_shutDown = true;
        }
        if (m_asyncThread.isRunning()) {
            // The manager is deleted in the thread it lives in, after the aborts and while that
            // thread's event loop still runs.
            kdthread::runAndWait(this, [this]() {
                abortAllInFlight();
                delete m_asyncManager;
                m_asyncManager = nullptr;
            });
            m_asyncThread.quit();
            m_asyncThread.wait();
        }
    }
    // Waits for a blocking request in progress (bounded by the blocking deadline).
    std::lock_guard<std::mutex> syncLock(m_syncMutex);
    // Null when no blocking request was ever made; then there is nothing to stop.
    if (QThread* thread = m_syncThread.load()) {
        CSyncHttpDelegatee* delegatee = m_delegatee;
        kdthread::runAndWait(delegatee, [delegatee]() {
            delegatee->releaseManager();
            delete delegatee;
        });
        m_delegatee = nullptr;
        thread->quit();
        thread->wait();
        // Cleared before the delete, so that inBlockingThread does not compare with the address of
        // a freed thread.
        m_syncThread = nullptr;
        delete thread;
    }
}
