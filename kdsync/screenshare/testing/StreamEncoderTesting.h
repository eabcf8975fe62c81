#pragma once

// Test hooks of the stream encoder's loader, for the screen-sharing tests.

#include <string>
#include <vector>

namespace mediaenc {

// Makes the next streams look for the encoder's module at |paths| only (loading it anew); an empty
// list restores the usual places. Process-wide.
void setModulePathsForTests(const std::vector<std::string>& paths);

}  // namespace mediaenc
