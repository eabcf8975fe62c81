#pragma once

// What the folder watcher runs, for its tests.

#include "kdfilemanage/kdfilemanage_global.h"

namespace FileManageTesting {

// Watch threads running in the process.
KDFILEMANAGE_EXPORT int watchThreadCount();

}  // namespace FileManageTesting
