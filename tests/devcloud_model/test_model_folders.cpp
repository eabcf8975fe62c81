// Folder commands, trees and timestamps of devcloud's model, through the command handlers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ModelHarness.h"

namespace {

using kdtest::ModelHarness;

// The tests pass this number as both the second and the third argument of h.call, and it comes
// back as the cid in pushed items.
constexpr int64_t kAlice = 4242;

// GoogleTest builds a new fixture object, and with it a new harness, for each test. The counts
// below, such as two folders after two creates, rely on starting from an empty tree.
class ModelFolders : public ::testing::Test {
protected:
    // Sends a batch of one entry through command 10 and returns the id from the reply. A pid of 0
    // stands for the top level and is left out of the request. The expectations here are
    // non-fatal, so a failed create is reported but the calling test goes on.
    int64_t create(const std::string& name, int64_t pid = 0) {
        Json::Value entry(Json::objectValue);
        entry["name"] = name;
        if (pid)
            entry["pid"] = static_cast<Json::Int64>(pid);
        // The operation codes used in these tests are 1 create, 2 move, 3 rename, 4 delete and 5
        // look up by path.
        entry["operation"] = 1;
        Json::Value body(Json::objectValue);
        body["dirs"].append(entry);
        ModelHarness::Reply r = h.call(10, kAlice, kAlice, devcloud::jsonText(body));
        EXPECT_EQ(r.e, "");
        EXPECT_EQ(r.body["dirs"].size(), 1u);
        return r.body["dirs"][0]["id"].asInt64();
    }

    Json::Value tree() {
        ModelHarness::Reply r = h.call(1, kAlice, kAlice);
        EXPECT_EQ(r.e, "");
        EXPECT_TRUE(r.body["dirs"].isArray());
        EXPECT_TRUE(r.body["files"].isArray());
        return r.body;
    }

    // Asks for the whole tree again on each call, so the result reflects the latest change. An
    // unknown id gives a null value, which the delete step relies on.
    Json::Value folder(int64_t id) {
        // The tree needs a named variable: looping straight over tree()["dirs"] would leave the
        // loop holding a reference into a destroyed temporary.
        const Json::Value t = tree();
        for (const Json::Value& d : t["dirs"])
            if (d["id"].asInt64() == id)
                return d;
        return Json::Value();
    }

