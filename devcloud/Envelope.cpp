/*
 * Turns request bodies into JSON values and field lists, and produces the texts sent back. The
 * main path is parseCommandEnvelope(): the Content-Type selects multipart or a percent-encoded
 * "c=" form, the chosen text is kept in jsonText, and parseJsonObject() makes the object from it.
 * Functions that take |err| stop at the first departure from the expected form and describe it
 * there, and their other outputs may then be partly filled. The remaining helpers cover plain
 * forms, UTF-8, base64, compact JSON and random hex. The JSON reader and writer are kept per
 * thread, so no locking is needed.
 */
#include "Envelope.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <openssl/rand.h>

namespace devcloud {

namespace {

// Gives -1 for a character that is not a hex digit; percentDecode() relies on the sign to detect a
// bad escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F can have.
bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Works byte by byte and keeps the length, so a position found in the lowered text also fits the
// original. multipartBoundary() depends on that.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Strips spaces and tabs but not CR or LF. A blank text gives an empty one.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The size test comes first because compare() throws when |pos| is past the end; with it, any
// |pos| simply gives false.
bool startsWith(const std::string& s, size_t pos, const std::string& prefix) {
    return s.size() >= pos + prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
}

// Splits "form-data; name=\"c\"; filename=\"data\"" into its first token and its parameters.
bool parseDisposition(const std::string& value, Part& part, std::string& err) {
    std::vector<std::string> items;
    size_t start = 0;
    bool quoted = false;
    // Runs one step past the last character so that the final item, which has no ';' after it, is
    // stored too.
    for (size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] == '"')
            quoted = !quoted;
        // A ';' inside quotes belongs to the value: name="a;b" stays one item. Backslash escapes
        // are not interpreted, so each '"' switches the quoted state.
        if (i == value.size() || (value[i] == ';' && !quoted)) {
            items.push_back(trim(value.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (quoted) {
        err = "unterminated quote in Content-Disposition";
        return false;
    }
    if (items.empty() || lower(items[0]) != "form-data") {
        err = "part is not form-data";
        return false;
    }
    bool haveName = false;
    for (size_t i = 1; i < items.size(); ++i) {
        size_t eq = items[i].find('=');
        if (eq == std::string::npos) {
            err = "bad Content-Disposition parameter";
            return false;
        }
        std::string key = lower(trim(items[i].substr(0, eq)));
        std::string val = trim(items[i].substr(eq + 1));
        // Quotes are optional, name=c and name="c" give the same text. The size test keeps a lone
        // '"' from being taken as both ends.
        if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
            val = val.substr(1, val.size() - 2);
        if (key == "name") {
            part.name = val;
            haveName = true;
        } else if (key == "filename") {
            part.filename = val;
        } else {
            // Strict on purpose of the format: an extended parameter such as filename*= has the
            // key "filename*" and is refused, not ignored.
            err = "unknown Content-Disposition parameter " + key;
            return false;
        }
    }
    // Parts are later picked by name, so a missing and an empty name are both errors.
    if (!haveName || part.name.empty()) {
        err = "part without a name";
        return false;
    }
    return true;
}

// |block| is the text between the boundary line and the blank line, without the CRLF pair that
// ends it. An empty block therefore shows up as an empty line and fails.
bool parsePartHeaders(const std::string& block, Part& part, std::string& err) {
    bool haveDisposition = false;
    size_t pos = 0;
    while (pos <= block.size()) {
        size_t end = block.find("\r\n", pos);
        // The last line has no CRLF of its own, as the caller cut the block there.
        if (end == std::string::npos)
            end = block.size();
        std::string line = block.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) {
            err = "empty part header line";
            return false;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            err = "part header without ':'";
            return false;
        }
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            if (haveDisposition) {
                err = "two Content-Disposition headers in one part";
                return false;
            }
            haveDisposition = true;
            if (!parseDisposition(value, part, err))
                return false;
        } else if (name == "content-type") {
            part.contentType = value;
        } else {
            err = "unexpected part header " + name;
            return false;
        }
        // Stops after the last line. A CRLF at the very end of the block would leave one more
        // empty line to read, which is an error above.
        if (end == block.size())
            break;
    }
    if (!haveDisposition) {
        err = "part without Content-Disposition";
        return false;
    }
    return true;
}

}  // namespace

const char* formName(Envelope::Form form) {
    switch (form) {
        case Envelope::Form::C:
            return "c";
        case Envelope::Form::Multipart:
            return "multipart";
        case Envelope::Form::Raw:
            return "raw";
        case Envelope::Form::None:
            break;
    }
    return "none";
}

// Decodes into |out|, which is cleared first. "%41" becomes 4 * 16 + 1 = 65, the letter A. The
// result is bytes and may hold any value, including zero bytes and invalid UTF-8.
bool percentDecode(const std::string& in, bool plusIsSpace, std::string& out, std::string& err) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Both digits must lie inside the text: for "%4" the size is 2, 0 + 2 >= 2 holds, and
            // the escape is reported as truncated.
            if (i + 2 >= in.size()) {
                err = "truncated percent escape";
                return false;
            }
            int h = hexValue(in[i + 1]);
            int l = hexValue(in[i + 2]);
            if (h < 0 || l < 0) {
                err = "bad percent escape";
                return false;
            }
            out.push_back(static_cast<char>(h * 16 + l));
            // Skips the two digits; the loop's own step passes the '%'.
            i += 2;
        } else if (c == '+') {
            // The two encodings differ here: parseForm() reads '+' as a space, while a "c=" value
            // must write a space as %20.
            if (!plusIsSpace) {
                err = "'+' in a percent-encoded value";
                return false;
            }
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return true;
}

