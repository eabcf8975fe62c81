// The raw endpoint and the byte counters of the devcloud program, through the test fixture.
#include <gtest/gtest.h>

#include <httplib.h>
#include <json/json.h>

#include <string>

#include <QJsonObject>

#include "Checksum.h"
#include "Envelope.h"
#include "common/support/DevCloud.h"
#include "common/support/DevCloudJson.h"

namespace {

using kdtest::parseJson;

// The i / 300 term shifts the pattern every 300 bytes; with i * 7 alone it would repeat every 256
// bytes, and a swapped or doubled block could go unseen. Byte 299 is 2093 % 256 = 45, byte 300 is
// 2101 % 256 = 53.
std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 300) % 256);
    return s;
}

// gtest builds a new fixture for each test, so every test talks to its own DevCloud and finds
// fresh counters.
class RawTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running against a program that did not
    // start.
    void SetUp() override { ASSERT_TRUE(cloud.isRunning()); }

    QJsonObject bytesCounters() { return cloud.counters().value("bytes").toObject(); }

    // Must stay declared before client: members are initialised in this order, and client asks
    // cloud for its port.
    kdtest::DevCloud cloud;
    httplib::Client client{"127.0.0.1", cloud.httpPort()};
};

TEST_F(RawTest, PostedBytesAreCountedAndDiscarded) {
    // The odd 17 bytes keep the length off any power-of-two buffer boundary.
    const std::string body = bytes(3 * 1024 * 1024 + 17);
    httplib::Result res = client.Post("/_control/raw?md5=1", body, "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    Json::Value v = parseJson(res->body);
    EXPECT_EQ(v["size"].asInt64(), static_cast<int64_t>(body.size()));
    EXPECT_EQ(v["md5"].asString(), devcloud::md5Hex(body.data(), body.size()));
    EXPECT_FALSE(v.isMember("stored"));
    // Nothing was stored.
    res = client.Get("/_control/raw");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(bytesCounters().value("rawIn").toDouble(), static_cast<double>(body.size()));
    // The raw endpoint is no API request: not logged, no API bytes.
    EXPECT_EQ(cloud.requests().size(), 0);
    EXPECT_EQ(bytesCounters().value("in").toDouble(), 0.0);
}

TEST_F(RawTest, AStoredBodyComesBackWhole) {
    const std::string body = bytes(5 * 1024 * 1024 + 3);
    httplib::Result res = client.Post("/_control/raw?store=1", body, "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    Json::Value v = parseJson(res->body);
    EXPECT_TRUE(v["stored"].asBool());
    EXPECT_FALSE(v.isMember("md5"));
    // Without a size parameter the GET asks for the stored body; with one, as in the tests below,
    // the body is generated.
    res = client.Get("/_control/raw");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), body.size());
    EXPECT_TRUE(res->body == body);
    // A second store replaces the first.
    res = client.Post("/_control/raw?store=1", std::string("short"), "application/octet-stream");
    ASSERT_TRUE(res);
    res = client.Get("/_control/raw");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "short");
    QJsonObject b = bytesCounters();
    // The 5 is the length of "short": 5242883 + 5 = 5242888 bytes, in each direction, as each
    // stored body was fetched once.
    EXPECT_EQ(b.value("rawIn").toDouble(), static_cast<double>(body.size() + 5));
    EXPECT_EQ(b.value("rawOut").toDouble(), static_cast<double>(body.size() + 5));
}

TEST_F(RawTest, GeneratedBodiesHaveTheAskedSize) {
    // Size 0 is a valid request with an empty body, not an error.
    for (size_t size : {size_t(0), size_t(1), size_t(250), size_t(65536), size_t(3 * 1024 * 1024 + 1)}) {
        SCOPED_TRACE(size);
        httplib::Result res = client.Get(("/_control/raw?size=" + std::to_string(size)).c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // Fatal, because the loop below indexes the body up to size.
        ASSERT_EQ(res->body.size(), size);
        // Byte i of a generated body is i % 251. Only every 4099th byte is looked at; the samples
        // still differ, as 4099 % 251 = 83: 0, 83, 166 and so on.
        for (size_t i = 0; i < size; i += 4099)
            ASSERT_EQ(static_cast<unsigned char>(res->body[i]), i % 251) << i;
    }
    // Negative, non-numeric, empty and far too large sizes are refused. An empty value counts as a
    // given size, so it does not fall back to the stored body.
    for (const char* bad : {"-1", "abc", "", "99999999999999999"}) {
        SCOPED_TRACE(bad);
        httplib::Result res = client.Get((std::string("/_control/raw?size=") + bad).c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
    }
}

TEST_F(RawTest, CountersStartAtZeroAndAreCleared) {
    QJsonObject b = bytesCounters();
    for (const char* name : {"in", "out", "chunkIn", "chunkOut", "rawIn", "rawOut"})
        EXPECT_TRUE(b.contains(name)) << name;
    ASSERT_TRUE(client.Get("/_control/raw?size=1000"));
    EXPECT_EQ(bytesCounters().value("rawOut").toDouble(), 1000.0);
    int status = 0;
    cloud.control("DELETE", "/_control/counters", QJsonObject(), &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(bytesCounters().value("rawOut").toDouble(), 0.0);
    // Ten new bytes make the counter non-zero again; otherwise the zero after the reset would
    // prove nothing.
    ASSERT_TRUE(client.Get("/_control/raw?size=10"));
    cloud.control("POST", "/_control/reset", QJsonObject(), &status);
    EXPECT_EQ(bytesCounters().value("rawOut").toDouble(), 0.0);
}

}  // namespace
