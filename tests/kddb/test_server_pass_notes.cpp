// Notes of clean server passes: a note is found only for the stamp and inputs it was confirmed
// with, and any write to the file or folder rows drops it in the same transaction, so that a
// note read after a restart never vouches for records that changed after the comparison.

#include <functional>
#include <string>
#include <vector>

#include "DbFixture.h"

using namespace kddbtest;

namespace {

const QByteArray kInputs = QByteArrayLiteral("inputs of the pass");
constexpr qint64 kStamp = 4711;

class ServerPassNotes : public DbFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        FolderMetaInfo d = folderRec(10, 0, "docs/");
        ASSERT_EQ(0, db->saveFolderRecord(kUser, 10, d.absPath, &d));
        FileMetaInfo f = fileRec(11, 10, "docs/a.txt");
        ASSERT_EQ(0, db->saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 0));
    }
    // A clean comparison of the personal space, noted.
    void noteCleanPass(qint64 space = kUser) {
        ASSERT_EQ(0, db->openServerPassNote(space));
        bool confirmed = false;
        ASSERT_EQ(0, db->confirmServerPassNote(space, kStamp, kInputs, confirmed));
        ASSERT_TRUE(confirmed);
    }
    bool hasNote(qint64 space = kUser, qint64 stamp = kStamp, const QByteArray& inputs = kInputs) {
        bool found = false;
        EXPECT_EQ(0, db->findServerPassNote(space, stamp, inputs, found));
        return found;
    }
};

TEST_F(ServerPassNotes, FoundOnlyForTheSpaceStampAndInputsItWasConfirmedWithAlsoAfterARestart) {
    EXPECT_FALSE(hasNote());
    // Open but not confirmed: no note.
    ASSERT_EQ(0, db->openServerPassNote(kUser));
    EXPECT_FALSE(hasNote());
    bool confirmed = false;
    ASSERT_EQ(0, db->confirmServerPassNote(kUser, kStamp, kInputs, confirmed));
    EXPECT_TRUE(confirmed);
    open();  // a restart
    EXPECT_TRUE(hasNote());
    EXPECT_FALSE(hasNote(kTeam));
    EXPECT_FALSE(hasNote(kUser, kStamp + 1));
    EXPECT_FALSE(hasNote(kUser, kStamp, "other inputs"));
    // A confirmed note is not confirmed twice, and a new comparison replaces it.
    ASSERT_EQ(0, db->confirmServerPassNote(kUser, kStamp + 1, kInputs, confirmed));
    EXPECT_FALSE(confirmed);
    ASSERT_EQ(0, db->openServerPassNote(kUser));
    EXPECT_FALSE(hasNote());
}

TEST_F(ServerPassNotes, EveryWriteToTheRecordsDropsTheNotesEvenWhenTheProcessEndsRightAfter) {
    const std::vector<std::pair<const char*, std::function<int()>>> writes = {
        {"new file row",
         [this] {
             FileMetaInfo f = fileRec(-5, 10, "docs/new.txt");
             return db->addPendingFileRecord(kUser, &f);
         }},
        {"file state", [this] { return db->setFileState(11, P("docs/a.txt"), kddb::kUploadingChange); }},
        {"file times", [this] { return db->updateModifiedFileRecord(11, P("docs/a.txt"), 1, 2, 3); }},
        {"file moved", [this] { return db->moveFileRecord(11, 2, P("docs/a.txt"), 0, P("a.txt")); }},
        {"file deleted", [this] { return db->deleteFileRecord(11, 0, 1, P("docs/a.txt"), 0); }},
        {"file replaced",
         [this] {
             FileMetaInfo f = fileRec(11, 10, "docs/a.txt", 2, 99);
             return db->saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 0);
         }},
        {"new folder row",
         [this] {
             FolderMetaInfo d = folderRec(-7, 10, "docs/sub/");
             return db->addPendingFolderRecord(kUser, &d);
         }},
        {"folder renamed",
         [this] { return db->renameFolderRecord(10, L"papers", P("docs/"), P("papers/")); }},
        {"folder removed", [this] { return db->removeFolderRecord(10, P("docs/")); }},
        {"space forgotten", [this] { return db->removeSpaceRecords(kUser); }},
        {"sync folder forgotten", [this] { return db->forgetSyncedState(kUser); }},
    };
    for (const auto& write : writes) {
        SCOPED_TRACE(write.first);
        SetUp();  // the records as at the start
        noteCleanPass();
        noteCleanPass(kTeam);
        ASSERT_EQ(0, write.second());
        open();  // the process ended right after the write
        EXPECT_FALSE(hasNote());
        EXPECT_FALSE(hasNote(kTeam)) << "a note of another space outlived the write";
    }
}

TEST_F(ServerPassNotes, AWriteBetweenOpeningAndConfirmingLeavesNoNote) {
    // The comparison read the records; another thread writes before the note is confirmed.
    ASSERT_EQ(0, db->openServerPassNote(kUser));
    ASSERT_EQ(0, db->setFileState(11, P("docs/a.txt"), kddb::kPendingAdd));
    bool confirmed = true;
    ASSERT_EQ(0, db->confirmServerPassNote(kUser, kStamp, kInputs, confirmed));
    EXPECT_FALSE(confirmed);
    EXPECT_FALSE(hasNote());

    // The process ends between a write and the confirmation: after the restart there is none.
    ASSERT_EQ(0, db->openServerPassNote(kUser));
    ASSERT_EQ(0, db->setFileState(11, P("docs/a.txt"), kddb::kSynced));
    open();
    ASSERT_EQ(0, db->confirmServerPassNote(kUser, kStamp, kInputs, confirmed));
    EXPECT_FALSE(confirmed);
    EXPECT_FALSE(hasNote());
}

TEST_F(ServerPassNotes, AWriteGivenUpLeavesTheNoteAndOneCommittedDropsIt) {
    noteCleanPass();
    ASSERT_EQ(0, db->beginTransaction());
    ASSERT_EQ(0, db->setFileState(11, P("docs/a.txt"), kddb::kPendingAdd));
    ASSERT_EQ(0, db->rollbackTransaction());
    EXPECT_TRUE(hasNote());  // the records are as they were compared

    ASSERT_EQ(0, db->beginTransaction());
    ASSERT_EQ(0, db->setFileState(11, P("docs/a.txt"), kddb::kPendingAdd));
    ASSERT_EQ(0, db->commitTransaction());
    EXPECT_FALSE(hasNote());
}

}  // namespace
