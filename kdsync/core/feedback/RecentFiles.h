#pragma once

// The tray's recent-files sub-menu and "show in folder". Showing a file never opens it: a folder
// is opened, a file is selected in the file manager (or its folder opened), and only paths in
// the sync folder are ever shown.

#include <QString>
#include <QStringList>

#include "kdsync/kdsync_global.h"

class QMenu;

// What the file manager is asked to do.
class KDSYNC_EXPORT IFolderShower {
public:
    virtual ~IFolderShower();
    // Opens |folder| (an existing folder).
    virtual bool openFolder(const QString& folder) = 0;
    // Shows the folder of |file| with the file selected; false when that cannot be done.
    virtual bool showItem(const QString& file) = 0;
};

// The desktop's file manager: the session bus's org.freedesktop.FileManager1 (at most 3 s) for a
// selection, "xdg-open" with the folder as its only argument for a folder.
class KDSYNC_EXPORT DesktopFolderShower : public IFolderShower {
public:
    bool openFolder(const QString& folder) override;
    bool showItem(const QString& file) override;
};

namespace kdrecent {

// True when the entry of |path| is enabled: the file exists and lies in the sync folder |root|.
KDSYNC_EXPORT bool isEntryEnabled(const QString& path, const QString& root);

// When |menu| holds the placeholder as its first entry and |paths| is not empty: replaces the
// entries by one per path (file name, full path as tool tip). True when the menu was filled.
KDSYNC_EXPORT bool fillMenu(QMenu* menu, const QStringList& paths, const QString& root);

// Shows |path| of the sync folder |root|: a folder is opened, a file selected (or its folder
// opened), a path that cannot be seen has its folder opened. False (nothing done) for a path
// outside the sync folder or without a folder to show.
KDSYNC_EXPORT bool showInFolder(const QString& path, const QString& root, IFolderShower& shower);

}  // namespace kdrecent
