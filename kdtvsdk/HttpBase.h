#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QSslError>
#include <QString>
#include <QThread>
#include <QVector>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "kdtvsdk/kdtvsdk_global.h"

class QNetworkAccessManager;
class QNetworkReply;
namespace kdcurl {
class TargetCache;
class HeaderLines;
}  // namespace kdcurl

// Ordered list of HTTP header pairs (name, value), names with the case they were sent in. Qt
// knows the type already (its network module uses it); a declaration of our own would give it a
// second name, under which its element type and converters are not registered with it.
typedef QList<QPair<QByteArray, QByteArray>> RawHeaderPairList;

// How the transport reports an asynchronous request. Both calls arrive in the
// asynchronous-request thread and must return promptly.
class KDTVSDK_EXPORT HttpCallback : public QObject {
    Q_OBJECT
public:
    explicit HttpCallback(QObject* parent = nullptr) : QObject(parent) {}
    ~HttpCallback() override;

    // Called exactly once when the request has ended.
    virtual void OnCallback(int result, QObject* context) = 0;
    // Called for each progress step of a request that asked for progress.
    virtual void onProgressNotify(QObject* context, qint64 done, qint64 total);
    // The first |received| bytes of the reply body now lie in the request's buffer; 0 when a reply
    // body begins again from the start of the buffer. Called by transports that write the body
    // straight into the buffer (the chunk transport), in their own thread, after the bytes were
    // written.
    virtual void onBodyWritten(QObject* context, qint64 received);

    // A requester may free a request's context (and the buffers the reply goes into) while the
    // request is in flight. The Qt transport therefore takes a token of the context when the
    // request is sent, in the requester's thread, keeps the reply itself and ends the request with
    // OnReply: |store| writes the kept reply into the request's buffers (nothing when the result
    // delivers no body). By default OnReply stores at once and calls OnCallback, in the
    // transport's thread; a callback whose contexts may be freed meanwhile stores later, where it
    // knows that the context made with |token| still exists.
    virtual quint64 contextToken(QObject* context);
    virtual void OnReply(int result, QObject* context, quint64 token, std::function<void()> store);
};

// Book-keeping of one asynchronous request in flight; lives in the asynchronous-request thread.
class KDTVSDK_EXPORT HttpCallbackParam : public QObject {
    Q_OBJECT
public:
    HttpCallbackParam(HttpCallback* callback, QObject* context, quint64 contextToken,
                      RawHeaderPairList* replyHeaders, char* buffer, int bufferSize, int* receivedSize);
    ~HttpCallbackParam() override;

    HttpCallback* callback;
    QObject* context;
    quint64 contextToken;
    RawHeaderPairList* replyHeaders;
    char* buffer;
    int bufferSize;
    int* receivedSize;
    // Set when the requester aborted the request (reported as -42 rather than -43).
    bool abortedByCaller = false;
    // Set when the reply grew beyond the buffer (reported as -70).
    bool overflow = false;

public slots:
    void onProgress(qint64 done, qint64 total);
};

// One blocking request as the blocking-request thread takes it; everything it points to belongs
// to the caller, who waits for the request.
struct BlockingRequest {
    const QString* url = nullptr;
    const RawHeaderPairList* headers = nullptr;
    // The body of a POST; nullptr for a GET.
    const QByteArray* body = nullptr;
    // Fails the request when no bytes moved for this long (ms).
    int transferTimeoutMs = 0;
    // The longest body taken (the settings' blocking reply limit for -1).
    qint64 maxBytes = -1;
};

// Lives in the blocking-request thread and performs the blocking requests there, one at a time,
// over a libcurl handle of its own that is kept from one request to the next (and with it the
// connection to the service, the handle's setup and its buffers): the request and its reply go
// straight between the socket and this thread, read in blocks, with no further thread between
// them.
class KDTVSDK_EXPORT CSyncHttpDelegatee : public QObject {
    Q_OBJECT
public:
    CSyncHttpDelegatee();
    ~CSyncHttpDelegatee() override;

    // Sends |request| and waits for the whole reply: ended at the latest after the settings'
    // blocking deadline, or when no bytes moved for the request's transfer time-out. A body longer
    // than the request's limit is refused as it arrives and its connection closed. A POST's reply
    // body and headers are written for 0, -110, -111 and -112; a GET's for 0 only (any HTTP error
    // status fails a GET).
    void run(const BlockingRequest& request, int* result, QByteArray* replyBody,
             RawHeaderPairList* replyHeaders);

public slots:
    void sslErrorHandler(QNetworkReply* reply, const QList<QSslError>& errors);
    // Frees the handle and closes its connections inside the blocking-request thread (before the
    // thread stops).
    void releaseManager();

private:
    struct Exchange;
    void perform(const BlockingRequest& request, Exchange& exchange);
    // The options every request of a new handle shares.
    static void setUpHandle(void* handle);

    void* m_easy = nullptr;  // the libcurl handle; made by the first request
    int m_settingsGeneration = -1;
    int m_blockingDeadlineMs = 0;
    qint64 m_blockingReplyLimit = 0;
    // Where the requests go, and the request header lines, kept from one request to the next.
    std::unique_ptr<kdcurl::TargetCache> m_targetCache;
    std::unique_ptr<kdcurl::HeaderLines> m_headerLines;
};

