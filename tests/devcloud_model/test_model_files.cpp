// File registration, delta lists, commit, abandon, file changes, file state, chunk tables and quota of
// devcloud's model, through the command handlers.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "Checksum.h"
#include "ModelHarness.h"

namespace {

using kdtest::ModelHarness;

// Passed as the user and as the tuid of each command, and to the model's own calls as the space to
// look into.
constexpr int64_t kAlice = 4242;

// Hashes the bytes of the number itself. The result has the form of a real digest, is the same for
// the same number and differs between the numbers used here, so a test can tell from a digest
// which chunk it looks at.
std::string fakeMd5(int i) {
    return devcloud::md5Hex(&i, sizeof i);
}

// Builds the entry of a chunk that the service does not know yet (operation 1). With generPre and
// generNext set, pre and next are the index values of other new chunks in the same request; with a
// flag cleared, that side is the id of a chunk the service already has. -1 means no neighbour on
// that side.
Json::Value newChunk(int64_t index, int64_t size, int64_t pre, int64_t next) {
    Json::Value c(Json::objectValue);
    // The top bit is set on purpose: the value does not fit a signed 32-bit integer and must come
    // back unsigned, for example 0x80000002 for index 2.
    c["checkSum"] = static_cast<Json::UInt>(0x80000000u + static_cast<uint32_t>(index));
    c["md5"] = fakeMd5(static_cast<int>(index));
    c["size"] = static_cast<Json::Int64>(size);
    c["needUpload"] = true;
    c["operation"] = 1;
    c["index"] = static_cast<Json::Int64>(index);
    c["pre"] = static_cast<Json::Int64>(pre);
    c["generPre"] = true;
    c["next"] = static_cast<Json::Int64>(next);
    c["generNext"] = true;
    return c;
}

// Builds the entry of a chunk the service already has: operation 3 gives it new links, operation 2
// drops it. Checksum, digest and size are fillers. The delta tests count such a chunk with the
// size it was registered with, not with the 0 sent here.
Json::Value serviceChunk(int operation, int64_t id, int64_t pre, bool generPre, int64_t next,
                         bool generNext) {
    Json::Value c(Json::objectValue);
    c["checkSum"] = 0;
    c["md5"] = fakeMd5(0);
    c["size"] = 0;
    c["needUpload"] = false;
    c["operation"] = operation;
    c["id"] = static_cast<Json::Int64>(id);
    c["index"] = static_cast<Json::Int64>(id);
    c["pre"] = static_cast<Json::Int64>(pre);
    c["generPre"] = generPre;
    c["next"] = static_cast<Json::Int64>(next);
    c["generNext"] = generNext;
    return c;
}

// Builds a request for command 100 with one file whose new chunks are linked in the order of
// sizes. For {100, 200, 50} the pre values are -1, 0, 1 and the next values 1, 2, -1. An empty
// list leaves out the "chunks" member altogether.
std::string addFileRequest(int64_t dirId, const std::string& name, const std::string& ext,
                           const std::vector<int64_t>& sizes) {
    Json::Value file(Json::objectValue);
    file["dirId"] = static_cast<Json::Int64>(dirId);
    int64_t total = 0;
    for (int64_t s : sizes)
        total += s;
    // A file without bytes gets the true MD5 of empty input; any other size gets a made-up digest,
    // which passes only while commits are not verified.
    file["md5"] = total ? fakeMd5(1000) : devcloud::kEmptyMd5;
    file["fileName"] = name;
    file["extension"] = ext;
    file["size"] = static_cast<Json::Int64>(total);
    const int64_t n = static_cast<int64_t>(sizes.size());
    for (int64_t i = 0; i < n; ++i)
        file["chunks"].append(
            newChunk(i, sizes[static_cast<size_t>(i)], i == 0 ? -1 : i - 1, i + 1 == n ? -1 : i + 1));
    Json::Value body(Json::objectValue);
    body["files"].append(file);
    return devcloud::jsonText(body);
}

// Each test has a model of its own. The helpers work through the commands a client would send:
// committedFile() chains 100 and 700, table() and treeFile() read back through 1000 and 1, so a
// test sees what a client would see.
class ModelFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The registrations here carry made-up digests and no bytes; commits are not verified unless a
        // test turns it on.
        devcloud::ModelConfig config = h.model.config();
        config.verifyCommit = false;
        // The whole configuration is replaced, which is why it is read first and changed in one
        // field.
        h.model.setConfig(config);
    }

    // Registers and commits a file; returns its id and the service's chunk ids in file order.
    int64_t committedFile(const std::string& name, const std::vector<int64_t>& sizes,
                          std::vector<int64_t>& chunkIds) {
        ModelHarness::Reply r = h.call(100, kAlice, kAlice, addFileRequest(0, name, "bin", sizes));
        EXPECT_EQ(r.e, "");
        const Json::Value& f = r.body["files"][0];
        // Callers reuse one vector for several files; the ids of the earlier file must not stay in
        // it.
        chunkIds.clear();
        for (const Json::Value& c : f["chunks"])
            chunkIds.push_back(c["id"].asInt64());
        int64_t total = 0;
        for (int64_t s : sizes)
            total += s;
        // The commit has to name the version from the registration reply and the exact total of
        // the chunk sizes, or it is refused.
        EXPECT_EQ(commit(f["id"].asInt64(), f["updateVersion"].asInt64(), total), "");
        return f["id"].asInt64();
    }

    // Returns the "e" of the reply, so an empty string means the commit went through.
    std::string commit(int64_t id, int64_t version, int64_t size) {
        return h
            .call(700, kAlice, kAlice,
                  R"({"files":[{"id":)" + std::to_string(id) + R"(,"updateVersion":)" +
                      std::to_string(version) + R"(,"size":)" + std::to_string(size) + "}]}")
            .e;
    }

    // Asks for the chunk table of one version (operation 3). The answer can carry another version
    // than the one asked for, as after an abandoned registration, so a test that cares compares
    // the "version" member.
    Json::Value table(int64_t id, int64_t version) {
        ModelHarness::Reply r = h.call(1000, kAlice, kAlice,
                                       R"({"files":[{"id":)" + std::to_string(id) + R"(,"version":)" +
                                           std::to_string(version) + R"(,"operation":3}]})");
        EXPECT_EQ(r.e, "");
        EXPECT_EQ(r.body["files"].size(), 1u);
        return r.body["files"][0];
    }

    // The ids come in file order, so comparing the vectors checks the links as well as the
    // membership.
    std::vector<int64_t> tableIds(int64_t id, int64_t version) {
        std::vector<int64_t> ids;
        const Json::Value t = table(id, version);
        for (const Json::Value& c : t["chunks"])
            ids.push_back(c["id"].asInt64());
        return ids;
    }

    // Looks the file up in the full listing of command 1. A file that is missing, or registered
    // but never committed, gives a null value. The entry is returned by value because the reply it
    // comes from ends with this function.
    Json::Value treeFile(int64_t id) {
        const ModelHarness::Reply r = h.call(1, kAlice, kAlice);
        for (const Json::Value& f : r.body["files"])
            if (f["id"].asInt64() == id)
                return f;
        return Json::Value();
    }

    ModelHarness h;
};

