#pragma once

// The sync folder's own files as the desktop shows them, written below the sync engine's write
// gate (kdsync/sync/tasks/down/FolderWrites.h), which alone includes this header (see
// platform/base/gate/FsWrites.h). Paths use '/'; the names are in kdutils/SyncRootFolders.h.

#include <string>

#include "kdutils/kdutils_global.h"

// Writes the icon files of the sync root (and of the team-area and album folders when present
// as folders, not as links),
// registers the file-manager entry that shows |root| and, when the user has a Links folder, the
// shortcut "Tervio.lnk" there. Registering again replaces the earlier entry, so it follows a moved
// sync folder. False when an icon file or the entry could not be written (the rest is done anyway).
KDUTILS_EXPORT bool mrSysFolderRegister(const std::wstring& root);

// Creates the one folder |path| (one trailing '/' allowed) when missing and marks it system and
// hidden. False for an empty path, when it cannot be created, or when something other than a
// folder has that name.
KDUTILS_EXPORT bool createSysHidenFolder(std::wstring path);

// Deletes root + "desktop.ini" and root + ".tervio" (missing ones are ignored) and clears the
// root's system mark. No link below the sync root is followed on the way (SafePath.h).
KDUTILS_EXPORT void removeSystemFiles(const std::wstring& root);

// Gives the team folder |folder| (ending in '/') of the sync folder |root| the team icon: folder +
// "desktop.ini" with the icon library of the program folder and, for known system versions, the
// team icon's index; the file and the folder get the system mark. False when the file cannot be
// written. (The sync folder's icon files are made in its cache folder and then put in place.)
KDUTILS_EXPORT bool writeTeamFolderIcon(const std::wstring& folder, const std::wstring& root);
