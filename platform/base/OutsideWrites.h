#pragma once

// Changes to files that are not the sync folder's: the client's own files (a damaged database
// moved aside in the data folder), the desktop's entries and the installed program's files (the
// installer's task program), and the copy that the file manager's menu makes of what the user
// picked, as the user's own copy would. They work as those of gate/FsWrites.h (no link followed
// below the sync root, no rename or copy replaces an existing target), but in a process that syncs
// (where a sync root is set) a path at or below the sync root is refused with EPERM: the client
// changes its sync folder only through the sync engine's write gate.

#include <QString>

#include "platform/platform_global.h"

namespace kdfs {

// Renames |from| to |to|; EEXIST when |to| exists. 0 or the errno of the failure.
KDPLATFORM_EXPORT int renameOutsideSyncRoot(const QString& from, const QString& to);

// Deletes the file or link |path| (never a folder: EISDIR). 0 or the errno of the failure.
KDPLATFORM_EXPORT int removeFileOutsideSyncRoot(const QString& path);

// Copies the regular file |from| into the new file |to|. 0 or the errno of the failure.
KDPLATFORM_EXPORT int copyFileOutsideSyncRoot(const QString& from, const QString& to);

}  // namespace kdfs