TEST_F(ModelFiles, RegisterCommitAndReadTheFileBack) {
    // Operation 1 of command 10 creates a folder; its id is needed to register the file inside it.
    ModelHarness::Reply dir = h.call(10, kAlice, kAlice, R"({"dirs":[{"name":"docs","operation":1}]})");
    const int64_t dirId = dir.body["dirs"][0]["id"].asInt64();
    ModelHarness::Reply r =
        h.call(100, kAlice, kAlice, addFileRequest(dirId, "report", "pdf", {100, 200, 50}));
    ASSERT_EQ(r.e, "");
    ASSERT_EQ(r.body["files"].size(), 1u);
    const Json::Value& f = r.body["files"][0];
    const int64_t fileId = f["id"].asInt64();
    EXPECT_EQ(f["updateVersion"].asInt64(), 1);
    const Json::Value& chunks = f["chunks"];
    ASSERT_EQ(chunks.size(), 3u);
    // The request linked the chunks by index; the reply links them by the ids just given out. That
    // is why both gener flags come back false and why pre and next are compared with the ids of
    // the neighbouring entries.
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        EXPECT_EQ(chunks[i]["md5"].asString(), fakeMd5(static_cast<int>(i)));
        EXPECT_EQ(chunks[i]["checkSum"].asUInt(), 0x80000000u + i);
        EXPECT_TRUE(chunks[i]["needUpload"].asBool());
        EXPECT_EQ(chunks[i]["operation"].asInt(), 1);
        EXPECT_FALSE(chunks[i]["generPre"].asBool());
        EXPECT_FALSE(chunks[i]["generNext"].asBool());
        EXPECT_EQ(chunks[i]["pre"].asInt64(), i == 0 ? -1 : chunks[i - 1]["id"].asInt64());
        EXPECT_EQ(chunks[i]["next"].asInt64(), i == 2 ? -1 : chunks[i + 1]["id"].asInt64());
    }
    EXPECT_EQ(chunks[1]["size"].asInt64(), 200);
    // Pending: not in the tree yet, but its chunk table can be read.
    EXPECT_TRUE(treeFile(fileId).isNull());
    Json::Value t = table(fileId, 1);
    EXPECT_TRUE(t["suc"].asBool());
    EXPECT_EQ(t["version"].asInt64(), 1);
    ASSERT_EQ(t["chunks"].size(), 3u);
    EXPECT_EQ(t["chunks"][2]["id"].asInt64(), chunks[2]["id"].asInt64());
    EXPECT_EQ(t["chunks"][2]["checkSum"].asUInt(), 0x80000002u);

    // Discards what was announced so far, so that the count below sees the commit alone.
    h.takePushed();
    const int64_t stamp = h.model.stamp(kAlice);
    // 350 is 100 + 200 + 50, the registered size.
    ASSERT_EQ(commit(fileId, 1, 350), "");
    EXPECT_GT(h.model.stamp(kAlice), stamp);
    EXPECT_EQ(h.takePushed().size(), 1u);
    Json::Value tf = treeFile(fileId);
    EXPECT_EQ(tf["dirId"].asInt64(), dirId);
    EXPECT_EQ(tf["fileName"].asString(), "report");
    EXPECT_EQ(tf["extension"].asString(), "pdf");
    EXPECT_EQ(tf["version"].asInt64(), 1);
    EXPECT_EQ(tf["size"].asInt64(), 350);
    EXPECT_EQ(tf["md5"].asString(), fakeMd5(1000));
    EXPECT_EQ(commit(fileId, 1, 350), "");  // a repeated commit is answered alike

    // The same file is asked for by id (operation 1) and by path (operation 4); the path joins
    // file name and extension with a dot. Both must give the same answer.
    for (const std::string& req :
         {R"({"files":[{"id":)" + std::to_string(fileId) + R"(,"operation":1}]})",
          std::string(R"({"files":[{"fileName":"/docs/report.pdf","operation":4}]})")}) {
        ModelHarness::Reply info = h.call(1000, kAlice, kAlice, req);
        ASSERT_EQ(info.e, "");
        ASSERT_EQ(info.body["files"].size(), 1u) << req;
        const Json::Value& e = info.body["files"][0];
        EXPECT_TRUE(e["suc"].asBool()) << req;
        EXPECT_EQ(e["id"].asInt64(), fileId);
        EXPECT_EQ(e["version"].asInt64(), 1);
        EXPECT_EQ(e["size"].asInt64(), 350);
        EXPECT_EQ(e["md5"].asString(), fakeMd5(1000));
    }
    // Each look-up fails on its own: the reply still has one entry per question, marked by suc, in
    // place of leaving out what was not found.
    ModelHarness::Reply none =
        h.call(1000, kAlice, kAlice,
               R"({"files":[{"fileName":"/docs/none.pdf","operation":4},{"id":5,"operation":1},)"
               R"({"id":5,"version":1,"operation":3}]})");
    ASSERT_EQ(none.body["files"].size(), 3u);
    for (const Json::Value& e : none.body["files"])
        EXPECT_FALSE(e["suc"].asBool());
}

TEST_F(ModelFiles, AnEmptyFileHasNoChunks) {
    ModelHarness::Reply r = h.call(100, kAlice, kAlice, addFileRequest(0, "empty", "", {}));
    ASSERT_EQ(r.e, "");
    const Json::Value& f = r.body["files"][0];
    // Checked for being an array because a null value would also report a size of 0.
    ASSERT_TRUE(f["chunks"].isArray());
    EXPECT_EQ(f["chunks"].size(), 0u);
    ASSERT_EQ(commit(f["id"].asInt64(), f["updateVersion"].asInt64(), 0), "");
    Json::Value tf = treeFile(f["id"].asInt64());
    EXPECT_EQ(tf["fileName"].asString(), "empty");
    EXPECT_EQ(tf["extension"].asString(), "");
    EXPECT_EQ(tf["md5"].asString(), devcloud::kEmptyMd5);
    EXPECT_EQ(table(f["id"].asInt64(), 1)["chunks"].size(), 0u);
}

