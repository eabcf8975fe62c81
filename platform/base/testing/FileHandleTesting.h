#pragma once

// Test hooks of the file handles, for the tests of the platform layer and its users.

#include "platform/platform_global.h"

namespace kdplatform {

// When set, it is asked before every file is opened for reading only; a non-zero result makes the
// open fail with that errno (a file the process may not read, also for a test that runs as root).
// nullptr removes it. Process-wide.
using FileReadHook = int (*)(const char* path);
KDPLATFORM_EXPORT void setFileReadHookForTests(FileReadHook hook);

}  // namespace kdplatform
