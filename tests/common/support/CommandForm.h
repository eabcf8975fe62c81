#pragma once

#include <string>

namespace kdtest {

// Raw request bodies of the cloud's command endpoint, laid out as the client sends them.

constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
// The multipart boundary of chunk uploads.
constexpr const char* kMultipartBoundary = "---------------------------901366515E0B474d822B0DCB47775431";

// Percent-encodes everything but the unreserved characters (letters, digits, "-._~").
std::string percentEncode(const std::string& text);

// The form body of a command: "c=" and the percent-encoded JSON, ended by CRLF.
std::string commandForm(const std::string& json);

// "multipart/form-data" with the boundary above.
std::string multipartContentType();

// The multipart body of a chunk upload: the JSON as part "c", then `media` as the file part.
std::string multipartCommand(const std::string& json, const std::string& media);

}  // namespace kdtest
