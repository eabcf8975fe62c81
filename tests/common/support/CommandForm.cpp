/*
 * Builds the raw bodies of command requests as strings: a percent-encoded form for plain commands
 * and a multipart body for chunk uploads.
 */
#include "common/support/CommandForm.h"

#include <cctype>

namespace kdtest {

// The unsigned char matters: a negative value would be invalid for isalnum and would index outside
// the hex table. For example '{' is 0x7B and becomes "%7B".
std::string percentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string commandForm(const std::string& json) {
    return "c=" + percentEncode(json) + "\r\n";
}

std::string multipartContentType() {
    return std::string("multipart/form-data; boundary=") + kMultipartBoundary;
}

std::string multipartCommand(const std::string& json, const std::string& media) {
    const std::string line = std::string("--") + kMultipartBoundary;
    // JSON and media go in unencoded, and the boundary followed by "--" closes the body.
    return line + "\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n" + json + "\r\n" + line +
           "\r\nContent-Disposition: form-data; name=\"media\"; filename=\"data\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           media + "\r\n" + line + "--\r\n";
}

}  // namespace kdtest
