#pragma once

// The pictures of the screen-sharing windows live in this static library's resources, which a
// program only keeps when they are registered explicitly.

namespace screenshare {

void initResources();

}  // namespace screenshare
