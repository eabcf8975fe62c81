#pragma once

// Test hooks of the token refresh's guard.

#include "kdtvsdk/kdtvsdk_global.h"

namespace RefreshGuardTesting {

// Forgets the last refresh attempt, as at the start of the process: the next refresh goes out
// whatever clock is installed (the guard otherwise remembers an attempt made under the clock of
// an earlier test).
KDTVSDK_EXPORT void forgetLastAttempt();

}  // namespace RefreshGuardTesting
