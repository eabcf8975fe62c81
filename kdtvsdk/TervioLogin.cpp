// Login by user name and password, the one-time code of the web site and opening the service's
// pages with it. Built on the OAuth form POST of TervioAuth.cpp.
#include <QUrl>

#include "kdtvsdk/CmdAccount.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdtvsdk/internal/CmdJson.h"
#include "kdtvsdk/internal/TervioEnvelope.h"
#include "kdutils/SysFunctions.h"
#include "kdutils/kdErrorCode.h"
#include "platform/log/kdLog.h"
#include "platform/log/kdSecrets.h"

namespace {

const char* const kLogCategory = "kdtransfer";

// RFC 3986 percent-encoding of the UTF-8 bytes of a form value.
QString formValue(const QString& value) {
    return QString::fromLatin1(value.toUtf8().toPercentEncoding());
}

QString unreadableReplyText() {
    return QString::fromUtf8("与服务器通信异常，请检查网络连接");
}

void logInfo(const QString& text) {
    kdLog::logText(kLogCategory, kdLog::KD_INFO, text);
}

void logError(const QString& text) {
    kdLog::logText(kLogCategory, kdLog::KD_ERROR, text);
}

// A non-empty text under |key|, or false.
bool readToken(const QVariantMap& reply, const char* key, QString& out) {
    // A token or code is a JSON string; a number or flag in its place is no token.
    const QVariant value = reply.value(QLatin1String(key));
    QString text;
    if (value.userType() != QMetaType::QString || !cmdjson::toText(value, text) || text.isEmpty()) {
        return false;
    }
    out = text;
    return true;
}

}  // namespace

int TervioAPI::requestAccessTokenWithinOpenSDK(const QString& userName, const QString& password,
                                               const QString& site, const QString& scope,
                                               QString& accessToken, QString& refreshToken,
                                               QString& errorText) {
    // While the login runs nothing logs or sends the password.
    const kdLog::SecretHolder heldPassword(password);
    const TervioSdkSettings settings = tervioSdkSettings();
    // Every value is encoded, so that no user name can add or replace a field of the form.
    QString body = QStringLiteral("client_id=") + formValue(settings.oauthClientId) +
                   QStringLiteral("&client_secret=") + formValue(settings.oauthClientSecret) +
                   QStringLiteral("&site=") + formValue(site) +
                   QStringLiteral("&grant_type=password&username=") + formValue(userName) +
                   QStringLiteral("&password=") + formValue(password);
    if (!scope.isEmpty()) {
        body += QStringLiteral("&scope=") + formValue(scope);
    }
    QString url;
    GenerateUrl(getCurrentApiUrl() + QStringLiteral("oauth/"), QStringLiteral("access_token"), url);
    RawHeaderPairList requestHeaders;
    RawHeaderPairList replyHeaders;
    QMap<QString, QVariant> reply;
    const int result = syncPostInfo(url, body, requestHeaders, replyHeaders, reply, errorText);
    if (result != KD_OK) {
        return result;
    }
    QString newAccess;
    QString newRefresh;
    if (!readToken(reply, "access_token", newAccess) || !readToken(reply, "refresh_token", newRefresh)) {
        // A token reply without tokens is no login.
        errorText = unreadableReplyText();
        return KD_API_PARSE_ERROR;
    }
    forgetRefreshAttempts();
    accessToken = newAccess;
    refreshToken = newRefresh;
    return KD_OK;
}

int TervioAPI::requestUserInfo(const QString& token, UserInfo& info) {
    CSyncUserInfoFromSvrHandler record;
    QMap<QString, QVariant> request;
    record.pack(request);
    RawHeaderPairList replyHeaders;
    QByteArray replyBody;
    int result = sendBlocking(toJsonData(request), record.tuid(), record.cmd(), LoginHeaders, token,
                              replyHeaders, replyBody);
    if (result != KD_OK) {
        return result;
    }
    result = TervioEnvelope::ParseTervioSvrHeaders(record.tuid(), replyHeaders, record.cmd());
    if (result != KD_OK) {
        return result;
    }
    result = record.unpack(replyBody);
    info = record.getUserInfo();
    return result;
}

