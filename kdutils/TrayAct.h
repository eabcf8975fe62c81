#pragma once

// Whether the desktop's notification area shows an item whose title or tool tip contains a
// text. Linux desktops keep their tray items in the StatusNotifier registry on the session bus
// (org.kde.StatusNotifierWatcher); each registered item is asked for its title and tool tip.

#include <string>

#include "kdutils/kdutils_global.h"

class QDBusConnection;
class QString;

class KDUTILS_EXPORT kdTrayAct {
public:
    kdTrayAct() = default;
    ~kdTrayAct() = default;
    kdTrayAct(const kdTrayAct&) = default;
    kdTrayAct& operator=(const kdTrayAct&) = default;

    // Case-sensitive search of |text| in the texts of the tray items of the session bus; false
    // when no tray registry runs there.
    bool checkIsinTray(std::wstring text);

    // The same search on |bus|. Each text is searched in its first 130 characters, as much as
    // the notification area shows of a tool tip.
    static bool isInStatusNotifierItems(const QDBusConnection& bus, const QString& text);
};
