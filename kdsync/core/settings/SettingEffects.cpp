/*
 * Turns a UserSettingInfo record into effects on the process: Qt's application proxy, the
 * limiter's send and receive hooks, and the autostart entry. Nothing is remembered here between
 * calls: each apply or clear function acts on the flags of the record it is given, so a clear must
 * get the settings that were applied. A host or port that cannot be used ends as an explicit "no
 * proxy" with a warning in the log, not as an error for the caller.
 */
#include "kdsync/core/settings/SettingEffects.h"

#include <QCoreApplication>
#include <QNetworkProxyFactory>
#include <climits>
#include <string>

#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdtransfer/kdlimitspeed.h"
#include "platform/log/kdLog.h"
#include "platform/sys/Autostart.h"
#include "platform/sys/ProxySource.h"

namespace kdsettings {

namespace {

const char kCategory[] = "kdsync";

// Guards the quint16 casts below: without it a port of 65537 would silently become 1.
bool isUsablePort(int port) {
    return port >= 1 && port <= 65535;
}

QNetworkProxy systemProxy(const kdsys::ProxySource& source) {
    if (source.proxyEnabled() != 1) {
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    QString server;
    if (!source.proxyServer(server)) {
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    std::string host;
    int port = 0;
    // The order matters: port is filled in by the parse, and the range check runs only after the
    // parse has returned 1.
    if (kdsys::parseProxyServerValue(server, host, port) != 1 || !isUsablePort(port)) {
        kdLog::logText(kCategory, kdLog::KD_WARN, QStringLiteral("the system's proxy setting is not usable"));
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    return QNetworkProxy(QNetworkProxy::HttpProxy, QString::fromStdString(host), quint16(port));
}

// "HTTP host:port" or "SOCKS5 host:port" (never the credentials); empty for no proxy.
QString proxyText(const QNetworkProxy& proxy) {
    QString type;
    switch (proxy.type()) {
        case QNetworkProxy::HttpProxy:
            type = QStringLiteral("HTTP");
            break;
        case QNetworkProxy::Socks5Proxy:
            type = QStringLiteral("SOCKS5");
            break;
        // Types other than HTTP and SOCKS5 also give an empty text, which the callers read as "no
        // proxy".
        default:
            return QString();
    }
    return QStringLiteral("%1 %2:%3").arg(type, kdLog::escapeControls(proxy.hostName())).arg(proxy.port());
}

kdlimitspeed* limiterOr(kdlimitspeed* limiter) {
    return limiter ? limiter : kdlimitspeed_wrapper::getInstance();
}

}  // namespace

QNetworkProxy::ProxyType index2Proxy(int index) {
    return index == 2 ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy;
}

QNetworkProxy proxyForUserSettings(const UserSettingInfo& user, const kdsys::ProxySource* source) {
    if (!user.isProxy) {
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    if (user.proxyType == 0) {
        return systemProxy(source ? *source : kdsys::proxySource());
    }
    if (user.proxyHost.trimmed().isEmpty() || !isUsablePort(user.proxyPort)) {
        kdLog::logText(kCategory, kdLog::KD_WARN,
                       QStringLiteral("the configured proxy has no usable host or port"));
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    return QNetworkProxy(index2Proxy(user.proxyType), user.proxyHost.trimmed(), quint16(user.proxyPort),
                         user.proxyUser, user.proxyPassword);
}

void applyLoginProxy(const UserSettingInfo& user, const kdsys::ProxySource* source) {
    // Without isProxy the proxy configuration stays as it is, for example the desktop's setting
    // chosen by useDesktopProxy. With isProxy but an unusable proxy, "no proxy" is set, which
    // overrides the desktop's setting too.
    if (!user.isProxy) {
        return;
    }
    const QNetworkProxy proxy = proxyForUserSettings(user, source);
    // Host and port only: the credentials stay out of the log.
    const QString named = proxyText(proxy);
    kdLog::logText(kCategory, kdLog::KD_INFO,
                   named.isEmpty() ? QStringLiteral("proxy: none") : QStringLiteral("proxy: ") + named);
    QNetworkProxy::setApplicationProxy(proxy);
}

bool sameNetworkSettings(const UserSettingInfo& a, const UserSettingInfo& b) {
    // Compares the raw fields, not their effect: speeds of 0 and -1 both mean unlimited but count
    // as different, and so do speeds that differ while isLimitSpeed is off.
    return a.isProxy == b.isProxy && a.proxyType == b.proxyType && a.proxyHost == b.proxyHost &&
           a.proxyPort == b.proxyPort && a.proxyUser == b.proxyUser && a.proxyPassword == b.proxyPassword &&
           a.isLimitSpeed == b.isLimitSpeed && a.maxDownloadSpeed == b.maxDownloadSpeed &&
           a.maxUploadSpeed == b.maxUploadSpeed;
}

QString proxyInForceText() {
    // Asked as the API client asks (the application proxy, else the desktop's setting).
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(
        QNetworkProxyQuery(QUrl(kdaddr::serviceAddresses().apiBaseUrl())));
    return proxies.isEmpty() ? QString() : proxyText(proxies.first());
}

QString proxyTroubleText() {
    const QString proxy = proxyInForceText();
    return proxy.isEmpty()
               ? QString()
               : QStringLiteral("无法经由代理服务器 %1 连接到Tervio服务器，请检查代理设置").arg(proxy);
}

void useDesktopProxy() {
    // Qt drops an application proxy set earlier when this is switched on, and setApplicationProxy
    // switches it off again, so whichever of the two is called last wins.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

void clearLoginProxy(const UserSettingInfo& user) {
    // A record whose isProxy has been cleared since the login would leave the old proxy in force.
    // The result is a direct connection, not a return to the desktop's setting; that takes
    // useDesktopProxy.
    if (user.isProxy) {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }
}

int speedLimitBytes(int kbPerSecond) {
    // INT_MAX >> 10 is 2097151, and 2097151 << 10 = 2147482624 still fits an int, while 2097152
    // would overflow. A setting of 100 gives 102400.
    if (kbPerSecond <= 0 || kbPerSecond > (INT_MAX >> 10)) {
        return 0;
    }
    return kbPerSecond << 10;
}

void applyLoginSpeedLimits(const UserSettingInfo& user, kdlimitspeed* limiter) {
    if (!user.isLimitSpeed) {
        return;
    }
    kdlimitspeed* l = limiterOr(limiter);
    l->wsaSendHook();
    l->wsaRecvHook();
    l->setMaxSendspeed(speedLimitBytes(user.maxUploadSpeed));
    l->setMaxRecvspeed(speedLimitBytes(user.maxDownloadSpeed));
}

void clearLoginSpeedLimits(const UserSettingInfo& user, kdlimitspeed* limiter) {
    // Like clearLoginProxy, this needs the flag as it was at login: with isLimitSpeed already
    // cleared, the hooks would stay installed. The limiter must also be the one that was given to
    // applyLoginSpeedLimits.
    if (!user.isLimitSpeed) {
        return;
    }
    kdlimitspeed* l = limiterOr(limiter);
    l->recoverwsaSend();
    l->recoverwsaRecv();
}

bool applyAutoRun(bool autoRun, const QString& programPath, kdsys::Autostart* autostart) {
    kdsys::Autostart defaultEntry;
    kdsys::Autostart& entry = autostart ? *autostart : defaultEntry;
    if (!autoRun) {
        // A failed removal is reported only through the return value; a failed write below is
        // logged as well.
        return entry.disable();
    }
    const QString program = programPath.isEmpty() ? QCoreApplication::applicationFilePath() : programPath;
    if (!entry.enable(program)) {
        kdLog::logText(kCategory, kdLog::KD_ERROR,
                       QStringLiteral("the autostart entry could not be written"));
        return false;
    }
    return true;
}

}  // namespace kdsettings