bool parseCForm(const std::string& body, std::string& json, std::string& err) {
    if (!startsWith(body, 0, "c=")) {
        err = "body does not start with \"c=\"";
        return false;
    }
    std::string value = body.substr(2);
    // One trailing line break is tolerated and has to go before the check below, which would
    // refuse CR and LF.
    if (value.size() >= 2 && value.compare(value.size() - 2, 2, "\r\n") == 0)
        value.resize(value.size() - 2);
    for (unsigned char c : value) {
        // Everything outside the unreserved set must arrive escaped, so a raw '{', '&' or '+' is
        // an error rather than being passed through.
        if (!isUnreserved(c) && c != '%') {
            err = std::string("character '") + static_cast<char>(c) + "' not allowed in the c= value";
            return false;
        }
    }
    return percentDecode(value, false, json, err);
}

// False means that this is not multipart or that no boundary was given; parseCommandEnvelope()
// then goes on to the form branch, which refuses a multipart type.
bool multipartBoundary(const std::string& contentType, std::string& boundary) {
    std::string ct = lower(contentType);
    if (ct.rfind("multipart/form-data", 0) != 0)
        return false;
    size_t pos = ct.find("boundary=");
    if (pos == std::string::npos)
        return false;
    // Found in the lowered copy but cut from the original, because boundaries are case-sensitive.
    // The 9 is the length of "boundary=".
    boundary = trim(contentType.substr(pos + 9));
    size_t semi = boundary.find(';');
    // Drops parameters that follow, so "boundary=abc; charset=utf-8" gives "abc". This is done
    // before the quotes are removed, while they are still at the ends.
    if (semi != std::string::npos)
        boundary = trim(boundary.substr(0, semi));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    return !boundary.empty();
}

