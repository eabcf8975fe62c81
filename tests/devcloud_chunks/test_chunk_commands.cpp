// Commands 300 and 1200 of devcloud over real HTTP, against a server in this process whose model the
// tests fill directly (registrations as commands 100 and 500 would make them).
#include <gtest/gtest.h>

#include <httplib.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Checksum.h"
#include "Envelope.h"
#include "Server.h"
#include "common/support/CommandForm.h"
#include "common/support/DevCloudJson.h"

namespace {

using devcloud::ChunkEntry;
using devcloud::NewFile;
using devcloud::Registration;
using kdtest::commandForm;
using kdtest::kFormContentType;
using kdtest::kMultipartBoundary;
using kdtest::multipartCommand;
using kdtest::multipartContentType;
using kdtest::parseJson;

// A user's own space carries the user's id: the upload log shows space 4242 for Alice's files, and
// a tuid of kUser asks for her space.
const int64_t kUser = 4242;
const int64_t kOther = 5151;

// Makes the same bytes for the same n and seed, so a test can rebuild expected data instead of
// keeping it. The i / 977 term shifts the pattern, which would otherwise repeat every 256 bytes,
// so a misplaced piece shows up. With seed 1, byte 0 is 7 and byte 977 is (127987 + 7 + 1) % 256 =
// 251. Neighbouring seeds differ by 7 at each position, giving equal sizes but different digests.
std::string bytes(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7 + i / 977) % 256);
    return s;
}

// The upload body exactly as the client lays it out around the chunk.
std::string uploadBody(int64_t fileId, int64_t chunkId, int64_t size, const std::string& data) {
    // The declared size is a separate argument from data, so a test can announce a size that the
    // media part does not have.
    const std::string json = "{\"command\":300,\"files\":[{\"chunks\":[{\"id\":" + std::to_string(chunkId) +
                             ",\"size\":" + std::to_string(size) + "}],\"id\":" + std::to_string(fileId) +
                             "}]}";
    return multipartCommand(json, data);
}

// A download names its chunk by file id and chunk id alone, and it travels as a plain form because
// there are no bytes to send.
std::string downloadBody(int64_t fileId, int64_t chunkId) {
    const std::string json = "{\"command\":1200,\"files\":[{\"chunks\":[{\"id\":" + std::to_string(chunkId) +
                             "}],\"id\":" + std::to_string(fileId) + "}]}";
    return commandForm(json);
}

