// The chunk commands of the devcloud program, through the test fixture: a file registered with command
// 100, its chunks uploaded with 300 and fetched with 1200, with the byte counters of the control API.
#include <gtest/gtest.h>

#include <httplib.h>
#include <json/json.h>

#include <string>

#include <QJsonObject>

#include "Checksum.h"
#include "Envelope.h"
#include "common/support/CommandForm.h"
#include "common/support/DevCloud.h"
#include "common/support/DevCloudJson.h"

namespace {

using kdtest::commandForm;
using kdtest::kFormContentType;
using kdtest::multipartCommand;
using kdtest::multipartContentType;
using kdtest::parseJson;

// Both later commands depend on the ids handed out by the registration, so the order 100, 300,
// 1200 is fixed. No commit is sent in between: the chunk is fetched from a file that is only
// registered.
TEST(DevCloudProgramChunks, ARegisteredChunkGoesUpAndComesBack) {
    kdtest::DevCloud cloud;
    ASSERT_TRUE(cloud.isRunning());
    cloud.addUser("carol", "pw", 6060);
    const std::string token = cloud.issueTokens("carol").value("accessToken").toString().toStdString();
    httplib::Client client("127.0.0.1", cloud.httpPort());
    httplib::Headers headers{{"accessToken", token}, {"tuid", "0"}, {"ts", "0"}};
    // The shared headers are copied for each request because httplib's header map keeps
    // duplicates: adding "t" to the shared map would leave the earlier command numbers in it.
    auto post = [&](int t, const std::string& body, const std::string& contentType) {
        httplib::Headers h = headers;
        h.emplace("t", std::to_string(t));
        return client.Post("/clouddrive", h, body, contentType.c_str());
    };

    std::string data(100000, '\0');
    // 13 shares no factor with 256, so all byte values occur, zero bytes and values above 127
    // included: 0, 13, ... 247, then 260 % 256 = 4.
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
    // -1 on both sides: the only chunk has no neighbour, and the gener flags have nothing to refer
    // to.
    chunk["pre"] = -1;
    chunk["generPre"] = false;
    chunk["next"] = -1;
    chunk["generNext"] = false;
    Json::Value file(Json::objectValue);
    file["dirId"] = 0;
    // The single chunk is the whole content, so file and chunk carry the same digest.
    file["md5"] = md5;
    file["fileName"] = "one";
    file["extension"] = "bin";
    file["size"] = static_cast<Json::Int64>(data.size());
    file["chunks"].append(chunk);
    Json::Value req(Json::objectValue);
    req["files"].append(file);
    httplib::Result res = post(100, commandForm(devcloud::jsonText(req)), kFormContentType);
    // A result without a response converts to false; the lines below dereference it.
    ASSERT_TRUE(res);
    ASSERT_FALSE(res->has_header("e")) << res->get_header_value("e") << " " << res->body;
    Json::Value reg = parseJson(res->body)["files"][0];
    const std::string fileId = std::to_string(reg["id"].asInt64());
    const std::string chunkId = std::to_string(reg["chunks"][0]["id"].asInt64());

    // The size written into the text has to stay equal to the length of data.
    const std::string upload =
        multipartCommand("{\"command\":300,\"files\":[{\"chunks\":[{\"id\":" + chunkId +
                             ",\"size\":100000}],\"id\":" + fileId + "}]}",
                         data);
    res = post(300, upload, multipartContentType());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("t"), "400");
    EXPECT_FALSE(res->has_header("e")) << res->get_header_value("e") << " " << res->body;

    const std::string json =
        "{\"command\":1200,\"files\":[{\"chunks\":[{\"id\":" + chunkId + "}],\"id\":" + fileId + "}]}";
    res = post(1200, commandForm(json), kFormContentType);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("t"), "1300");
    EXPECT_FALSE(res->has_header("e"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 100000 binary bytes.
    EXPECT_TRUE(res->body == data);

    QJsonObject bytes = cloud.counters().value("bytes").toObject();
    // Exactly the chunk's bytes are expected, so the JSON and the multipart framing around them
    // must not be counted here.
    EXPECT_EQ(bytes.value("chunkIn").toDouble(), 100000.0);
    EXPECT_EQ(bytes.value("chunkOut").toDouble(), 100000.0);
}

}  // namespace
