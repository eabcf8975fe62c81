#include "MediaLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace medialog {

std::string maskCredentials(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        const size_t scheme = text.find("://", pos);
        if (scheme == std::string::npos)
            break;
        const size_t authStart = scheme + 3;
        // The authority ends at the first '/', '?', '#' or blank; a login is whatever precedes its last '@'.
        size_t authEnd = text.find_first_of("/?# \t\r\n'\"", authStart);
        if (authEnd == std::string::npos)
            authEnd = text.size();
        const size_t at = text.rfind('@', authEnd == 0 ? 0 : authEnd - 1);
        out.append(text, pos, authStart - pos);
        if (at != std::string::npos && at >= authStart && at < authEnd) {
            out += "***@";
            pos = at + 1;
        } else {
            pos = authStart;
        }
    }
    out.append(text, pos, std::string::npos);
    return out;
}

namespace {

void maskedLog(void* avcl, int level, const char* fmt, va_list args) {
    if (level > av_log_get_level())
        return;
    char line[2048];
    // Whether the next line starts a new line (and takes the context's prefix), as FFmpeg's own callback
    // keeps it.
    thread_local int printPrefix = 1;
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &printPrefix);
    const std::string masked = maskCredentials(line);
    std::fputs(masked.c_str(), stderr);
}

}  // namespace

void installFfmpegLogMask() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(maskedLog); });
}

}  // namespace medialog
