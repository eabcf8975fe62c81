#pragma once

// Test hooks of the file-system operations, for the tests of the platform layer and its users.

#include "platform/platform_global.h"

namespace kdplatform {

// When set, it is asked before kdfs::isLockedByOtherProcess looks at a file; a non-zero result
// makes that look fail with that errno. nullptr removes it. Process-wide.
using LockProbeHook = int (*)(const char* path);
KDPLATFORM_EXPORT void setLockProbeHookForTests(LockProbeHook hook);

}  // namespace kdplatform
