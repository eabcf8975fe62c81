// devcloud's model end to end: the commands over HTTP with the response commands, the control routes
// that seed and change the model, and the push items a change announces.
#include <gtest/gtest.h>

#include <httplib.h>
#include <json/json.h>

#include <random>
#include <set>
#include <string>

#include "Checksum.h"
#include "Envelope.h"
#include "common/support/CommandForm.h"
#include "common/support/DevCloud.h"
#include "common/support/DevCloudJson.h"

namespace {

using kdtest::commandForm;
using kdtest::DevCloud;
using kdtest::kFormContentType;
using kdtest::parseJson;

// The control requests below spell this id out as 4242 inside their JSON, so a new value here has
// to be put there too. It serves both as the user id and as the id of Alice's personal space.
constexpr int64_t kAlice = 4242;

// The control API's pattern bytes (see README, "Model").
std::string pattern(size_t size, uint64_t seed) {
    // The generator is SplitMix64. Each step yields one 64-bit word, written low byte first, so
    // the result is the same on hosts of either byte order.
    std::string out(size, '\0');
    uint64_t state = seed;
    for (size_t i = 0; i < size; i += 8) {
        // The state moves on before it is mixed, so seed 0 does not begin with a block of zeros.
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The second condition cuts the last word short when the size is no multiple of 8: for
        // size 10 the second word gives only bytes 8 and 9.
        for (size_t k = 0; k < 8 && i + k < size; ++k)
            out[i + k] = static_cast<char>((z >> (8 * k)) & 0xFF);
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so each test talks to its own DevCloud and no
// folders, ids or messages carry over between tests.
class ModelHttp : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can rely on a running
    // server and a token that is not empty.
    void SetUp() override {
        ASSERT_TRUE(cloud.isRunning());
        cloud.addUser("alice", "pw", kAlice, "Alice");
        token = cloud.issueTokens("alice").value("accessToken").toString().toStdString();
        ASSERT_FALSE(token.empty());
    }

    // A missing header reads as an empty string, so e alone cannot tell "no e" from "empty e";
    // hasE keeps the two apart.
    struct Reply {
        int status = 0;
        std::string t;
        std::string e;
        bool hasE = false;
        Json::Value body;
        std::string text;
    };

    // The token sent is Alice's whatever tuid is. The tuid header picks the space the command
    // works on, so passing a team's id makes Alice act inside that team area.
    Reply command(int t, const std::string& json, int64_t tuid = kAlice) {
        httplib::Headers headers{
            {"tuid", std::to_string(tuid)}, {"accessToken", token}, {"t", std::to_string(t)}, {"ts", "0"}};
        auto res = client.Post("/clouddrive", headers, commandForm(json), kFormContentType);
        Reply r;
        // ASSERT macros need a void function, so a lost reply is recorded with ADD_FAILURE and a
        // Reply with status 0 goes back to the test.
        if (!res) {
            ADD_FAILURE() << "no reply to command " << t;
            return r;
        }
        r.status = res->status;
        r.t = res->get_header_value("t");
        r.hasE = res->has_header("e");
        r.e = res->get_header_value("e");
        r.text = res->body;
        // An empty body is not parsed; body then stays a null Json::Value.
        if (!r.text.empty())
            r.body = parseJson(r.text);
        return r;
    }

    // The body is parsed for refusals as well, so a test that expects 400 can still read the e
    // member of the answer.
    Json::Value control(const std::string& path, const std::string& json, int expectStatus = 200) {
        auto res = client.Post(path, json, "application/json");
        if (!res) {
            ADD_FAILURE() << "no reply from " << path;
            return Json::Value();
        }
        EXPECT_EQ(res->status, expectStatus) << path << " " << res->body;
        return parseJson(res->body);
    }

    DevCloud cloud;
    // Members are initialised in the order of their declaration. The client asks cloud for its
    // port, so cloud has to stay declared above it.
    httplib::Client client{"127.0.0.1", cloud.httpPort()};
    std::string token;
};

// The commands run one after another on the same space and the exact bodies hold only while it
// stays empty. Operation 5 on "/x" is a lookup, not a creation, so it leaves nothing behind for
// the rows after it.
TEST_F(ModelHttp, CommandsAnswerTheirResponseCommandWithoutE) {
    struct Row {
        int t;
        std::string json;
        std::string rsp;
        // The comparison is on raw text, so member order and spacing count too.
        std::string body;  // exact reply for an empty space, or "" to skip
    };
    // An item that fails inside a list is no refusal of the command: looking up the missing "/x"
    // answers id 0 and suc false, still without an e header.
    const Row rows[] = {
        {1, "{}", "2", R"({"dirs":[],"files":[]})"},
        {3, "{}", "4", ""},
        {5, "{}", "6", ""},
        {10, R"({"dirs":[{"name":"/x","operation":5}]})", "20", R"({"dirs":[{"id":0,"suc":false}]})"},
        {50, R"({"dirs":[{"id":0}]})", "60", R"({"dirs":[],"files":[]})"},
        {1000, R"({"files":[{"id":1,"operation":1}]})", "1100",
         R"({"files":[{"id":0,"md5":"","size":0,"suc":false,"version":0}]})"},
        {1800, R"({"specify":"true"})", "1900", ""},
        {3000, "{}", "3100", R"({"groups":[]})"},
        {4000, "{}", "4100", R"({"messages":[]})"},
        {8000, "{}", "8100", R"({"dirs":[]})"},
        {28000, "{}", "29000", R"({"result":false})"},
    };
    for (const Row& row : rows) {
        Reply r = command(row.t, row.json);
        EXPECT_EQ(r.status, 200) << row.t;
        EXPECT_EQ(r.t, row.rsp) << row.t;
        EXPECT_FALSE(r.hasE) << row.t << " e=" << r.e << " " << r.text;
        if (!row.body.empty()) {
            EXPECT_EQ(r.text, row.body) << row.t;
        }
    }
    Reply stamp = command(5, "{}");
    // The bound is a time in milliseconds, in September 2020. A stamp counted in seconds would be
    // about a thousand times smaller and fail.
    EXPECT_GT(stamp.body["modifiedTime"].asInt64(), 1600000000000LL);
}

// A refusal still comes with HTTP status 200 and the usual response command; only the e header
// tells it from a success.
TEST_F(ModelHttp, RefusalsCarryEAndTheResponseCommand) {
    struct Row {
        int t;
        std::string json;
        int64_t tuid;
        std::string e;
        std::string rsp;
    };
    // The first two rows are bad requests, a forbidden name and an empty file list, and give 1.
    // The last two give -600: one names a space nobody has made, the other sends command 3200 to
    // Alice's personal space.
    const Row rows[] = {
        {10, R"({"dirs":[{"name":"..","operation":1}]})", kAlice, "1", "20"},
        {100, R"({"files":[]})", kAlice, "1", "200"},
        {1, "{}", 987654321, "-600", "2"},
        {3200, "{}", kAlice, "-600", "3300"},
    };
    for (const Row& row : rows) {
        Reply r = command(row.t, row.json, row.tuid);
        EXPECT_EQ(r.status, 200) << row.t;
        EXPECT_EQ(r.e, row.e) << row.t;
        EXPECT_EQ(r.t, row.rsp) << row.t;
    }
}

TEST_F(ModelHttp, SeededFilesCarryTheirChunkTable) {
    // Two full chunks and a rest of 77 bytes make three table entries, so both the full size and
    // the short tail are checked.
    const size_t size = static_cast<size_t>(devcloud::kChunkSize) * 2 + 77;
    Json::Value seeded =
        control("/_control/model/files", R"({"space":4242,"path":"/big/p.bin","pattern":{"size":)" +
                                             std::to_string(size) + R"(,"seed":9}})");
    const int64_t id = seeded["id"].asInt64();
    ASSERT_GT(id, 0);
    EXPECT_EQ(seeded["version"].asInt64(), 1);
    EXPECT_EQ(seeded["size"].asInt64(), static_cast<int64_t>(size));
    // The same size and seed are run through the local generator, so the expected digests do not
    // depend on anything the server sent.
    const std::string bytes = pattern(size, 9);
    const std::vector<devcloud::ChunkDigest> expected = devcloud::chunkTable(bytes.data(), bytes.size());

    // Operation 3 asks for the chunk table of the given version.
    Reply t = command(1000, R"({"files":[{"id":)" + std::to_string(id) + R"(,"version":1,"operation":3}]})");
    ASSERT_FALSE(t.hasE) << t.text;
    const Json::Value& chunks = t.body["files"][0]["chunks"];
    // This has to be an ASSERT, since the loop below indexes three entries.
    ASSERT_EQ(chunks.size(), 3u);
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        EXPECT_EQ(chunks[i]["size"].asInt64(), expected[i].size);
        EXPECT_EQ(chunks[i]["md5"].asString(), expected[i].md5);
        EXPECT_EQ(chunks[i]["checkSum"].asUInt(), expected[i].checkSum);
    }
    Reply tree = command(1, "{}");
    ASSERT_EQ(tree.body["files"].size(), 1u);
    EXPECT_EQ(tree.body["files"][0]["md5"].asString(), devcloud::md5Hex(bytes.data(), bytes.size()));
    // Seeding "/big/p.bin" also made the parent folder, which no request created on its own.
    EXPECT_EQ(tree.body["dirs"][0]["name"].asString(), "big");

    auto content = client.Get("/_control/model/content?space=4242&file=" + std::to_string(id) + "&version=1");
    ASSERT_TRUE(content);
    EXPECT_EQ(content->status, 200);
    // EXPECT_TRUE on the comparison keeps a failure from printing the whole binary content, as
    // EXPECT_EQ would.
    EXPECT_TRUE(content->body == bytes);
}

// The bytes all lie in 0x80 to 0xFF, where a plain char may be negative. A checksum that adds
// signed values on one side and unsigned on the other would show up here.
TEST_F(ModelHttp, RawSeedingTakesBytesWithTheHighBitSet) {
    std::string bytes(5000, '\0');
    // The fixed seed gives the same bytes on each run.
    std::mt19937 rng(5);
    for (char& c : bytes)
        c = static_cast<char>(0x80 | (rng() & 0x7F));
    // The path is percent-encoded UTF-8, with %C3%A9 for é. The lookup further down sends the same
    // name as plain UTF-8 in JSON and must find the same id.
    auto res = client.Post("/_control/model/files/raw?space=4242&path=/r%C3%A9.dat", bytes,
                           "application/octet-stream");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const int64_t id = parseJson(res->body)["id"].asInt64();
    Reply t = command(1000, R"({"files":[{"id":)" + std::to_string(id) + R"(,"version":1,"operation":3}]})");
    ASSERT_EQ(t.body["files"][0]["chunks"].size(), 1u);
    EXPECT_EQ(t.body["files"][0]["chunks"][0]["checkSum"].asUInt(),
              devcloud::weakChecksum(bytes.data(), bytes.size()));
    Reply info = command(1000, R"({"files":[{"fileName":"/ré.dat","operation":4}]})");
    EXPECT_TRUE(info.body["files"][0]["suc"].asBool()) << info.text;
    EXPECT_EQ(info.body["files"][0]["id"].asInt64(), id);
}

// The file goes from /a/b/n.txt to /a/b/m.md by the rename and then to /b/m.md by moving its
// folder to the root.
TEST_F(ModelHttp, ChangesFromAnotherClientShowInTheTreeAndStamp) {
    control("/_control/model/folders", R"({"space":4242,"path":"/a/b"})");
    control("/_control/model/files", R"({"space":4242,"path":"/a/b/n.txt","text":"hi"})");
    // The stamp is read after the seeding, so the later comparison covers just the rename and the
    // move.
    const int64_t before = command(5, "{}").body["modifiedTime"].asInt64();
    // For a rename "to" is a bare name; for the move below it is the path of the new parent
    // folder.
    control("/_control/model/change", R"({"space":4242,"op":"rename","path":"/a/b/n.txt","to":"m.md"})");
    control("/_control/model/change", R"({"space":4242,"op":"move","path":"/a/b","to":"/"})");
    EXPECT_GT(command(5, "{}").body["modifiedTime"].asInt64(), before);
    Reply info = command(1000, R"({"files":[{"fileName":"/b/m.md","operation":4}]})");
    EXPECT_TRUE(info.body["files"][0]["suc"].asBool()) << info.text;
    control("/_control/model/change", R"({"space":4242,"op":"remove","path":"/b"})");
    Reply tree = command(1, "{}");
    // Removing /b takes the file in it along, and only the emptied /a is left.
    EXPECT_EQ(tree.body["files"].size(), 0u);
    EXPECT_EQ(tree.body["dirs"].size(), 1u);
    Json::Value bad =
        control("/_control/model/change", R"({"space":4242,"op":"remove","path":"/nope"})", 400);
    EXPECT_EQ(bad["e"].asString(), "1");
}

// The test-only plant route takes names every other route refuses, and the tree lists them
// whole; a planted file can be fetched like any other.
TEST_F(ModelHttp, PlantedNamesPassUncheckedAndAreListedWhole) {
    control("/_control/model/folders", R"({"space":4242,"path":"/ok"})", 200);
    // The raw string keeps both backslashes and JSON reads them as one, so the name sent is a\b.
    // The ordinary route refuses it.
    control("/_control/model/files", R"({"space":4242,"path":"/a\\b","text":"x"})", 400);
    const int64_t dir =
        control("/_control/model/plant", R"({"space":4242,"name":"..","folder":true})")["id"].asInt64();
    control("/_control/model/plant", R"({"space":4242,"dirId":)" + std::to_string(dir) +
                                         R"(,"name":"safe.txt\u0000x","text":"planted"})");
    const int64_t dots =
        control("/_control/model/plant", R"({"space":4242,"name":".","text":"d"})")["id"].asInt64();
    control("/_control/model/plant", R"({"space":4242,"name":"..","folder":true})", 400);  // in use
    const int64_t file =
        control("/_control/model/files", R"({"space":4242,"path":"/plain.txt","text":"p"})")["id"].asInt64();
    // With an id instead of a folder or text, the route gives the existing file a new name, so
    // /plain.txt becomes a\b.
    control("/_control/model/plant", R"({"space":4242,"id":)" + std::to_string(file) + R"(,"name":"a\\b"})");
    Reply tree = command(1, "{}");
    std::set<std::string> dirs;
    for (const Json::Value& d : tree.body["dirs"])
        dirs.insert(d["name"].asString());
    EXPECT_EQ(dirs, (std::set<std::string>{"ok", ".."}));
    std::set<std::string> files;
    for (const Json::Value& f : tree.body["files"])
        files.insert(f["fileName"].asString() + "|" + f["extension"].asString());
    // The length 10 is needed because a C string would end at the zero byte: "safe", the bar,
    // "txt", the zero and "x" make 4+1+3+1+1. The name "." is not split and has an empty
    // extension.
    EXPECT_EQ(files, (std::set<std::string>{std::string("safe|txt\0x", 10), ".|", "a\\b|"}));
    Reply info = command(1000, R"({"files":[{"id":)" + std::to_string(dots) + R"(,"operation":1}]})");
    EXPECT_TRUE(info.body["files"][0]["suc"].asBool()) << info.text;
}

// The team's id is 2^33 + 1. Cut to 32 bits it would become 1, so a narrowing anywhere on the way
// shows.
TEST_F(ModelHttp, TeamAreasQuotaAndMessagesThroughControl) {
    control("/_control/model/teams",
            R"({"id":8589934593,"name":"大组","members":[{"userId":4242,"role":"reader"}]})");
    control("/_control/model/quota", R"({"space":8589934593,"maxQuota":2048})");
    Reply groups = command(3000, "{}");
    EXPECT_EQ(groups.text, R"({"groups":[{"groupUserId":8589934593,"userNick":"大组"}]})");
    Reply quota = command(1800, R"({"specify":"false"})");
    ASSERT_EQ(quota.body["capacity"].size(), 2u);
    // Entry 0 is the personal space; the team area follows it.
    EXPECT_EQ(quota.body["capacity"][1]["id"].asInt64(), 8589934593LL);
    EXPECT_EQ(quota.body["capacity"][1]["maxQuota"].asInt64(), 2048);
    // Alice is only a reader of this team, so creating a folder there is refused.
    Reply denied = command(10, R"({"dirs":[{"name":"x","operation":1}]})", 8589934593LL);
    EXPECT_EQ(denied.e, "-500");
    EXPECT_EQ(denied.t, "20");
    control("/_control/model/messages", R"({"userId":4242,"message":"m","url":"https://x.test/"})");
    Reply messages = command(4000, "{}");
    EXPECT_EQ(messages.text, R"({"messages":[{"isSSO":false,"message":"m","url":"https://x.test/"}]})");
}

TEST_F(ModelHttp, SixtyFourBitIdsOverTheWire) {
    // The id lies just below 2^53 (9007199254740992). It must be set before the folder is made, as
    // that folder takes it.
    control("/_control/model/config", R"({"nextId":9007199254740000})");
    Reply r = command(10, R"({"dirs":[{"name":"big","operation":1}]})");
    ASSERT_FALSE(r.hasE);
    // The search is in the raw text, because a number written with an exponent could still parse
    // to the right value.
    EXPECT_NE(r.text.find("9007199254740000"), std::string::npos) << r.text;
    Reply look = command(10, R"({"dirs":[{"name":"/big","operation":5}]})");
    EXPECT_EQ(look.body["dirs"][0]["id"].asInt64(), 9007199254740000LL);
}

TEST_F(ModelHttp, ResetForgetsTheModel) {
    control("/_control/model/files", R"({"space":4242,"path":"/f","text":"x"})");
    control("/_control/reset", "");
    // The account and its token are made again, so the command below does not depend on whether
    // the old ones outlive the reset.
    cloud.addUser("alice", "pw", kAlice, "Alice");
    token = cloud.issueTokens("alice").value("accessToken").toString().toStdString();
    EXPECT_EQ(command(1, "{}").text, R"({"dirs":[],"files":[]})");
}

}  // namespace

namespace {

// The push items a change of the model announces reach a long poll of the space's user.
class ModelPush : public ModelHttp {};

// Takes the quoted value after the first "sid", with either kind of quote. In {"sid":"ab12"} the
// key is at 2 and the colon at 6, so the value runs from 8 up to the quote at 12. Without a key,
// colon or closing quote the result is empty.
std::string sidOf(const std::string& connAnswer) {
    const std::string key = "sid";
    size_t at = connAnswer.find(key);
    if (at == std::string::npos)
        return std::string();
    at = connAnswer.find(':', at);
    size_t start = connAnswer.find_first_not_of("'\" :", at);
    size_t end = connAnswer.find_first_of("'\"", start);
    return start == std::string::npos || end == std::string::npos ? std::string()
                                                                  : connAnswer.substr(start, end - start);
}

TEST_F(ModelPush, ChangesReachTheSpacesLongPoll) {
    control("/_control/push/config", R"({"holdMs":3000})");
    // The connection is opened before the changes, so that they are announced to a session that
    // already exists.
    auto conn = client.Get("/sub?cmd=conn&nick=4242");
    ASSERT_TRUE(conn);
    const std::string sid = sidOf(conn->body);
    ASSERT_FALSE(sid.empty()) << conn->body;

    control("/_control/model/folders", R"({"space":4242,"path":"/pushed"})");
    control("/_control/model/teams", R"({"id":90001,"name":"T","members":[{"userId":4242}]})");
    control("/_control/model/messages", R"({"userId":4242,"message":"m"})");
    std::set<std::string> seen;
    // The items may arrive in one answer or spread over several, so up to three polls are made.
    // The set drops repeats, and the loop ends early once three different items are in.
    for (int round = 0; round < 3 && seen.size() < 3; ++round) {
        auto poll = client.Get("/sub?cmd=polling&nick=4242&sid=" + sid + "&cid=4242");
        ASSERT_TRUE(poll);
        Json::Value answer = parseJson(poll->body);
        for (const Json::Value& item : answer["data"])
            seen.insert(devcloud::jsonText(item));
    }
    // The new folder gives type 2 with the id of the changed space, the new team type 4 and the
    // message type 1.
    EXPECT_TRUE(seen.count(R"({"cid":4242,"type":2})")) << devcloud::jsonText(Json::Value(seen.size()));
    EXPECT_TRUE(seen.count(R"({"type":4})"));
    EXPECT_TRUE(seen.count(R"({"type":1})"));
}

}  // namespace
