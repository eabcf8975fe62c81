#pragma once

// Test hooks of the file handles, for the tests of the platform layer and its users.

#include "platform/platform_global.h"

namespace kdplatform {

// When set, it is asked before every file is opened for reading only; a non-zero result makes the
// open fail with that errno (a file the process may not read, also for a test that runs as root).
// nullptr removes it. Process-wide.
using FileReadHook = int (*)(const char* path);
KDPLATFORM_EXPORT void setFileReadHookForTests(FileReadHook hook);

// When set, it is asked each time a file is opened; a non-zero result makes every read through
// that handle fail with that errno: the file opens, but its content cannot be read (EIO, as on a
// failing disk). nullptr removes it. Process-wide.
using FileContentHook = int (*)(const char* path);
KDPLATFORM_EXPORT void setFileContentHookForTests(FileContentHook hook);

}  // namespace kdplatform