// gtest builds a new fixture for each test, so each starts with a fresh server, journal and fault
// list. The exact counter values and log lengths checked below depend on that.
class ChunkCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        devcloud::Options options;
        options.httpsPort = -1;
        options.threads = 8;
        // The server is assigned before the assertion on start because gtest runs TearDown even
        // after a fatal failure in SetUp, and TearDown dereferences it.
        server = std::make_unique<devcloud::Server>(options);
        std::string err;
        ASSERT_TRUE(server->start(err)) << err;
        // The port is asked of the server after start has succeeded, so the client connects to
        // wherever this instance listens.
        client = std::make_unique<httplib::Client>("127.0.0.1", server->httpPort());
        client->set_read_timeout(60, 0);
        token = addUser("alice", kUser);
        otherToken = addUser("bob", kOther);
    }

    void TearDown() override {
        // The client goes first, so no connection of its own is still open while the server stops.
        client.reset();
        server->stop();
    }

    devcloud::State& state() { return server->state(); }

    // Creates the user straight in the token store and then issues a session by name, so the user
    // must be added before issue is called. The caller gets an access token to send as a header,
    // without any login request.
    std::string addUser(const std::string& name, int64_t id) {
        devcloud::User u;
        u.name = name;
        u.password = "pw";
        u.userId = id;
        state().tokens.addUser(u);
        std::optional<devcloud::TokenStore::Session> s = state().tokens.issue(name);
        // A fatal ASSERT works only in functions returning void, so a missing session is recorded
        // here and an empty token goes back to the test.
        EXPECT_TRUE(s);
        return s ? s->accessToken : std::string();
    }

    // Registers a new file of |content| in the user's space (pending version); the chunk ids in order.
    std::vector<int64_t> registerFile(const std::string& name, const std::string& content, int64_t& fileId,
                                      int64_t user = kUser) {
        int64_t space = 0;
        EXPECT_TRUE(state().model.access(user, std::nullopt, true, space).ok());
        NewFile f;
        f.fileName = name;
        f.extension = "bin";
        f.size = static_cast<int64_t>(content.size());
        // Only the size and digests of the content enter the model, never the bytes. Until
        // upload() delivers them, a download of such a chunk is answered with -130.
        f.md5 = devcloud::md5Hex(content.data(), content.size());
        std::vector<devcloud::ChunkDigest> table = devcloud::chunkTable(content.data(), content.size());
        // Links the chunks by index, with -1 and a false flag at the open ends. For three chunks
        // pre runs -1, 0, 1 and next runs 1, 2, -1, while generPre is false only for the first and
        // generNext only for the last.
        for (size_t i = 0; i < table.size(); ++i) {
            ChunkEntry e;
            e.operation = 1;
            e.index = static_cast<int64_t>(i);
            e.checkSum = table[i].checkSum;
            e.md5 = table[i].md5;
            e.size = table[i].size;
            e.needUpload = true;
            e.pre = i == 0 ? -1 : static_cast<int64_t>(i) - 1;
            e.generPre = i != 0;
            e.next = i + 1 == table.size() ? -1 : static_cast<int64_t>(i) + 1;
            e.generNext = i + 1 != table.size();
            f.chunks.push_back(e);
        }
        Registration reg;
        devcloud::Status st = state().model.addFile(space, f, reg);
        EXPECT_TRUE(st.ok()) << st.reason;
        fileId = reg.fileId;
        std::vector<int64_t> ids;
        for (const auto& c : reg.chunks)
            ids.push_back(c.id);
        EXPECT_EQ(ids.size(), table.size());
        return ids;
    }

    // Sends one command and leaves the judging of the reply to the caller. The command number goes
    // in the t header as well as in the JSON of the body, so a test can make the two disagree.
    // Without a tuid the header is still sent, as 0, which the server takes as the user's own
    // space.
    httplib::Result post(int t, const std::string& body, const char* contentType,
                         const std::string& accessToken, std::optional<int64_t> tuid = std::nullopt) {
        httplib::Headers headers{{"accessToken", accessToken}, {"t", std::to_string(t)}, {"ts", "0"}};
        headers.emplace("tuid", std::to_string(tuid.value_or(0)));
        return client->Post("/clouddrive", headers, body, contentType);
    }

    // The defaults describe a correct upload by Alice: the declared size is that of data, and a
    // null useToken means her token. Tests override one of these at a time to provoke a particular
    // refusal.
    httplib::Result upload(int64_t fileId, int64_t chunkId, const std::string& data,
                           std::optional<int64_t> size = std::nullopt,
                           std::optional<int64_t> tuid = std::nullopt,
                           const std::string* useToken = nullptr) {
        const std::string ct = multipartContentType();
        return post(300, uploadBody(fileId, chunkId, size.value_or(static_cast<int64_t>(data.size())), data),
                    ct.c_str(), useToken ? *useToken : token, tuid);
    }

    // Takes no tuid, so the chunk is looked up in the own space of whoever holds the token.
    httplib::Result download(int64_t fileId, int64_t chunkId, const std::string* useToken = nullptr) {
        return post(1200, downloadBody(fileId, chunkId), kFormContentType, useToken ? *useToken : token);
    }

    // Returns a copy taken at the moment of the call, so it has to be called again after further
    // traffic.
    Json::Value bytesCounters() { return state().journal.counters()["bytes"]; }

    // Declared before the client, and members are destroyed in reverse order, so the server
    // outlives the client even without TearDown.
    std::unique_ptr<devcloud::Server> server;
    std::unique_ptr<httplib::Client> client;
    std::string token;
    std::string otherToken;
};

// Checks the protocol's envelope: a refusal still has HTTP status 200 and is told apart only by
// the e header. The reply's t is the command plus 100, so 300 is answered with 400 and 1200 with
// 1300. A null e means success, where the header must be absent. The ASSERT leaves this helper
// only, not the calling test, so callers that go on to read res need their own check if it may be
// empty.
void expectReply(const httplib::Result& res, const char* t, const char* e) {
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("t"), t);
    if (e)
        EXPECT_EQ(res->get_header_value("e"), e) << res->body;
    else
        EXPECT_FALSE(res->has_header("e")) << res->get_header_value("e") << " " << res->body;
}

