#pragma once

// File-system operations with the semantics the system relies on: a rename that never replaces
// an existing target, deletes that never follow symbolic links, and the find-data record of one
// exact path. Renames and deletes reach their folders without following links (SafePath.h): a link
// in the middle of a path fails them with ELOOP or ENOTDIR, and "." or ".." with EINVAL.

#include <QString>

#include "platform/base/finddata.h"
#include "platform/platform_global.h"

namespace kdfs {

// Renames |from| to |to|; fails with EEXIST when |to| exists (file, folder or link).
// Returns 0 or the errno of the failure.
KDPLATFORM_EXPORT int renameNoReplace(const QString& from, const QString& to);

// Deletes |path| with everything below it. Symbolic links are removed as links; their targets
// are never touched. A missing path is ENOENT. Deletes as much as it can and returns 0 or the
// errno of the first failure. Refuses "" and "/" (EINVAL).
KDPLATFORM_EXPORT int removeTree(const QString& path);

// Deletes everything inside the folder |dir|; the folder itself stays. The same link rules as
// removeTree; a |dir| that is itself a symbolic link is refused (ENOTDIR). Refuses "" and "/".
KDPLATFORM_EXPORT int removeContents(const QString& dir);

// Deletes the file or link |path| (never a folder: EISDIR). Returns 0 or the errno of the failure
// (ENOENT when nothing is there).
KDPLATFORM_EXPORT int removeFile(const QString& path);

// Copies the regular file |from| (a link is refused) into the new file |to|, which must not exist
// (EEXIST). A copy that fails half-way is deleted again. Returns 0 or the errno of the failure.
KDPLATFORM_EXPORT int copyFileNoReplace(const QString& from, const QString& to);

// The find-data record of exactly |path| (no link followed; a link describes itself): name,
// attributes (folder, link, hidden for a leading '.', read-only without the owner's write right),
// size (0 for folders), times (creation = birth time, else modification time).
// Returns 0 or the errno of the failure.
KDPLATFORM_EXPORT int statExact(const QString& path, WIN32_FIND_DATAW& out);

// Whether another process holds a lock on the regular file |path| (flock, POSIX record or
// open-file-description lock, or a lease, as /proc/locks lists them): that is how programs on
// Linux say that they are working with a file. No link is followed; false when nothing is there
// (or a folder or link), true when it cannot be told (the file or the lock table cannot be read):
// a file whose state is unknown is treated as in use.
KDPLATFORM_EXPORT bool isLockedByOtherProcess(const QString& path);

}  // namespace kdfs
