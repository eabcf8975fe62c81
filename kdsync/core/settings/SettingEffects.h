#pragma once

// What the settings do outside the database: the autostart entry, the proxy and the speed limits
// applied at login (and taken back at log-off).
//
// The proxy becomes Qt's application proxy, which every network manager of the process (the API
// client's included) and the libcurl chunk transport (which reads the same application proxy for
// each request and hands it to libcurl as options, never through the environment or a command
// line) use from the next request on. A proxy password is never logged.
//
// Thread: the GUI thread.

#include <QNetworkProxy>
#include <QString>

#include "kddb/DbRecords.h"
#include "kdsync/kdsync_global.h"

class kdlimitspeed;

namespace kdsys {
class Autostart;
class ProxySource;
}  // namespace kdsys

namespace kdsettings {

// Proxy type of an index of the preferences' proxy list: 2 SOCKS5, every other index HTTP.
KDSYNC_EXPORT QNetworkProxy::ProxyType index2Proxy(int index);

// The proxy the user settings ask for:
//  - isProxy false: no proxy;
//  - proxyType 1 or 2: the proxy of index2Proxy's type with proxyHost, proxyPort, proxyUser and
//    proxyPassword; a host that is empty or a port outside 1..65535 gives no proxy;
//  - proxyType 0 (the system's setting): when |source| says a proxy is switched on and its server
//    text names a usable host and port, an HTTP proxy there (no credentials); otherwise none.
// |source| nullptr uses the process-wide source (kdsys::proxySource(): the proxy variables).
KDSYNC_EXPORT QNetworkProxy proxyForUserSettings(const UserSettingInfo& user,
                                                 const kdsys::ProxySource* source = nullptr);

// At login: proxyForUserSettings becomes the application proxy (only when isProxy is set).
KDSYNC_EXPORT void applyLoginProxy(const UserSettingInfo& user, const kdsys::ProxySource* source = nullptr);
// At log-off: when the settings use a proxy, the application proxy becomes "no proxy".
KDSYNC_EXPORT void clearLoginProxy(const UserSettingInfo& user);

// The proxy and speed-limit fields of |a| and |b| are the same.
KDSYNC_EXPORT bool sameNetworkSettings(const UserSettingInfo& a, const UserSettingInfo& b);

// The proxy that requests to the service's API host go through now (the application proxy, else
// the desktop's setting), as the user names it ("HTTP 10.0.0.1:3128", "SOCKS5 ..."), without its
// credentials; empty when they go out directly.
KDSYNC_EXPORT QString proxyInForceText();

// Said beside a failed connection to the service while a proxy is in force: the text names that
// proxy ("无法经由代理服务器 HTTP 10.0.0.1:3128 连接到Tervio服务器，请检查代理设置"). Empty without a proxy.
KDSYNC_EXPORT QString proxyTroubleText();

// Requests go out as the desktop's proxy settings say (Qt's default: the variables http_proxy,
// https_proxy and no_proxy), as before any stored user's proxy was applied.
KDSYNC_EXPORT void useDesktopProxy();

// At login, when isLimitSpeed is set: installs the limiter's send and receive throttling and sets
// the maxima in bytes per second (maxUploadSpeed << 10, maxDownloadSpeed << 10; a value of 0 or
// below, or one too large for the limiter, means no limit in that direction).
// |limiter| nullptr uses kdlimitspeed_wrapper::getInstance().
KDSYNC_EXPORT void applyLoginSpeedLimits(const UserSettingInfo& user, kdlimitspeed* limiter = nullptr);
// At log-off, when isLimitSpeed is set: removes the throttling.
KDSYNC_EXPORT void clearLoginSpeedLimits(const UserSettingInfo& user, kdlimitspeed* limiter = nullptr);

// KB/s of the settings in bytes per second for the limiter (0 = unlimited).
KDSYNC_EXPORT int speedLimitBytes(int kbPerSecond);

// The confirmed auto-run choice: with |autoRun| the autostart entry starts |programPath| (the host
// program's absolute path; empty takes QCoreApplication::applicationFilePath()), without it the
// entry is removed (removing an absent entry is harmless). |autostart| nullptr uses the entry of
// the user's config folder. False when the entry could not be written or removed.
KDSYNC_EXPORT bool applyAutoRun(bool autoRun, const QString& programPath = QString(),
                                kdsys::Autostart* autostart = nullptr);

}  // namespace kdsettings