    ModelHarness h;
};

TEST_F(ModelFolders, EmptySpaceAnswersBothListsAndATimestamp) {
    // Here the third argument is absent rather than kAlice, and the reply is still a success with
    // two empty lists.
    ModelHarness::Reply r = h.call(1, kAlice, std::nullopt);
    EXPECT_EQ(r.e, "");
    EXPECT_EQ(devcloud::jsonText(r.body), R"({"dirs":[],"files":[]})");
    ModelHarness::Reply ts = h.call(5, kAlice, kAlice);
    EXPECT_EQ(ts.e, "");
    ASSERT_TRUE(ts.body["modifiedTime"].isInt64());
    EXPECT_GT(ts.body["modifiedTime"].asInt64(), 0);
    EXPECT_EQ(ts.body["modifiedTime"].asInt64(), h.model.stamp(kAlice));
}

TEST_F(ModelFolders, CreateIsIdempotentAndLookUpNormalisesTheFinalSlash) {
    const int64_t docs = create("docs");
    const int64_t sub = create("sub", docs);
    // Ids grow in creation order, so the subfolder's id is above its parent's.
    EXPECT_GT(sub, docs);
    EXPECT_EQ(create("sub", docs), sub);  // the same folder again: its id, no new folder
    EXPECT_EQ(tree()["dirs"].size(), 2u);

    for (const char* path : {"/docs/sub", "/docs/sub/"}) {
        // For operation 5 the name holds a full path, whereas a create takes a single folder name
        // and refuses a slash.
        Json::Value req =
            kdtest::parseJson(std::string(R"({"dirs":[{"name":")") + path + R"(","operation":5}]})");
        ModelHarness::Reply r = h.call(10, kAlice, kAlice, devcloud::jsonText(req));
        EXPECT_EQ(r.e, "");
        ASSERT_EQ(r.body["dirs"].size(), 1u);
        EXPECT_EQ(r.body["dirs"][0]["id"].asInt64(), sub) << path;
        EXPECT_EQ(r.body["dirs"][0]["suc"].asBool(), true) << path;
    }
    // A path that leads nowhere is not a request error: e stays empty, and the entry itself
    // reports id 0 with suc false.
    ModelHarness::Reply missing =
        h.call(10, kAlice, kAlice, R"({"dirs":[{"name":"/docs/nope","operation":5}]})");
    EXPECT_EQ(missing.e, "");
    ASSERT_EQ(missing.body["dirs"].size(), 1u);
    EXPECT_EQ(missing.body["dirs"][0]["id"].asInt64(), 0);
    EXPECT_EQ(missing.body["dirs"][0]["suc"].asBool(), false);
}

// An entry's index is a label that a later entry can use as its pid. Here b names -1 and lands
// under a, c names -2 and lands under b, while d gives the real id of base. The reply keeps the
// request order and carries the resolved parent ids, not the labels.
TEST_F(ModelFolders, BatchResolvesParentsByTheIndexOfEarlierEntries) {
    const int64_t base = create("base");
    const std::string req = R"({"dirs":[
        {"name":"a","index":-1,"operation":1},
        {"name":"b","pid":-1,"index":-2,"operation":1},
        {"name":"c","pid":-2,"index":0,"operation":1},
        {"name":"d","pid":)" +
                            std::to_string(base) + R"(,"index":-4,"operation":1}]})";
    ModelHarness::Reply r = h.call(10, kAlice, kAlice, req);
    ASSERT_EQ(r.e, "");
    const Json::Value& dirs = r.body["dirs"];
    ASSERT_EQ(dirs.size(), 4u);
    EXPECT_EQ(dirs[0]["pid"].asInt64(), 0);
    EXPECT_EQ(dirs[1]["pid"].asInt64(), dirs[0]["id"].asInt64());
    EXPECT_EQ(dirs[2]["pid"].asInt64(), dirs[1]["id"].asInt64());
    EXPECT_EQ(dirs[3]["pid"].asInt64(), base);
    // The set drops duplicates, so a size of 4 proves that the four new ids differ.
    std::set<int64_t> ids;
    for (const Json::Value& d : dirs)
        ids.insert(d["id"].asInt64());
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(folder(dirs[2]["id"].asInt64())["pid"].asInt64(), dirs[1]["id"].asInt64());
}

// Three entries sharing index 0 succeed because no pid refers to it. In the second request z names
// -1, which both x and y carry, so the parent is ambiguous and the request is refused. The tree
// still holds three folders afterwards, so x and y were not kept either.
TEST_F(ModelFolders, RepeatedIndexesAreFineUntilAParentNamesOne) {
    ModelHarness::Reply r = h.call(
        10, kAlice, kAlice,
        R"({"dirs":[{"name":"a","index":0,"operation":1},{"name":"b","index":0,"operation":1},{"name":"c","index":0,"operation":1}]})");
    ASSERT_EQ(r.e, "");
    EXPECT_EQ(r.body["dirs"].size(), 3u);
    EXPECT_EQ(
        h.call(10, kAlice, kAlice,
               R"({"dirs":[{"name":"x","index":-1,"operation":1},{"name":"y","index":-1,"operation":1},)"
               R"({"name":"z","pid":-1,"operation":1}]})")
            .e,
        "1");
    EXPECT_EQ(tree()["dirs"].size(), 3u);
}

TEST_F(ModelFolders, AFailingEntryLeavesTheWholeRequestUndone) {
    create("keep");
    // Discards the announcement caused by creating "keep"; otherwise the final check for an empty
    // list would see it.
    h.takePushed();
    const int64_t stamp = h.model.stamp(kAlice);
    // The valid entry x comes first and the bad parent 999999 second, so the test shows that work
    // already accepted is undone.
    ModelHarness::Reply r =
        h.call(10, kAlice, kAlice,
               R"({"dirs":[{"name":"x","operation":1},{"name":"y","pid":999999,"operation":1}]})");
    EXPECT_EQ(r.e, "1");
    EXPECT_EQ(tree()["dirs"].size(), 1u);
    EXPECT_EQ(h.model.stamp(kAlice), stamp);
    EXPECT_TRUE(h.takePushed().empty());
}

TEST_F(ModelFolders, ChangesAlterTheTreeRaiseTheStampAndAnnounceTheSpace) {
    const int64_t a = create("a");
    const int64_t b = create("b");
    const int64_t c = create("c", a);
    int64_t fileId = 0;
    int64_t version = 0;
    // The file sits inside c so that the delete step can show a folder's files disappearing with
    // it.
    ASSERT_TRUE(h.model.seedFile(kAlice, "/a/c/f.txt", "hello", fileId, version).ok());
    h.takePushed();

    struct Step {
        std::string request;
        std::function<void()> check;
    };
    const std::string ids = std::to_string(c);
    // The steps build on each other and must stay in order: c moves from a to b, then to the top
    // level because the request has no pid, then b is renamed, and last c is deleted.
    const std::vector<Step> steps = {
        {R"({"dirs":[{"id":)" + ids + R"(,"pid":)" + std::to_string(b) + R"(,"operation":2}]})",
         [&] { EXPECT_EQ(folder(c)["pid"].asInt64(), b); }},
        {R"({"dirs":[{"id":)" + ids + R"(,"operation":2}]})",
         [&] { EXPECT_EQ(folder(c)["pid"].asInt64(), 0); }},
        {R"({"dirs":[{"id":)" + std::to_string(b) + R"(,"name":"B2","operation":3}]})",
         [&] { EXPECT_EQ(folder(b)["name"].asString(), "B2"); }},
        {R"({"dirs":[{"id":)" + ids + R"(,"operation":4}]})",
         [&] {
             EXPECT_TRUE(folder(c).isNull());
             EXPECT_EQ(tree()["files"].size(), 0u);
             EXPECT_EQ(h.model.describe(kAlice)["files"].size(), 0u);
         }},
    };
    for (const Step& step : steps) {
        const int64_t before = h.model.stamp(kAlice);
        ModelHarness::Reply r = h.call(10, kAlice, kAlice, step.request);
        ASSERT_EQ(r.e, "") << step.request;
        step.check();
        EXPECT_GT(h.model.stamp(kAlice), before) << step.request;
        std::vector<ModelHarness::Pushed> pushed = h.takePushed();
        // One request yields one announcement, and the reads made by check() add none. Draining
        // the list in each round keeps the count at 1.
        ASSERT_EQ(pushed.size(), 1u) << step.request;
        EXPECT_EQ(devcloud::jsonText(pushed[0].item), R"({"cid":4242,"type":2})");
    }
    // Look-ups change nothing.
    const int64_t before = h.model.stamp(kAlice);
    EXPECT_EQ(h.call(10, kAlice, kAlice, R"({"dirs":[{"name":"/a","operation":5}]})").e, "");
    EXPECT_EQ(h.model.stamp(kAlice), before);
    EXPECT_TRUE(h.takePushed().empty());
}

TEST_F(ModelFolders, ImpossibleChangesAreRefused) {
    const int64_t a = create("a");
    const int64_t child = create("child", a);
    create("b");
    // The rows move a under its own child, move a under itself, rename a to its sibling's name,
    // rename an unknown id, and move without an id.
    const std::vector<std::string> rows = {
        R"({"dirs":[{"id":)" + std::to_string(a) + R"(,"pid":)" + std::to_string(child) +
            R"(,"operation":2}]})",
        R"({"dirs":[{"id":)" + std::to_string(a) + R"(,"pid":)" + std::to_string(a) + R"(,"operation":2}]})",
        R"({"dirs":[{"id":)" + std::to_string(a) + R"(,"name":"b","operation":3}]})",
        R"({"dirs":[{"id":123456789,"name":"z","operation":3}]})",
        R"({"dirs":[{"operation":2}]})",
    };
    for (const std::string& row : rows)
        EXPECT_EQ(h.call(10, kAlice, kAlice, row).e, "1") << row;
    EXPECT_EQ(folder(a)["pid"].asInt64(), 0);
    EXPECT_EQ(folder(a)["name"].asString(), "a");
}

TEST_F(ModelFolders, MalformedRequestsAreRefusedWithE1) {
    // The rows cover a missing, empty or wrongly typed dirs list, an entry that is no object, a
    // missing, unknown or quoted operation, unusable names, and a pid that is a string or a
    // fraction.
    const char* rows[] = {
        R"({})",
        R"({"dirs":[]})",
        R"({"dirs":"x"})",
        R"({"dirs":[7]})",
        R"({"dirs":[{"name":"x"}]})",
        R"({"dirs":[{"name":"x","operation":9}]})",
        R"({"dirs":[{"name":"x","operation":"1"}]})",
        R"({"dirs":[{"name":"..","operation":1}]})",
        R"({"dirs":[{"name":"a/b","operation":1}]})",
        R"({"dirs":[{"name":"","operation":1}]})",
        R"({"dirs":[{"name":"x","pid":"7","operation":1}]})",
        R"({"dirs":[{"name":"x","pid":1.5,"operation":1}]})",
        R"({"dirs":[{"name":7,"operation":1}]})",
    };
    for (const char* row : rows) {
        ModelHarness::Reply r = h.call(10, kAlice, kAlice, row);
        EXPECT_EQ(r.e, "1") << row;
        EXPECT_TRUE(r.body["error"].isString()) << row;
    }
    EXPECT_EQ(tree()["dirs"].size(), 0u);
}

TEST_F(ModelFolders, SixtyFourBitIdsStayExact) {
    // This is 8589934597, too large for 32 bits; cut to 32 bits it would become 5. The child gets
    // the next id, 8589934598.
    const int64_t base = (int64_t(1) << 33) + 5;
    h.model.setNextId(base);
    const int64_t id = create("big");
    EXPECT_EQ(id, base);
    const int64_t child = create("child", id);
    EXPECT_EQ(child, base + 1);
    EXPECT_EQ(folder(child)["pid"].asInt64(), base);
    ModelHarness::Reply r = h.call(1, kAlice, kAlice);
    // Searching the raw text shows that the id is written as a plain number, without quotes or an
    // exponent.
    EXPECT_NE(devcloud::jsonText(r.body).find("\"id\":8589934598"), std::string::npos);
}

// The extra entries break the rules of a normal tree: a parent 777 that does not exist, id 1 used
// twice, and a file named "..". They come back unchanged after the real folder, in the order
// given, and command 3 includes the extra folders too.
TEST_F(ModelFolders, ExtraEntriesAreAppendedToTheTreeRepliesForFaultyTrees) {
    const int64_t a = create("a");
    Json::Value dirs =
        kdtest::parseJson(R"({"l":[{"id":1,"pid":777,"name":"orphan"},{"id":1,"pid":0,"name":"dup"}]})")["l"];
    Json::Value files = kdtest::parseJson(
        R"({"l":[{"id":2,"dirId":0,"fileName":"..","extension":"","md5":"","version":1,"size":0}]})")["l"];
    ASSERT_TRUE(h.model.setExtraEntries(kAlice, dirs, files).ok());
    Json::Value t = tree();
    ASSERT_EQ(t["dirs"].size(), 3u);
    EXPECT_EQ(t["dirs"][0]["id"].asInt64(), a);
    EXPECT_EQ(t["dirs"][1]["name"].asString(), "orphan");
    EXPECT_EQ(t["dirs"][2]["name"].asString(), "dup");
    ASSERT_EQ(t["files"].size(), 1u);
    EXPECT_EQ(t["files"][0]["fileName"].asString(), "..");
    ModelHarness::Reply all = h.call(3, kAlice, kAlice);
    ASSERT_EQ(all.body["Metas"].size(), 1u);
    EXPECT_EQ(all.body["Metas"][0]["dirs"].size(), 3u);
}

TEST_F(ModelFolders, FolderContentListsDirectChildren) {
    const int64_t a = create("a");
    create("inner", a);
    create("outer");
    int64_t fileId = 0;
    int64_t version = 0;
    ASSERT_TRUE(h.model.seedFile(kAlice, "/a/notes.txt", "abc", fileId, version).ok());
    // Command 50 lists one folder's direct children, so "outer" at the top level is left out. The
    // file name is split at the dot into "notes" and "txt", and the size 3 is the length of "abc".
    ModelHarness::Reply r = h.call(50, kAlice, kAlice, R"({"dirs":[{"id":)" + std::to_string(a) + "}]}");
    ASSERT_EQ(r.e, "");
    ASSERT_EQ(r.body["dirs"].size(), 1u);
    EXPECT_EQ(r.body["dirs"][0]["name"].asString(), "inner");
    ASSERT_EQ(r.body["files"].size(), 1u);
    const Json::Value& f = r.body["files"][0];
    EXPECT_EQ(f["id"].asInt64(), fileId);
    EXPECT_EQ(f["fileName"].asString(), "notes");
    EXPECT_EQ(f["extension"].asString(), "txt");
    EXPECT_EQ(f["md5"].asString(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(f["version"].asInt64(), 1);
    EXPECT_EQ(f["size"].asInt64(), 3);
    EXPECT_EQ(h.call(50, kAlice, kAlice, R"({"dirs":[{"id":98765}]})").e, "1");
}

TEST_F(ModelFolders, ConcurrentCreatesGetDistinctIds) {
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    int64_t space = 0;
    // This runs once before the threads start, leaving folderOps as the one model call they make
    // concurrently.
    ASSERT_TRUE(h.model.access(kAlice, std::nullopt, true, space).ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes t while earlier threads
        // may still be running.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                std::vector<devcloud::FolderOp> ops(1);
                ops[0].operation = 1;
                // Names such as "t2-17" are unique, which matters because creating an existing
                // folder returns its old id.
                ops[0].name = "t" + std::to_string(t) + "-" + std::to_string(i);
                std::vector<devcloud::FolderResult> results;
                EXPECT_TRUE(h.model.folderOps(kAlice, ops, results).ok());
            }
        });
    }
    // The tree is read after every thread has finished, so no create can still be under way.
    for (std::thread& t : threads)
        t.join();
    std::set<int64_t> ids;
    const Json::Value t = tree();
    for (const Json::Value& d : t["dirs"])
        ids.insert(d["id"].asInt64());
    // 4 threads with 40 folders each give 160 ids; a lost folder or a shared id would make the set
    // smaller.
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