// Registers the same change twice, first with the short reply and then with the full one, and
// commits only the second. The committed version must stay readable and unchanged until then.
TEST_F(ModelFiles, ADeltaListKeepsRelinksAddsAndDropsChunks) {
    std::vector<int64_t> s;
    const int64_t fileId = committedFile("data", {10, 20, 30, 40}, s);
    ASSERT_EQ(s.size(), 4u);
    // New content: s0, new chunk, s2, s3 (s1 dropped). s0 is relinked, s2 too; s3 stays as it was.
    auto request = [&]() {
        Json::Value file(Json::objectValue);
        file["id"] = static_cast<Json::Int64>(fileId);
        file["md5"] = fakeMd5(2000);
        file["size"] = 10 + 25 + 30 + 40;
        // Names the version the changes start from, here the committed version 1; another number
        // would be refused as stale.
        file["version"] = 1;
        // The new chunk sits between two chunks the service knows, so pre and next are real ids
        // and both gener flags have to be cleared.
        Json::Value add = newChunk(0, 25, s[0], s[2]);
        add["generPre"] = false;
        add["generNext"] = false;
        file["chunks"].append(add);
        // s0 becomes the first chunk. Its next is 0 with generNext set, meaning the new chunk with
        // index 0, which has no id yet.
        file["chunks"].append(serviceChunk(3, s[0], -1, false, 0, true));
        // s2 mixes both kinds of link: backwards to the new chunk by index, forwards to s3 by id.
        file["chunks"].append(serviceChunk(3, s[2], 0, true, s[3], false));
        // s3 is not mentioned at all and keeps its old links, which still fit because s2 stays in
        // front of it.
        file["chunks"].append(serviceChunk(2, s[1], -1, false, -1, false));
        Json::Value body(Json::objectValue);
        body["files"].append(file);
        return devcloud::jsonText(body);
    };
    devcloud::ModelConfig config = h.model.config();
    EXPECT_FALSE(config.echoAllDeltas);  // one entry per new chunk unless asked otherwise
    config.echoAllDeltas = false;
    h.model.setConfig(config);
    ModelHarness::Reply r = h.call(500, kAlice, kAlice, request());
    ASSERT_EQ(r.e, "");
    const Json::Value& f = r.body["files"][0];
    EXPECT_EQ(f["updateVersion"].asInt64(), 2);
    ASSERT_EQ(f["chunks"].size(), 1u);  // one entry per new chunk
    const int64_t added = f["chunks"][0]["id"].asInt64();
    EXPECT_EQ(f["chunks"][0]["pre"].asInt64(), s[0]);
    EXPECT_EQ(f["chunks"][0]["next"].asInt64(), s[2]);
    EXPECT_TRUE(f["chunks"][0]["needUpload"].asBool());
    // The order follows the links and not the request, where the new chunk was listed first.
    EXPECT_EQ(tableIds(fileId, 2), (std::vector<int64_t>{s[0], added, s[2], s[3]}));
    EXPECT_EQ(tableIds(fileId, 1), s);  // the committed version is untouched
    // The tree shows the committed version while version 2 is pending.
    EXPECT_EQ(treeFile(fileId)["version"].asInt64(), 1);

    // With echoAllDeltas every entry is echoed: the reply follows the request entry by entry.
    config.echoAllDeltas = true;
    h.model.setConfig(config);
    r = h.call(500, kAlice, kAlice, request());
    ASSERT_EQ(r.e, "");
    const Json::Value& all = r.body["files"][0]["chunks"];
    ASSERT_EQ(all.size(), 4u);
    // Registering again gives the new chunk a fresh id, so the id from the first reply must not be
    // used for version 3.
    const int64_t added2 = all[0]["id"].asInt64();
    EXPECT_EQ(all[0]["operation"].asInt(), 1);
    EXPECT_EQ(all[1]["operation"].asInt(), 3);
    EXPECT_EQ(all[1]["id"].asInt64(), s[0]);
    EXPECT_EQ(all[1]["pre"].asInt64(), -1);
    // The 0 sent as an index has been replaced by the id of the new chunk.
    EXPECT_EQ(all[1]["next"].asInt64(), added2);
    EXPECT_FALSE(all[1]["needUpload"].asBool());
    EXPECT_EQ(all[2]["pre"].asInt64(), added2);
    EXPECT_EQ(all[2]["next"].asInt64(), s[3]);
    EXPECT_EQ(all[3]["operation"].asInt(), 2);
    EXPECT_EQ(all[3]["id"].asInt64(), s[1]);
    // The second registration replaced the first pending one; version numbers are never reused.
    EXPECT_EQ(r.body["files"][0]["updateVersion"].asInt64(), 3);
    EXPECT_EQ(tableIds(fileId, 3), (std::vector<int64_t>{s[0], added2, s[2], s[3]}));
    // Version 2 was replaced by the second registration, so it can no longer be committed,
    // although its size of 105 is right.
    EXPECT_EQ(commit(fileId, 2, 105), "1");
    ASSERT_EQ(commit(fileId, 3, 105), "");
    EXPECT_EQ(treeFile(fileId)["version"].asInt64(), 3);
    EXPECT_EQ(treeFile(fileId)["md5"].asString(), fakeMd5(2000));
}

// The new content shares no chunk with the old one. The two drop entries take part in the request
// but get no entry in the short reply.
TEST_F(ModelFiles, AWholeFileDeltaWithAllOldChunksDroppedAnswersOnePerNewChunk) {
    std::vector<int64_t> s;
    const int64_t fileId = committedFile("whole", {5, 6}, s);
    devcloud::ModelConfig config = h.model.config();
    config.echoAllDeltas = false;
    h.model.setConfig(config);
    Json::Value file(Json::objectValue);
    file["id"] = static_cast<Json::Int64>(fileId);
    file["md5"] = fakeMd5(3000);
    // 4 + 5, the new chunks alone; the dropped 5 and 6 do not count.
    file["size"] = 9;
    file["version"] = 1;
    file["chunks"].append(newChunk(0, 4, -1, 1));
    file["chunks"].append(newChunk(1, 5, 0, -1));
    // Both old chunks have to be dropped by name; a chunk that is not mentioned would stay in the
    // file.
    for (int64_t id : s)
        file["chunks"].append(serviceChunk(2, id, -1, false, -1, false));
    Json::Value body(Json::objectValue);
    body["files"].append(file);
    ModelHarness::Reply r = h.call(500, kAlice, kAlice, devcloud::jsonText(body));
    ASSERT_EQ(r.e, "");
    const Json::Value& chunks = r.body["files"][0]["chunks"];
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0]["next"].asInt64(), chunks[1]["id"].asInt64());
    EXPECT_EQ(chunks[1]["pre"].asInt64(), chunks[0]["id"].asInt64());
    EXPECT_EQ(tableIds(fileId, 2),
              (std::vector<int64_t>{chunks[0]["id"].asInt64(), chunks[1]["id"].asInt64()}));
}

