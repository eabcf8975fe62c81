// The chunk commands of the devcloud program, through the test fixture: a file registered with command
// 100, its chunks uploaded with 300 and fetched with 1200, with the byte counters of the control API.
#include <gtest/gtest.h>

#include <httplib.h>
#include <json/json.h>

#include <string>

#include <QJsonObject>

#include "Checksum.h"
#include "Envelope.h"
#include "common/support/DevCloud.h"

namespace {

const char* const kBoundary = "---------------------------901366515E0B474d822B0DCB47775431";

std::string percent(const std::string& text) {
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

Json::Value parse(const std::string& text) {
    Json::Value v;
    std::string err;
    EXPECT_TRUE(devcloud::parseJsonObject(text, v, err)) << err << ": " << text;
    return v;
}

TEST(DevCloudProgramChunks, ARegisteredChunkGoesUpAndComesBack) {
    kdtest::DevCloud cloud;
    ASSERT_TRUE(cloud.isRunning());
    cloud.addUser("carol", "pw", 6060);
    const std::string token = cloud.issueTokens("carol").value("accessToken").toString().toStdString();
    httplib::Client client("127.0.0.1", cloud.httpPort());
    httplib::Headers headers{{"accessToken", token}, {"tuid", "0"}, {"ts", "0"}};
    auto post = [&](int t, const std::string& body, const std::string& contentType) {
        httplib::Headers h = headers;
        h.emplace("t", std::to_string(t));
        return client.Post("/clouddrive", h, body, contentType.c_str());
    };

    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13 % 256);
    const std::string md5 = devcloud::md5Hex(data.data(), data.size());
    Json::Value chunk(Json::objectValue);
    chunk["checkSum"] = devcloud::weakChecksum(data.data(), data.size());
    chunk["md5"] = md5;
    chunk["size"] = static_cast<Json::Int64>(data.size());
    chunk["needUpload"] = true;
    chunk["operation"] = 1;
    chunk["index"] = 0;
    chunk["pre"] = -1;
    chunk["generPre"] = false;
    chunk["next"] = -1;
    chunk["generNext"] = false;
    Json::Value file(Json::objectValue);
    file["dirId"] = 0;
    file["md5"] = md5;
    file["fileName"] = "one";
    file["extension"] = "bin";
    file["size"] = static_cast<Json::Int64>(data.size());
    file["chunks"].append(chunk);
    Json::Value req(Json::objectValue);
    req["files"].append(file);
    httplib::Result res =
        post(100, "c=" + percent(devcloud::jsonText(req)) + "\r\n", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    ASSERT_FALSE(res->has_header("e")) << res->get_header_value("e") << " " << res->body;
    Json::Value reg = parse(res->body)["files"][0];
    const std::string fileId = std::to_string(reg["id"].asInt64());
    const std::string chunkId = std::to_string(reg["chunks"][0]["id"].asInt64());

    const std::string line = std::string("--") + kBoundary;
    const std::string upload = line + "\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n" +
                               "{\"command\":300,\"files\":[{\"chunks\":[{\"id\":" + chunkId +
                               ",\"size\":100000}],\"id\":" + fileId + "}]}\r\n" + line +
                               "\r\nContent-Disposition: form-data; name=\"media\"; filename=\"data\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\n" +
                               data + "\r\n" + line + "--\r\n";
    res = post(300, upload, std::string("multipart/form-data; boundary=") + kBoundary);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("t"), "400");
    EXPECT_FALSE(res->has_header("e")) << res->get_header_value("e") << " " << res->body;

    const std::string json =
        "{\"command\":1200,\"files\":[{\"chunks\":[{\"id\":" + chunkId + "}],\"id\":" + fileId + "}]}";
    res = post(1200, "c=" + percent(json) + "\r\n", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("t"), "1300");
    EXPECT_FALSE(res->has_header("e"));
    EXPECT_TRUE(res->body == data);

    QJsonObject bytes = cloud.counters().value("bytes").toObject();
    EXPECT_EQ(bytes.value("chunkIn").toDouble(), 100000.0);
    EXPECT_EQ(bytes.value("chunkOut").toDouble(), 100000.0);
}

}  // namespace
