#include "MediaLog.h"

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

}  // namespace medialog
