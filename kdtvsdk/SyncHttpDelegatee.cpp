// The blocking requests: one libcurl easy handle in the blocking-request thread.
//
// Qt's network manager would take each reply through a thread of its own and read its head one
// byte per system call; libcurl reads the reply in blocks in the thread that waits for it.
#include <curl/curl.h>

#include <algorithm>
#include <vector>

#include "kdtvsdk/CurlSetup.h"
#include "kdtvsdk/HttpBase.h"
#include "kdtvsdk/HttpStatusResult.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/kdErrorCode.h"

namespace {

using kdcurl::steadyMs;

// The values of the framing headers of a reply (names compared without case; several of a name
// joined with ", "), in one pass.
struct Framing {
    QByteArray contentEncoding;
    QByteArray contentLength;
    QByteArray transferEncoding;

    explicit Framing(const RawHeaderPairList& headers) {
        for (const auto& header : headers) {
            const QByteArray& name = header.first;
            QByteArray* value = nullptr;
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                value = &contentLength;
            } else if (name.compare("Content-Encoding", Qt::CaseInsensitive) == 0) {
                value = &contentEncoding;
            } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
                value = &transferEncoding;
            }
            if (value) {
                *value += value->isEmpty() ? header.second : ", " + header.second;
            }
        }
    }
};

}  // namespace

// One request and what came back of it.
struct CSyncHttpDelegatee::Exchange {
    CURL* easy = nullptr;
    qint64 maxBytes = 0;
    int transferTimeoutMs = 0;
    int64_t lastActivityMs = 0;
    curl_off_t lastMoved = 0;

    bool unsupportedScheme = false;
    CURLcode code = CURLE_OK;
    long status = 0;
    bool refused = false;  // longer than maxBytes
    RawHeaderPairList headers;
    // The body: in one piece when its length was announced, else in pieces of kPiece bytes,
    // joined once it has arrived (a growing buffer would hold its old and its new copy at once).
    QByteArray body;
    std::vector<QByteArray> pieces;
    qint64 received = 0;
    static constexpr int kPiece = 64 * 1024;

    void take(const char* data, int n);
    // The whole body in |body|.
    void join();

    static size_t onHeader(char* data, size_t size, size_t count, void* user);
    static size_t onBody(char* data, size_t size, size_t count, void* user);
    static int onProgress(void* user, curl_off_t, curl_off_t dlNow, curl_off_t, curl_off_t ulNow);
};

size_t CSyncHttpDelegatee::Exchange::onHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    x->lastActivityMs = steadyMs();
    if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
        // The end of a head: a final answer announcing more than can be taken is refused here,
        // before any of its body is read.
        long status = 0;
        curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t announced = -1;
        curl_easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (status >= 200 && announced > x->maxBytes) {
            x->refused = true;
            return 0;
        }
        if (status >= 200 && announced > 0 && announced < (1 << 30)) {
            // Reserved, not touched: the pages come as the body fills them.
            x->body.reserve(int(announced));
        }
        return n;
    }
    kdcurl::takeHeaderLine(x->headers, data, n);
    return n;
}

size_t CSyncHttpDelegatee::Exchange::onBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    x->lastActivityMs = steadyMs();
    if (x->received + qint64(n) > x->maxBytes) {
        // Fails the transfer, which closes the connection.
        x->refused = true;
        return 0;
    }
    x->take(data, int(n));
    return n;
}

void CSyncHttpDelegatee::Exchange::take(const char* data, int n) {
    received += n;
    if (pieces.empty() && body.size() + n <= body.capacity()) {
        body.append(data, n);
        return;
    }
    if (pieces.empty() || pieces.back().size() + n > pieces.back().capacity()) {
        pieces.emplace_back();
        pieces.back().reserve(std::max(n, kPiece));
    }
    pieces.back().append(data, n);
}

void CSyncHttpDelegatee::Exchange::join() {
    if (pieces.empty()) {
        return;
    }
    if (body.isEmpty() && pieces.size() == 1) {
        body = pieces.front();
    } else {
        body.reserve(int(received));
        for (const QByteArray& piece : pieces) {
            body.append(piece);
        }
    }
    pieces.clear();
}

int CSyncHttpDelegatee::Exchange::onProgress(void* user, curl_off_t, curl_off_t dlNow, curl_off_t,
                                             curl_off_t ulNow) {
    auto* x = static_cast<Exchange*>(user);
    kdcurl::noteMoved(dlNow + ulNow, x->lastMoved, x->lastActivityMs);
    // The transfer time-out: no bytes moved for that long.
    return x->transferTimeoutMs > 0 && steadyMs() - x->lastActivityMs > x->transferTimeoutMs ? 1 : 0;
}

