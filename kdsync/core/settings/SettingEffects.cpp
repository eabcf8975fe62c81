#include "kdsync/core/settings/SettingEffects.h"

#include <QCoreApplication>
#include <climits>
#include <string>

#include "kdtransfer/kdlimitspeed.h"
#include "platform/log/kdLog.h"
#include "platform/sys/Autostart.h"
#include "platform/sys/ProxySource.h"

namespace kdsettings {

namespace {

const char kCategory[] = "kdsync";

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
    if (kdsys::parseProxyServerValue(server, host, port) != 1 || !isUsablePort(port)) {
        kdLog::logText(kCategory, kdLog::KD_WARN, QStringLiteral("the system's proxy setting is not usable"));
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    return QNetworkProxy(QNetworkProxy::HttpProxy, QString::fromStdString(host), quint16(port));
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
    if (!user.isProxy) {
        return;
    }
    const QNetworkProxy proxy = proxyForUserSettings(user, source);
    // Host and port only: the credentials stay out of the log.
    kdLog::logText(kCategory, kdLog::KD_INFO,
                   proxy.type() == QNetworkProxy::NoProxy
                       ? QStringLiteral("proxy: none")
                       : QStringLiteral("proxy: %1 %2:%3")
                             .arg(proxy.type() == QNetworkProxy::Socks5Proxy ? QStringLiteral("SOCKS5")
                                                                             : QStringLiteral("HTTP"),
                                  kdLog::escapeControls(proxy.hostName()))
                             .arg(proxy.port()));
    QNetworkProxy::setApplicationProxy(proxy);
}

void clearLoginProxy(const UserSettingInfo& user) {
    if (user.isProxy) {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }
}

int speedLimitBytes(int kbPerSecond) {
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
