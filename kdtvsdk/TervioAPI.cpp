/*
 * Sends the service's commands and page requests over HTTP, blocking or asynchronously, and
 * resends a request at most once with renewed tokens when the reply reports an expired login. An
 * asynchronous reply is posted from the transport to this object's thread, matched there to a
 * handler that still exists, then read and passed to the handler's OnCallback. Both ways share one
 * login state behind a mutex and renew it through renewExpiredToken, one refresh at a time. Each
 * request keeps the token it was sent with, because a renewal compares that token with the stored
 * one to see whether a refresh is still needed.
 */
#include "kdtvsdk/TervioAPI.h"

#include <QCoreApplication>
#include <mutex>

#include "kdtvsdk/HttpStatusResult.h"
#include "kdtvsdk/ServiceAddresses.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdtvsdk/internal/TervioEnvelope.h"
#include "kdutils/ThreadHandoff.h"
#include "platform/log/kdLog.h"
#include "platform/log/kdSecrets.h"

namespace {

const char* const kLogCategory = "kdtransfer";

// The login values, read by requests in many threads and replaced by logins and refreshes.
struct LoginState {
    std::mutex mutex;
    qint64 userId = 0;
    QString token;
    QString refreshToken;
    // The two tokens are kept out of the log and the feedback while they are held.
    kdLog::SecretHolder heldToken;
    kdLog::SecretHolder heldRefreshToken;

    // Under the mutex.
    void setTokens(const QString& access, const QString& refresh) {
        token = access;
        refreshToken = refresh;
        // Set together with the tokens, under the same lock, so what is hidden from the log
        // changes along with what is held.
        heldToken.set(access);
        heldRefreshToken.set(refresh);
    }
};

LoginState& loginState() {
    static LoginState state;
    return state;
}

// One automatic refresh at a time; the others wait for its outcome.
std::mutex& refreshMutex() {
    // Separate from the login state's mutex: a renewal holds this one during the whole refresh and
    // still calls getToken, which takes the other. When both are needed, this one is taken first.
    static std::mutex mutex;
    return mutex;
}

// Replaces the pair under one lock and leaves userId alone, since a refresh keeps the same user.
void storeTokens(const QString& token, const QString& refreshToken) {
    LoginState& s = loginState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.setTokens(token, refreshToken);
}

}  // namespace

TervioAPI& TervioAPI::getInstance() {
    static TervioAPI instance;
    return instance;
}

TervioAPI::TervioAPI() : HttpCallback(nullptr) {
    // A first use from a worker (a login run off the GUI thread, on a pool thread without an event
    // loop) must not make that thread the one where every reply is dispatched: the replies would
    // never be taken, and transfers would wait for them for ever.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // The object still belongs to the creating thread here, which is the only thread allowed
        // to move it.
        moveToThread(app->thread());
    }
    // A queued connection to a signal carrying this pointer type needs it registered by name.
    qRegisterMetaType<AsyncHandler*>("AsyncHandler*");
    connect(this, &TervioAPI::asyncHandlerFinished, this, &TervioAPI::OnAsyncHandlerFinished);
    HttpBase::getInstance();
}

TervioAPI::~TervioAPI() = default;

// ---------------------------------------------------------------------------------------------
// Login state

QString TervioAPI::getToken() {
    LoginState& s = loginState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.token;
}

QString TervioAPI::currentRefreshToken() {
    LoginState& s = loginState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.refreshToken;
}

qint64 TervioAPI::getUserId() {
    LoginState& s = loginState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.userId;
}

int TervioAPI::backgroundLogin(const qint64& userId, const QString& accessToken,
                               const QString& refreshToken) {
    LoginState& s = loginState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The id and both tokens change under one lock. tokenRefreshed is not emitted, as it announces
    // automatic refreshes only.
    s.userId = userId;
    s.setTokens(accessToken, refreshToken);
    return KD_OK;
}

// ---------------------------------------------------------------------------------------------
// Base addresses

void TervioAPI::setUrlBasedOnHttpsStatus(bool https) {
    setTervioSdkHttps(https);
}

QString TervioAPI::getCurrentApiUrl() {
    // The setting is read on every call, so a switch of scheme applies to the next address built,
    // not to requests already sent.
    return tervioSdkSettings().https ? g_strApiBaseUrlHttps() : g_strApiBaseUrl();
}

QString TervioAPI::getCurrentHomeUrl() {
    return tervioSdkSettings().https ? g_strWebBaseUrlHttps() : g_strWebBaseUrl();
}