// The base file has chunks of 10, 20 and 30 bytes, 60 in all. After the refused requests it must
// look as if none had been sent.
TEST_F(ModelFiles, BrokenDeltaListsAreRefusedAndRegisterNothing) {
    std::vector<int64_t> s;
    const int64_t fileId = committedFile("base", {10, 20, 30}, s);
    auto request = [&](int64_t version, int64_t size, std::vector<Json::Value> chunks) {
        Json::Value file(Json::objectValue);
        file["id"] = static_cast<Json::Int64>(fileId);
        file["md5"] = fakeMd5(7);
        file["size"] = static_cast<Json::Int64>(size);
        file["version"] = static_cast<Json::Int64>(version);
        for (const Json::Value& c : chunks)
            file["chunks"].append(c);
        Json::Value body(Json::objectValue);
        body["files"].append(file);
        return devcloud::jsonText(body);
    };
    struct Row {
        const char* what;
        std::string request;
    };
    // Each row breaks one rule and keeps the sizes right where the size is not the point, so that
    // the refusal comes from the broken rule. The rows with a new chunk of 5 bytes say 65, and
    // dropping the 20-byte chunk says 40. In that row s2 still names the dropped s1 as its
    // predecessor. In the cycle, s2 leads back to s0.
    const std::vector<Row> rows = {
        {"stale version", request(7, 60, {})},
        {"sizes do not add up", request(1, 61, {})},
        {"next names no chunk", request(1, 65, {newChunk(0, 5, s[2], 424242)})},
        {"a new first chunk leaves the others unlinked", request(1, 65, {newChunk(0, 5, -1, -1)})},
        {"a kept chunk still follows a dropped one",
         request(1, 40, {serviceChunk(2, s[1], -1, false, -1, false)})},
        {"a cycle", request(1, 60, {serviceChunk(3, s[2], s[1], false, s[0], false)})},
        {"unknown service chunk", request(1, 60, {serviceChunk(3, 999999, -1, false, -1, false)})},
        {"chunk too big",
         request(1, 60 + devcloud::kChunkSize + 1, {newChunk(0, devcloud::kChunkSize + 1, s[2], -1)})},
    };
    for (const Row& row : rows) {
        ModelHarness::Reply r = h.call(500, kAlice, kAlice, row.request);
        EXPECT_EQ(r.e, "1") << row.what;
    }
    // Neither a pending version nor a second version may be left behind by the refused requests.
    const Json::Value d = h.model.describe(kAlice);
    ASSERT_EQ(d["files"].size(), 1u);
    EXPECT_EQ(d["files"][0]["pending"].asInt64(), 0);
    EXPECT_EQ(d["files"][0]["versions"].size(), 1u);
}

TEST_F(ModelFiles, MalformedRegistrationsAreRefused) {
    Json::Value good = kdtest::parseJson(addFileRequest(0, "f", "txt", {10}));
    // Changes a copy, so the defects of the rows do not add up.
    auto mutate = [&](const std::function<void(Json::Value&)>& change) {
        Json::Value v = good;
        change(v);
        return devcloud::jsonText(v);
    };
    // The third row swaps the first ten characters, {"files":[, for the same text followed by an
    // empty entry, which relies on jsonText writing no blanks. Operation 3 is refused here because
    // a new file has no earlier chunks to relink. The last row lists the same file twice, so the
    // second entry meets a name already taken by the first.
    const std::vector<std::string> rows = {
        "{}",
        R"({"files":[]})",
        addFileRequest(0, "a", "", {1}).replace(0, 10, R"({"files":[{},)"),
        mutate([](Json::Value& v) { v["files"][0]["size"] = "10"; }),
        mutate([](Json::Value& v) { v["files"][0]["md5"] = "XYZ"; }),
        mutate([](Json::Value& v) { v["files"][0]["fileName"] = "a/b"; }),
        mutate([](Json::Value& v) { v["files"][0]["dirId"] = 31337; }),
        mutate([](Json::Value& v) { v["files"][0]["chunks"][0]["checkSum"] = -1; }),
        mutate([](Json::Value& v) { v["files"][0]["chunks"][0]["md5"] = 5; }),
        mutate([](Json::Value& v) { v["files"][0]["chunks"][0] = 5; }),
        mutate([](Json::Value& v) { v["files"][0]["chunks"][0]["operation"] = 3; }),
        mutate([](Json::Value& v) { v["files"][0]["chunks"] = Json::Value(Json::objectValue); }),
        mutate([](Json::Value& v) { v["files"].append(v["files"][0]); }),
    };
    for (const std::string& row : rows)
        EXPECT_EQ(h.call(100, kAlice, kAlice, row).e, "1") << row;
    // This covers the rows with one good entry too: a request is registered as a whole or not at
    // all.
    EXPECT_EQ(h.model.describe(kAlice)["files"].size(), 0u);
}

// The registration gives version 1 with 8 bytes; the refused commits in between must leave it
// pending, so that the last one can still succeed.
TEST_F(ModelFiles, CommitChecksTheRegisteredVersionAndCountsItsLow32Bits) {
    ModelHarness::Reply r = h.call(100, kAlice, kAlice, addFileRequest(0, "c", "dat", {8}));
    const int64_t id = r.body["files"][0]["id"].asInt64();
    EXPECT_EQ(commit(id, 1, 9), "1");   // another size
    EXPECT_EQ(commit(id, 2, 8), "1");   // no such version
    EXPECT_EQ(commit(777, 1, 8), "1");  // no such file
    // 1 + 2^32 is 4294967297, whose low 32 bits are 1, the registered version.
    EXPECT_EQ(commit(id, 1 + (int64_t(1) << 32), 8), "");
    EXPECT_EQ(treeFile(id)["version"].asInt64(), 1);
}

TEST_F(ModelFiles, AbandonDropsANewFileAndOnlyThePendingVersionOfAnOldOne) {
    ModelHarness::Reply r = h.call(100, kAlice, kAlice, addFileRequest(0, "gone", "", {3}));
    const int64_t newId = r.body["files"][0]["id"].asInt64();
    ASSERT_EQ(h.call(710, kAlice, kAlice,
                     R"({"files":[{"id":)" + std::to_string(newId) + R"(,"updateVersion":1}]})")
                  .e,
              "");
    // The file had no committed version, so abandoning its registration removes the file itself.
    EXPECT_EQ(h.model.describe(kAlice)["files"].size(), 0u);
    // The name is free again.
    EXPECT_EQ(h.call(100, kAlice, kAlice, addFileRequest(0, "gone", "", {3})).e, "");

    std::vector<int64_t> s;
    const int64_t oldId = committedFile("kept", {4, 4}, s);
    Json::Value file(Json::objectValue);
    file["id"] = static_cast<Json::Int64>(oldId);
    file["md5"] = fakeMd5(9);
    file["size"] = 12;
    file["version"] = 1;
    // Appends a chunk of 4 bytes at the end: 4 + 4 + 4 = 12. The predecessor is a service id,
    // hence the cleared generPre below; next is -1, the end of the file.
    file["chunks"].append(newChunk(0, 4, s[1], -1));
    file["chunks"][0]["generPre"] = false;
    // The former last chunk has to be relinked too, so that it leads on to the new chunk with
    // index 0.
    file["chunks"].append(serviceChunk(3, s[1], s[0], false, 0, true));
    Json::Value body(Json::objectValue);
    body["files"].append(file);
    ModelHarness::Reply delta = h.call(500, kAlice, kAlice, devcloud::jsonText(body));
    ASSERT_EQ(delta.e, "");
    const int64_t chunksBefore = static_cast<int64_t>(tableIds(oldId, 2).size());
    // Shows that the pending version was really there before it is abandoned.
    EXPECT_EQ(chunksBefore, 3);
    ASSERT_EQ(h.call(710, kAlice, kAlice,
                     R"({"files":[{"id":)" + std::to_string(oldId) + R"(,"updateVersion":2}]})")
                  .e,
              "");
    EXPECT_EQ(treeFile(oldId)["version"].asInt64(), 1);
    EXPECT_EQ(tableIds(oldId, 2), s);  // version 2 is gone: the current table answers
    EXPECT_EQ(table(oldId, 2)["version"].asInt64(), 1);
}