// Uploads and downloads go over HTTP, and the model is then asked directly for the same content,
// so an error that upload and download shared would still show.
TEST_F(ChunkCommandsTest, ChunksUploadedAreDownloadedByteForByte) {
    // Two full chunks and a short tail.
    const std::string content = bytes(2 * devcloud::kChunkSize + 1000, 1);
    int64_t fileId = 0;
    std::vector<int64_t> ids = registerFile("round", content, fileId);
    ASSERT_EQ(ids.size(), 3u);
    for (size_t i = 0; i < ids.size(); ++i) {
        // substr stops at the end of the string, so the same call yields the tail: for i = 2 it
        // returns the remaining 1000 bytes.
        const std::string piece = content.substr(i * devcloud::kChunkSize, devcloud::kChunkSize);
        expectReply(upload(fileId, ids[i], piece), "400", nullptr);
    }
    std::string joined;
    for (int64_t id : ids) {
        httplib::Result res = download(fileId, id);
        expectReply(res, "1300", nullptr);
        // expectReply cannot end this test, so an empty result has to be caught here before res is
        // dereferenced.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
        joined += res->body;
    }
    EXPECT_EQ(joined.size(), content.size());
    // Compared with == because EXPECT_EQ would print both strings, over four million bytes each,
    // when they differ.
    EXPECT_TRUE(joined == content);

    // The model sees the bytes: the content of the version is whole.
    int64_t space = 0;
    ASSERT_TRUE(state().model.access(kUser, std::nullopt, false, space).ok());
    int64_t version = 0;
    // Nothing has been committed, so the content is looked up under the pending version. The
    // callback copies the number out, as the space reference is only handed to the callback.
    state().model.withSpace(space, [&](const devcloud::Space& s) { version = s.files.at(fileId).pending; });
    std::string stored;
    ASSERT_TRUE(state().model.content(space, fileId, version, stored));
    EXPECT_TRUE(stored == content);

    Json::Value b = bytesCounters();
    // The chunk counters hold payload bytes only and must match exactly, while in and out cover
    // whole bodies and are therefore only bounded from below.
    EXPECT_EQ(b["chunkIn"].asInt64(), static_cast<int64_t>(content.size()));
    EXPECT_EQ(b["chunkOut"].asInt64(), static_cast<int64_t>(content.size()));
    EXPECT_GT(b["in"].asInt64(), static_cast<int64_t>(content.size()));  // multipart heads included
    EXPECT_GE(b["out"].asInt64(), static_cast<int64_t>(content.size()));
}

// A resend is accepted like a first upload but marked as held in the upload log. Whether a chunk
// counts as held depends on its id and not on its content, which the second registration of the
// same bytes shows.
TEST_F(ChunkCommandsTest, ADuplicateUploadIsAcceptedAndLoggedAsAResendOfAHeldChunk) {
    const std::string content = bytes(5000, 2);
    int64_t fileId = 0;
    std::vector<int64_t> ids = registerFile("dup", content, fileId);
    expectReply(upload(fileId, ids[0], content), "400", nullptr);
    expectReply(upload(fileId, ids[0], content), "400", nullptr);
    httplib::Result res = download(fileId, ids[0]);
    expectReply(res, "1300", nullptr);
    EXPECT_TRUE(res && res->body == content);
    // Both uploads count, 2 * 5000 bytes, although the second brought nothing new.
    EXPECT_EQ(bytesCounters()["chunkIn"].asInt64(), 10000);

    // The same bytes under a chunk of another registration are a first upload of that chunk.
    int64_t otherFile = 0;
    std::vector<int64_t> other = registerFile("dup2", content, otherFile);
    expectReply(upload(otherFile, other[0], content), "400", nullptr);
    // A refused upload is not logged.
    expectReply(upload(fileId, ids[0], bytes(5000, 3)), "400", "-120");

    EXPECT_EQ(state().journal.counters()["heldChunkUploads"].asInt64(), 1);
    httplib::Result log = client->Get("/_control/uploads");
    ASSERT_TRUE(log);
    const Json::Value uploads = parseJson(log->body)["uploads"];
    // Four uploads were sent and three are listed, since the refused one leaves no entry.
    ASSERT_EQ(uploads.size(), 3u) << log->body;
    const std::string md5 = devcloud::md5Hex(content.data(), content.size());
    // These three arrays run parallel to the log in order of arrival, so entry i is checked
    // against files[i], chunks[i] and held[i]. Only the second entry repeats a chunk that already
    // had its bytes.
    const int64_t files[] = {fileId, fileId, otherFile};
    const int64_t chunks[] = {ids[0], ids[0], other[0]};
    const bool held[] = {false, true, false};
    for (Json::ArrayIndex i = 0; i < uploads.size(); ++i) {
        const Json::Value& u = uploads[i];
        // Sequence numbers start at 1, one ahead of the array index.
        EXPECT_EQ(u["seq"].asInt64(), static_cast<int64_t>(i) + 1);
        EXPECT_EQ(u["space"].asInt64(), kUser);
        EXPECT_EQ(u["file"].asInt64(), files[i]);
        EXPECT_EQ(u["version"].asInt64(), 1);
        EXPECT_EQ(u["chunk"].asInt64(), chunks[i]);
        EXPECT_EQ(u["size"].asInt64(), 5000);
        EXPECT_EQ(u["md5"].asString(), md5);
        EXPECT_EQ(u["held"].asBool(), held[i]) << i;
    }

    ASSERT_TRUE(client->Delete("/_control/uploads"));
    log = client->Get("/_control/uploads");
    ASSERT_TRUE(log);
    EXPECT_EQ(parseJson(log->body)["uploads"].size(), 0u);
}

