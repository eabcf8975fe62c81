/*
 * Opens service pages in the browser. Three of the entries go through openServicePage, which
 * checks the host and hands the blocking work to a pool thread; helpCenter opens its address
 * directly, without a code.
 */
#include "kdsync/core/feedback/WebShortcuts.h"

#include <QThreadPool>
#include <QUrl>

#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdtvsdk/TervioAPI.h"
#include "platform/base/SignalStack.h"
#include "platform/log/kdLog.h"
#include "platform/sys/BrowserLauncher.h"

namespace kdweb {

// True means only that the task was queued; the outcome of the opening is not reported. The task
// owns copies of the three strings, so the caller's may go away.
bool openServicePage(const QString& base, const QString& path, const QString& extra) {
    if (!kdaddr::isServiceHost(QUrl(base, QUrl::StrictMode))) {
        kdLog::logText("kdsync", 300, QStringLiteral("拒绝打开不属于服务的网页"));
        return false;
    }
    // The code request blocks: it runs on the global pool and nobody waits for it.
    QThreadPool::globalInstance()->start([base, path, extra]() {
        kdsys::ensureSignalStack();
        TervioAPI::getInstance().getAuthCodeAndEnterWebSite(base, path, extra);
    });
    return true;
}

bool launchWebSite() {
    return openServicePage(TervioAPI::getInstance().getCurrentHomeUrl(), QStringLiteral("user/"), QString());
}

bool addPersonalArea() {
    return openServicePage(g_strDervikControlUrl(), QString(), QString());
}

bool openNetworkAccess() {
    return openServicePage(g_strDervikControlUrl(), QString(), QStringLiteral("&operation=setPassword"));
}

bool helpCenter() {
    const QString url = g_strHelpCenterUrl();
    // The launcher is reached only if the address passes the check first.
    return kdsys::isOpenableWebUrl(url) && kdsys::browserLauncher().openUrl(url);
}

}  // namespace kdweb