// The steps run on one file and build on each other: it is moved into the folder, moved back,
// renamed and at last removed, with refused requests in between that must leave no mark.
TEST_F(ModelFiles, FileChangesMoveRenameAndRemove) {
    const int64_t dir = h.call(10, kAlice, kAlice, R"({"dirs":[{"name":"d","operation":1}]})")
                            .body["dirs"][0]["id"]
                            .asInt64();
    std::vector<int64_t> s;
    const int64_t id = committedFile("f", {3}, s);
    // Takes the name other.bin, which a later step tries to give to the first file. The chunk ids
    // are not needed, so the vector is reused.
    committedFile("other", {3}, s);
    const std::string ids = std::to_string(id);
    struct Step {
        std::string request;
        std::string e;
        std::function<void()> check;
        // False for steps after which the stamp must be unchanged, be it a refusal or a request
        // with nothing left to do.
        bool changes = true;
    };
    // A move without a dirId goes to folder 0. The name g.tar with extension gz shows that a dot
    // inside the name does not shift the border between the two. The last step removes a file that
    // is already gone: that is answered with success, but the stamp does not move.
    const std::vector<Step> steps = {
        {R"({"files":[{"id":)" + ids + R"(,"version":1,"dirId":)" + std::to_string(dir) +
             R"(,"operation":1,"direct":true}]})",
         "", [&] { EXPECT_EQ(treeFile(id)["dirId"].asInt64(), dir); }},
        {R"({"files":[{"id":)" + ids + R"(,"version":1,"operation":1,"direct":true}]})", "",
         [&] { EXPECT_EQ(treeFile(id)["dirId"].asInt64(), 0); }},
        {R"({"files":[{"id":)" + ids +
             R"(,"version":1,"fileName":"g.tar","extension":"gz","operation":2,"direct":true}]})",
         "",
         [&] {
             EXPECT_EQ(treeFile(id)["fileName"].asString(), "g.tar");
             EXPECT_EQ(treeFile(id)["extension"].asString(), "gz");
         }},
        {R"({"files":[{"id":)" + ids +
             R"(,"version":1,"fileName":"other","extension":"bin","operation":2,"direct":true}]})",
         "1", [&] { EXPECT_EQ(treeFile(id)["fileName"].asString(), "g.tar"); }, false},
        // Sent for another version than the current one: refused as a wrong id is, nothing changes.
        {R"({"files":[{"id":)" + ids + R"(,"version":2,"dirId":)" + std::to_string(dir) +
             R"(,"operation":1,"direct":true}]})",
         "1", [&] { EXPECT_EQ(treeFile(id)["dirId"].asInt64(), 0); }, false},
        {R"({"files":[{"id":)" + ids +
             R"(,"version":0,"fileName":"h","extension":"","operation":2,"direct":true}]})",
         "1", [&] { EXPECT_EQ(treeFile(id)["fileName"].asString(), "g.tar"); }, false},
        {R"({"files":[{"id":)" + ids + R"(,"version":2,"operation":4,"direct":true}]})", "1",
         [&] { EXPECT_FALSE(treeFile(id).isNull()); }, false},
        {R"({"files":[{"id":)" + ids + R"(,"version":1,"operation":4,"direct":true}]})", "",
         [&] { EXPECT_TRUE(treeFile(id).isNull()); }},
        {R"({"files":[{"id":)" + ids + R"(,"version":1,"operation":4,"direct":true}]})", "", [] {}, false},
    };
    for (const Step& step : steps) {
        const int64_t before = h.model.stamp(kAlice);
        // Fatal, because the following steps expect the state this one leaves.
        ASSERT_EQ(h.call(700, kAlice, kAlice, step.request).e, step.e) << step.request;
        step.check();
        if (step.changes)
            EXPECT_GT(h.model.stamp(kAlice), before) << step.request;
        else
            EXPECT_EQ(h.model.stamp(kAlice), before) << step.request;
    }
}

TEST_F(ModelFiles, SeededFileGetsItsChunkTableComputedFromItsBytes) {
    std::mt19937 rng(11);
    // One full chunk and a second one of 1000 bytes.
    std::string data(static_cast<size_t>(devcloud::kChunkSize) + 1000, '\0');
    for (char& c : data)
        c = static_cast<char>(rng() & 0xFF);
    int64_t id = 0;
    int64_t version = 0;
    // Creates the folders of the path, stores the bytes and commits in one go, so the file can be
    // read at once.
    ASSERT_TRUE(h.model.seedFile(kAlice, "/x/y/blob.bin", data, id, version).ok());
    EXPECT_EQ(version, 1);
    const std::vector<devcloud::ChunkDigest> expected = devcloud::chunkTable(data.data(), data.size());
    Json::Value t = table(id, 1);
    ASSERT_EQ(t["chunks"].size(), expected.size());
    for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(t["chunks"][i]["size"].asInt64(), expected[i].size);
        EXPECT_EQ(t["chunks"][i]["md5"].asString(), expected[i].md5);
        EXPECT_EQ(t["chunks"][i]["checkSum"].asUInt(), expected[i].checkSum);
    }
    Json::Value tf = treeFile(id);
    EXPECT_EQ(tf["md5"].asString(), devcloud::md5Hex(data.data(), data.size()));
    EXPECT_EQ(tf["size"].asInt64(), static_cast<int64_t>(data.size()));
    std::string back;
    ASSERT_TRUE(h.model.content(kAlice, id, 1, back));
    EXPECT_TRUE(back == data);
    std::string piece;
    ASSERT_TRUE(h.model.chunkData(kAlice, id, t["chunks"][1]["id"].asInt64(), piece).ok());
    // The second chunk starts at kChunkSize and holds the remaining 1000 bytes.
    EXPECT_EQ(piece, data.substr(static_cast<size_t>(devcloud::kChunkSize)));

    // Seeding the same path again makes version 2.
    ASSERT_TRUE(h.model.seedFile(kAlice, "/x/y/blob.bin", "short", id, version).ok());
    EXPECT_EQ(version, 2);
    EXPECT_EQ(treeFile(id)["version"].asInt64(), 2);
}

