#include <gtest/gtest.h>

#include "analyze_fixtures.h"
#include "kdsync/sync/analyze/RenameOrder.h"

using namespace analyze_test;

namespace {

UploadTaskDesc renameDir(const std::wstring& from, const std::wstring& to) {
    return UploadTaskDesc::renameDir(1, 10, from, getFileName(to.substr(0, to.size() - 1)));
}

UploadTaskDesc renameFile(const std::wstring& from, const std::wstring& name) {
    return UploadTaskDesc::renameFile(1, 20, 3, from, name, std::wstring());
}

UploadTaskDesc moveFile(const std::wstring& from, const std::wstring& to) {
    return UploadTaskDesc::moveFile(1, from, 21, 3, to);
}

UploadTaskDesc delFile(const std::wstring& path) {
    return UploadTaskDesc::delFile(1, *file({path}));
}

UploadTaskDesc addFile(const std::wstring& path) {
    return UploadTaskDesc::addFile(1, *file({path}));
}

struct OrderCase {
    const char* name;
    UploadTaskList in;
    std::vector<std::string> out;
    int broken;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class RenameOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(RenameOrderTest, EachTargetIsFreeWhenItsChangeIsSent) {
    const OrderCase& c = GetParam();
    UploadTaskList descs = c.in;
    const int broken = orderRenames(descs, [](const std::wstring& path) {
        std::wstring name = path;
        if (name.back() == L'/')
            name.pop_back();
        return getFileName(name) + L".free";
    });
    EXPECT_EQ(texts(descs), c.out);
    EXPECT_EQ(broken, c.broken);
}

INSTANTIATE_TEST_SUITE_P(
    Renames, RenameOrderTest,
    ::testing::Values(OrderCase{"Independent",
                                {renameDir(L"/s/a/", L"/s/b/"), renameFile(L"/s/x", L"y"), addFile(L"/s/n")},
                                {"RenameDir /s/a/ -> /s/b/", "RenameFile /s/x -> /s/y", "AddFile /s/n"},
                                0},
                      // mv x t; mv d x; mv t d: the detection lists the folder first.
                      OrderCase{"FileAndFolderSwapped",
                                {renameDir(L"/s/d/", L"/s/x/"), renameFile(L"/s/x", L"d"), addFile(L"/s/n")},
                                {"RenameFile /s/x -> /s/x.free", "RenameDir /s/d/ -> /s/x/",
                                 "RenameFile /s/x.free -> /s/d", "AddFile /s/n"},
                                1},
                      OrderCase{"TwoFoldersSwapped",
                                {renameDir(L"/s/a/", L"/s/b/"), renameDir(L"/s/b/", L"/s/a/")},
                                {"RenameDir /s/b/ -> /s/b.free/", "RenameDir /s/a/ -> /s/b/",
                                 "RenameDir /s/b.free/ -> /s/a/"},
                                1},
                      OrderCase{
                          "RingOfThree",
                          {renameFile(L"/s/a", L"b"), renameFile(L"/s/b", L"c"), renameFile(L"/s/c", L"a")},
                          {"RenameFile /s/c -> /s/c.free", "RenameFile /s/b -> /s/c",
                           "RenameFile /s/a -> /s/b", "RenameFile /s/c.free -> /s/a"},
                          1},
                      // mv b c; mv a b: the one that frees the name goes first, no free name needed.
                      OrderCase{"Chain",
                                {renameFile(L"/s/a", L"b"), renameFile(L"/s/b", L"c")},
                                {"RenameFile /s/b -> /s/c", "RenameFile /s/a -> /s/b"},
                                0},
                      // The service tells names apart without their letter case.
                      OrderCase{"OtherLetterCase",
                                {moveFile(L"/s/in/a", L"/s/B"), moveFile(L"/s/b", L"/s/out/b")},
                                {"MoveFile /s/b -> /s/out/b", "MoveFile /s/in/a -> /s/B"},
                                0},
                      OrderCase{"AfterTheRemovalOfWhatStoodThere",
                                {moveFile(L"/s/in/x", L"/s/x"), addFile(L"/s/n"), delFile(L"/s/x")},
                                {"DelFile /s/x", "AddFile /s/n", "MoveFile /s/in/x -> /s/x"},
                                0}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

}  // namespace