CSyncHttpDelegatee::CSyncHttpDelegatee()
    : QObject(nullptr),
      m_targetCache(std::make_unique<kdcurl::TargetCache>()),
      m_headerLines(std::make_unique<kdcurl::HeaderLines>()) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

CSyncHttpDelegatee::~CSyncHttpDelegatee() {
    releaseManager();
}

void CSyncHttpDelegatee::releaseManager() {
    if (m_easy) {
        curl_easy_cleanup(static_cast<CURL*>(m_easy));
        m_easy = nullptr;
    }
}

void CSyncHttpDelegatee::sslErrorHandler(QNetworkReply*, const QList<QSslError>&) {
    // Verification stays in force: a certificate that does not verify fails the request.
}

void CSyncHttpDelegatee::perform(const BlockingRequest& request, Exchange& x) {
    const int generation = tervioSdkSettingsGeneration();
    if (generation != m_settingsGeneration) {
        // Open connections keep the trusted authorities and the proxy they were opened with.
        releaseManager();
        const TervioSdkSettings settings = tervioSdkSettings();
        m_blockingDeadlineMs = settings.blockingDeadlineMs;
        m_blockingReplyLimit = settings.blockingReplyLimit;
        m_settingsGeneration = generation;
    }
    if (!m_easy) {
        m_easy = curl_easy_init();
        if (m_easy) {
            setUpHandle(static_cast<CURL*>(m_easy));
        }
    }
    const kdcurl::Target target = m_targetCache->of(*request.url);
    x.unsupportedScheme = target.unsupportedScheme;
    if (!m_easy || target.unsupportedScheme) {
        x.code = CURLE_UNSUPPORTED_PROTOCOL;
        return;
    }
    const bool post = request.body != nullptr;
    m_headerLines->buildAsQtRequest(*request.headers, post);

    // Everything of this request is set here; what the handle keeps from the last one is what
    // setUpHandle set and its connection.
    CURL* e = static_cast<CURL*>(m_easy);
    kdcurl::setTarget(e, target);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_headerLines->list());
    if (post) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->constData());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
    } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(m_blockingDeadlineMs));
    x.easy = e;
    x.maxBytes = std::max<qint64>(0, request.maxBytes < 0 ? m_blockingReplyLimit : request.maxBytes);
    x.transferTimeoutMs = request.transferTimeoutMs;
    x.lastActivityMs = steadyMs();
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
    x.code = curl_easy_perform(e);
    if (x.code == CURLE_OK) {
        x.join();
    } else {
        // Nothing of a failed body is handed over.
        x.pieces.clear();
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &x.status);
    // The handle keeps no pointer into this request's memory.
    kdcurl::forgetRequest(e);
}

void CSyncHttpDelegatee::setUpHandle(void* handle) {
    CURL* e = static_cast<CURL*>(handle);
    kdcurl::setFixed(e);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // What Qt's manager asked for; the body is taken as it would have inflated it.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
}

namespace {

bool framed(const RawHeaderPairList& headers, long status, qint64 bodySize) {
    const Framing framing(headers);
    return kdhttp::bodyMatchesFraming(framing.contentEncoding, framing.contentLength,
                                      framing.transferEncoding, int(status), bodySize);
}

}  // namespace

void CSyncHttpDelegatee::run(const BlockingRequest& request, int* result, QByteArray* replyBody,
                             RawHeaderPairList* replyHeaders) {
    Exchange x;
    perform(request, x);
    if (request.body) {
        if (x.refused) {
            *result = KD_API_REPLY_TOO_LARGE;
        } else if (x.unsupportedScheme) {
            *result = KD_NETWORK_PROTOCOL_UNKNOWN;
        } else if (x.code != CURLE_OK) {
            *result = KD_NETWORK_ERR_OF_OTHER_REASON;
        } else {
            *result = kdhttp::resultOfStatus(int(x.status));
            if (kdhttp::deliversBody(*result) && !framed(x.headers, x.status, x.body.size())) {
                *result = KD_NETWORK_ERR_OF_OTHER_REASON;
            }
        }
        if (kdhttp::deliversBody(*result)) {
            *replyBody = std::move(x.body);
            *replyHeaders = std::move(x.headers);
        }
        return;
    }
    if (x.refused) {
        *result = KD_API_REPLY_TOO_LARGE;
    } else if (x.code != CURLE_OK || x.status < 200 || x.status >= 400 ||
               !framed(x.headers, x.status, x.body.size())) {
        // Every HTTP error status is a failure of a GET, without a body.
        *result = KD_NETWORK_ERR_OF_OTHER_REASON;
    } else {
        *result = KD_OK;
        *replyBody = std::move(x.body);
        *replyHeaders = std::move(x.headers);
    }
}