void TervioAPI::GenerateUrl(const QString& base, const QString& path, QString& out) {
    out = base;
    if (!path.isEmpty()) {
        // Only a missing slash is added; one that leads the path is not removed. Base "a" with
        // path "b" gives "a/b?", "a/" with "b" gives the same, and an empty base with "b" gives
        // "b?".
        if (!out.isEmpty() && !out.endsWith(QLatin1Char('/'))) {
            out += QLatin1Char('/');
        }
        out += path;
    }
    if (!out.isEmpty() && !out.endsWith(QLatin1Char('?'))) {
        out += QLatin1Char('?');
    }
}

// ---------------------------------------------------------------------------------------------
// Transport callbacks and dispatch

void TervioAPI::OnCallback(int result, QObject* context) {
    // The transport still holds the handler here; by the time the result is dispatched in this
    // object's thread, its requester may have freed it (and made another at the same address).
    OnReply(result, context, contextToken(context), [] {});
}

// Must run while the handler is known to exist, since it reads the serial from it. The serial
// later tells this handler from a new one at the same address.
quint64 TervioAPI::contextToken(QObject* context) {
    return static_cast<AsyncHandler*>(context)->serial();
}

void TervioAPI::OnReply(int result, QObject* context, quint64 token, std::function<void()> store) {
    // |context| may be freed already: it is only looked up, never used, until found alive.
    kdthread::post(this, [this, result, context, token, store = std::move(store)]() {
        // Storing the reply and emitting the signal both happen inside whileAlive. The signal is
        // emitted in this object's own thread, so its slot runs directly and the handler's
        // OnCallback is done before the lookup ends.
        const bool delivered = AsyncHandler::whileAlive(context, token, [&](AsyncHandler* handler) {
            store();
            emit asyncHandlerFinished(result, handler);
        });
        if (!delivered) {
            kdLog::logText(kLogCategory, kdLog::KD_WARN,
                           QString::fromUtf8("请求结果%1到达时，请求对象已释放，结果丢弃").arg(result));
        }
    });
}

// Runs in the transport's thread, without the change of thread that OnReply makes, so a handler's
// progress code must not assume the main thread.
void TervioAPI::onProgressNotify(QObject* context, qint64 done, qint64 total) {
    static_cast<AsyncHandler*>(context)->onProgressNotify(done, total);
}

void TervioAPI::onBodyWritten(QObject* context, qint64 received) {
    static_cast<AsyncHandler*>(context)->onBodyWritten(received);
}

void TervioAPI::onProgressNotify(AsyncHandler* asyncHandler, long long byteDone, long long byteTotal) {
    asyncHandler->onProgressNotify(byteDone, byteTotal);
}

void TervioAPI::OnAsyncHandlerFinished(int result, AsyncHandler* handler) {
    // The two kinds of reply report an expired login in different places: the old API in the reply
    // headers, the form pages in the body, which has to be unpacked first.
    if (handler->isNewApiHandler()) {
        asyncProcessReply_NewAPI(result, handler);
    } else {
        asyncProcessReply(result, handler);
    }
}

void TervioAPI::asyncProcessReply(int result, AsyncHandler* handler) {
    if (result != KD_OK) {
        handler->OnCallback(result);
        return;
    }
    result =
        TervioEnvelope::ParseTervioSvrHeaders(handler->tuid(), *handler->getRecvHeaders(), handler->cmd());
    // Any other answer counts, even an error, because the service did not refuse the token. The
    // refresh guard then lets a later refresh go.
    if (result != KD_API_LOGIN_REQUIRED) {
        noteTokenTaken(handler->sentWithToken());
    }
    if (result == KD_API_LOGIN_REQUIRED && !handler->wasResent()) {
        const int renewed = renewExpiredToken(handler->sentWithToken());
        if (renewed == KD_OK) {
            // Marked before posting, so a second refusal goes to the handler instead of starting
            // another refresh.
            handler->setResent(true);
            // Packed again: a handler whose body lies in its receive buffer now holds the reply there.
            const int posted = postOldApi(handler, true);
            // A request that could not be posted brings no reply, so the handler is told here or
            // it would wait for ever. After a successful post, the new reply comes back through
            // this method.
            if (posted != KD_OK) {
                handler->OnCallback(posted);
            }
            return;
        }
        // A network failure during the refresh is passed on as such, since it does not show that
        // the login is lost. Other failures, including a refusal by the refresh guard, become a
        // demand to log in again.
        result = renewed == KD_NETWORK_ERR_OF_OTHER_REASON ? KD_NETWORK_ERR_OF_OTHER_REASON
                                                           : KD_API_LOGIN_REQUIRED;
    }
    if (result != KD_OK) {
        handler->OnCallback(result);
        return;
    }
    // fromRawData does not copy: the array only points into the receive buffer, so unpack must
    // copy whatever it keeps beyond the call.
    handler->OnCallback(
        handler->unpack(QByteArray::fromRawData(handler->getRecvBuff(), *handler->recvDataSize())));
}

