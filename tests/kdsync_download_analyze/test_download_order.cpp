/*
 * Checks how download tasks are put in a workable order, from whole task lists down to the parts
 * the ordering rests on. Hand-made descriptions go through analyze(), which may also rewrite a
 * source path when an earlier task has moved its folder. DependencyAnalyzer is then tested on bare
 * index lists, and the path predicates on pairs of strings, where whole components must match. The
 * final test turns descriptions into task objects through a factory and checks that their order is
 * kept.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "download_fixtures.h"
#include "kdsync/sync/analyze/DependencyAnalyzer.h"
#include "kdsync/sync/analyze/DownloadTaskAnalyzer.h"

using namespace download_test;

namespace {

// Only the path is filled in, as these rows describe dependencies through paths alone.
FileMetaInfo fileAt(const std::wstring& path) {
    FileMetaInfo f;
    f.absPath = path;
    return f;
}

// Callers pass the path with a final slash, which is how folder paths are told from file paths in
// these tables.
FolderMetaInfo folderAt(const std::wstring& path) {
    FolderMetaInfo f;
    f.absPath = path;
    return f;
}

// The four lists stay empty so that the result depends on the given tasks alone. The count check
// proves that none is dropped, even when tasks depend on each other in a circle.
std::vector<std::string> ordered(const DownloadTaskList& in) {
    FolderList sf;
    FileList sfl;
    FolderList rf;
    FileList rfl;
    DownloadTaskAnalyzer analyzer(sf, sfl, rf, rfl, 1, L"/s/");
    DownloadTaskList out;
    EXPECT_EQ(analyzer.analyze(in, out), int(in.size()));
    return texts(out);
}

}  // namespace

// Each task finds what it needs: its folder created, its target path given up, its content gone.
TEST(DownloadOrder, Dependencies) {
    struct Row {
        const char* name;
        DownloadTaskList in;
        std::vector<std::string> expected;
    };
    // In the swap row each rename needs the path the other still holds, so no order satisfies
    // both; the two are placed anyway, index 1 before index 0. Where a folder is renamed or moved
    // first, later tasks must start from its new place: the file listed at /s/o/p/x is moved from
    // /s/n/p/x once /s/o/ has become /s/n/.
    const std::vector<Row> rows = {
        {"file in a new folder listed first",
         {DownloadTaskDesc::addFile(1, fileAt(L"/s/a/x")), DownloadTaskDesc::addDir(1, folderAt(L"/s/a/"))},
         {"AddDir /s/a/", "AddFile /s/a/x"}},
        {"folder deleted before the file in it is listed",
         {DownloadTaskDesc::delDir(1, 5, L"/s/a/"), DownloadTaskDesc::delFile(1, fileAt(L"/s/a/x"))},
         {"DelFile /s/a/x", "DelDir /s/a/"}},
        {"a new folder takes the path of a deleted file",
         {DownloadTaskDesc::addDir(1, folderAt(L"/s/a/b/")), DownloadTaskDesc::delFile(1, fileAt(L"/s/a/b"))},
         {"DelFile /s/a/b", "AddDir /s/a/b/"}},
        {"a new file takes the path of a deleted folder",
         {DownloadTaskDesc::addFile(1, fileAt(L"/s/a/b")), DownloadTaskDesc::delDir(1, 5, L"/s/a/b/")},
         {"DelDir /s/a/b/", "AddFile /s/a/b"}},
        {"a file moved out of a folder leaves before the folder is deleted",
         {DownloadTaskDesc::delDir(1, 5, L"/s/a/"),
          DownloadTaskDesc::moveFile(1, 7, 1, L"/s/a/x", 0, L"/s/x")},
         {"MoveFile /s/a/x -> /s/x", "DelDir /s/a/"}},
        {"a file moved into a new folder waits for it",
         {DownloadTaskDesc::moveFile(1, 7, 1, L"/s/x", 5, L"/s/n/x"),
          DownloadTaskDesc::addDir(1, folderAt(L"/s/n/"))},
         {"AddDir /s/n/", "MoveFile /s/x -> /s/n/x"}},
        {"names are compared by whole components: a/bc/ is not inside a/b",
         {DownloadTaskDesc::addDir(1, folderAt(L"/s/a/bc/")),
          DownloadTaskDesc::delFile(1, fileAt(L"/s/a/b"))},
         {"AddDir /s/a/bc/", "DelFile /s/a/b"}},
        {"two folders swap their names: both placed, the higher index first",
         {DownloadTaskDesc::renameDir(1, 1, L"/s/a/", L"b"),
          DownloadTaskDesc::renameDir(1, 2, L"/s/b/", L"a")},
         {"RenameDir /s/b/ -> /s/a/", "RenameDir /s/a/ -> /s/b/"}},
        {"a file moved within a folder renamed in the same pass leaves from the renamed folder",
         {DownloadTaskDesc::moveFile(1, 7, 1, L"/s/o/p/x", 5, L"/s/n/x"),
          DownloadTaskDesc::renameDir(1, 1, L"/s/o/", L"n")},
         {"RenameDir /s/o/ -> /s/n/", "MoveFile /s/n/p/x -> /s/n/x"}},
        {"a file renamed inside a moved folder is renamed at the moved path",
         {DownloadTaskDesc::renameFile(1, 7, 1, L"/s/o/x", L"y", L"txt"),
          DownloadTaskDesc::moveDir(1, 1, L"/s/o/", 2, L"/s/q/o/", L"o"),
          DownloadTaskDesc::addDir(1, folderAt(L"/s/q/"))},
         {"AddDir /s/q/", "MoveDir /s/o/ -> /s/q/o/", "RenameFile /s/q/o/x -> /s/q/o/y.txt"}},
        {"a folder moved into the new place of a folder it held waits until that one has left",
         {DownloadTaskDesc::moveDir(1, 2, L"/s/a/", 3, L"/s/b/a/", L"a"),
          DownloadTaskDesc::moveDir(1, 3, L"/s/a/b/", 0, L"/s/b/", L"b")},
         {"MoveDir /s/a/b/ -> /s/b/", "MoveDir /s/a/ -> /s/b/a/"}},
        {"unrelated tasks keep their order",
         {DownloadTaskDesc::delFile(1, fileAt(L"/s/z")), DownloadTaskDesc::addFile(1, fileAt(L"/s/a"))},
         {"DelFile /s/z", "AddFile /s/a"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ordered(row.in), row.expected);
    }
}

// Both entry points must return 0 for no work and leave the task already in the output untouched.
TEST(DownloadOrder, EmptyListAppendsNothing) {
    FolderList sf;
    FileList sfl;
    FolderList rf;
    FileList rfl;
    DownloadTaskAnalyzer analyzer(sf, sfl, rf, rfl, 1, L"/s/");
    DownloadTaskList out = {DownloadTaskDesc::delDir(2, 99, L"/t/a/")};
    EXPECT_EQ(analyzer.analyze({}, out), 0);
    EXPECT_EQ(texts(out), std::vector<std::string>{"DelDir /t/a/"});
    EXPECT_EQ(analyzer.getTask(out), 0);
    EXPECT_EQ(out.size(), 1u);
}

// deps[i] holds the indexes that must be placed before task i. With {{2}, {}, {}} task 0 needs
// task 2, so the order is 2, 0, 1: task 2 is pulled forward and the rest follow by index.
TEST(DependencyAnalyzer, Table) {
    struct Row {
        const char* name;
        std::vector<std::vector<int>> deps;
        // False for an empty list and for an index outside it; a cycle alone still gives true.
        bool ok;
        // A task with an invalid dependency is left out while the others are still placed: {{5},
        // {}} gives just {1}.
        std::vector<int> order;
        // The tasks at which a cycle was closed. For {{1}, {0}} task 0 pulls task 1 forward, and
        // task 1 needs 0 again, so 1 is listed here and placed first.
        std::vector<int> cycles;
    };
    const std::vector<Row> rows = {
        {"no tasks", {}, false, {}, {}},
        {"independent tasks keep index order", {{}, {}, {}}, true, {0, 1, 2}, {}},
        {"a later task pulled forward", {{2}, {}, {}}, true, {2, 0, 1}, {}},
        {"a chain", {{1}, {2}, {}}, true, {2, 1, 0}, {}},
        {"a two-task cycle: both placed", {{1}, {0}}, true, {1, 0}, {1}},
        {"a dependency outside the list", {{5}, {}}, false, {1}, {}},
        {"a negative dependency", {{}, {-1}}, false, {0}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The leftover 42 shows that analyze() replaces the old contents of both vectors instead
        // of appending to them.
        std::vector<int> order = {42};
        std::vector<int> cycles = {42};
        EXPECT_EQ(DependencyAnalyzer(row.deps, order, cycles).analyze(), row.ok);
        EXPECT_EQ(order, row.order);
        EXPECT_EQ(cycles, row.cycles);
    }
}

// A long chain does not exhaust the stack.
TEST(DependencyAnalyzer, LongChain) {
    // Task 0 needs 1, 1 needs 2 and so on, so the first task cannot be placed until the whole
    // chain of 50000 has been followed. The last task, which needs nothing, must come out first.
    const int n = 50000;
    std::vector<std::vector<int>> deps(n);
    for (int k = 0; k + 1 < n; ++k)
        deps[size_t(k)].push_back(k + 1);
    std::vector<int> order;
    std::vector<int> cycles;
    // Stops the test on failure, since front() and back() below need a filled vector.
    ASSERT_TRUE(DependencyAnalyzer(deps, order, cycles).analyze());
    ASSERT_EQ(order.size(), size_t(n));
    EXPECT_EQ(order.front(), n - 1);
    EXPECT_EQ(order.back(), 0);
}

// A path counts as inside itself, and the parent may be given with or without its final slash.
// /s/a is not inside /s/a/, because without the slash it names something other than that folder.
// An empty parent contains nothing.
TEST(DownloadRanges, IsSubPath) {
    struct Row {
        const wchar_t* path;
        const wchar_t* parent;
        bool expected;
    };
    const std::vector<Row> rows = {
        {L"/s/a/b/", L"/s/a/", true}, {L"/s/a/", L"/s/a/", true},   {L"/s/a/x", L"/s/a", true},
        {L"/s/ab/", L"/s/a", false},  {L"/s/ab/", L"/s/a/", false}, {L"/s/", L"/s/a/", false},
        {L"/s/a", L"/s/a/", false},   {L"/s/a", L"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(u8(row.path) + " in " + u8(row.parent));
        EXPECT_EQ(isSubPath(row.path, row.parent), row.expected);
    }
}

TEST(DownloadRanges, AtOrBelowAny) {
    // The entries mix both spellings. /s/b covers /s/b but not /s/bc, and /s/c/ stays outside
    // because it lies above the excluded /s/c/d/, not below it.
    const std::vector<std::wstring> excluded = {L"/s/a/", L"/s/b", L"/s/c/d/"};
    const std::vector<std::pair<std::wstring, bool>> rows = {
        {L"/s/a/", true},  {L"/s/a/x/y", true}, {L"/s/ab/", false},  {L"/s/b", true},
        {L"/s/bc", false}, {L"/s/c/", false},   {L"/s/c/d/e", true}, {L"/s/", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(u8(row.first));
        EXPECT_EQ(isAtOrBelowAny(row.first, excluded), row.second);
    }
    // Unlike isSubPath(), this test is strict: the root is not inside itself. An empty root holds
    // nothing.
    EXPECT_TRUE(isInsideRoot(L"/s/a", L"/s/"));
    EXPECT_FALSE(isInsideRoot(L"/s/", L"/s/"));
    EXPECT_FALSE(isInsideRoot(L"/sx/a", L"/s/"));
    EXPECT_FALSE(isInsideRoot(L"/s/a", L""));
}

namespace {

// A task that does no work and keeps only what the test reads back: the type and group through the
// base class, and its own copy of the target path.
class RecordingTask : public ITask {
public:
    explicit RecordingTask(const DownloadTaskDesc& d)
        : ITask(d.type, d.groupId), m_path(d.getAddPartPath()) {}
    int processTask() override { return KD_OK; }
    void OnSucceed() override {}
    void OnFailed() override {}
    const std::wstring& getAddPartPath() const override { return m_path; }
    const std::wstring& getRemovePartPath() const override { return m_none; }

private:
    std::wstring m_path;
    // Stays empty; it exists because getRemovePartPath() returns a reference, which needs an
    // object that outlives the call.
    std::wstring m_none;
};

class RecordingFactory : public DownloadTaskFactory {
public:
    std::unique_ptr<ITask> create(const DownloadTaskDesc& desc) override {
        return std::make_unique<RecordingTask>(desc);
    }
};

}  // namespace

// Descriptions become tasks in their order, after what the output already holds.
TEST(DownloadTaskFactory, KeepsOrder) {
    const DownloadTaskList descs = {DownloadTaskDesc::addDir(3, folderAt(L"/s/a/")),
                                    DownloadTaskDesc::addFile(3, fileAt(L"/s/a/x"))};
    RecordingFactory factory;
    std::vector<std::unique_ptr<ITask>> out;
    // Group 1 and another path set this earlier task apart from the new ones in group 3.
    out.push_back(std::make_unique<RecordingTask>(DownloadTaskDesc::addFile(1, fileAt(L"/t/f"))));
    // The return value counts the two tasks appended, while the vector then holds three.
    EXPECT_EQ(createDownloadTasks(descs, factory, out), 2);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1]->getType(), DownAddDir);
    EXPECT_EQ(out[1]->getGroupId(), 3);
    EXPECT_EQ(out[2]->getAddPartPath(), L"/s/a/x");
}
