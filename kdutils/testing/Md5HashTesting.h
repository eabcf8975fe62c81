#pragma once

// Test hooks of Md5Hash, for kdutils' own tests.

#include <cstdint>
#include <functional>

#include "kdutils/kdutils_global.h"

namespace Md5HashTesting {

// Called by Md5Hash::getFileMd5 after each full window (window index from 0), before the file is
// checked for changes. Pass an empty function to remove it. Process-wide.
using WindowHook = std::function<void(int64_t window)>;
KDUTILS_EXPORT void setWindowHook(WindowHook hook);

}  // namespace Md5HashTesting
