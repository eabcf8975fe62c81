#pragma once

// Test hooks of the tree watcher.

#include "platform/platform_global.h"

namespace kdplatform {

// With a limit >= 0, adding a watch beyond that many per watcher fails as at the kernel's limit
// (ENOSPC). -1 removes it. Process-wide.
KDPLATFORM_EXPORT void setWatchLimitForTests(int limit);

}  // namespace kdplatform
