// Spaces: the personal space and team areas as rows the shell extension reads, their folder
// names, timestamps and records.

#include <QSignalSpy>

#include "DbFixture.h"

using namespace kddbtest;

namespace {

// Sets just the id, folder name and role. The remaining fields keep the defaults of SyncSourcer,
// which the tests below rely on when they expect an untouched flag or timestamp.
SyncSourcer space(qint64 id, const QString& folder, int role) {
    SyncSourcer s;
    s.id = id;
    s.folderName = folder.toStdWString();
    s.role = role;
    return s;
}

}  // namespace

TEST_F(DbFixture, GroupsRoundTripWithEveryField) {
    SyncSourcer personal = space(kUser, "", 1);
    SyncSourcer team = space(kTeam, "Team's_%", 2);
    team.flag1 = false;
    // The line break inside the second entry must not split it in two when the list is stored and
    // read back.
    team.list = {L"x", L"y\nz"};
    team.serverTimestamp = 123456789012345LL;
    ASSERT_EQ(0, db->saveGroupInfo(personal));
    ASSERT_EQ(0, db->addGroup(&team));
    open();
    std::map<qint64, SyncSourcer*> groups;
    groups[kTeam] = new SyncSourcer();  // replaced (and freed) by the load
    // The map holds owning raw pointers. The load frees what it finds there and puts in new
    // objects, which the caller has to delete afterwards; a pointer kept from before the call
    // would dangle.
    ASSERT_EQ(0, db->getGroups(kUser, groups));
    ASSERT_EQ(2u, groups.size());
    const SyncSourcer& t = *groups.at(kTeam);
    EXPECT_EQ(L"Team's_%", t.folderName);
    EXPECT_EQ(2, t.role);
    EXPECT_FALSE(t.flag1);
    EXPECT_TRUE(t.flag2);
    EXPECT_EQ((std::vector<std::wstring>{L"x", L"y\nz"}), t.list);
    EXPECT_EQ(123456789012345LL, t.serverTimestamp);
    // No timestamp was set for the personal space, and -1 is what stands for that.
    EXPECT_EQ(-1, groups.at(kUser)->serverTimestamp);
    for (auto& g : groups)
        delete g.second;

    std::map<qint64, SyncSourcer*> other;
    ASSERT_EQ(0, db->getGroups(2002, other));  // another local user has none
    EXPECT_TRUE(other.empty());
}

// Folder names are compared literally. As a LIKE pattern "Alpha%1" would match the stored
// "Alpha_1", and the stored name used as a pattern would match "AlphaX1"; both lookups have to
// fail.
TEST_F(DbFixture, TeamFolderNamesAndTimestamps) {
    SyncSourcer team = space(kTeam, "Alpha_1", 2);
    ASSERT_EQ(0, db->addGroup(&team));
    SyncSourcer personal = space(kUser, "", 1);
    ASSERT_EQ(0, db->addGroup(&personal));
    EXPECT_TRUE(db->isGroupFolderNameUsed(L"Alpha_1"));
    EXPECT_FALSE(db->isGroupFolderNameUsed(L"Alpha%1"));
    EXPECT_FALSE(db->isGroupFolderNameUsed(L""));  // the personal row's empty name is no team folder
    qint64 id = 0;
    ASSERT_EQ(0, db->findGroupByPath("Alpha_1", id));
    EXPECT_EQ(kTeam, id);
    EXPECT_EQ(-63, db->findGroupByPath("AlphaX1", id));

    ASSERT_EQ(0, db->saveSpaceTimestamp(kTeam, 77));
    // For an unknown space id the timestamp is refused with -63 and no row is made. The current
    // user's own id is the exception, as the next test shows.
    EXPECT_EQ(-63, db->saveSpaceTimestamp(9999, 1));
    std::map<qint64, SyncSourcer*> groups;
    ASSERT_EQ(0, db->getGroups(kUser, groups));
    EXPECT_EQ(77, groups.at(kTeam)->serverTimestamp);
    for (auto& g : groups)
        delete g.second;

    // After disabling, the folder name counts as free again and can no longer be resolved to the
    // space.
    ASSERT_EQ(0, db->disableGroup(kTeam));
    EXPECT_FALSE(db->isGroupFolderNameUsed(L"Alpha_1"));
    EXPECT_EQ(-63, db->findGroupByPath("Alpha_1", id));
}