void TervioAPI::asyncProcessReply_NewAPI(int result, AsyncHandler* handler) {
    if (!kdhttp::deliversBody(result)) {
        handler->OnCallback(result);
        return;
    }
    // Unpacking comes before the expiry check, so after a resend unpack runs a second time on the
    // same handler and must cope with that.
    result = handler->unpack(QByteArray::fromRawData(handler->getRecvBuff(), *handler->recvDataSize()));
    if (result != KD_SERVER_TOKEN_EXPIRED) {
        noteTokenTaken(handler->sentWithToken());
    }
    if (result == KD_SERVER_TOKEN_EXPIRED && !handler->wasResent()) {
        const int renewed = renewExpiredToken(handler->sentWithToken());
        if (renewed == KD_OK) {
            handler->setResent(true);
            const int posted = postNewApi(handler);
            if (posted != KD_OK) {
                handler->OnCallback(posted);
            }
            return;
        }
        result = renewed == KD_NETWORK_ERR_OF_OTHER_REASON ? KD_NETWORK_ERR_OF_OTHER_REASON
                                                           : KD_API_LOGIN_REQUIRED;
    }
    // If the resent request is refused as well, the handler gets KD_SERVER_TOKEN_EXPIRED itself;
    // KD_API_LOGIN_REQUIRED stands for a failed refresh.
    handler->OnCallback(result);
}

// ---------------------------------------------------------------------------------------------
// Pipelines

int TervioAPI::sendBlocking(const QByteArray& json, qint64 tuid, int command, int headerKind,
                            const QString& token, RawHeaderPairList& replyHeaders, QByteArray& replyBody,
                            qint64 maxReplyBytes) {
    QByteArray body = json;
    TervioEnvelope::FulfillCommand(body);
    bool multipart = false;
    // The size is measured after the form encoding. A body of exactly the limit stays a form; a
    // longer one is built again from the plain JSON, because FulfillCommand has already changed
    // the copy. The multipart flag keeps the headers in step with the body.
    if (body.size() > TervioEnvelope::kMaxFormBodySize) {
        body = json;
        TervioEnvelope::wrapperInMultiPart(body);
        multipart = true;
    }
    RawHeaderPairList headers;
    if (headerKind == OrdinaryHeaders) {
        buildTervioHeadersWith(token, tuid, command, headers, multipart);
    } else if (headerKind == LoginHeaders) {
        buildLoginHeadersWith(token, command, headers, multipart);
    }
    return HttpBase::getInstance().syncPost(TervioEnvelope::commandUrl(), headers, body, replyHeaders,
                                            replyBody, maxReplyBytes);
}

int TervioAPI::sendCommand(const std::function<QByteArray()>& packJson, qint64 tuid, int command,
                           int headerKind, QByteArray& replyBody, qint64 maxReplyBytes) {
    bool resent = false;
    // Runs at most twice. Sent with token "A" and refused, it renews to "B", then packs and sends
    // again with "B"; a second refusal is returned as it is.
    for (;;) {
        // Read once per round, so the headers, noteTokenTaken and renewExpiredToken all refer to
        // the same token even if another thread replaces it meanwhile.
        const QString token = getToken();
        RawHeaderPairList replyHeaders;
        replyBody.clear();
        int result = sendBlocking(packJson(), tuid, command, headerKind, token, replyHeaders, replyBody,
                                  maxReplyBytes);
        if (result != KD_OK) {
            return result;
        }
        result = TervioEnvelope::ParseTervioSvrHeaders(tuid, replyHeaders, command);
        if (result != KD_API_LOGIN_REQUIRED) {
            noteTokenTaken(token);
        }
        if (result == KD_API_LOGIN_REQUIRED && !resent) {
            resent = true;
            const int renewed = renewExpiredToken(token);
            if (renewed == KD_OK) {
                continue;
            }
            return renewed == KD_NETWORK_ERR_OF_OTHER_REASON ? KD_NETWORK_ERR_OF_OTHER_REASON
                                                             : KD_API_LOGIN_REQUIRED;
        }
        return result;
    }
}

int TervioAPI::asyncProcess(AsyncHandler* handler, bool packFirst) {
    // Gives a reused handler a fresh right to one resend. The resend itself calls postOldApi
    // directly, which leaves the mark in place.
    handler->setResent(false);
    return postOldApi(handler, packFirst);
}