bool parseMultipart(const std::string& body, const std::string& boundary, bool& leadingCrLf,
                    std::vector<Part>& parts, std::string& err) {
    parts.clear();
    size_t pos = 0;
    // A CRLF ahead of the first boundary is accepted and reported to the caller through the flag.
    // Any other text before the boundary is an error.
    leadingCrLf = startsWith(body, 0, "\r\n");
    if (leadingCrLf)
        pos = 2;
    const std::string dashBoundary = "--" + boundary;
    if (!startsWith(body, pos, dashBoundary + "\r\n")) {
        err = "multipart body does not begin with its boundary line";
        return false;
    }
    pos += dashBoundary.size() + 2;
    // The CRLF before a boundary belongs to the delimiter, not to the data, so part data keeps
    // just its own line breaks. Boundary text in the middle of a line does not end a part.
    const std::string delimiter = "\r\n" + dashBoundary;
    for (;;) {
        size_t headersEnd = body.find("\r\n\r\n", pos);
        if (headersEnd == std::string::npos) {
            err = "part headers not terminated";
            return false;
        }
        Part part;
        if (!parsePartHeaders(body.substr(pos, headersEnd - pos), part, err))
            return false;
        pos = headersEnd + 4;
        // The search starts after the blank line, so even a part with empty data needs a CRLF of
        // its own before the next boundary.
        size_t dataEnd = body.find(delimiter, pos);
        if (dataEnd == std::string::npos) {
            err = "multipart body without closing boundary";
            return false;
        }
        part.data = body.substr(pos, dataEnd - pos);
        parts.push_back(std::move(part));
        pos = dataEnd + delimiter.size();
        if (startsWith(body, pos, "--")) {
            pos += 2;
            // After the closing "--" the body must end at once or with a single CRLF.
            if (pos != body.size() && body.compare(pos, std::string::npos, "\r\n") != 0) {
                err = "data after the closing boundary";
                return false;
            }
            return true;
        }
        // Also catches data with a line that merely begins with the boundary: with boundary "ab",
        // a line "--abc" is matched as a delimiter and fails here.
        if (!startsWith(body, pos, "\r\n")) {
            err = "malformed boundary line";
            return false;
        }
        pos += 2;
    }
}

bool parseJsonObject(const std::string& text, Json::Value& out, std::string& err) {
    // A reader keeps parse state, so each thread has its own, made once.
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        // Strict mode refuses comments, duplicate keys and text after the value, which the default
        // reader settings let through.
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        err = "JSON does not parse: " + errors;
        // The reader ends its messages with a line break, which would otherwise end up in the
        // error reply.
        while (!err.empty() && (err.back() == '\n' || err.back() == ' '))
            err.pop_back();
        return false;
    }
    // An array passes strict parsing, so the object test has to be made separately.
    if (!value.isObject()) {
        err = "JSON is not an object";
        return false;
    }
    // |out| changes only on success; a caller's default survives a failed parse.
    out.swap(value);
    return true;
}

// Takes the body by value and moves it into env.raw, so the raw bytes stay available to the caller
// even when parsing fails.
bool parseCommandEnvelope(const std::string& contentType, std::string taken, Envelope& env,
                          std::string& err) {
    env = Envelope();
    env.raw = std::move(taken);
    // Refers to the text inside |env|, as |taken| has been moved from.
    const std::string& body = env.raw;
    std::string boundary;
    if (multipartBoundary(contentType, boundary)) {
        env.form = Envelope::Form::Multipart;
        if (!parseMultipart(body, boundary, env.leadingCrLf, env.parts, err))
            return false;
        const Part* c = nullptr;
        const Part* media = nullptr;
        for (const Part& p : env.parts) {
            // The first part of each name wins. The pointers go into env.parts, which must not
            // change while they are in use.
            if (p.name == "c" && !c)
                c = &p;
            if (p.name == "media" && !media)
                media = &p;
        }
        // A part "c" takes precedence. "media" counts as the JSON only when it is the sole part;
        // beside other parts without a "c" the body is refused.
        if (c) {
            env.jsonText = c->data;
        } else if (media && env.parts.size() == 1) {
            env.jsonText = media->data;
        } else {
            err = "multipart body without a part \"c\" or a lone part \"media\"";
            return false;
        }
    } else {
        // A missing Content-Type is treated as a form. The prefix test lets parameters such as ";
        // charset=utf-8" through.
        if (!contentType.empty() && lower(contentType).rfind("application/x-www-form-urlencoded", 0) != 0) {
            err = "unexpected Content-Type " + contentType;
            return false;
        }
        env.form = Envelope::Form::C;
        if (!parseCForm(body, env.jsonText, err))
            return false;
    }
    // An empty text, as from the body "c=", counts as an empty object; the JSON parser would
    // refuse it.
    if (env.jsonText.empty()) {
        env.json = Json::Value(Json::objectValue);
        return true;
    }
    return parseJsonObject(env.jsonText, env.json, err);
}

