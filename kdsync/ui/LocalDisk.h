#pragma once

// Where a sync folder may lie: a fixed local disk, not a network share, a virtual file system or
// a removable medium.

#include <QString>
#include <functional>

#include "kdsync/kdsync_global.h"

using FixedDiskPredicate = std::function<bool(const QString& path)>;

// True when |path| (or, while it does not exist, its nearest existing parent) lies on a local,
// non-removable disk.
KDSYNC_EXPORT bool isFixedLocalDisk(const QString& path);
