#include <gtest/gtest.h>

#include <algorithm>

#include "analyze_fixtures.h"

using namespace analyze_test;

namespace {

// Characters above U+FFFF are two UTF-16 units starting with a surrogate (D800-DBFF), which sort
// before U+E000..U+FFFF in UTF-16 order although their code points are higher.
const std::wstring kHigh = L"\U0001F600";  // 😀
const std::wstring kPrivate = L"\uE000";
const std::wstring kFull = L"\uFF21";  // Ａ

TEST(PathRanges, RangeHoldsThePathAndEverythingBelowIt) {
    const struct {
        std::vector<std::wstring> sorted;
        std::wstring path;
        int first, last;
    } cases[] = {
        {{L"a/", L"a/b/", L"a/b/c/", L"a/bc/", L"b/"}, L"a/b/", 1, 3},
        {{L"a/", L"a/b-x/", L"a/b/", L"a/b/c/", L"b/"}, L"a/b/", 2, 4},
        {{L"a/", L"a/b/", L"a/b/c/", L"a/bc/", L"b/"}, L"a/", 0, 4},
        {{L"a/", L"a/b/", L"b/"}, L"c/", 3, 3},
        {{L"a/", L"a/b/", L"b/"}, L"a/a/", 1, 1},
        {{}, L"a/", 0, 0},
        // UTF-16 order: the surrogate pair sorts before U+E000 and U+FF21.
        {{L"a/", L"a/" + kHigh + L"/", L"a/" + kHigh + L"/x/", L"a/" + kPrivate + L"/", L"a/" + kFull + L"/"},
         L"a/" + kHigh + L"/",
         1,
         3},
        {{L"a/", L"a/" + kHigh + L"/", L"a/" + kPrivate + L"/", L"a/" + kPrivate + L"/x/",
          L"a/" + kFull + L"/"},
         L"a/" + kPrivate + L"/",
         2,
         4},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(std::is_sorted(c.sorted.begin(), c.sorted.end(), kd::PathLess()));
        const PathRange r = getPathRange(folders(c.sorted), c.path);
        EXPECT_EQ(c.first, r.first) << u8(c.path);
        EXPECT_EQ(c.last, r.last) << u8(c.path);
    }
}

TEST(PathRanges, FileRangeOfAFolderPath) {
    FileList files;
    for (const auto* p : {L"a/b.txt", L"a/b/c/y", L"a/b/x", L"a/bc", L"b"})
        files.push_back(file({p}));
    const PathRange r = getPathRange(files, L"a/b/");
    EXPECT_EQ(1, r.first);
    EXPECT_EQ(3, r.last);
}

template <class It>
std::vector<std::string> walk(It it) {
    std::vector<std::string> out;
    for (; !it.atEnd(); it.advance())
        out.push_back(u8(it.current()->absPath));
    return out;
}

TEST(PathRanges, IteratorsWalkTheirRangesOnly) {
    const FolderList list = folders({L"a/", L"b/", L"b/c/", L"d/", L"e/", L"e/f/", L"g/"});
    const struct {
        std::vector<PathRange> ranges;
        std::vector<std::string> skipWalk;
    } cases[] = {
        {{}, {"a/", "b/", "b/c/", "d/", "e/", "e/f/", "g/"}},
        {{{1, 3}}, {"a/", "d/", "e/", "e/f/", "g/"}},
        {{{0, 2}, {4, 6}}, {"b/c/", "d/", "g/"}},
        {{{1, 3}, {3, 4}}, {"a/", "e/", "e/f/", "g/"}},
        {{{2, 2}}, {"a/", "b/", "b/c/", "d/", "e/", "e/f/", "g/"}},
        {{{5, 7}}, {"a/", "b/", "b/c/", "d/", "e/"}},
        {{{0, 7}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.skipWalk, walk(RangeSkipIterator<FolderMetaInfo>(c.ranges, list)));
    }
    EXPECT_EQ((std::vector<std::string>{"b/", "b/c/"}), walk(RangeIterator<FolderMetaInfo>({1, 3}, list)));
    EXPECT_EQ(std::vector<std::string>{}, walk(RangeIterator<FolderMetaInfo>({3, 3}, list)));
    EXPECT_EQ((std::vector<std::string>{"g/"}), walk(RangeIterator<FolderMetaInfo>({6, 7}, list)));
}

TEST(PathRanges, AtOrBelowAnyUnknownPath) {
    const std::vector<std::wstring> unknown = {L"/s/a/b/", L"/s/c/long.txt", L"/s/d/"};
    const struct {
        std::wstring path;
        bool unknown;
    } cases[] = {
        {L"/s/a/b/", true},       {L"/s/a/b/x.txt", true}, {L"/s/a/b/c/", true},       {L"/s/a/b/c/y", true},
        {L"/s/c/long.txt", true}, {L"/s/d/e/f/g", true},   {L"/s/a/", false},          {L"/s/a/bc/", false},
        {L"/s/a/bc.txt", false},  {L"/s/c/other", false},  {L"/s/c/long.txt2", false}, {L"/s/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.unknown, isAtOrBelowAny(c.path, unknown)) << u8(c.path);
    EXPECT_FALSE(isAtOrBelowAny(L"/s/a/b/", {}));
}

}  // namespace
