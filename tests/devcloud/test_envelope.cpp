// The raw body parser of devcloud: the forms the client sends and what it rejects.
#include <gtest/gtest.h>

#include "Envelope.h"

namespace {

// Feeds hand-built request bodies to the parsers and checks the extracted JSON, parts and fields,
// or the refusal. Multipart bodies are glued from the constants below: an opening with the c
// header, the c text, the media header, the media data and the closing line. The constants are
// built from one another and initialized top to bottom, so their order matters. One table drives
// parseCommandEnvelope; two further tests call parseMultipart and parseForm on their own.
const std::string kBoundary = std::string(27, '-') + "901366515E0B474d822B0DCB47775431";
const std::string kBoundaryLine = "--" + kBoundary;
const std::string kContentType = "multipart/form-data; boundary=" + kBoundary;
const std::string kPre = kBoundaryLine + "\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n";
// The CRLF in front ends the data of the part before it. When this piece opens the body, the same
// two bytes are the leading CRLF that parseMultipart reports.
const std::string kMid = "\r\n" + kBoundaryLine +
                         "\r\nContent-Disposition: form-data; name=\"media\"; filename=\"data\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\n";
const std::string kApp = "\r\n" + kBoundaryLine + "--\r\n";

// For a rejected row the test stops after the error text, so form and json are compared for
// accepted rows alone.
struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    bool ok;
    devcloud::Envelope::Form form;
    std::string json;  // expected JSON text when ok
};

// gtest finds this overload by argument lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class EnvelopeTable : public ::testing::TestWithParam<Case> {};

TEST_P(EnvelopeTable, ParsesOrRejects) {
    const Case& c = GetParam();
    devcloud::Envelope env;
    std::string err;
    bool ok = devcloud::parseCommandEnvelope(c.contentType, c.body, env, err);
    ASSERT_EQ(ok, c.ok) << err;
    if (!ok) {
        EXPECT_FALSE(err.empty());
        return;
    }
    EXPECT_EQ(env.form, c.form);
    EXPECT_EQ(env.jsonText, c.json);
    // Needed beside the text comparison: the empty c form has an empty jsonText but must still
    // yield an object.
    EXPECT_TRUE(env.json.isObject());
}

// The explicit length is needed because the first byte is zero, which would end a plain C string
// at once. CRLF and two dashes inside the data look like the start of a delimiter and must not end
// the part.
const std::string kChunk("\x00\x01\xff\r\n--binary", 12);

// Media alone carries the JSON itself; after a c part it is chunk data and the JSON comes from c.
// A plus sign is refused here, though parseForm turns it into a space. The names become test
// names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Forms, EnvelopeTable,
    ::testing::Values(
        Case{"cFormWithCrLf", "", "c=%7B%22a%22%3A1%7D\r\n", true, devcloud::Envelope::Form::C, "{\"a\":1}"},
        Case{"cFormWithoutCrLf", "application/x-www-form-urlencoded", "c=%7B%22a%22%3A%22b%20c%22%7D", true,
             devcloud::Envelope::Form::C, "{\"a\":\"b c\"}"},
        Case{"cFormEmptyIsEmptyObject", "", "c=\r\n", true, devcloud::Envelope::Form::C, ""},
        Case{"cFormUtf8", "", "c=%7B%22n%22%3A%22%E4%B8%AD%22%7D\r\n", true, devcloud::Envelope::Form::C,
             "{\"n\":\"\xE4\xB8\xAD\"}"},
        Case{"mediaWithLeadingCrLf", kContentType, kMid + "{\"big\":true}" + kApp, true,
             devcloud::Envelope::Form::Multipart, "{\"big\":true}"},
        Case{"chunkCThenMedia", kContentType, kPre + "{\"command\":300}" + kMid + kChunk + kApp, true,
             devcloud::Envelope::Form::Multipart, "{\"command\":300}"},
        Case{"plusRejected", "", "c=%7B%22a%22%3A%22b+c%22%7D\r\n", false, devcloud::Envelope::Form::None,
             ""},
        Case{"rawJsonRejected", "", "c={\"a\":1}\r\n", false, devcloud::Envelope::Form::None, ""},
        Case{"badEscapeRejected", "", "c=%7G\r\n", false, devcloud::Envelope::Form::None, ""},
        Case{"truncatedEscapeRejected", "", "c=%7\r\n", false, devcloud::Envelope::Form::None, ""},
        Case{"notCRejected", "", "d=%7B%7D\r\n", false, devcloud::Envelope::Form::None, ""},
        Case{"arrayRejected", "", "c=%5B1%5D\r\n", false, devcloud::Envelope::Form::None, ""},
        Case{"trailingDataRejected", "", "c=%7B%7Dx\r\n", false, devcloud::Envelope::Form::None, ""},
        Case{"jsonContentTypeRejected", "application/json", "c=%7B%7D", false, devcloud::Envelope::Form::None,
             ""},
        Case{"multipartWithoutCloseRejected", kContentType, kMid + "{}", false,
             devcloud::Envelope::Form::None, ""},
        Case{"multipartOtherBoundaryRejected", "multipart/form-data; boundary=xyz", kMid + "{}" + kApp, false,
             devcloud::Envelope::Form::None, ""},
        Case{"partWithoutNameRejected", kContentType,
             "\r\n" + kBoundaryLine + "\r\nContent-Disposition: form-data\r\n\r\n{}" + kApp, false,
             devcloud::Envelope::Form::None, ""},
        Case{"mediaBesideOtherPartsRejected", kContentType,
             kMid + "{}" + "\r\n" + kBoundaryLine +
                 "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1" + kApp,
             false, devcloud::Envelope::Form::None, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Envelope, MultipartKeepsLeadingCrLfAndBinaryPartData) {
    bool leadingCrLf = false;
    std::vector<devcloud::Part> parts;
    std::string err;
    ASSERT_TRUE(
        devcloud::parseMultipart(kPre + "{}" + kMid + kChunk + kApp, kBoundary, leadingCrLf, parts, err))
        << err;
    EXPECT_FALSE(leadingCrLf);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "c");
    EXPECT_EQ(parts[1].name, "media");
    EXPECT_EQ(parts[1].filename, "data");
    EXPECT_EQ(parts[1].contentType, "application/octet-stream");
    EXPECT_EQ(parts[1].data, kChunk);

    ASSERT_TRUE(devcloud::parseMultipart(kMid + "{}" + kApp, kBoundary, leadingCrLf, parts, err)) << err;
    EXPECT_TRUE(leadingCrLf);
}

// Fields are split at & and = before decoding, so p%26w%3Dd%25+x stays one value and becomes
// "p&w=d% x". Without decoding, t%41 is kept as sent instead of turning into tA. An empty field
// between two & fails the whole form.
TEST(Envelope, FormFieldsDecodeOnlyWhenAsked) {
    devcloud::FormFields fields;
    std::string err, value;
    ASSERT_TRUE(devcloud::parseForm("username=a b&password=p%26w%3Dd%25+x", true, fields, err)) << err;
    ASSERT_TRUE(devcloud::formValue(fields, "password", value));
    EXPECT_EQ(value, "p&w=d% x");
    ASSERT_TRUE(devcloud::parseForm("accessToken=t%41", false, fields, err));
    ASSERT_TRUE(devcloud::formValue(fields, "accessToken", value));
    EXPECT_EQ(value, "t%41");
    EXPECT_FALSE(devcloud::parseForm("a=1&&b=2", true, fields, err));
}

}  // namespace