// Separates the two kinds of refusal: -120 when file and chunk are known but the data does not
// match the registration, and 1 when the ids do not lead to a chunk of that file.
TEST_F(ChunkCommandsTest, UploadsThatDifferFromTheRegistrationAreRefused) {
    const std::string content = bytes(4000, 3);
    int64_t fileId = 0;
    std::vector<int64_t> ids = registerFile("bad", content, fileId);
    int64_t otherFile = 0;
    std::vector<int64_t> otherIds = registerFile("other", bytes(10, 4), otherFile);
    std::string altered = content;
    // Flipping one bit keeps the size at 4000, so only the digest can give the change away.
    altered[1234] ^= 0x01;
    struct Case {
        const char* what;
        int64_t file;
        int64_t chunk;
        std::string data;
        std::optional<int64_t> size;
        const char* e;
    };
    // Where size is nullopt the declared size equals the bytes sent, so the short upload declares
    // 3999 for 3999 bytes and fails against the registered 4000. The fourth field alone makes the
    // declared size disagree with correct bytes. The last case sends the right bytes for
    // otherIds[0], leaving the wrong file id as the sole reason for refusal.
    const std::vector<Case> cases = {
        {"one byte short", fileId, ids[0], content.substr(1), std::nullopt, "-120"},
        {"one byte more", fileId, ids[0], content + "x", std::nullopt, "-120"},
        {"size field differs from the bytes", fileId, ids[0], content, 3999, "-120"},
        {"same size, other digest", fileId, ids[0], altered, std::nullopt, "-120"},
        {"unknown chunk", fileId, 987654321, content, std::nullopt, "1"},
        {"unknown file", 987654321, ids[0], content, std::nullopt, "1"},
        {"chunk of another file", fileId, otherIds[0], bytes(10, 4), std::nullopt, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectReply(upload(c.file, c.chunk, c.data, c.size), "400", c.e);
    }
    // Nothing was stored.
    expectReply(download(fileId, ids[0]), "1300", "-130");
    // Bytes of refused uploads are not counted as chunk bytes.
    EXPECT_EQ(bytesCounters()["chunkIn"].asInt64(), 0);
}

// Requests whose shape is wrong all get error 1, whichever command they carry. The ids in them are
// those of a really registered chunk, so an unknown id cannot be the cause.
TEST_F(ChunkCommandsTest, MalformedChunkRequestsAreRefused) {
    const std::string data = bytes(100, 5);
    int64_t fileId = 0;
    std::vector<int64_t> ids = registerFile("m", data, fileId);
    const std::string multipart = multipartContentType();
    const std::string form = kFormContentType;
    const std::string line = std::string("--") + kMultipartBoundary;
    const std::string id = std::to_string(ids[0]);
    const std::string f = std::to_string(fileId);
    // Builds a multipart body that holds the JSON part c and then closes, with no media part after
    // it.
    auto cOnly = [&](const std::string& json) {
        return line + "\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n" + json + "\r\n" + line +
               "--\r\n";
    };
    std::string renamed = uploadBody(fileId, ids[0], 100, data);
    // The JSON part precedes the data, so find hits the key there. Both spellings are 7 characters
    // long with their quotes, so the rest of the body stays as it was.
    renamed.replace(renamed.find("\"files\""), 7, "\"filez\"");
    // This JSON is complete and correct, so the cases using it fail only for how it is packed:
    // without media, or as a form.
    const std::string upJson =
        "{\"command\":300,\"files\":[{\"chunks\":[{\"id\":" + id + ",\"size\":100}],\"id\":" + f + "}]}";
    struct Case {
        const char* what;
        int t;
        std::string body;
        std::string contentType;
    };
    // The two-file and two-chunk downloads repeat the same valid id, which leaves the count as the
    // only thing wrong. A download request must name exactly one chunk of one file.
    const std::vector<Case> cases = {
        {"300 without media", 300, cOnly(upJson), multipart},
        {"300 as a form", 300, commandForm(upJson), form},
        {"300 without files", 300, renamed, multipart},
        {"300 without size", 300,
         cOnly("{\"command\":300,\"files\":[{\"chunks\":[{\"id\":" + id + "}],\"id\":" + f + "}]}"),
         multipart},
        {"1200 two files", 1200,
         commandForm("{\"command\":1200,\"files\":[{\"chunks\":[{\"id\":" + id + "}],\"id\":" + f +
                     "},{\"chunks\":[{\"id\":" + id + "}],\"id\":" + f + "}]}"),
         form},
        {"1200 two chunks", 1200,
         commandForm("{\"command\":1200,\"files\":[{\"chunks\":[{\"id\":" + id + "},{\"id\":" + id +
                     "}],\"id\":" + f + "}]}"),
         form},
        {"1200 chunk id as text", 1200,
         commandForm("{\"command\":1200,\"files\":[{\"chunks\":[{\"id\":\"" + id + "\"}],\"id\":" + f +
                     "}]}"),
         form},
        {"1200 other command in the JSON", 1200,
         commandForm("{\"command\":300,\"files\":[{\"chunks\":[{\"id\":" + id + "}],\"id\":" + f + "}]}"),
         form},
        {"1200 no files", 1200, commandForm("{\"command\":1200,\"files\":[]}"), form},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectReply(post(c.t, c.body, c.contentType.c_str(), token), c.t == 300 ? "400" : "1300", "1");
    }
    EXPECT_EQ(bytesCounters()["chunkIn"].asInt64(), 0);
}

// The tuid header decides which space is searched, and access to it is checked before the chunk is
// looked up. Bob naming Alice's space gets -500, and a space that does not exist gives -600. In
// his own space her file is simply unknown, which gives 1.
TEST_F(ChunkCommandsTest, ChunksOfASpaceTheUserMayNotUseAreRefused) {
    const std::string data = bytes(300, 6);
    int64_t fileId = 0;
    std::vector<int64_t> ids = registerFile("mine", data, fileId);
    // Bob's request for Alice's space, and Bob's request in his own space for Alice's file.
    expectReply(upload(fileId, ids[0], data, std::nullopt, kUser, &otherToken), "400", "-500");
    expectReply(upload(fileId, ids[0], data, std::nullopt, std::nullopt, &otherToken), "400", "1");
    expectReply(upload(fileId, ids[0], data, std::nullopt, 777777), "400", "-600");
    // Alice's upload comes before the downloads below, so their refusals cannot stem from missing
    // bytes, which would give -130.
    expectReply(upload(fileId, ids[0], data), "400", nullptr);
    expectReply(download(fileId, ids[0], &otherToken), "1300", "1");
    const std::string stale = "not-a-token";
    expectReply(download(fileId, ids[0], &stale), "1300", "-200");
}

// A fault added to the state answers the next request of its command in place of the normal
// handling and is then used up. The first half shows that a faulted upload stores nothing, the
// second that a faulted download leaves the stored chunk intact.
TEST_F(ChunkCommandsTest, ScriptedFaultsReplaceTheAnswerAndStoreNothing) {
    const std::string data = bytes(2000, 7);
    int64_t fileId = 0;
    std::vector<int64_t> ids = registerFile("faults", data, fileId);
    struct Case {
        const char* fault;
        int status;
        const char* e;
    };
    const Case cases[] = {
        {"{\"command\":300,\"e\":\"-120\"}", 200, "-120"}, {"{\"command\":300,\"e\":\"-130\"}", 200, "-130"},
        {"{\"command\":300,\"e\":\"-80\"}", 200, "-80"},   {"{\"command\":300,\"e\":\"-200\"}", 200, "-200"},
        {"{\"command\":300,\"e\":\"1\"}", 200, "1"},       {"{\"command\":300,\"status\":500}", 500, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::string err;
        // add returns a positive number for an accepted fault, and otherwise err is printed to
        // tell why.
        ASSERT_GT(state().faults.add(parseJson(c.fault), err), 0) << err;
        httplib::Result res = upload(fileId, ids[0], data);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // The fault with status 500 has a null e: it changes the HTTP status and must not bring an
        // error header with it.
        if (c.e)
            EXPECT_EQ(res->get_header_value("e"), c.e);
        else
            EXPECT_FALSE(res->has_header("e"));
        // The upload itself was valid, so a count still at 0 shows that the fault took effect
        // before the bytes were accepted.
        EXPECT_EQ(bytesCounters()["chunkIn"].asInt64(), 0);
    }
    // Each fault applied once: the next upload goes through.
    expectReply(upload(fileId, ids[0], data), "400", nullptr);
    EXPECT_EQ(bytesCounters()["chunkIn"].asInt64(), 2000);

    std::string err;
    // The chunk is stored by now, so an answer of -130 can only come from the fault and not from
    // missing bytes.
    for (const char* e : {"-120", "-130", "-200"}) {
        SCOPED_TRACE(e);
        Json::Value f(Json::objectValue);
        f["command"] = 1200;
        f["e"] = e;
        ASSERT_GT(state().faults.add(f, err), 0) << err;
        httplib::Result res = download(fileId, ids[0]);
        expectReply(res, "1300", e);
        // An error reply carries an empty JSON object, not chunk bytes, even though the chunk is
        // there.
        EXPECT_EQ(res->body, "{}");
    }
    ASSERT_GT(state().faults.add(parseJson("{\"command\":1200,\"status\":500}"), err), 0);
    httplib::Result res = download(fileId, ids[0]);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    // The same request without a fault gets the chunk, which shows that the 500 was used up by one
    // download.
    res = download(fileId, ids[0]);
    expectReply(res, "1300", nullptr);
    EXPECT_TRUE(res->body == data);
}

// Covers faults that leave the command to run and alter only the body on its way out. A cut body
// breaks its announced length, while truncated and padded bodies arrive as complete replies of the
// wrong size.
TEST_F(ChunkCommandsTest, BodyFaultsApplyToStreamedChunkBytes) {
    const std::string data = bytes(devcloud::kChunkSize, 8);
    int64_t fileId = 0;
    std::vector<int64_t> ids = registerFile("cut", data, fileId);
    expectReply(upload(fileId, ids[0], data), "400", nullptr);
    std::string err;

    // Cut mid-body: the full length is announced, the connection closes after 100000 bytes.
    state().journal.clearCounters();
    ASSERT_GT(state().faults.add(parseJson("{\"command\":1200,\"cutAfter\":100000}"), err), 0) << err;
    std::string received;
    httplib::Headers headers{{"accessToken", token}, {"t", "1200"}, {"ts", "0"}, {"tuid", "0"}};
    httplib::Result res =
        client->Post("/clouddrive", headers, downloadBody(fileId, ids[0]), kFormContentType);
    // The client may report a cut body as an error or as a short result, so either passes. Only a
    // complete 200 reply with all the bytes fails.
    EXPECT_FALSE(res && res->status == 200 && res->body.size() == data.size());
    // The counters were cleared after the upload, so this is the cut download alone, counted by
    // the bytes really sent and not by the announced length.
    EXPECT_EQ(state().journal.counters()["bytes"]["chunkOut"].asInt64(), 100000);

    // Truncated: a consistent but short body.
    ASSERT_GT(state().faults.add(parseJson("{\"command\":1200,\"truncateTo\":1000}"), err), 0) << err;
    res = download(fileId, ids[0]);
    expectReply(res, "1300", nullptr);
    EXPECT_EQ(res->body, data.substr(0, 1000));

    // Truncated to nothing: an empty body, answered at once.
    ASSERT_GT(state().faults.add(parseJson("{\"command\":1200,\"truncateTo\":0}"), err), 0) << err;
    res = download(fileId, ids[0]);
    expectReply(res, "1300", nullptr);
    EXPECT_EQ(res->body, "");

    // Padded: the chunk bytes, then spaces.
    ASSERT_GT(state().faults.add(parseJson("{\"command\":1200,\"padTo\":2097150}"), err), 0) << err;
    res = download(fileId, ids[0]);
    expectReply(res, "1300", nullptr);
    // The chunk is 2097143 bytes long, so padding to 2097150 adds the 7 spaces compared below.
    ASSERT_EQ(res->body.size(), 2097150u);
    EXPECT_TRUE(res->body.compare(0, data.size(), data) == 0);
    EXPECT_EQ(res->body.substr(data.size()), "       ");

    // The reply of an upload cut after one byte.
    ASSERT_GT(state().faults.add(parseJson("{\"command\":300,\"cutAfter\":1}"), err), 0) << err;
    res = upload(fileId, ids[0], data);
    // A whole reply to an upload is the two bytes of {}, so after a cut at one byte it cannot
    // arrive complete.
    EXPECT_FALSE(res && res->body == "{}");

    // Afterwards everything is whole again.
    res = download(fileId, ids[0]);
    expectReply(res, "1300", nullptr);
    EXPECT_TRUE(res->body == data);
}

// The journal keeps what describes a chunk request, its JSON, part names and sizes, and leaves out
// the bytes in both directions.
TEST_F(ChunkCommandsTest, TheRequestLogKeepsSizesAndJsonButNotChunkBytes) {
    const std::string data = bytes(3000, 9);
    int64_t fileId = 0;
    std::vector<int64_t> ids = registerFile("log", data, fileId);
    expectReply(upload(fileId, ids[0], data), "400", nullptr);
    expectReply(download(fileId, ids[0]), "1300", nullptr);
    Json::Value log = state().journal.list(0, -1, "");
    // registerFile works on the model without HTTP, so the upload and the download are the only
    // requests logged, oldest first.
    ASSERT_EQ(log.size(), 2u);
    const Json::Value& up = log[0];
    EXPECT_EQ(up["command"].asInt(), 300);
    EXPECT_TRUE(up["bodyOmitted"].asBool());
    EXPECT_FALSE(up.isMember("body"));
    EXPECT_FALSE(up.isMember("bodyBase64"));
    // The size is that of the whole multipart body, so it exceeds the 3000 bytes of the media part
    // checked below.
    EXPECT_GT(up["bodySize"].asInt64(), 3000);
    EXPECT_EQ(up["json"]["files"][0]["chunks"][0]["id"].asInt64(), ids[0]);
    ASSERT_EQ(up["parts"].size(), 2u);
    EXPECT_EQ(up["parts"][1]["name"].asString(), "media");
    EXPECT_EQ(up["parts"][1]["size"].asInt64(), 3000);
    const Json::Value& down = log[1];
    EXPECT_EQ(down["command"].asInt(), 1200);
    EXPECT_TRUE(down["replyStreamed"].asBool());
    EXPECT_EQ(down["replyBodySize"].asInt64(), 3000);
    EXPECT_FALSE(down.isMember("replyBody"));
    EXPECT_FALSE(down.isMember("replyBodyBase64"));
}

// Tells a registered chunk without bytes, which is a storage error (-130), from an id that was
// never registered, which is error 1.
TEST_F(ChunkCommandsTest, ADownloadOfAChunkWhoseBytesAreMissingFailsAsStorage) {
    int64_t fileId = 0;
    std::vector<int64_t> ids = registerFile("missing", bytes(50, 10), fileId);
    httplib::Result res = download(fileId, ids[0]);
    expectReply(res, "1300", "-130");
    expectReply(download(fileId, 31337), "1300", "1");
}

// The client's whole sequence: register (100), upload the chunks (300), commit (700), read the chunk
// table (1000) and download the chunks (1200), with the model checking the bytes at the commit.
TEST_F(ChunkCommandsTest, AFileGoesUpAndComesBackThroughTheCommands) {
    // Changes a copy of the current configuration, so the other settings keep their values. With
    // verifyCommit on, the commit has to find the uploaded bytes.
    devcloud::ModelConfig config = state().model.config();
    config.verifyCommit = true;
    state().model.setConfig(config);
    const std::string form = kFormContentType;
    auto cForm = [](const Json::Value& v) { return commandForm(devcloud::jsonText(v)); };

    // One full chunk and a tail of 12345 bytes, so the table has two entries.
    const std::string content = bytes(devcloud::kChunkSize + 12345, 11);
    std::vector<devcloud::ChunkDigest> table = devcloud::chunkTable(content.data(), content.size());
    Json::Value file(Json::objectValue);
    file["dirId"] = 0;
    file["md5"] = devcloud::md5Hex(content.data(), content.size());
    file["fileName"] = "flow";
    file["extension"] = "dat";
    file["size"] = static_cast<Json::Int64>(content.size());
    // The same linking as in registerFile, here as JSON fields. For the two chunks pre is -1 and
    // 0, and next is 1 and -1.
    for (size_t i = 0; i < table.size(); ++i) {
        Json::Value c(Json::objectValue);
        c["checkSum"] = table[i].checkSum;
        c["md5"] = table[i].md5;
        c["size"] = static_cast<Json::Int64>(table[i].size);
        c["needUpload"] = true;
        c["operation"] = 1;
        c["index"] = static_cast<Json::Int64>(i);
        c["pre"] = i == 0 ? -1 : static_cast<int>(i) - 1;
        c["generPre"] = i != 0;
        c["next"] = i + 1 == table.size() ? -1 : static_cast<int>(i) + 1;
        c["generNext"] = i + 1 != table.size();
        file["chunks"].append(c);
    }
    Json::Value req(Json::objectValue);
    req["files"].append(file);
    httplib::Result res = post(100, cForm(req), form.c_str(), token);
    expectReply(res, "200", nullptr);
    Json::Value reg = parseJson(res->body)["files"][0];
    const int64_t fileId = reg["id"].asInt64();
    const int64_t version = reg["updateVersion"].asInt64();
    // The upload loop pairs chunk i of the reply with piece i of the content, so the reply must
    // hold as many chunks as were registered, and in the same order.
    ASSERT_EQ(reg["chunks"].size(), table.size());

    // A commit before the bytes are there is refused.
    Json::Value commit(Json::objectValue);
    commit["id"] = static_cast<Json::Int64>(fileId);
    commit["updateVersion"] = static_cast<Json::Int64>(version);
    commit["size"] = static_cast<Json::Int64>(content.size());
    Json::Value commitReq(Json::objectValue);
    commitReq["files"].append(commit);
    // The very same request succeeds after the uploads, so a refused commit must leave the version
    // pending and open to another try.
    expectReply(post(700, cForm(commitReq), form.c_str(), token), "800", "1");

    for (Json::ArrayIndex i = 0; i < reg["chunks"].size(); ++i) {
        ASSERT_TRUE(reg["chunks"][i]["needUpload"].asBool());
        const std::string piece = content.substr(i * devcloud::kChunkSize, devcloud::kChunkSize);
        expectReply(upload(fileId, reg["chunks"][i]["id"].asInt64(), piece), "400", nullptr);
    }
    expectReply(post(700, cForm(commitReq), form.c_str(), token), "800", nullptr);

    Json::Value ask(Json::objectValue);
    ask["id"] = static_cast<Json::Int64>(fileId);
    ask["version"] = static_cast<Json::Int64>(version);
    ask["operation"] = 3;
    Json::Value askReq(Json::objectValue);
    askReq["files"].append(ask);
    res = post(1000, cForm(askReq), form.c_str(), token);
    expectReply(res, "1100", nullptr);
    Json::Value served = parseJson(res->body)["files"][0];
    ASSERT_TRUE(served["suc"].asBool());
    ASSERT_EQ(served["chunks"].size(), table.size());
    std::string joined;
    // The ids, sizes and digests come from the served table and not from the registration reply,
    // so this checks what a client would have to work with that knows only the file and version.
    for (const Json::Value& c : served["chunks"]) {
        res = download(fileId, c["id"].asInt64());
        expectReply(res, "1300", nullptr);
        ASSERT_EQ(static_cast<int64_t>(res->body.size()), c["size"].asInt64());
        EXPECT_EQ(devcloud::md5Hex(res->body.data(), res->body.size()), c["md5"].asString());
        joined += res->body;
    }
    EXPECT_TRUE(joined == content);
}

// Uses a raw socket because the HTTP client would read the reply to its end, and the point here is
// to close the connection while the server is still sending.
TEST_F(ChunkCommandsTest, AClientThatLeavesMidChunkDoesNotDisturbTheServer) {
    const std::string data = bytes(devcloud::kChunkSize, 12);
    int64_t fileId = 0;
    std::vector<int64_t> ids = registerFile("abort", data, fileId);
    expectReply(upload(fileId, ids[0], data), "400", nullptr);
    state().journal.clearCounters();

    // A raw connection that reads the head and a little of the body, then closes.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->httpPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string body = downloadBody(fileId, ids[0]);
    const std::string request =
        "POST /clouddrive HTTP/1.1\r\nHost: 127.0.0.1\r\naccessToken: " + token +
        "\r\nt: 1200\r\ntuid: 0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the whole test process.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the head. A recv may return part of the head or some
    // body bytes with it, and 0 means the server closed, so the assertion also keeps the loop from
    // running forever.
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        head.append(buf, static_cast<size_t>(n));
    }
    // The full chunk length is announced, so closing now leaves the server with most of the body
    // unsent.
    EXPECT_NE(head.find("Content-Length: 2097143"), std::string::npos) << head.substr(0, 300);
    ::close(fd);

    // The server goes on serving whole chunks.
    for (int i = 0; i < 3; ++i) {
        httplib::Result res = download(fileId, ids[0]);
        expectReply(res, "1300", nullptr);
        EXPECT_TRUE(res->body == data);
    }
    // The abandoned download may have added some bytes of its own, so three whole chunks are only
    // the lower bound.
    EXPECT_GE(bytesCounters()["chunkOut"].asInt64(), 3 * devcloud::kChunkSize);
}

}  // namespace
