#pragma once

// Text about a live stream that may be shown or logged: the stream address carries the stream
// login ("scheme://user:password@host..."), which never leaves the process. FFmpeg's own log goes
// through a callback that masks it too.

#include <string>

namespace medialog {

// |text| with every "user:password@" of an address replaced by "***@".
std::string maskCredentials(const std::string& text);

// Routes FFmpeg's log output through maskCredentials to the standard error stream (once per
// process; later calls do nothing).
void installFfmpegLogMask();

}  // namespace medialog
