#pragma once

// Test hooks of the folder listing, for the tests of the platform layer and its users.

#include "platform/platform_global.h"

namespace kdplatform {

// When set, it is asked before every folder is opened; a non-zero result makes the open fail with
// that errno. nullptr removes it. Process-wide.
using DirOpenHook = int (*)(const char* path);
KDPLATFORM_EXPORT void setDirOpenHookForTests(DirOpenHook hook);

}  // namespace kdplatform