// No personal space was saved beforehand. Saving its timestamp creates the row, with role 1, so a
// first pass can store its time without a separate setup step.
TEST_F(DbFixture, PersonalTimestampRowIsMadeOnFirstUse) {
    ASSERT_EQ(0, db->saveSpaceTimestamp(kUser, 55));
    std::map<qint64, SyncSourcer*> groups;
    ASSERT_EQ(0, db->getGroups(kUser, groups));
    ASSERT_EQ(1u, groups.count(kUser));
    EXPECT_EQ(55, groups.at(kUser)->serverTimestamp);
    EXPECT_EQ(1, groups.at(kUser)->role);
    for (auto& g : groups)
        delete g.second;
}

// A rename changes the folder name of the space and rewrites the paths of the folder and file
// records below the old folder, given by its old and new full paths.
TEST_F(DbFixture, RenameGroupMovesOnlyThatSpacesRecords) {
    const QString teamRoot = QString::fromUtf8("我的团队协作区/");
    SyncSourcer team = space(kTeam, "T_1", 2);
    ASSERT_EQ(0, db->addGroup(&team));
    FolderMetaInfo d = folderRec(900, 0, teamRoot + "T_1/");
    ASSERT_EQ(0, db->saveFolderRecord(kTeam, 900, d.absPath, &d));
    FileMetaInfo f = fileRec(901, 900, teamRoot + "T_1/doc.txt");
    ASSERT_EQ(0, db->saveTransferRecord(kTeam, &f, 0, ChunkStatusList(), 1));
    // This file belongs to the same space but lies outside the renamed folder. With the underscore
    // of "T_1/" taken as a LIKE wildcard, "T%1/doc.txt" would match and be moved along by mistake.
    FileMetaInfo sibling = fileRec(902, 1, teamRoot + "T%1/doc.txt");
    ASSERT_EQ(0, db->saveTransferRecord(kTeam, &sibling, 0, ChunkStatusList(), 1));

    ASSERT_EQ(0, db->renameGroup(kTeam, kRoot, L"T-2", P(teamRoot + "T_1/"), P(teamRoot + "T-2/")));
    FileMetaInfo out;
    ASSERT_EQ(0, db->findPathRecord(P(teamRoot + "T-2/doc.txt"), out));
    ASSERT_EQ(0, db->findPathRecord(P(teamRoot + "T%1/doc.txt"), out));
    EXPECT_TRUE(db->isGroupFolderNameUsed(L"T-2"));
    DbFolderList team_folders;
    // The folder row itself moves too, not only what lies below it.
    ASSERT_EQ(0, db->getLocalFolders(team_folders));
    ASSERT_EQ(1u, team_folders.size());
    EXPECT_EQ(P(teamRoot + "T-2/"), team_folders[0]->absPath);
    // An unknown space gives -63.
    EXPECT_EQ(-63, db->renameGroup(4242, kRoot, L"x", P("a/"), P("b/")));
}

// The team space gets a pending file, an unfinished transfer, a cached server tree and a
// timestamp, and the personal space one file. Only the team's data may go.
TEST_F(DbFixture, RemoveSpaceRecordsKeepsOtherSpaces) {
    SyncSourcer team = space(kTeam, "T", 2);
    team.serverTimestamp = 10;
    ASSERT_EQ(0, db->addGroup(&team));
    FileMetaInfo t = fileRec(1, 1, "team.txt");
    FileMetaInfo p = fileRec(2, 1, "mine.txt");
    ASSERT_EQ(0, db->addPendingFileRecord(kTeam, &t));
    ASSERT_EQ(0, db->saveTransferRecord(kTeam, &t, 2, ChunkStatusList(), 0));
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &p));
    DbFolderList sf{boost::shared_ptr<FolderMetaInfo>(new FolderMetaInfo(folderRec(5, 0, "s/")))};
    ASSERT_EQ(0, db->saveCachedServerTree(kTeam, sf, DbFileList()));
    ASSERT_EQ(0, db->removeSpaceRecords(kTeam));
    FileMetaInfo out;
    EXPECT_EQ(-63, db->findPathRecord(P("team.txt"), out));
    EXPECT_EQ(0, db->findPathRecord(P("mine.txt"), out));
    DbFolderList folders;
    DbFileList files;
    // A space without a cached tree is not an error: the call returns 0 with empty lists.
    ASSERT_EQ(0, db->getCachedServerTree(kTeam, folders, files));
    EXPECT_TRUE(folders.empty());
    std::vector<qint64> spaces;
    ASSERT_EQ(0, db->getUnfinishedTransfers(files, spaces));
    EXPECT_TRUE(files.empty());
    std::map<qint64, SyncSourcer*> groups;
    ASSERT_EQ(0, db->getGroups(kUser, groups));
    // The row of the team stays in place, but its timestamp falls from 10 back to -1, so it no
    // longer claims a server state for records that are gone.
    EXPECT_EQ(-1, groups.at(kTeam)->serverTimestamp);
    for (auto& g : groups)
        delete g.second;
}

