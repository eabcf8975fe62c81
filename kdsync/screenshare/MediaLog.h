#pragma once

// Text about a live stream that may be shown or logged: the stream address carries the stream
// login ("scheme://user:password@host..."), which never leaves the process. FFmpeg's own log goes
// through it too (set up by the stream encoder's module).

#include <string>

namespace medialog {

// |text| with every "user:password@" of an address replaced by "***@".
std::string maskCredentials(const std::string& text);

}  // namespace medialog
