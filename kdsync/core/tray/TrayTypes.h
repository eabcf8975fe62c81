#pragma once

#include <QMetaType>

// What the tray's network-disk sub-menu shows; sent by the share manager.
enum traySubMenuUpdate : int {
    TraySmbUnreachable = -1,  // "当前无法使用，请确认是否为办公网络" (disabled)
    TraySmbNoAccess = 0,      // "开通网络访问"
    TraySmbGroupOnly = 1,     // "公共区", "创建个人区"
    TraySmbBoth = 2,          // "个人区", "公共区"
    TraySmbPreparing = 3,     // "准备中..." (disabled)
};

Q_DECLARE_METATYPE(traySubMenuUpdate)
