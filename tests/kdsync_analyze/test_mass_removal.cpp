// The rule that holds a local pass's removes when they would empty a space: both sides of the
// floor and of the share, folders covering their subtrees, several spaces at once.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "analyze_fixtures.h"
#include "kdsync/sync/analyze/MassRemoval.h"

using namespace analyze_test;

namespace {

constexpr qint64 kMine = 1;
constexpr qint64 kTeam = 2;

// |count| recorded files "<folder>f<i>.txt".
std::vector<std::string> filesIn(const std::string& folder, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(folder + "f" + std::to_string(i) + ".txt");
    }
    return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// File removes of the first |count| of |files|.
UploadTaskList removeFiles(qint64 space, const std::vector<std::string>& files, int count) {
    UploadTaskList out;
    for (int i = 0; i < count; ++i) {
        out.push_back(
            UploadTaskDesc::delFile(space, *file(FileDef{QString::fromStdString(files[i]).toStdWString()})));
    }
    return out;
}

UploadTaskList removeFolder(qint64 space, const std::wstring& path) {
    return {UploadTaskDesc::delDir(space, *folder(path))};
}

UploadTaskList operator+(UploadTaskList a, const UploadTaskList& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Row {
    const char* name;
    std::map<qint64, std::vector<std::string>> recorded;
    UploadTaskList descs;
    // (space, recorded, removed) of each held space.
    std::vector<std::vector<qint64>> held;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class MassRemovalTest : public ::testing::TestWithParam<Row> {};

TEST_P(MassRemovalTest, HoldsOnlyPassesThatWouldEmptyASpace) {
    const Row& row = GetParam();
    const auto recordedOf = [&](qint64 space, std::vector<std::string>& files) {
        const auto found = row.recorded.find(space);
        if (found == row.recorded.end()) {
            return false;
        }
        files = found->second;
        return true;
    };
    std::vector<std::vector<qint64>> held;
    for (const SpaceRemovals& s : findMassRemovals(row.descs, recordedOf)) {
        held.push_back({s.spaceId, s.recordedFiles, s.removedFiles});
    }
    EXPECT_EQ(held, row.held);
}

const std::vector<std::string> kTen = filesIn("/r/", 10);
const std::vector<std::string> kNine = filesIn("/r/", 9);
const std::vector<std::string> kTwenty = filesIn("/r/", 20);
// 15 files in /r/docs/ (5 of them in /r/docs/deep/) and 5 at the top.
const std::vector<std::string> kTree =
    filesIn("/r/docs/", 10) + filesIn("/r/docs/deep/", 5) + filesIn("/r/", 5);
const std::vector<std::string> kTeamFiles = filesIn("/r/team/T/", 12);

INSTANTIATE_TEST_SUITE_P(
    Cases, MassRemovalTest,
    ::testing::Values(
        Row{"EveryFileOfNineGoes", {{kMine, kNine}}, removeFiles(kMine, kNine, 9), {}},
        Row{"EveryFileOfTenIsHeld", {{kMine, kTen}}, removeFiles(kMine, kTen, 10), {{kMine, 10, 10}}},
        Row{"NineOfTenAreHeld", {{kMine, kTen}}, removeFiles(kMine, kTen, 9), {{kMine, 10, 9}}},
        Row{"EightOfTenGo", {{kMine, kTen}}, removeFiles(kMine, kTen, 8), {}},
        Row{"EighteenOfTwentyAreHeld",
            {{kMine, kTwenty}},
            removeFiles(kMine, kTwenty, 18),
            {{kMine, 20, 18}}},
        Row{"SeventeenOfTwentyGo", {{kMine, kTwenty}}, removeFiles(kMine, kTwenty, 17), {}},
        Row{"AFewFilesGo", {{kMine, kTwenty}}, removeFiles(kMine, kTwenty, 3), {}},
        Row{"AWholeSubfolderGoes", {{kMine, kTree}}, removeFolder(kMine, L"/r/docs/deep/"), {}},
        Row{"AFolderCoversItsSubtree",
            {{kMine, kTree}},
            removeFolder(kMine, L"/r/docs/") + removeFolder(kMine, L"/r/docs/deep/") +
                removeFiles(kMine, filesIn("/r/", 5), 3),
            {{kMine, 20, 18}}},
        Row{"AFolderAndTwoFilesOfTwentyGo",
            {{kMine, kTree}},
            removeFolder(kMine, L"/r/docs/") + removeFiles(kMine, filesIn("/r/", 5), 2),
            {}},
        Row{"AFolderOfASimilarNameCoversNothing",
            {{kMine, kTree}},
            removeFolder(kMine, L"/r/doc/") + removeFiles(kMine, filesIn("/r/", 5), 5),
            {}},
        Row{"EachSpaceIsJudgedAlone",
            {{kMine, kTwenty}, {kTeam, kTeamFiles}},
            removeFiles(kMine, kTwenty, 5) + removeFolder(kTeam, L"/r/team/T/sub/") +
                removeFiles(kTeam, kTeamFiles, 12),
            {{kTeam, 12, 12}}},
        Row{"TwoSpacesEmptiedAreBothHeld",
            {{kMine, kTwenty}, {kTeam, kTeamFiles}},
            removeFiles(kMine, kTwenty, 20) + removeFiles(kTeam, kTeamFiles, 11),
            {{kMine, 20, 20}, {kTeam, 12, 11}}},
        // A folder renamed here with a file more: its files leave it as moves before it goes.
        Row{"FilesMovedOutOfARemovedFolderAreNotRemoved",
            {{kMine, kTen}},
            UploadTaskList{UploadTaskDesc::moveFile(kMine, L"/r/f0.txt", 5, 1, L"/r/new/f0.txt"),
                           UploadTaskDesc::renameFile(kMine, 6, 1, L"/r/f1.txt", L"g1", L"txt")} +
                removeFolder(kMine, L"/r/"),
            {}},
        // A folder moved out of a folder before that is removed takes its files with it.
        Row{"AFolderMovedOutOfARemovedFolderIsNotRemoved",
            {{kMine, kTree}},
            UploadTaskList{UploadTaskDesc::moveDir(kMine, L"/r/docs/deep/", 7, L"/r/deep/")} +
                removeFolder(kMine, L"/r/docs/") + removeFiles(kMine, filesIn("/r/", 5), 5),
            {}},
        Row{"RecordsThatCannotBeReadHold", {}, removeFolder(kMine, L"/r/docs/"), {{kMine, -1, -1}}},
        Row{"AddsAndEditsAreNoRemoves",
            {{kMine, kTen}},
            UploadTaskList{UploadTaskDesc::addFile(kMine, *file(FileDef{L"/r/new.txt"})),
                           UploadTaskDesc::moveFile(kMine, L"/r/f1.txt", 5, 1, L"/r/docs/f1.txt")} +
                removeFiles(kMine, kTen, 8),
            {}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(MassRemovalRuleTest, ReadsNoRecordsForAFewFileRemoves) {
    int reads = 0;
    const auto recordedOf = [&](qint64, std::vector<std::string>& files) {
        ++reads;
        files = kTwenty;
        return true;
    };
    EXPECT_TRUE(findMassRemovals(removeFiles(kMine, kTwenty, 8), recordedOf).empty());
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(findMassRemovals(removeFolder(kMine, L"/r/x/"), recordedOf).empty());
    EXPECT_EQ(reads, 1);
}

// A whole folder remove judged with the run's earlier removes: held, the counts those of the run.
void expectFolderHeld(const std::wstring& folder, const RecordedFilesOf& recordedOf,
                      const EarlierRemovals& earlier, qint64 files) {
    const std::vector<SpaceRemovals> judged =
        judgeRemovals(removeFolder(kMine, folder), recordedOf, MassRemovalRule(), earlier);
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_TRUE(judged[0].held);
    EXPECT_EQ(judged[0].recordedFiles, files);
    EXPECT_EQ(judged[0].removedFiles, files);
}

// A delete spread over passes: the files that earlier removes of the run covered count as removed
// and as recorded (the records lost them since), so that the share is that of the whole delete.
TEST(MassRemovalRuleTest, EarlierRemovesOfTheRunCountWithThePass) {
    // Eight of twenty went earlier; twelve are recorded now.
    const std::vector<std::string> remaining = filesIn("/r/x/", 12);
    const auto recordedOf = [&](qint64, std::vector<std::string>& files) {
        files = remaining;
        return true;
    };
    const std::vector<std::string> gone = filesIn("/r/y/", 8);
    const EarlierRemovals earlier{{kMine, {gone.begin(), gone.end()}}};
    struct Case {
        int removes;
        bool held;
        qint64 removed;
    };
    for (const Case& c : {Case{10, true, 18}, Case{9, false, 17}, Case{2, false, 10}}) {
        const std::vector<SpaceRemovals> judged =
            judgeRemovals(removeFiles(kMine, remaining, c.removes), recordedOf, MassRemovalRule(), earlier);
        ASSERT_EQ(judged.size(), 1u) << c.removes;
        EXPECT_EQ(judged[0].held, c.held) << c.removes;
        EXPECT_EQ(judged[0].removedFiles, c.removed) << c.removes;
        EXPECT_EQ(judged[0].passFiles, c.removes) << c.removes;
        // Judged alone, ten of the twelve recorded now would go.
        EXPECT_TRUE(findMassRemovals(removeFiles(kMine, remaining, c.removes), recordedOf).empty())
            << c.removes;
    }
    // A whole folder of the run's remaining files: covered through the folder.
    expectFolderHeld(L"/r/x/", recordedOf, earlier, 20);
}

// Removes made again after a failed pass (their records still there) count once: a small delete
// retried pass after pass stays a small delete.
TEST(MassRemovalRuleTest, RemovesMadeAgainCountOnce) {
    const std::vector<std::string> recorded = filesIn("/r/", 12);
    const auto recordedOf = [&](qint64, std::vector<std::string>& files) {
        files = recorded;
        return true;
    };
    EarlierRemovals earlier;
    for (int pass = 0; pass < 20; ++pass) {
        const std::vector<SpaceRemovals> judged =
            judgeRemovals(removeFiles(kMine, recorded, 5), recordedOf, MassRemovalRule(), earlier);
        ASSERT_EQ(judged.size(), 1u) << pass;
        EXPECT_FALSE(judged[0].held) << pass;
        EXPECT_EQ(judged[0].removedFiles, 5) << pass;
        EXPECT_EQ(judged[0].recordedFiles, pass == 0 ? 0 : 12) << pass;
        earlier[kMine].insert(judged[0].passPaths.begin(), judged[0].passPaths.end());
    }
    // Made again with a folder remove over the rest: the whole delete is held.
    expectFolderHeld(L"/r/", recordedOf, earlier, 12);
}

}  // namespace
