#pragma once

// The file-system changes that the sync engine's write gate (kdsync/sync/tasks/down/FolderWrites.h)
// and the helpers below it are built on: a rename that never replaces an existing target, deletes
// that never follow symbolic links, a copy into a new file. Renames and deletes reach their folders
// without following links (SafePath.h): a link in the middle of a path fails them with ELOOP or
// ENOTDIR, and "." or ".." with EINVAL.
//
// A header of a gate/ folder reaches only the sources the build names as the gate's (kd_gate_sources
// in cmake/KdHelpers.cmake) and the library's own tests: any other source that includes it fails to
// compile. The client's own files outside the sync folder go through platform/base/OutsideWrites.h.

#include <QString>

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

}  // namespace kdfs
