#pragma once

// The sync folder as the desktop shows it: its own file-manager entry, icon files for the sync
// root, the team-area folder and the photo-album folder, the hidden cache folder into which
// downloads land first, and refreshes of items whose overlay icon changed. Paths use '/'.
// The desktop side goes through kdshell::shellRegistrar() (platform/shell). What writes into the
// sync folder (its icon files and entry, the cache folder, a team folder's icon, the removal of a
// folder's customisation) is in kdutils/gate/SyncRootChanges.h, which only the sync engine's write
// gate includes.

#include <cstddef>
#include <string>

#include "kdutils/kdutils_global.h"

namespace kdsyncroot {
// Fixed names.
constexpr const wchar_t kShellFolderClassId[] = L"{058E877A-557D-4EFA-BDFC-64A1F33A11A3}";
constexpr const wchar_t kShortcutName[] = L"Tervio.lnk";
constexpr const wchar_t kEntryIconFile[] = L"tvsysfile.ico";
constexpr const wchar_t kFolderIconFile[] = L"kdshellext.dll";
constexpr const wchar_t kTeamFolderName[] = L"我的团队协作区";
constexpr const wchar_t kAlbumFolderName[] = L"我的相册";
constexpr const wchar_t kCacheFolderName[] = L".tervio.cache";
// Inside the cache folder: the sync root's mark, on file systems with and without extended attributes.
constexpr const wchar_t kRootMarkFileName[] = L".root-mark";
constexpr const wchar_t kMarkerFileName[] = L".tervio";
constexpr const wchar_t kDesktopIni[] = L"desktop.ini";

// The system version that selects the icon indexes of the team-area and album folders
// (6 and 7 for major version 6, 8 and 9 for major version 5, none otherwise). Default 6.
KDUTILS_EXPORT void setShellOsMajorVersion(int major);
KDUTILS_EXPORT int shellOsMajorVersion();
}  // namespace kdsyncroot

// Removes the file-manager entry and the Links shortcut; the icon files stay. False when the
// entry could not be removed.
KDUTILS_EXPORT bool mrSysFolderUnRegister();

// Creates |root| with all missing levels, marks it as a system folder and creates the hidden
// cache folder root + ".tervio.cache" in it.
KDUTILS_EXPORT void createRootFolder(const std::wstring& root);

// Asks the file manager to show |path| again when |root| is a proper prefix of it (ignoring
// letter case); one trailing '/' of the path is dropped. False, and nothing is sent, otherwise.
KDUTILS_EXPORT bool refreshOverlayIcon(const std::wstring& path, const std::wstring& root);

// The user's Links folder, $HOME + "/Links/", into |buffer| of |capacity| wide characters
// (the closing NUL included). False, with the buffer left empty, when HOME is unset or the path
// does not fit.
KDUTILS_EXPORT bool getUserLinkDirPath(wchar_t* buffer, size_t capacity = 261);

// Creates the shortcut |linkPath| to |target| (a symbolic link; an earlier link of that name is
// replaced, any other file is left alone). 0 on success, else a negative error value.
KDUTILS_EXPORT long createShortCut(const wchar_t* target, const wchar_t* linkPath);