// Goes through a verified upload with its failures in between: commit without bytes, wrong bytes,
// wrong chunk id, then the right bytes and the commit.
TEST_F(ModelFiles, VerifiedCommitNeedsEveryChunksBytes) {
    devcloud::ModelConfig config = h.model.config();
    config.verifyCommit = true;
    h.model.setConfig(config);
    const std::string bytes = "chunk bytes";
    Json::Value req = kdtest::parseJson(addFileRequest(0, "v", "", {static_cast<int64_t>(bytes.size())}));
    // The helper's made-up digests would not pass verification. The file has one chunk, so both
    // digests are that of the same bytes.
    req["files"][0]["md5"] = devcloud::md5Hex(bytes.data(), bytes.size());
    req["files"][0]["chunks"][0]["md5"] = devcloud::md5Hex(bytes.data(), bytes.size());
    ModelHarness::Reply r = h.call(100, kAlice, kAlice, devcloud::jsonText(req));
    ASSERT_EQ(r.e, "");
    const int64_t id = r.body["files"][0]["id"].asInt64();
    const int64_t chunk = r.body["files"][0]["chunks"][0]["id"].asInt64();
    // Refused because no bytes have arrived; the registration stays pending and is committed
    // further down.
    EXPECT_EQ(commit(id, 1, static_cast<int64_t>(bytes.size())), "1");
    // Both texts are 11 bytes long, so it is the digest and not the size that gives the wrong
    // bytes away. The code differs from the "1" for an unknown chunk.
    EXPECT_EQ(h.model.putChunkData(kAlice, id, chunk, "other bytes").e, "-120");
    EXPECT_EQ(h.model.putChunkData(kAlice, id, chunk + 1, bytes).e, "1");
    ASSERT_TRUE(h.model.putChunkData(kAlice, id, chunk, bytes).ok());
    EXPECT_EQ(commit(id, 1, static_cast<int64_t>(bytes.size())), "");
    std::string back;
    ASSERT_TRUE(h.model.content(kAlice, id, 1, back));
    EXPECT_EQ(back, bytes);
}

TEST_F(ModelFiles, VerifiedCommitRefusesAContentWhoseMd5IsNotItsChunks) {
    // Every chunk's bytes match the chunk's own MD5; the content's MD5 decides, for one chunk as for two.
    devcloud::ModelConfig config = h.model.config();
    config.verifyCommit = true;
    h.model.setConfig(config);
    struct Case {
        std::vector<std::string> chunks;
        bool rightMd5;
        const char* e;
    };
    const Case cases[] = {{{"one chunk"}, true, ""},
                          {{"one chunk"}, false, "1"},
                          {{"first ", "second"}, true, ""},
                          {{"first ", "second"}, false, "1"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.chunks.size()) + (c.rightMd5 ? " right" : " wrong"));
        std::vector<int64_t> sizes;
        std::string whole;
        for (const std::string& chunk : c.chunks) {
            sizes.push_back(static_cast<int64_t>(chunk.size()));
            whole += chunk;
        }
        // A new name for each case, m1 to m4, because a refused commit leaves its registration in
        // place, and that would keep the name taken.
        Json::Value req = kdtest::parseJson(addFileRequest(0, "m" + std::to_string(++n), "", sizes));
        // Only the digest is taken from this longer text; the size sent is still that of the real
        // content, so the commit cannot fail on the size.
        const std::string other = whole + "!";
        req["files"][0]["md5"] = c.rightMd5 ? devcloud::md5Hex(whole.data(), whole.size())
                                            : devcloud::md5Hex(other.data(), other.size());
        for (size_t i = 0; i < c.chunks.size(); ++i)
            req["files"][0]["chunks"][static_cast<Json::ArrayIndex>(i)]["md5"] =
                devcloud::md5Hex(c.chunks[i].data(), c.chunks[i].size());
        ModelHarness::Reply r = h.call(100, kAlice, kAlice, devcloud::jsonText(req));
        ASSERT_EQ(r.e, "");
        const int64_t id = r.body["files"][0]["id"].asInt64();
        const Json::Value& chunks = r.body["files"][0]["chunks"];
        // Every upload must succeed in the wrong cases too, as each chunk is checked against its
        // own digest only.
        for (size_t i = 0; i < c.chunks.size(); ++i)
            ASSERT_TRUE(h.model
                            .putChunkData(kAlice, id,
                                          chunks[static_cast<Json::ArrayIndex>(i)]["id"].asInt64(),
                                          c.chunks[i])
                            .ok());
        EXPECT_EQ(commit(id, 1, static_cast<int64_t>(whole.size())), c.e);
    }
}

TEST_F(ModelFiles, QuotaCountsCommittedContentAndRefusesAFullSpace) {
    int64_t id = 0;
    int64_t version = 0;
    ASSERT_TRUE(h.model.seedFile(kAlice, "/a.bin", std::string(1500, 'a'), id, version).ok());
    // The limit is 3 kilobytes; the 7 shows up again as recyleQuota in the reply.
    ASSERT_TRUE(h.model.setQuota(kAlice, 3, 7).ok());
    ModelHarness::Reply q = h.call(1800, kAlice, kAlice, R"({"specify":"true"})");
    ASSERT_EQ(q.e, "");
    ASSERT_EQ(q.body["capacity"].size(), 1u);
    const Json::Value& c = q.body["capacity"][0];
    EXPECT_EQ(c["type"].asInt(), 1);
    EXPECT_EQ(c["id"].asInt64(), kAlice);
    EXPECT_EQ(c["maxQuota"].asInt64(), 3);
    EXPECT_EQ(c["currentQuota"].asInt64(), 2);  // 1500 bytes, rounded up to kilobytes
    EXPECT_EQ(c["recyleQuota"].asInt64(), 7);
    EXPECT_EQ(c["maxGroupQuota"].asInt64(), 0);
    EXPECT_EQ(c["currentGroupQuota"].asInt64(), 0);
    EXPECT_EQ(c["name"].asString(), "");
    // 1500 + 2000 = 3500 bytes are more than the 3072 allowed.
    EXPECT_EQ(h.call(100, kAlice, kAlice, addFileRequest(0, "big", "", {2000})).e, "-80");
    // 1500 + 1500 = 3000 bytes still fit. The check works in bytes: two files rounded up to 2
    // kilobytes each would already exceed the limit of 3.
    EXPECT_EQ(h.call(100, kAlice, kAlice, addFileRequest(0, "fits", "", {1500})).e, "");
}

