#pragma once

// The one way the client changes anything in the sync folder: placing a file, renaming, moving
// aside, copying, removing, creating folders (the cache folder among them), the team folders'
// icons and markers, the selective sync's removals; the transfers' partial files are opened by the
// platform layer, which asks mayChange through kdfs::mayChangeBelowRoot. Right before it acts,
// each operation on a path below the sync root checks that the folder at the root's path is still
// the recorded one (SyncSourcerManager::mayWriteInRoot) and that no mount lies on the way: a
// folder swapped in meanwhile (a disk not mounted, the folder moved away and another made) and a
// file system mounted inside the folder are never written. A refused operation does nothing and
// fails with kNotRecorded; the task processor checks the same gate around every task step, so a
// task whose change was refused records nothing. Whether a file about to be destroyed is still
// what was synced is judged with its record by the caller right before (removeLocalFile in
// LocalPlacement.h). A symbolic link on the way is not a mount and does not stop the folder: the
// operations themselves never pass a link below the sync root (SafePath.h), so a change through
// one fails on its own (ELOOP or ENOTDIR) and nothing where the link leads is touched.
//
// A source check (tests/source_writes) names every other call in the client that writes, renames
// or removes on the disk; the places that write elsewhere (the client's data folder, logs,
// settings) are listed there.
//
// The operations are those of platform/base/FsOps.h, kdutils/FolderOps.h and
// kdutils/SyncRootFolders.h, with their answers (0 or an errno for the first group, as documented
// there for the others).

#include <QString>

#include <cerrno>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"

namespace folderwrite {

// The answer of a refused operation (an errno of its own kind: the folder is stale).
constexpr int kNotRecorded = ESTALE;

// True when a change at |path| may be made now: it lies outside the sync root, or the folder at
// the root's path is the recorded one and no mount lies on the way down to |path| (that mount is
// then kept, see takeMountsMet).
KDSYNC_EXPORT bool mayChange(const QString& path);
KDSYNC_EXPORT bool mayChange(const std::wstring& path);

// Whether a change was refused for a mount inside the sync folder since the mounts met were last
// taken: no task step may act until then. Any thread.
KDSYNC_EXPORT bool mountsMet();
// The mounts that refused a change since the last call (folder paths ending in '/', each once).
KDSYNC_EXPORT std::vector<std::wstring> takeMountsMet();

KDSYNC_EXPORT int renameNoReplace(const QString& from, const QString& to);
KDSYNC_EXPORT int removeFile(const QString& path);
KDSYNC_EXPORT int removeTree(const QString& path);
KDSYNC_EXPORT int copyFileNoReplace(const QString& from, const QString& to);
// The empty folder |path| (links on the way not followed).
KDSYNC_EXPORT int removeFolder(const std::wstring& path);
// The folder |path| with its missing parents; true when it is there.
KDSYNC_EXPORT bool makeFolders(const std::wstring& path);
// The hidden folder |path| (the cache folder); true when it is there.
KDSYNC_EXPORT bool makeHiddenFolder(const std::wstring& path);
// kdutils/FolderOps.h: rename within its folder and move to another path; kNotRecorded refused.
KDSYNC_EXPORT int renameItem(const std::wstring& path, const std::wstring& newName);
KDSYNC_EXPORT int moveFolderTo(const std::wstring& folder, const std::wstring& target);
// kdutils/SyncRootFolders.h: a team folder's icon (its desktop.ini, made in the cache folder of
// the sync folder |root|), the removal of a folder's customisation (desktop.ini and the team
// marker), and the sync folder's own icons with its file-manager entry; false when refused.
KDSYNC_EXPORT bool writeTeamFolderIcon(const std::wstring& folder, const std::wstring& root);
KDSYNC_EXPORT bool removeSystemFiles(const std::wstring& folder);
KDSYNC_EXPORT bool registerSyncFolder(const std::wstring& root);

}  // namespace folderwrite
