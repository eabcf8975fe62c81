#include <gtest/gtest.h>

#include "analyze_fixtures.h"
#include "kdsync/sync/analyze/CrossSpaceMoves.h"

using namespace analyze_test;

namespace {

constexpr qint64 kMine = 1;
constexpr qint64 kTeam = 2;

// Paths below "/r/team/" belong to the team area, all others to the personal space.
qint64 spaceOf(const std::wstring& path) {
    return path.compare(0, 8, L"/r/team/") == 0 ? kTeam : kMine;
}

FileDef moved(const std::wstring& path) {
    return FileDef{path, 10, 200, 100};
}

struct Row {
    const char* name;
    UploadTaskList descs;
    FolderList refusedFolders;
    FileList refusedFiles;
    std::vector<std::string> kept;
    int held;
    bool waitsForAdd;
};

class HeldDeletesTest : public ::testing::TestWithParam<Row> {};

TEST_P(HeldDeletesTest, DeletesOfItemsSeenInAnotherSpaceWait) {
    Row row = GetParam();
    const HeldDeletes held =
        holdDeletesOfMovedItems(row.descs, row.refusedFolders, row.refusedFiles, spaceOf);
    EXPECT_EQ(texts(row.descs), row.kept);
    EXPECT_EQ(held.count, row.held);
    EXPECT_EQ(held.waitsForAdd, row.waitsForAdd);
}

const FileDef kOld = moved(L"/r/a.txt");

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldDeletesTest,
    ::testing::Values(
        Row{"FileMovedIntoTheTeamWaitsForItsAdd",
            {UploadTaskDesc::delFile(kMine, *file(kOld)),
             UploadTaskDesc::addFile(kTeam, *file(moved(L"/r/team/a.txt")))},
            {},
            {},
            {"AddFile /r/team/a.txt"},
            1,
            true},
        Row{"FileRefusedInTheTeamKeepsItsDeleteBack",
            {UploadTaskDesc::delFile(kMine, *file(kOld)),
             UploadTaskDesc::delFile(kMine, *file(moved(L"/r/b.txt")))},
            {},
            {file(moved(L"/r/team/a.txt"))},
            {"DelFile /r/b.txt"},
            1,
            false},
        Row{"FolderMovedIntoTheTeam",
            {UploadTaskDesc::delDir(kMine, *folder(L"/r/work/")),
             UploadTaskDesc::addDir(kTeam, *folder(L"/r/team/work/")),
             UploadTaskDesc::addFile(kTeam, *file(moved(L"/r/team/work/x.txt")))},
            {},
            {},
            {"AddDir /r/team/work/", "AddFile /r/team/work/x.txt"},
            1,
            true},
        Row{"FolderRefusedInTheTeam",
            {UploadTaskDesc::delDir(kMine, *folder(L"/r/work/"))},
            {folder(L"/r/team/work/")},
            {},
            {},
            1,
            false},
        Row{"OtherContentOrNameIsNoMove",
            {UploadTaskDesc::delFile(kMine, *file(kOld)),
             UploadTaskDesc::addFile(kTeam, *file(FileDef{L"/r/team/a.txt", 11, 200, 100})),
             UploadTaskDesc::addFile(kTeam, *file(moved(L"/r/team/b.txt")))},
            {},
            {},
            {"DelFile /r/a.txt", "AddFile /r/team/a.txt", "AddFile /r/team/b.txt"},
            0,
            false},
        Row{"AnotherFileOfTheSameNameSizeAndTimesIsNoMove",
            {UploadTaskDesc::delFile(kMine, *file(FileDef{L"/r/a.txt", 10, 200, 100, 5, 0, 0, 7})),
             UploadTaskDesc::addFile(kTeam, *file(FileDef{L"/r/team/a.txt", 10, 200, 100, 0, 0, 0, 8}))},
            {},
            {},
            {"DelFile /r/a.txt", "AddFile /r/team/a.txt"},
            0,
            false},
        Row{"AFileIsNoPartnerOfAFolder",
            {UploadTaskDesc::delDir(kMine, *folder(L"/r/work/")),
             UploadTaskDesc::addFile(kTeam, *file(moved(L"/r/team/work")))},
            {},
            {},
            {"DelDir /r/work/", "AddFile /r/team/work"},
            0,
            false},
        Row{"RenamedToANameRefusedInTheSameSpaceStays",
            {UploadTaskDesc::delFile(kMine, *file(kOld))},
            {},
            {file(moved(L"/r/a:b.txt"))},
            {},
            1,
            false},
        Row{"AnAddInTheSameSpaceIsNoMoveAcrossSpaces",
            {UploadTaskDesc::delFile(kMine, *file(kOld)),
             UploadTaskDesc::addFile(kMine, *file(moved(L"/r/x/a.txt")))},
            {},
            {file(moved(L"/r/c/a.txt"))},
            {"DelFile /r/a.txt", "AddFile /r/x/a.txt"},
            0,
            false}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
