#pragma once

// Test hooks of the sync error handler.

#include "kdsync/kdsync_global.h"

namespace SyncErrorHandlerTesting {

// Clears the process-wide flag behind SyncErrorHandler::spaceResetDone.
KDSYNC_EXPORT void resetSpaceResetFlag();

}  // namespace SyncErrorHandlerTesting