// Keeps the fields in their order and keeps duplicates. With |decode| false the keys and values
// are stored as received.
bool parseForm(const std::string& body, bool decode, FormFields& fields, std::string& err) {
    fields.clear();
    std::string text = body;
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
        text.resize(text.size() - 2);
    // An empty body is a valid form without fields.
    if (text.empty())
        return true;
    size_t pos = 0;
    // The <= makes a trailing '&' visible: "a=1&" leaves one empty item at the end, which is
    // refused. After the last item |pos| is size + 1 and the loop ends.
    while (pos <= text.size()) {
        size_t amp = text.find('&', pos);
        if (amp == std::string::npos)
            amp = text.size();
        std::string item = text.substr(pos, amp - pos);
        size_t eq = item.find('=');
        // An empty value is fine, an empty key is not. Just the first '=' splits, so "a=b=c" gives
        // the value "b=c".
        if (item.empty() || eq == std::string::npos || eq == 0) {
            err = "malformed form field";
            return false;
        }
        std::string key = item.substr(0, eq);
        std::string value = item.substr(eq + 1);
        if (decode) {
            // Decoded after splitting, so an escaped %26 or %3D in a value is not taken for a
            // separator.
            std::string k, v;
            if (!percentDecode(key, true, k, err) || !percentDecode(value, true, v, err))
                return false;
            key = k;
            value = v;
        }
        fields.emplace_back(key, value);
        pos = amp + 1;
    }
    return true;
}

// Returns the first match among duplicates, and leaves |value| alone when the key is absent.
bool formValue(const FormFields& fields, const std::string& key, std::string& value) {
    for (const auto& f : fields) {
        if (f.first == key) {
            value = f.second;
            return true;
        }
    }
    return false;
}

// The lead byte gives the number of continuation bytes |n| and the top bits of the code point;
// each continuation byte adds six more. E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
// Empty text is valid.
bool isValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        unsigned int cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            // A continuation byte without a lead byte, or a byte from 0xF8 up.
            return false;
        }
        // The last continuation byte is at i + n and must exist, so a sequence cut off by the end
        // of the text is refused before it is read.
        if (i + n >= s.size())
            return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms (C0 80 decodes to 0, which needs one byte), values above 0x10FFFF
        // and the surrogate range, none of which UTF-8 permits.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Accepts the standard alphabet without line breaks or spaces. On failure |out| may hold the bytes
// decoded so far.
bool decodeBase64(const std::string& in, std::string& out) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    size_t padding = 0;
    for (char c : in) {
        if (c == '=') {
            ++padding;
            continue;
        }
        // '=' may stand only at the end, so a data character after it is an error.
        if (padding)
            return false;
        int v = value(c);
        if (v < 0)
            return false;
        // Each character adds six bits, and a byte is taken as soon as eight are waiting. For
        // "TWE=", T and W give 12 bits: 1238 >> 4 is 77, 'M', with four bits left over; E then
        // completes 'a'. Old bits shifted out at the top have already been written.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return padding <= 2;
}

std::string base64(const std::string& data) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    while (i + 2 < data.size()) {
        // The casts to unsigned char matter: a negative char would be sign-extended and overwrite
        // the bits of its neighbours.
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                     (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
        i += 3;
    }
    // One byte left fills two characters and two '=': "M" gives "TQ==". Two bytes left fill three
    // characters and one '='.
    if (i + 1 == data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        unsigned v =
            (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string jsonText(const Json::Value& v) {
    // A writer keeps state while it writes, so each thread has its own, made once.
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        // No indentation puts the whole value on one line.
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    std::ostringstream out;
    writer->write(v, &out);
    return out.str();
}

// Gives two lowercase digits per byte, so randomHex(16) has 32 characters.
std::string randomHex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    // Throws instead of returning, so a caller can't go on with a buffer that was not filled with
    // random bytes.
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
        throw std::runtime_error("RAND_bytes failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        // High half first: 0xA3 becomes "a3".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace devcloud