// The space's usage and the held chunk bytes follow every change; a 700 request with a failing
// entry changes nothing, also of the entries before it.
TEST_F(ModelFiles, UsageAndHeldBytesFollowEveryChangeAndAFailedBatchChangesNothing) {
    // Read anew on every use, so each check sees the usage after the latest request.
    auto usedKb = [&] { return h.model.quotas(kAlice).at(0).currentKb; };
    int64_t a = 0;
    int64_t x = 0;
    int64_t version = 0;
    ASSERT_TRUE(h.model.seedFile(kAlice, "/a.bin", std::string(2048, 'a'), a, version).ok());
    std::vector<int64_t> chunks;
    // 2048 + 3072 bytes make 5 kilobytes. No bytes were uploaded for b; its committed size counts
    // all the same.
    const int64_t b = committedFile("b", {3072}, chunks);
    EXPECT_EQ(usedKb(), 5);
    ModelHarness::Reply c = h.call(100, kAlice, kAlice, addFileRequest(0, "c", "bin", {1024}));
    ASSERT_EQ(c.e, "");
    const int64_t cId = c.body["files"][0]["id"].asInt64();
    // Command 700 carries both kinds of entry: without an operation it is a commit, with one it
    // changes an existing file.
    const std::string commitC = R"({"id":)" + std::to_string(cId) + R"(,"updateVersion":1,"size":1024})";
    const std::string removeA =
        R"({"id":)" + std::to_string(a) + R"(,"version":1,"operation":4,"direct":true})";
    const std::string removeB =
        R"({"id":)" + std::to_string(b) + R"(,"version":1,"operation":4,"direct":true})";
    const std::string unknown = R"({"id":99999999,"updateVersion":1,"size":1})";
    // The good entry comes first, so it has to be taken back when the unknown one fails. If it
    // stuck, the usage would be 6 after the commit of c or 3 after the removal of a.
    for (const std::string& batch :
         {"[" + commitC + "," + unknown + "]", "[" + removeA + "," + unknown + "]"}) {
        EXPECT_EQ(h.call(700, kAlice, kAlice, R"({"files":)" + batch + "}").e, "1") << batch;
        EXPECT_EQ(usedKb(), 5) << batch;
    }
    EXPECT_TRUE(treeFile(cId).isNull());  // still pending
    EXPECT_FALSE(treeFile(a).isNull());
    // A move undone leaves the file where its name is checked.
    const int64_t m = h.call(10, kAlice, kAlice, R"({"dirs":[{"name":"m","operation":1}]})")
                          .body["dirs"][0]["id"]
                          .asInt64();
    const std::string moveB = R"({"id":)" + std::to_string(b) + R"(,"version":1,"dirId":)" +
                              std::to_string(m) + R"(,"operation":1,"direct":true})";
    EXPECT_EQ(h.call(700, kAlice, kAlice, R"({"files":[)" + moveB + "," + unknown + "]}").e, "1");
    // The name is still taken in the old folder and, on the next line, still free in the target
    // folder. Both would be the other way round if the move had left a trace.
    EXPECT_EQ(h.call(100, kAlice, kAlice, addFileRequest(0, "b", "bin", {1})).e, "1");
    EXPECT_EQ(h.call(100, kAlice, kAlice, addFileRequest(m, "b", "bin", {1})).e, "");
    ASSERT_EQ(h.call(700, kAlice, kAlice, R"({"files":[)" + commitC + "]}").e, "");
    // 5 + 1: only now does c count, while the pending one-byte file in folder m does not.
    EXPECT_EQ(usedKb(), 6);
    ASSERT_TRUE(h.model.seedFile(kAlice, "/d/x.bin", std::string(4096, 'x'), x, version).ok());
    ASSERT_TRUE(h.model.seedFile(kAlice, "/a.bin", std::string(1024, 'a'), a, version).ok());
    // 6 + 4 for the new file, then a shrinks from 2 kilobytes to 1, which leaves 9.
    EXPECT_EQ(usedKb(), 9);
    // The id is taken while the file exists; afterwards there is no table to read it from.
    const int64_t xChunk = tableIds(x, 1).at(0);
    ASSERT_TRUE(h.model.chunkStore().has(xChunk));
    const std::string removeD =
        R"({"dirs":[{"id":)" + std::to_string(treeFile(x)["dirId"].asInt64()) + R"(,"operation":4}]})";
    // Removing the folder takes the file in it along, so its 4 kilobytes leave the usage and its
    // chunk bytes leave the store.
    ASSERT_EQ(h.call(10, kAlice, kAlice, removeD).e, "");
    EXPECT_EQ(usedKb(), 5);
    EXPECT_FALSE(h.model.chunkStore().has(xChunk));
    // Seeding /a.bin again made version 2, and a removal has to name the current version.
    const std::string removeA2 =
        R"({"id":)" + std::to_string(a) + R"(,"version":2,"operation":4,"direct":true})";
    ASSERT_EQ(h.call(700, kAlice, kAlice, R"({"files":[)" + removeA2 + "," + removeB + "]}").e, "");
    // 5 - 1 - 3 leaves the one kilobyte of c.
    EXPECT_EQ(usedKb(), 1);
}

TEST_F(ModelFiles, SixtyFourBitIdsStayExactThroughRegistration) {
    // Puts the next id beyond 32 bits, so an id cut short on the way through JSON would show.
    h.model.setNextId((int64_t(1) << 40) + 3);
    ModelHarness::Reply r = h.call(100, kAlice, kAlice, addFileRequest(0, "huge", "id", {1, 2}));
    ASSERT_EQ(r.e, "");
    const int64_t id = r.body["files"][0]["id"].asInt64();
    // The file takes the first id; its chunks get later ones, as the check further down confirms.
    EXPECT_EQ(id, (int64_t(1) << 40) + 3);
    EXPECT_EQ(r.body["files"][0]["chunks"][1]["pre"].asInt64(),
              r.body["files"][0]["chunks"][0]["id"].asInt64());
    EXPECT_GT(r.body["files"][0]["chunks"][0]["id"].asInt64(), int64_t(1) << 40);
    ASSERT_EQ(commit(id, 1, 3), "");
    // The number in the request is 2^40 + 3 written out.
    ModelHarness::Reply info =
        h.call(1000, kAlice, kAlice, R"({"files":[{"id":1099511627779,"operation":1}]})");
    EXPECT_TRUE(info.body["files"][0]["suc"].asBool());
    EXPECT_EQ(info.body["files"][0]["id"].asInt64(), id);
}

}  // namespace

namespace {

TEST(ModelDedup, ANewChunkWhoseBytesAreHeldNeedsNoUpload) {
    ModelHarness h;
    int64_t id = 0;
    int64_t version = 0;
    const std::string bytes = "the same bytes";
    // The bytes are already held before the setting is turned on; they are found nevertheless.
    ASSERT_TRUE(h.model.seedFile(kAlice, "/seed.txt", bytes, id, version).ok());
    devcloud::ModelConfig config = h.model.config();
    config.dedupChunks = true;
    h.model.setConfig(config);
    // Two chunks, 14 and 3 bytes. Only the first gets the digest of the held bytes; the second
    // keeps a made-up one, so it must still be asked for.
    Json::Value req =
        kdtest::parseJson(addFileRequest(0, "copy", "txt", {static_cast<int64_t>(bytes.size()), 3}));
    req["files"][0]["chunks"][0]["md5"] = devcloud::md5Hex(bytes.data(), bytes.size());
    ModelHarness::Reply r = h.call(100, kAlice, kAlice, devcloud::jsonText(req));
    ASSERT_EQ(r.e, "");
    const Json::Value& chunks = r.body["files"][0]["chunks"];
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_FALSE(chunks[0]["needUpload"].asBool());
    EXPECT_TRUE(chunks[1]["needUpload"].asBool());
    std::string held;
    // The bytes can be read through the new chunk's own id, although nothing was uploaded for it
    // and the file is still pending.
    ASSERT_TRUE(
        h.model.chunkData(kAlice, r.body["files"][0]["id"].asInt64(), chunks[0]["id"].asInt64(), held).ok());
    EXPECT_EQ(held, bytes);
    // Another space does not share its bytes.
    ModelHarness::Reply other = h.call(100, 777, 777, devcloud::jsonText(req));
    ASSERT_EQ(other.e, "");
    EXPECT_TRUE(other.body["files"][0]["chunks"][0]["needUpload"].asBool());
}

}  // namespace

