// OAuth requests of the API client: the shared form POST and the token refresh.

#include <mutex>

#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "platform/base/clock.h"
#include "platform/log/kdLog.h"

namespace {

const char* const kLogCategory = "kdtransfer";

// No second refresh within this time of the previous attempt, with two exceptions. A refresh right
// after one that gave new tokens goes out once: those tokens were refused at once, and only the
// refresh tells whether the service ended the session (it refuses the refresh too, and the user is
// asked for the password at once) or just wants other tokens. Should the next tokens be refused
// at once again, the guard holds back until the minute is over. And a refresh after tokens that
// the service took for a request goes out whenever they are refused: that is no loop of refused
// tokens but a new end (the access token expired, or the service ended the session), which only
// the refresh tells apart.
constexpr qint64 kRefreshGuardMs = 60000;

// The last two refresh attempts on the monotonic clock (the wall clock may step).
struct RefreshGuard {
    std::mutex mutex;
    bool attempted = false;
    qint64 lastAttemptMs = 0;
    bool lastGaveTokens = false;
    // The service's refusal of the last attempt and the refresh token it refused: asking again
    // with that token within the guard's time gets the same answer without a request.
    int lastRefusal = KD_OK;
    QString refusedToken;
    // The attempt before the last one.
    bool attemptedBefore = false;
    qint64 attemptBeforeMs = 0;
    quint64 attempts = 0;
    // The access token the last attempt gave, and whether the service has answered a request sent
    // with it.
    QString grantedAccess;
    bool grantTaken = false;

    bool refuses(qint64 now) const {
        if (!attempted || now - lastAttemptMs >= kRefreshGuardMs || (lastGaveTokens && grantTaken)) {
            return false;
        }
        const bool secondInTheWindow = attemptedBefore && now - attemptBeforeMs < kRefreshGuardMs;
        return !lastGaveTokens || secondInTheWindow;
    }
    bool refusedAgain(qint64 now, const QString& refreshToken) const {
        return lastRefusal != KD_OK && refreshToken == refusedToken && now - lastAttemptMs < kRefreshGuardMs;
    }
};

RefreshGuard& refreshGuard() {
    static RefreshGuard guard;
    return guard;
}

// RFC 3986 percent-encoding of the UTF-8 bytes of a form value.
QString formValue(const QString& value) {
    return QString::fromLatin1(value.toUtf8().toPercentEncoding());
}

}  // namespace

int TervioAPI::syncPostInfo(const QString& url, const QString& body, RawHeaderPairList& requestHeaders,
                            RawHeaderPairList& replyHeaders, QMap<QString, QVariant>& reply,
                            QString& errorText) {
    QByteArray replyBody;
    const int result =
        HttpBase::getInstance().syncPost(url, requestHeaders, body.toUtf8(), replyHeaders, replyBody);
    if (result == KD_NETWORK_ERR_OF_OTHER_REASON || result == KD_NETWORK_UNFINISHED) {
        errorText = QString::fromUtf8("无法连接到Tervio服务器，请检查网络连接");
        return KD_NETWORK_ERR_OF_OTHER_REASON;
    }
    if (result == KD_NETWORK_PROTOCOL_UNKNOWN) {
        errorText = QString::fromUtf8("无法连接到Tervio服务器，请检查网络连接");
        return KD_NETWORK_PROTOCOL_UNKNOWN;
    }
    if (result != KD_OK && result != KD_HTTP_BAD_REQUEST && result != KD_HTTP_NOT_FOUND &&
        result != KD_HTTP_SERVER_ERROR) {
        errorText = QString::fromUtf8("无法连接到Tervio服务器，请检查网络连接");
        return KD_NETWORK_ERR_OF_OTHER_REASON;
    }
    const int parsed = parseJsonData(replyBody, reply);
    if (parsed != KD_OK) {
        errorText = QString::fromUtf8("与服务器通信异常，请检查网络连接");
        return parsed;
    }
    if (result == KD_HTTP_BAD_REQUEST || result == KD_HTTP_NOT_FOUND || result == KD_HTTP_SERVER_ERROR) {
        const int e = reply.value(QStringLiteral("error")).toInt();
        errorText = getSvrErrCodeDescription(e);
        if (e == 0 || errorText.isEmpty()) {
            if (result == KD_HTTP_BAD_REQUEST) {
                errorText = QString::fromUtf8("请求无效，请检查输入是否正确");
            } else if (result == KD_HTTP_NOT_FOUND) {
                errorText = QString::fromUtf8("无法找到指定位置的资源");
            } else {
                errorText = QString::fromUtf8("服务器遇到了意料不到的情况，不能完成客户的请求");
            }
        }
        if (e != 0) {
            return e;
        }
    }
    return result;
}