int TervioAPI::postOldApi(AsyncHandler* handler, bool pack) {
    if (pack) {
        handler->pack();
    }
    const int command = handler->cmd();
    bool multipart = false;
    bool progress = false;
    bool upload = false;
    // Commands 300 and 1200 report progress, 300 also counts as an upload, and 300 and 9800 have
    // multipart bodies. Every other command keeps all three flags false.
    if (command == 300) {
        multipart = progress = upload = true;
    } else if (command == 1200) {
        progress = true;
    } else if (command == 9800) {
        multipart = true;
    }
    const QString token = getToken();
    // The same copy goes into the headers below, so the handler records exactly the token that was
    // sent.
    handler->setSentWithToken(token);
    RawHeaderPairList headers;
    buildTervioHeadersWith(token, handler->tuid(), command, headers, multipart);
    // Chunks leave through their own transport, before the copy below is made.
    if (command == 300 || command == 1200) {
        return postChunk(handler, headers, progress, upload);
    }
    // A copy of the handler's bytes: an abandoned handler goes at once, while the network thread
    // may still be sending its body.
    const QByteArray body(handler->getPostData(), handler->getPostDataSize());
    return HttpBase::getInstance().asyncPost(
        TervioEnvelope::commandUrl(), headers, body, handler->getRecvHeaders(), handler->getRecvBuff(),
        handler->getBuffMaxSize(), handler->recvDataSize(), this, handler, progress, upload);
}

int TervioAPI::asyncProcessNewApi(AsyncHandler* handler) {
    handler->setResent(false);
    return postNewApi(handler);
}

int TervioAPI::postNewApi(AsyncHandler* handler) {
    // The page bodies carry the token themselves; pack reads the one in force now.
    handler->setSentWithToken(getToken());
    // Packed after the token is recorded. If the tokens change in between, the recorded one is
    // merely older, and a refusal leads to a resend without a needless refresh.
    handler->pack();
    RawHeaderPairList headers;
    if (handler->getPostDataSize() > TervioEnvelope::kMaxFormBodySize) {
        headers.append(
            qMakePair(QByteArrayLiteral("Content-Type"),
                      QByteArrayLiteral("multipart/form-data; boundary=") + TervioEnvelope::boundary));
    }
    const QByteArray body(handler->getPostData(), handler->getPostDataSize());  // as above
    return HttpBase::getInstance().asyncPost(getCurrentApiUrl() + handler->getUrlLocation(), headers, body,
                                             handler->getRecvHeaders(), handler->getRecvBuff(),
                                             handler->getBuffMaxSize(), handler->recvDataSize(), this,
                                             handler, false, false);
}

int TervioAPI::renewExpiredToken(const QString& sentToken) {
    kdLog::logText(kLogCategory, kdLog::KD_INFO,
                   QString::fromUtf8("调用api过程中token过期，开始refreshAccessToken"));
    int result = KD_OK;
    QString accessToken;
    QString refreshToken;
    {
        std::lock_guard<std::mutex> single(refreshMutex());
        // Two requests sent with "A" are both refused: the first refreshes to "B", the second
        // waits for the mutex, finds "B" instead of "A" and returns without a refresh. Tokens from
        // a new login have the same effect.
        if (getToken() != sentToken) {
            // Another request has already brought new tokens: send again with those.
            return KD_OK;
        }
        accessToken = getToken();
        refreshToken = currentRefreshToken();
        // Works on local copies, so a failed refresh leaves the stored pair as it was.
        result = refreshAccessToken(accessToken, refreshToken);
        if (result != KD_OK) {
            return result;
        }
        // Stored before the refresh mutex is released, so the next waiting request already sees
        // the new token.
        storeTokens(accessToken, refreshToken);
    }
    // Emitted after the mutex is released: a directly connected receiver may itself cause a
    // renewal, which would otherwise block on this thread's own lock. Requests that only waited do
    // not emit it.
    emit tokenRefreshed(accessToken, refreshToken);
    kdLog::logText(kLogCategory, kdLog::KD_INFO,
                   QString::fromUtf8("调用api过程中token过期，refreshAccessToken成功，重新发送请求"));
    return KD_OK;
}

// ---------------------------------------------------------------------------------------------
// Aborts

void TervioAPI::abortAsyncHandler(AsyncHandler* handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    HttpBase::getInstance().abortReply(this, handler);
    // Ordinary and chunk requests use different transports and the handler's command is not
    // checked here, so both are asked.
    abortChunks(QVector<QObject*>{handler});
}

void TervioAPI::abortAsyncHandlers(QVector<QObject*>* handlers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    HttpBase::getInstance().abortReplys(this, handlers);
    // A null list is passed on to HttpBase as it is, but leaves the chunk requests alone.
    if (handlers) {
        abortChunks(*handlers);
    }
}
