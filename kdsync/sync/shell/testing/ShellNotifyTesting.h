#pragma once

// What the shell notification cache holds, for the sync engine's tests.

#include <string>

#include "kdsync/kdsync_global.h"

// The number of cache entries, and the child count of |path| (-1 when not cached).
KDSYNC_EXPORT int shellCacheSize();
KDSYNC_EXPORT int shellCacheChildren(const std::wstring& path);