int TervioAPI::refreshAccessToken(QString& accessToken, QString& refreshToken) {
    RefreshGuard& guard = refreshGuard();
    quint64 attempt = 0;
    {
        std::lock_guard<std::mutex> lock(guard.mutex);
        const qint64 now = kdclock::monotonicMs();
        if (guard.refusedAgain(now, currentRefreshToken())) {
            kdLog::logText(
                kLogCategory, kdLog::KD_ERROR,
                QString::fromUtf8("刷新token已被服务端拒绝，会话已结束：%1").arg(guard.lastRefusal));
            return guard.lastRefusal;
        }
        if (guard.refuses(now)) {
            kdLog::logText(kLogCategory, kdLog::KD_ERROR,
                           QString::fromUtf8("正在疯狂刷token，已经拒绝该请求"));
            return KD_NETWORK_ERR_OF_OTHER_REASON;
        }
        // A failed attempt counts as well.
        guard.attemptedBefore = guard.attempted;
        guard.attemptBeforeMs = guard.lastAttemptMs;
        guard.attempted = true;
        guard.lastAttemptMs = now;
        guard.lastGaveTokens = false;
        guard.lastRefusal = KD_OK;
        guard.grantedAccess.clear();
        guard.grantTaken = false;
        attempt = ++guard.attempts;
    }
    const QString sentToken = currentRefreshToken();
    const TervioSdkSettings settings = tervioSdkSettings();
    const QString body = QStringLiteral("client_id=%1&client_secret=%2&grant_type=%3&refresh_token=%4")
                             .arg(formValue(settings.oauthClientId), formValue(settings.oauthClientSecret),
                                  QStringLiteral("refresh_token"), formValue(sentToken));
    QString url;
    GenerateUrl(getCurrentApiUrl() + QStringLiteral("oauth/"), QStringLiteral("access_token"), url);
    RawHeaderPairList requestHeaders;
    RawHeaderPairList replyHeaders;
    QMap<QString, QVariant> reply;
    QString errorText;
    const int result = syncPostInfo(url, body, requestHeaders, replyHeaders, reply, errorText);
    if (result != KD_OK) {
        if (result != KD_NETWORK_ERR_OF_OTHER_REASON && result != KD_NETWORK_PROTOCOL_UNKNOWN) {
            std::lock_guard<std::mutex> lock(guard.mutex);
            if (guard.attempts == attempt) {
                guard.lastRefusal = result;
                guard.refusedToken = sentToken;
            }
        }
        return result;
    }
    const QString newAccess = reply.value(QStringLiteral("access_token")).toString();
    const QString newRefresh = reply.value(QStringLiteral("refresh_token")).toString();
    if (newAccess.isEmpty() || newRefresh.isEmpty()) {
        // A token reply without tokens is no success.
        return KD_API_PARSE_ERROR;
    }
    {
        std::lock_guard<std::mutex> lock(guard.mutex);
        guard.lastGaveTokens = guard.attempts == attempt;
        if (guard.lastGaveTokens) {
            guard.grantedAccess = newAccess;
        }
    }
    accessToken = newAccess;
    refreshToken = newRefresh;
    return KD_OK;
}

void TervioAPI::forgetRefreshAttempts() {
    RefreshGuard& guard = refreshGuard();
    std::lock_guard<std::mutex> lock(guard.mutex);
    guard.attempted = false;
    guard.attemptedBefore = false;
    guard.lastGaveTokens = false;
    guard.lastRefusal = KD_OK;
    guard.refusedToken.clear();
    guard.grantedAccess.clear();
    guard.grantTaken = false;
}

void TervioAPI::noteTokenTaken(const QString& token) {
    RefreshGuard& guard = refreshGuard();
    std::lock_guard<std::mutex> lock(guard.mutex);
    if (!token.isEmpty() && token == guard.grantedAccess) {
        guard.grantTaken = true;
    }
}
