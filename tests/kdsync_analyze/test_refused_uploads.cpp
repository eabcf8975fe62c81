#include <gtest/gtest.h>

#include "analyze_fixtures.h"
#include "kdsync/sync/analyze/RefusedUploads.h"

using namespace analyze_test;

namespace {

struct Listing {
    FolderList folders;
    FileList files;
};

// One pass: the refused entries of |listing| taken out; the paths taken out, then those kept.
std::pair<std::vector<std::string>, std::vector<std::string>> pass(RefusedUploads& refused, Listing listing) {
    FolderList outFolders;
    FileList outFiles;
    refused.takeOut(listing.folders, listing.files, outFolders, outFiles);
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    for (const auto& f : outFolders)
        out.first.push_back(u8(f->absPath));
    for (const auto& f : outFiles)
        out.first.push_back(u8(f->absPath));
    for (const auto& f : listing.folders)
        out.second.push_back(u8(f->absPath));
    for (const auto& f : listing.files)
        out.second.push_back(u8(f->absPath));
    return out;
}

Listing listing(qint64 mineSize, qint64 mineTime, qint64 mineInode = 0) {
    return Listing{
        {folder(L"/t/"), folder(L"/t/work/"), folder(L"/t/work/deep/")},
        {file({L"/t/mine.txt", mineSize, mineTime, 0, 0, 0, 0, mineInode}), file({L"/t/other.txt", 1, 1}),
         file({L"/t/work/a.txt", 1, 1}), file({L"/t/work/deep/b.txt", 1, 1})}};
}

// A refused item stays out of the comparison while it is unchanged, with everything below a
// refused folder; once it changes or goes it is an ordinary item again.
TEST(RefusedUploads, RefusedItemsStayOutUntilTheyChange) {
    RefusedUploads refused;
    refused.add(L"/t/mine.txt");
    refused.add(L"/t/work/");
    using Paths = std::vector<std::string>;
    const Paths out{"/t/work/", "/t/work/deep/", "/t/mine.txt", "/t/work/a.txt", "/t/work/deep/b.txt"};
    EXPECT_EQ(pass(refused, listing(5, 100)), std::make_pair(out, Paths{"/t/", "/t/other.txt"}));
    EXPECT_TRUE(refused.covers(L"/t/work/deep/"));
    EXPECT_TRUE(refused.covers(L"/t/mine.txt"));
    EXPECT_FALSE(refused.covers(L"/t/"));
    EXPECT_FALSE(refused.covers(L"/t/workshop/"));

    // Unchanged: still out.
    EXPECT_EQ(pass(refused, listing(5, 100)).first, out);
    // Edited: uploaded again like any other file; the folder stays out.
    EXPECT_EQ(pass(refused, listing(5, 101)),
              std::make_pair(Paths{"/t/work/", "/t/work/deep/", "/t/work/a.txt", "/t/work/deep/b.txt"},
                             Paths{"/t/", "/t/mine.txt", "/t/other.txt"}));
    EXPECT_FALSE(refused.covers(L"/t/mine.txt"));
    // The folder gone from the listing (moved back out, say): forgotten too.
    EXPECT_EQ(pass(refused, Listing{{folder(L"/t/")}, {file({L"/t/other.txt", 1, 1})}}).first, Paths{});
    EXPECT_FALSE(refused.covers(L"/t/work/a.txt"));
    EXPECT_EQ(pass(refused, listing(5, 100)).first, Paths{});
}

// Another file of the same size and times in a refused file's place (written within the same
// clock tick) is tried again too.
TEST(RefusedUploads, AnotherFileInARefusedOnesPlaceIsTriedAgain) {
    RefusedUploads refused;
    refused.add(L"/t/mine.txt");
    EXPECT_EQ(pass(refused, listing(5, 100, 7)).first, std::vector<std::string>{"/t/mine.txt"});
    EXPECT_EQ(pass(refused, listing(5, 100, 7)).first, std::vector<std::string>{"/t/mine.txt"});
    EXPECT_EQ(pass(refused, listing(5, 100, 8)).first, std::vector<std::string>{});
    EXPECT_FALSE(refused.covers(L"/t/mine.txt"));
}

}  // namespace

namespace {

// A refused delete, move or rename holds while its item stays away; an item listed at the path
// again makes it an ordinary item.
TEST(RefusedUploads, RefusedRemovalsHoldUntilTheItemIsListedAgain) {
    RefusedUploads refused;
    refused.addRemoval(L"/t/handbook.txt");
    refused.addRemoval(L"/t/guide/");
    refused.addRemoval(L"");
    using Paths = std::vector<std::wstring>;
    const Listing away{{folder(L"/t/")}, {file({L"/t/other.txt", 1, 1})}};
    EXPECT_EQ(refused.heldRemovals(away.folders, away.files), (Paths{L"/t/guide/", L"/t/handbook.txt"}));
    EXPECT_EQ(refused.heldRemovals(away.folders, away.files), (Paths{L"/t/guide/", L"/t/handbook.txt"}));
    // A file of the folder's name does not bring the folder back, nor the reverse.
    const Listing other{{folder(L"/t/"), folder(L"/t/handbook.txt/")}, {file({L"/t/guide", 1, 1})}};
    EXPECT_EQ(refused.heldRemovals(other.folders, other.files), (Paths{L"/t/guide/", L"/t/handbook.txt"}));
    const Listing back{{folder(L"/t/"), folder(L"/t/guide/")}, {file({L"/t/other.txt", 1, 1})}};
    EXPECT_EQ(refused.heldRemovals(back.folders, back.files), Paths{L"/t/handbook.txt"});
    EXPECT_EQ(refused.heldRemovals(away.folders, away.files), Paths{L"/t/handbook.txt"});
    refused.clear();
    EXPECT_EQ(refused.heldRemovals(away.folders, away.files), Paths{});
}

}  // namespace
