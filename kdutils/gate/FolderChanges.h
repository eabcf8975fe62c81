#pragma once

// Whole-folder changes on the local disk, below the sync engine's write gate
// (kdsync/sync/tasks/down/FolderWrites.h), which alone includes this header (see
// platform/base/gate/FsWrites.h): empty, delete, create a path, move, rename. Paths use '/'.
// Symbolic links are never followed by the deletes, and a rename or move never replaces an existing
// target. The folders on the way are reached without following links below the sync root
// (platform/base/SafePath.h): a link in the middle of a path fails the operation instead of leading
// it elsewhere.

#include <string>

#include "kdutils/kdutils_global.h"

// Deletes everything inside |folder| (a separator is supplied when missing); the folder stays.
// Links inside are removed as links. Returns 0, else a non-zero error number; "", "/", relative
// paths and paths with an empty, "." or ".." component are refused.
KDUTILS_EXPORT int EmptyFolder(const std::wstring& folder);

// Deletes |folder| with everything in it (a link is removed as a link). 0 or a non-zero error
// number; refuses the same paths as EmptyFolder.
KDUTILS_EXPORT int DeleteFolder(const std::wstring& folder);

// Creates every missing folder of |path|. True when all of them exist as folders afterwards;
// false at the first one that cannot be created (the ones made before it stay), at a link in the
// way and for a "." or ".." component.
KDUTILS_EXPORT bool mkpath(const std::wstring& path);

// Moves the folder |folder| into |targetParent| (created when missing) under its own name.
// 0 on success, -17 when the move fails (an existing target included).
KDUTILS_EXPORT int moveFolder(const std::wstring& folder, const std::wstring& targetParent);

// Moves the folder |folder| to the path |target| (one trailing '/' allowed), which may give it
// another name; the target's parent is created when missing. 0 on success, -17 when the move
// fails (an existing target included).
KDUTILS_EXPORT int moveFolderTo(const std::wstring& folder, const std::wstring& target);

// Renames the file or folder |path| (one trailing '/' allowed) to |newName| within its folder.
// 0 on success; 22 when |path| has no folder part; -1 when the rename fails, the target exists,
// or |newName| is not a plain name (empty, ".", "..", or holding '/' or NUL). Reentrant.
KDUTILS_EXPORT int rename(const std::wstring& path, const std::wstring& newName);