namespace {

// Eight chunks of one file are uploaded by four threads at once. The harness is a plain one, so
// the fixture's switch that turns verification off does not apply here.
TEST(ModelChunkBytes, ParallelUploadsAllArriveAndTheVerifiedCommitSucceeds) {
    ModelHarness h;
    std::vector<std::string> pieces;
    std::string whole;
    for (int i = 0; i < 8; ++i) {
        // Each piece has its own letter and its own length, from 1000 to 1007 bytes, so a chunk
        // stored under a wrong id would be noticed.
        pieces.push_back(std::string(1000 + i, static_cast<char>('a' + i)));
        whole += pieces.back();
    }
    // Sent without dirId and extension, and accepted without them.
    Json::Value file(Json::objectValue);
    file["md5"] = devcloud::md5Hex(whole.data(), whole.size());
    file["fileName"] = "parallel";
    file["size"] = static_cast<Json::Int64>(whole.size());
    for (int i = 0; i < 8; ++i) {
        Json::Value c = newChunk(i, static_cast<int64_t>(pieces[static_cast<size_t>(i)].size()),
                                 i == 0 ? -1 : i - 1, i == 7 ? -1 : i + 1);
        // Replaces the made-up digest of newChunk, since the uploaded bytes are checked against
        // it.
        c["md5"] =
            devcloud::md5Hex(pieces[static_cast<size_t>(i)].data(), pieces[static_cast<size_t>(i)].size());
        file["chunks"].append(c);
    }
    Json::Value body(Json::objectValue);
    body["files"].append(file);
    ModelHarness::Reply r = h.call(100, kAlice, kAlice, devcloud::jsonText(body));
    ASSERT_EQ(r.e, "");
    const int64_t id = r.body["files"][0]["id"].asInt64();
    // Filled before the threads start; they only read it, so it needs no lock.
    std::vector<int64_t> chunkIds;
    for (const Json::Value& c : r.body["files"][0]["chunks"])
        chunkIds.push_back(c["id"].asInt64());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and lives until the join. Thread 1 uploads chunks 1 and 5, so no chunk is sent
        // twice.
        threads.emplace_back([&, t] {
            for (int i = t; i < 8; i += 4)
                EXPECT_TRUE(h.model
                                .putChunkData(kAlice, id, chunkIds[static_cast<size_t>(i)],
                                              pieces[static_cast<size_t>(i)])
                                .ok());
        });
    }
    // The commit needs the bytes of all chunks, so every upload has to be finished first.
    for (std::thread& t : threads)
        t.join();
    ASSERT_EQ(h.call(700, kAlice, kAlice,
                     R"({"files":[{"id":)" + std::to_string(id) + R"(,"updateVersion":1,"size":)" +
                         std::to_string(whole.size()) + "}]}")
                  .e,
              "");
    std::string back;
    ASSERT_TRUE(h.model.content(kAlice, id, 1, back));
    EXPECT_TRUE(back == whole);
}

}  // namespace

namespace {

// With the setting on, names of one folder compare as the real service compares them: a name
// that differs from a taken one only in letter case is taken, and look-ups by path find it.
TEST(ModelCaseInsensitiveNames, TwinsInOtherLetterCaseAreRefusedAndFound) {
    ModelHarness h;
    int64_t id = 0;
    int64_t version = 0;
    ASSERT_TRUE(h.model.seedFile(kAlice, "/Docs/Report.txt", "upper", id, version).ok());
    const std::string lowerFolder = R"({"dirs":[{"name":"docs","operation":1}]})";
    const std::string lookUp = R"({"dirs":[{"name":"/DOCS/","operation":5}]})";
    // Both passes use the same model, the case-sensitive one first. What that pass adds has to be
    // removed again, or the second pass would find real twins.
    for (const bool insensitive : {false, true}) {
        SCOPED_TRACE(insensitive);
        devcloud::ModelConfig config = h.model.config();
        config.caseInsensitiveNames = insensitive;
        h.model.setConfig(config);
        // Looked up with the exact spelling, so it must be found under either setting.
        const int64_t docs = h.call(10, kAlice, kAlice, R"({"dirs":[{"name":"/Docs","operation":5}]})")
                                 .body["dirs"][0]["id"]
                                 .asInt64();
        ASSERT_GT(docs, 0);
        // A new file "report.txt" beside "Report.txt".
        Json::Value req = kdtest::parseJson(addFileRequest(docs, "report", "txt", {5}));
        ModelHarness::Reply add = h.call(100, kAlice, kAlice, devcloud::jsonText(req));
        EXPECT_EQ(add.e, insensitive ? "1" : "");
        if (!insensitive) {
            // Abandons the registration just made, which frees the name report.txt for the second
            // pass.
            h.call(710, kAlice, kAlice,
                   R"({"files":[{"id":)" + std::to_string(add.body["files"][0]["id"].asInt64()) +
                       R"(,"updateVersion":1}]})");
        }
        // The folder "docs" is the folder "Docs"; "/DOCS/" finds it.
        ModelHarness::Reply made = h.call(10, kAlice, kAlice, lowerFolder);
        ASSERT_EQ(made.e, "");
        // With the setting on, creating the twin is no error: the reply carries the id of the
        // existing folder. With it off, a second folder is made.
        EXPECT_EQ(made.body["dirs"][0]["id"].asInt64() == docs, insensitive);
        if (!insensitive) {
            // Removes that second folder, so that the next pass starts with Docs alone.
            h.call(10, kAlice, kAlice,
                   R"({"dirs":[{"id":)" + std::to_string(made.body["dirs"][0]["id"].asInt64()) +
                       R"(,"operation":4}]})");
        }
        // An id of 0 is the answer for a folder that was not found.
        EXPECT_EQ(h.call(10, kAlice, kAlice, lookUp).body["dirs"][0]["id"].asInt64(), insensitive ? docs : 0);
        // Renaming a file to its own name in other letter case stays possible.
        ModelHarness::Reply rename =
            h.call(700, kAlice, kAlice,
                   R"({"files":[{"id":)" + std::to_string(id) + R"(,"version":)" + std::to_string(version) +
                       R"(,"operation":2,"fileName":")" + (insensitive ? "REPORT" : "Report") +
                       R"(","extension":"txt"}]})");
        // In the second pass REPORT.txt differs only in case from the file's present name, so the
        // file must not count as its own twin.
        EXPECT_EQ(rename.e, "");
    }
}

}  // namespace