// The only place where the API client touches the network. Owns the asynchronous-request thread
// (started with the object) and the blocking-request thread (started by the first blocking
// request): the asynchronous requests go through Qt's network access manager, the blocking ones
// through the delegatee's libcurl handle.
//
// Result codes: 0, -41 (not finished), -42 (aborted by the requester), -43 (any other failure:
// the transfer time-out, the blocking deadline, a body shorter or longer than its Content-Length,
// a malformed or missing length), -45 (unknown protocol), -70 (reply longer than the
// requester's buffer of an asynchronous request), -84 (reply of a blocking request longer than its
// limit), -110/-111/-112 (HTTP 400/404/500, body delivered).
class KDTVSDK_EXPORT HttpBase : public QObject {
    Q_OBJECT
public:
    static HttpBase& getInstance();

    // Blocking POST. Reply body and headers are written only for 0, -110, -111 and -112; a reply
    // longer than |maxReplyBytes| (-1: the settings' blocking reply limit) fails with -84.
    int syncPost(const QString& url, const RawHeaderPairList& headers, const QByteArray& body,
                 RawHeaderPairList& replyHeaders, QByteArray& replyBody, qint64 maxReplyBytes = -1);
    // Blocking GET: 0 with body and headers, -41, -43 or -84 (longer than the reply limit).
    int syncGet(const QString& url, const RawHeaderPairList& headers, RawHeaderPairList& replyHeaders,
                QByteArray& replyBody);
    // The same with a transfer time-out of its own (ms) in place of the settings' one, and a
    // reply limit of its own (-1: the settings' one); for short probes that must not hold the
    // blocking-request path for long.
    int syncGet(const QString& url, const RawHeaderPairList& headers, RawHeaderPairList& replyHeaders,
                QByteArray& replyBody, int transferTimeoutMs, qint64 maxReplyBytes = -1);
    // Starts an asynchronous POST and returns 0 once it is on its way; the outcome arrives through
    // |callback|->OnCallback(result, context) in the asynchronous-request thread. The body must
    // own its bytes (the network thread may read it after an abort); everything the pointers
    // designate must stay valid until that call or until abortReply() returns. Returns -43
    // without a callback after shutdown().
    int asyncPost(const QString& url, const RawHeaderPairList& headers, const QByteArray& body,
                  RawHeaderPairList* replyHeaders, char* buffer, int bufferSize, int* receivedSize,
                  HttpCallback* callback, QObject* context, bool progress, bool upload);
    // Aborts the in-flight request of (callback, context); its requester is called back with -42.
    int abortReply(HttpCallback* callback, QObject* context);
    int abortReplys(HttpCallback* callback, QVector<QObject*>* contexts);

    // Aborts every request in flight (each is called back with -42), then stops and joins both
    // threads. Later requests fail with -43. Safe to call more than once; also runs when the
    // application object is destroyed.
    void shutdown();
    bool isShutDown() const;

    ~HttpBase() override;
    HttpBase(const HttpBase&) = delete;
    HttpBase& operator=(const HttpBase&) = delete;

    // Builds the request of |url| with |headers| in list order, the form content type when the
    // headers name none, the transfer time-out and the extra trusted authorities.
    static QNetworkRequest buildRequest(const QString& url, const RawHeaderPairList& headers);
    // Maps a finished reply to its result code (before any body checks).
    static int resultOf(QNetworkReply* reply, bool abortedByCaller);

public slots:
    void initSlot();
    void asyncPostSlot(const QString& url, const RawHeaderPairList& headers, const QByteArray& body,
                       RawHeaderPairList* replyHeaders, char* buffer, int bufferSize, int* receivedSize,
                       HttpCallback* callback, QObject* context, quint64 contextToken, bool progress,
                       bool upload);
    void httpFinishedSlot(QNetworkReply* reply);
    void abortReplySlot(HttpCallback* callback, QObject* context);
    void abortReplysSlot(HttpCallback* callback, QVector<QObject*>* contexts);

protected:
    void createDelegatee();

private:
    // One blocking request on the blocking-request thread, one at a time in the process; |call|
    // runs there and fills |result|.
    int runBlocking(int& result, const std::function<void(CSyncHttpDelegatee*)>& call);
    HttpBase();
    // Runs |fn| in the asynchronous-request thread and waits for it (directly when already there).
    template <typename Fn>
    bool runInAsyncThread(Fn fn);
    void abortAllInFlight();
    bool inBlockingThread() const;

    QNetworkAccessManager* m_asyncManager = nullptr;
    int m_asyncSettingsGeneration = -1;
    // Read without a lock by the checks against blocking requests from that very thread.
    std::atomic<QThread*> m_syncThread{nullptr};
    CSyncHttpDelegatee* m_delegatee = nullptr;
    QMap<QNetworkReply*, HttpCallbackParam*> m_replyMap;
    QThread m_asyncThread;
    std::mutex m_syncMutex;
    std::mutex m_asyncMutex;
    mutable std::mutex m_stateMutex;
    bool m_shutDown = false;
};
