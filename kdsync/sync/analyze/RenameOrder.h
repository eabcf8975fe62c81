#pragma once

// The order of a local pass's moves and renames. Items that swapped names here (`mv x t; mv d x;
// mv t d`, a file and a folder, two folders, or a longer ring) give a cycle of moves and renames
// in which each target is the name another one leaves: sent in any order, the first would meet a
// name the service still holds and be refused. A move or rename is sent after the one that frees
// its target (and after the removal of what stood there); in a cycle one item first goes to a
// free name of its own and from there to its target at the end, as the file system did it. Pure.

#include <functional>
#include <string>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"

// Reorders the moves, renames and removals of |descs| (the other descriptions keep their places)
// so that each move or rename comes after what frees its target; names are compared as the
// service does (letter case aside). A cycle is broken by sending one of its items to
// |freeName|(its path) first: a name (no '/') that nothing in its folder holds. Returns how many
// cycles were broken.
KDSYNC_EXPORT int orderRenames(UploadTaskList& descs,
                               const std::function<std::wstring(const std::wstring& path)>& freeName);
