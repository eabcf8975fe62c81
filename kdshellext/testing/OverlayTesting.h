#pragma once

// Test hook of the status cache.

#include <QtGlobal>

#include <cstddef>

namespace kdshellext {

// Adds |count| entries of made-up paths for |userId| (status 0, stamp -1) to the status cache.
void fillStatusCacheForTesting(size_t count, qint64 userId);

}  // namespace kdshellext
