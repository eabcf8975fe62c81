// The model kept in a data folder: registered versions, files and chunk bytes survive a restart.
#include <gtest/gtest.h>

#include "Checksum.h"
#include "Envelope.h"
#include "Model.h"
#include "common/support/TempDir.h"

namespace {

constexpr int64_t kAlice = 4242;

// Both models in the restart test get this same path, which is what makes the second one a restart
// of the first.
std::string dataDir(const kdtest::TempDir& temp) {
    return temp.file("data").toStdString();
}

// The uploaded file is left uncommitted on purpose: its registration and its bytes must both be
// there for the second model to finish the job.
TEST(ModelState, PendingVersionsFilesAndBytesSurviveARestart) {
    kdtest::TempDir temp;
    const std::string bytes = "pending bytes";
    int64_t seeded = 0;
    int64_t fileId = 0;
    int64_t chunkId = 0;
    int64_t stamp = 0;
    {
        // The enclosing braces destroy this model before the second one opens the same folder.
        devcloud::Model model;
        std::string err;
        ASSERT_TRUE(model.setDataDir(dataDir(temp), err)) << err;
        int64_t version = 0;
        ASSERT_TRUE(model.seedFile(kAlice, "/a/seeded.txt", "seeded", seeded, version).ok());
        ASSERT_TRUE(model.createTeam(90001, "Team", {{kAlice, devcloud::Role::Owner}}).ok());
        model.addMessage(kAlice, devcloud::Message{"hello", "", false});
        devcloud::NewFile file;
        file.md5 = devcloud::md5Hex(bytes.data(), bytes.size());
        file.fileName = "new";
        file.extension = "bin";
        file.size = static_cast<int64_t>(bytes.size());
        devcloud::ChunkEntry chunk;
        chunk.index = 0;
        // The file has a single chunk, so the digest of the chunk is also that of the file.
        chunk.md5 = file.md5;
        chunk.size = file.size;
        chunk.checkSum = devcloud::weakChecksum(bytes.data(), bytes.size());
        file.chunks.push_back(chunk);
        devcloud::Registration reg;
        ASSERT_TRUE(model.addFile(kAlice, file, reg).ok());
        fileId = reg.fileId;
        // The ids are handed out by the registration, so the bytes can only be stored after it.
        chunkId = reg.chunks.at(0).id;
        ASSERT_TRUE(model.putChunkData(kAlice, fileId, chunkId, bytes).ok());
        // Read last, after the changes above, so it is the value the restarted model has to show.
        stamp = model.stamp(kAlice);
    }
    devcloud::Model model;
    std::string err;
    ASSERT_TRUE(model.setDataDir(dataDir(temp), err)) << err;
    // Equality means that loading the folder does not itself count as a change.
    EXPECT_EQ(model.stamp(kAlice), stamp);
    std::string content;
    ASSERT_TRUE(model.content(kAlice, seeded, 1, content));
    EXPECT_EQ(content, "seeded");
    EXPECT_EQ(model.groups(kAlice).size(), 1u);
    EXPECT_EQ(model.takeMessages(kAlice).size(), 1u);
    // The pending version is still there: it commits, with its bytes.
    devcloud::FileOp commit;
    commit.id = fileId;
    commit.version = 1;
    commit.size = static_cast<int64_t>(bytes.size());
    ASSERT_TRUE(model.fileOps(kAlice, {commit}).ok());
    EXPECT_TRUE(model.fileById(kAlice, fileId).suc);
    ASSERT_TRUE(model.content(kAlice, fileId, 1, content));
    EXPECT_EQ(content, bytes);
    // New ids continue after the old ones.
    int64_t folder = 0;
    ASSERT_TRUE(model.makeFolders(kAlice, "/later", folder).ok());
    // The chunk id came from the first model. A counter that started over would give a folder id
    // below it.
    EXPECT_GT(folder, chunkId);
}

TEST(ModelState, ADamagedStateFileIsRefused) {
    kdtest::TempDir temp;
    // The texts fail at different depths: no JSON at all, a string where an id number belongs, and
    // a role name that does not exist. Each round overwrites the same file.
    for (const char* text :
         {"not json", R"({"spaces":[{"id":"x"}]})", R"({"spaces":[{"members":[[1,"boss"]]}]})"}) {
        temp.write("data/model.json", text);
        devcloud::Model model;
        std::string err;
        EXPECT_FALSE(model.setDataDir(dataDir(temp), err)) << text;
        EXPECT_NE(err.find("model.json"), std::string::npos) << err;
        // A refused load must leave nothing half read behind, so the space is still unknown.
        EXPECT_TRUE(model.describe(kAlice).isNull());
    }
}

TEST(ModelState, TheFolderIsChosenBeforeTheFirstChange) {
    kdtest::TempDir temp;
    devcloud::Model model;
    int64_t id = 0;
    // Without a data folder the model works too, but after this change a folder can no longer be
    // chosen.
    ASSERT_TRUE(model.makeFolders(kAlice, "/x", id).ok());
    std::string err;
    EXPECT_FALSE(model.setDataDir(dataDir(temp), err));
    EXPECT_FALSE(err.empty());
}

}  // namespace
