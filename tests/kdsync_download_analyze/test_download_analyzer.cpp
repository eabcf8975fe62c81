/*
 * Feeds the download analyzer tables of server and recorded entries and compares the tasks it
 * appends, rendered as text, with an expected list. Each table row goes through run(), which
 * builds an analyzer on the row's own lists, sets the tree state and the exclusions, and only then
 * asks for the tasks. Order counts in the comparison, since the texts are matched as vectors. Rows
 * that need another tree state, an exclusion or an extra server file are adjusted after the table
 * is built. The last test drives the analyzer directly to show what it does to the lists it is
 * given.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "download_fixtures.h"
#include "kdsync/sync/analyze/DownloadTaskAnalyzer.h"

using namespace download_test;

namespace {

// The constructor lets a table row stop after the expected texts or the unfinished flag. The tree
// state and the exclusions are not parameters, so a test that needs other values assigns them to
// the finished row.
struct Row {
    Row(const char* name_, FolderList serverFolders_, FileList serverFiles_, FolderList recordedFolders_,
        FileList recordedFiles_, std::vector<std::string> expected_, bool unfinished_ = false)
        : name(name_),
          serverFolders(std::move(serverFolders_)),
          serverFiles(std::move(serverFiles_)),
          recordedFolders(std::move(recordedFolders_)),
          recordedFiles(std::move(recordedFiles_)),
          expected(std::move(expected_)),
          unfinished(unfinished_) {}

    const char* name;
    FolderList serverFolders;
    FileList serverFiles;
    FolderList recordedFolders;
    FileList recordedFiles;
    std::vector<std::string> expected;  // in the produced order
    // What isAnyDiffUnfinished() must return: true where a rename or move goes out now and the new
    // content is left for a later pass.
    bool unfinished = false;
    // Complete unless a test changes it, because the expected deletes depend on it.
    ServerTreeState state = ServerTreeState::Complete;
    std::vector<std::wstring> excluded;
};

// Takes the row by non-const reference because the analyzer reorders the lists it receives. A row
// is therefore spent after one run and should not be used to compare against its original lists.
void run(Row& row) {
    SCOPED_TRACE(row.name);
    DownloadTaskAnalyzer analyzer(row.serverFolders, row.serverFiles, row.recordedFolders, row.recordedFiles,
                                  9, L"/s/");
    // The state and the exclusions have to be in place before getTask(), as they decide which
    // differences turn into tasks.
    analyzer.setServerTreeState(row.state);
    analyzer.setExclusions(&row.excluded);
    DownloadTaskList out;
    const int appended = analyzer.getTask(out);
    EXPECT_EQ(texts(out), row.expected);
    // The output starts empty here, so the returned count must equal the number of expected texts.
    EXPECT_EQ(appended, int(row.expected.size()));
    EXPECT_EQ(analyzer.isAnyDiffUnfinished(), row.unfinished);
    // The group id given to the constructor has to reach the tasks, whatever their kind.
    for (const auto& t : out)
        EXPECT_EQ(t.groupId, 9);
}

}  // namespace

// The id walk: what each difference between the server and the records becomes.
TEST(DownloadAnalyzer, TaskKinds) {
    // Server entries are written as id, parent id and name, with extension and version added for
    // files; recorded ones also carry their local path. Entries are paired by id, so a changed
    // parent or name reads as a move or rename and not as a delete plus an add. For example,
    // folder 5 is recorded at /s/a/ while the server has it as b under folder 1, which is p: the
    // result is the single task MoveDir /s/a/ -> /s/p/b/.
    std::vector<Row> rows = {
        {"new folder and a file in it: the folder first although the file comes later",
         {sdir(5, 0, L"a")},
         {sfile(7, 5, L"x", L"txt", 1)},
         {},
         {},
         {"AddDir /s/a/", "AddFile /s/a/x.txt"}},
        {"folder renamed in place",
         {sdir(5, 0, L"b")},
         {},
         {rdir(5, 0, L"a", L"/s/a/")},
         {},
         {"RenameDir /s/a/ -> /s/b/"}},
        {"folder moved and renamed: one move to the server path under the new name",
         {sdir(1, 0, L"p"), sdir(5, 1, L"b")},
         {},
         {rdir(1, 0, L"p", L"/s/p/"), rdir(5, 0, L"a", L"/s/a/")},
         {},
         {"MoveDir /s/a/ -> /s/p/b/"}},
        {"same pid and name: nothing", {sdir(5, 0, L"a")}, {}, {rdir(5, 0, L"a", L"/s/a/")}, {}, {}},
        {"file with a new version: replaced",
         {},
         {sfile(7, 0, L"f", L"txt", 2)},
         {},
         {rfile(7, 0, L"f", L"txt", L"/s/f.txt", 1)},
         {"ModifyFile /s/f.txt"}},
        {"new version in a folder renamed in the same pass: replaced at the new path, after the rename",
         {sdir(5, 0, L"c")},
         {sfile(7, 5, L"f", L"", 2)},
         {rdir(5, 0, L"a", L"/s/a/")},
         {rfile(7, 5, L"f", L"", L"/s/a/f", 1)},
         {"RenameDir /s/a/ -> /s/c/", "ModifyFile /s/c/f"}},
        {"file renamed (extension only)",
         {},
         {sfile(7, 0, L"f", L"md", 1)},
         {},
         {rfile(7, 0, L"f", L"txt", L"/s/f.txt", 1)},
         {"RenameFile /s/f.txt -> /s/f.md"}},
        {"file renamed with a new version: the rename now, the content later",
         {},
         {sfile(7, 0, L"g", L"", 2)},
         {},
         {rfile(7, 0, L"f", L"", L"/s/f", 1)},
         {"RenameFile /s/f -> /s/g"},
         true},
        {"file moved with a new version: the move now, the content later",
         {sdir(1, 0, L"p")},
         {sfile(7, 1, L"f", L"txt", 2)},
         {rdir(1, 0, L"p", L"/s/p/")},
         {rfile(7, 0, L"f", L"txt", L"/s/f.txt", 1)},
         {"MoveFile /s/f.txt -> /s/p/f.txt"},
         true},
        {"file moved under a new name: one move to the full new path",
         {sdir(1, 0, L"p")},
         {sfile(7, 1, L"g", L"txt", 1)},
         {rdir(1, 0, L"p", L"/s/p/")},
         {rfile(7, 0, L"f", L"txt", L"/s/f.txt", 1)},
         {"MoveFile /s/f.txt -> /s/p/g.txt"}},
        {"gone from the server: the file before its folder",
         {},
         {},
         {rdir(5, 0, L"a", L"/s/a/")},
         {rfile(7, 5, L"x", L"", L"/s/a/x", 1), rfile(8, 0, L"keep", L"", L"/s/keep", 1)},
         {"DelFile /s/a/x", "DelDir /s/a/"},
         false},
        {"unfinished local work: no rename, move, replace or delete",
         {sdir(1, 0, L"p"), sdir(5, 0, L"b")},
         {sfile(7, 1, L"g", L"", 3)},
         {rdir(1, 0, L"p", L"/s/p/"), rdir(5, 0, L"a", L"/s/a/", -1), rdir(6, 0, L"c", L"/s/c/", -1)},
         {rfile(7, 0, L"f", L"", L"/s/f", 1, 2), rfile(8, 0, L"h", L"", L"/s/h", 1, 2)},
         {}},
        {"two recorded records of one id count once",
         {},
         {sfile(7, 0, L"f", L"", 1)},
         {},
         {rfile(7, 0, L"f", L"", L"/s/f", 1), rfile(7, 0, L"f", L"", L"/s/f", 1)},
         {}},
        {"two server records of one id: one compared pair, no second download",
         {},
         {sfile(7, 0, L"f", L"", 1), sfile(7, 0, L"f", L"", 1)},
         {},
         {rfile(7, 0, L"f", L"", L"/s/f", 1)},
         {}},
    };
    // Index 10 is the row about entries gone from the server. File 8 stays on the server with the
    // same folder, name and version, so it yields no task while file 7 and folder 5 are deleted.
    // Adding a row above that one shifts the index.
    rows[10].serverFiles = {sfile(8, 0, L"keep", L"", 1)};
    for (auto& row : rows)
        run(row);
}

// Deletes come only from a complete server tree; names that cannot become a path inside the
// root produce nothing and delete nothing.
TEST(DownloadAnalyzer, UnknownIsNotDeleted) {
    // A new list for each row, so that sorting in one run cannot affect the next.
    const auto recordedDirs = [] { return FolderList{rdir(5, 0, L"a", L"/s/a/")}; };
    const auto recordedFiles = [] { return FileList{rfile(7, 0, L"f", L"", L"/s/f", 1)}; };
    // Folder 5 and, in most rows, file 7 are recorded, so a wrongly allowed delete shows up as an
    // extra text. In the unsafe-name row the server still lists ids 5 and 7, which keeps them from
    // being deleted, and nothing is added below x/y either. In the row with parent 99 the state is
    // Complete, yet folder 5 is kept, because the gap itself shows that the tree is not whole.
    std::vector<Row> rows = {
        {"failed tree: adds only", {sdir(6, 0, L"n")}, {}, recordedDirs(), recordedFiles(), {"AddDir /s/n/"}},
        {"tree cut short: adds only",
         {sdir(6, 0, L"n")},
         {},
         recordedDirs(),
         recordedFiles(),
         {"AddDir /s/n/"}},
        {"complete but empty tree while records exist: deletes (each file is kept by its task)",
         {},
         {},
         recordedDirs(),
         recordedFiles(),
         {"DelDir /s/a/", "DelFile /s/f"}},
        {"complete tree: deletes",
         {},
         {sfile(9, 0, L"n", L"", 1)},
         recordedDirs(),
         recordedFiles(),
         {"DelDir /s/a/", "DelFile /s/f", "AddFile /s/n"}},
        {"unsafe folder name: no add, no delete of the recorded one",
         {sdir(5, 0, L".."), sdir(6, 0, L"x/y"), sdir(8, 6, L"z")},
         {sfile(9, 6, L"in", L"", 1), sfile(7, 0, L"..", L"", 1)},
         recordedDirs(),
         recordedFiles(),
         {}},
        {"renamed to an unsafe name: nothing",
         {sdir(5, 0, L"..")},
         {sfile(7, 0, L"a\\b", L"", 1)},
         recordedDirs(),
         recordedFiles(),
         {}},
        {"a parent missing from the tree: nothing below it, and the tree is not complete",
         {sdir(6, 99, L"n")},
         {sfile(9, 6, L"x", L"", 1)},
         recordedDirs(),
         {},
         {}},
        {"a file's folder missing from the tree", {}, {sfile(9, 98, L"x", L"", 1)}, recordedDirs(), {}, {}},
    };
    // The first two rows get the states that forbid deletes; the others keep Complete, including
    // the one with no server entries at all.
    rows[0].state = ServerTreeState::Failed;
    rows[1].state = ServerTreeState::Truncated;
    for (auto& row : rows)
        run(row);
}

// Excluded paths count as absent on both sides and are never deleted.
TEST(DownloadAnalyzer, Exclusions) {
    // The folder exa begins with the same letters as ex but is still added, so an exclusion must
    // match whole path components.
    std::vector<Row> rows = {
        {"new folder and file below an exclusion",
         {sdir(5, 0, L"ex"), sdir(6, 5, L"sub"), sdir(4, 0, L"exa")},
         {sfile(7, 6, L"x", L"", 1)},
         {},
         {},
         {"AddDir /s/exa/"}},
        {"recorded entries below an exclusion are not deleted",
         {sdir(1, 0, L"k")},
         {},
         {rdir(1, 0, L"k", L"/s/k/"), rdir(5, 0, L"ex", L"/s/ex/")},
         {rfile(7, 5, L"x", L"", L"/s/ex/x", 1)},
         {}},
    };
    for (auto& row : rows) {
        row.excluded = {L"/s/ex/"};
        run(row);
    }
}

// The analyzer sorts the caller's lists by id and folds duplicate recorded ids in place.
TEST(DownloadAnalyzer, ListsSortedInPlace) {
    FolderList sf = {sdir(3, 0, L"c"), sdir(1, 0, L"a")};
    FileList sfl;
    // Id 1 is recorded twice with different statuses, and the lists start out of id order.
    FolderList rf = {rdir(3, 0, L"c", L"/s/c/"), rdir(1, 0, L"a", L"/s/a/"), rdir(1, 0, L"a", L"/s/a/", 2)};
    FileList rfl;
    // The root is given without its final slash here, and the paths must come out the same.
    DownloadTaskAnalyzer analyzer(sf, sfl, rf, rfl, 1, L"/s");
    // A task already in the output must survive and must not be counted in the return value.
    DownloadTaskList out = {DownloadTaskDesc::delDir(2, 99, L"/t/other/")};
    EXPECT_EQ(analyzer.getTask(out), 0);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(rf.size(), 2u);
    EXPECT_EQ(rf[0]->id, 1);
    // The folded record keeps status 2 from the duplicate, not the status of the first one.
    EXPECT_EQ(rf[0]->status, 2);
    // The server folder was made without a path; the analyzer fills it in from the root, the
    // parent and the name.
    EXPECT_EQ(sf[0]->absPath, L"/s/a/");
}
