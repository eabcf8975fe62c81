#pragma once

// File-system operations with the semantics the system relies on: the find-data record of one
// exact path and whether another program holds a file. The renames, copies and deletes that go
// with them are in platform/base/gate/FsWrites.h, which only the sync engine's write gate and its
// helpers include; the client's own files outside the sync folder are changed through
// OutsideWrites.h.

#include <QString>

#include "platform/base/finddata.h"
#include "platform/platform_global.h"

namespace kdfs {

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
