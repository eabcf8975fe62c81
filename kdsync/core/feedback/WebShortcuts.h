#pragma once

// Pages of the service opened in the browser: the home page, the network-disk control page (to
// create the personal area or to set the share password) and the help centre. Pages that log
// the user in with a one-time code are opened from Qt's global thread pool (the code is a
// blocking request) and only when they lie on one of the service's own hosts.

#include <QString>

#include "kdsync/kdsync_global.h"

namespace kdweb {

// Hands |base| + |path| + |extra| to the API client's one-time-code opener on the global thread
// pool. False (nothing started) when |base| is not on a host of the service.
KDSYNC_EXPORT bool openServicePage(const QString& base, const QString& path, const QString& extra);

// The tray entries.
KDSYNC_EXPORT bool launchWebSite();      // "转到云盘主页": the web base + "user/"
KDSYNC_EXPORT bool addPersonalArea();    // "创建个人区": the network-disk control page
KDSYNC_EXPORT bool openNetworkAccess();  // "开通网络访问": the control page + "&operation=setPassword"
KDSYNC_EXPORT bool helpCenter();         // "帮助中心": the help centre, no code

}  // namespace kdweb
