#pragma once

// Raw request-body parsing of the old command endpoint and of the form requests: the "c=" form,
// multipart/form-data (with or without a CR LF before the first boundary line) and plain
// key=value forms. Everything is strict: anything the client does not send is rejected with a reason.

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

namespace devcloud {

struct Part {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string data;
};

struct Envelope {
    enum class Form { None, C, Multipart, Raw };
    Form form = Form::None;
    bool leadingCrLf = false;  // multipart body that begins with CR LF
    std::vector<Part> parts;   // multipart parts, in body order
    std::string jsonText;      // the JSON text carried by "c" (or a lone "media" part)
    Json::Value json;          // the decoded JSON object (null when the body has none)
    std::string raw;           // the whole body
};

const char* formName(Envelope::Form form);

// Percent-decodes |in|. With |plusIsSpace| a '+' becomes a space, otherwise a '+' is an error.
bool percentDecode(const std::string& in, bool plusIsSpace, std::string& out, std::string& err);

// "c=<percent-encoded JSON>" with an optional trailing CR LF; only RFC 3986 unreserved characters and
// escapes are allowed in the value.
bool parseCForm(const std::string& body, std::string& jsonText, std::string& err);

// Extracts the boundary from a multipart/form-data Content-Type; false when it is not one.
bool multipartBoundary(const std::string& contentType, std::string& boundary);

bool parseMultipart(const std::string& body, const std::string& boundary, bool& leadingCrLf,
                    std::vector<Part>& parts, std::string& err);

// Parses a JSON text that must hold one object (strict: no comments, no trailing data).
bool parseJsonObject(const std::string& text, Json::Value& out, std::string& err);

// Parses the body of an old-API command: multipart when |contentType| says so, otherwise the "c=" form.
// The JSON comes from part "c", or from a lone part "media". The body becomes |env.raw| (moved in
// by a caller that no longer needs it).
bool parseCommandEnvelope(const std::string& contentType, std::string body, Envelope& env, std::string& err);

using FormFields = std::vector<std::pair<std::string, std::string>>;

// "k=v&k=v". With |decode| keys and values are percent-decoded ('+' = space); without, taken as sent.
bool parseForm(const std::string& body, bool decode, FormFields& fields, std::string& err);
// Value of the first field |key|; false when absent.
bool formValue(const FormFields& fields, const std::string& key, std::string& value);

bool isValidUtf8(const std::string& s);
std::string base64(const std::string& data);
// Standard base64 (with or without padding) into |out|; false on a character outside the alphabet.
bool decodeBase64(const std::string& in, std::string& out);
// |bytes| bytes of the system's random source as lower-case hex (tokens, ids).
std::string randomHex(size_t bytes);
std::string jsonText(const Json::Value& v);  // compact, UTF-8 kept

}  // namespace devcloud