TEST_F(DbFixture, CachedServerTreeIsReplacedWhole) {
    // The numbers are chosen to break in 32 bits: the size 0x200000000 would become 0, the version
    // 0x100000002 would become 2, and the folder id 0x98765432 would turn negative as a signed
    // value.
    FileMetaInfo big = fileRec(0x123456789LL, 0x98765432LL, "x/y.bin", 0x100000002LL, 0x200000000LL);
    DbFolderList folders{
        boost::shared_ptr<FolderMetaInfo>(new FolderMetaInfo(folderRec(0x98765432LL, 1, "x/")))};
    DbFileList files{boost::shared_ptr<FileMetaInfo>(new FileMetaInfo(big))};
    ASSERT_EQ(0, db->saveCachedServerTree(kUser, folders, files));
    open();
    DbFolderList f2;
    DbFileList g2;
    ASSERT_EQ(0, db->getCachedServerTree(kUser, f2, g2));
    ASSERT_EQ(1u, g2.size());
    EXPECT_EQ(0x123456789LL, g2[0]->id);
    EXPECT_EQ(0x98765432LL, g2[0]->dirId);
    EXPECT_EQ(0x100000002LL, g2[0]->version);
    EXPECT_EQ(0x200000000LL, g2[0]->size);
    EXPECT_EQ(big.md5, g2[0]->md5);
    ASSERT_EQ(1u, f2.size());
    EXPECT_EQ(1, f2[0]->pid);
    // Saving an empty tree removes the earlier one; nothing is merged. The lists still filled from
    // the first load must also come back empty.
    ASSERT_EQ(0, db->saveCachedServerTree(kUser, DbFolderList(), DbFileList()));
    ASSERT_EQ(0, db->getCachedServerTree(kUser, f2, g2));
    EXPECT_TRUE(f2.empty());
    EXPECT_TRUE(g2.empty());
}

// A name the service sent with a NUL inside comes back whole, never as the shorter name before
// the NUL (which could be the name of another file).
TEST_F(DbFixture, CachedServerNamesKeepTheirWholeLength) {
    FileMetaInfo file = fileRec(7, 0, "a.txt");
    file.fileName = std::wstring(L"safe", 4);
    // The explicit length keeps all five characters. Built from the literal alone, the string
    // would end at the NUL and hold only "txt", and the test would prove nothing.
    file.extension = std::wstring(L"txt\0x", 5);
    FolderMetaInfo folder = folderRec(8, 0, "d/");
    folder.name = std::wstring(L"dir\0x", 5);
    DbFolderList folders{boost::shared_ptr<FolderMetaInfo>(new FolderMetaInfo(folder))};
    DbFileList files{boost::shared_ptr<FileMetaInfo>(new FileMetaInfo(file))};
    ASSERT_EQ(0, db->saveCachedServerTree(kUser, folders, files));
    open();
    DbFolderList f2;
    DbFileList g2;
    ASSERT_EQ(0, db->getCachedServerTree(kUser, f2, g2));
    ASSERT_EQ(1u, g2.size());
    EXPECT_EQ(std::wstring(L"safe"), g2[0]->fileName);
    // The length is given here as well, so that the comparison covers the NUL and the character
    // after it.
    EXPECT_EQ(std::wstring(L"txt\0x", 5), g2[0]->extension);
    ASSERT_EQ(1u, f2.size());
    EXPECT_EQ(std::wstring(L"dir\0x", 5), f2[0]->name);
}