int TervioAPI::loginWithinOpenSDK(const QString& userName, const QString& password, const QString& site,
                                  const QString& scope, QString& usrNickName, QString& token,
                                  QString& refreshToken, qint64& userId, QString& errorText) {
    QString newAccess;
    QString newRefresh;
    const int r =
        requestAccessTokenWithinOpenSDK(userName, password, site, scope, newAccess, newRefresh, errorText);
    if (r != KD_OK) {
        logError(QString::fromUtf8("通过用户名、密码获取token失败，返回值：%1").arg(r));
        return r;
    }
    logInfo(QString::fromUtf8("通过用户名、密码获取token成功"));

    UserInfo info;
    const int u = requestUserInfo(newAccess, info);
    if (u == KD_AUTHENTICATION_FAILED) {
        logError(QString::fromUtf8("通过Token获取用户信息时，身份验证失败"));
        errorText = QString::fromUtf8("身份验证失败");
        return u;
    }
    if (u != KD_OK) {
        logError(QString::fromUtf8("通过Token获取用户信息时，网络或服务器异常"));
        errorText = QString::fromUtf8("网络或服务器异常");
        return u;
    }
    logInfo(QString::fromUtf8("通过Token获取用户信息成功"));
    if (info.id <= 0) {
        // Tokens that belong to no user are no login.
        logError(QString::fromUtf8("通过Token获取用户信息虽然成功，但是返回用户ID为0，无效"));
        errorText = QString::fromUtf8("身份验证失败");
        return KD_AUTHENTICATION_FAILED;
    }
    // Only returned: the caller commits the login (backgroundLogin) once it has accepted it.
    usrNickName = info.features;
    token = newAccess;
    refreshToken = newRefresh;
    userId = info.id;
    return KD_OK;
}

void TervioAPI::loginAndEmit(QString userName, QString password, QString site) {
    QString usrNickName;
    QString token;
    QString refreshToken;
    QString errMsg;
    qint64 userID = 0;
    const int retValue = loginWithinOpenSDK(userName, password, site, QString(), usrNickName, token,
                                            refreshToken, userID, errMsg);
    emit loginFinished(retValue, userName, usrNickName, userID, token, refreshToken, errMsg);
}

int TervioAPI::getAuthCode(QString& code, QString& errorText) {
    const QString body = QStringLiteral("access_token=") + formValue(getToken());
    QString url;
    GenerateUrl(getCurrentApiUrl() + QStringLiteral("oauth/"), QStringLiteral("get_code_by_access_token"),
                url);
    RawHeaderPairList requestHeaders;
    RawHeaderPairList replyHeaders;
    QMap<QString, QVariant> reply;
    const int result = syncPostInfo(url, body, requestHeaders, replyHeaders, reply, errorText);
    if (result != KD_OK) {
        return result;
    }
    QString read;
    if (!readToken(reply, "code", read)) {
        errorText = unreadableReplyText();
        return KD_API_PARSE_ERROR;
    }
    code = read;
    return KD_OK;
}

bool TervioAPI::isServiceWebUrl(const QString& url) {
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid() || u.isRelative() || !u.userInfo().isEmpty()) {
        return false;
    }
    const TervioSdkSettings settings = tervioSdkSettings();
    const QString scheme = u.scheme().toLower();
    if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && !settings.https)) {
        return false;
    }
    // Every host of the service's address table: the web host and the API host (the network-disk
    // pages lie there).
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    for (const QString& host : {settings.webHost, settings.apiHost}) {
        const QUrl own(scheme + QStringLiteral("://") + host + QLatin1Char('/'), QUrl::StrictMode);
        if (own.isValid() && !own.host().isEmpty() &&
            u.host().compare(own.host(), Qt::CaseInsensitive) == 0 &&
            u.port(defaultPort) == own.port(defaultPort)) {
            return true;
        }
    }
    return false;
}

void TervioAPI::getAuthCodeAndEnterWebSite(QString baseUrl, QString path, QString extra) {
    QString address;
    GenerateUrl(baseUrl, path, address);
    // A one-time code logs the browser in: it goes only to the service's own web host.
    // The one-time code stays out of the log while it is held.
    kdLog::SecretHolder heldCode;
    if (isServiceWebUrl(address)) {
        QString code;
        QString errorText;
        if (getAuthCode(code, errorText) == KD_OK) {
            heldCode.set(code);
            address += QStringLiteral("code=") + formValue(code);
        }
    }
    address += extra;
    const std::wstring wide = address.toStdWString();
    openInBrowser(wide.c_str());
}
