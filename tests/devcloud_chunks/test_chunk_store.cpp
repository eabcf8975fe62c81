// The on-disk chunk store of devcloud: stored bytes, streamed reads, replacement, folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "ChunkStore.h"
#include "common/support/TempDir.h"

namespace {

using devcloud::ChunkReader;
using devcloud::ChunkStore;

// Gives repeatable data: seed 5 starts 5, 36, 67. A negative seed works too, since the cast to
// size_t wraps by a multiple of 256, so -7 starts with 249.
std::string bytes(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) % 256);
    return s;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Chunks are all stored before the first is read back, so ids that got mixed up would show as
// wrong content. An unknown id is an ordinary result, reported as false, an empty optional or a
// null reader.
TEST(ChunkStore, StoresAndReadsChunksOfEverySize) {
    ChunkStore store;
    struct Case {
        int64_t id;
        size_t size;
    };
    // Covers an empty chunk, a negative id, an id beyond 32 bits, and 196613 bytes, which is 5
    // more than three blocks of 65536.
    const Case cases[] = {{1, 0}, {2, 1}, {-7, 100}, {int64_t(1) << 40, 2097143}, {3, 65536 * 3 + 5}};
    std::string err;
    for (const Case& c : cases)
        ASSERT_TRUE(store.put(c.id, bytes(c.size, static_cast<int>(c.id)), err)) << err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_TRUE(store.has(c.id));
        ASSERT_TRUE(store.size(c.id));
        EXPECT_EQ(*store.size(c.id), static_cast<int64_t>(c.size));
        std::string got;
        ASSERT_TRUE(store.get(c.id, got));
        EXPECT_EQ(got, bytes(c.size, static_cast<int>(c.id)));
    }
    EXPECT_FALSE(store.has(99));
    EXPECT_FALSE(store.size(99));
    EXPECT_EQ(store.open(99), nullptr);
    std::string got;
    EXPECT_FALSE(store.get(99, got));
}

// A read returns the number of bytes delivered, 0 at the end and -1 for a negative offset.
TEST(ChunkStore, StreamedReadsReturnPiecesAndStopAtTheEnd) {
    ChunkStore store;
    std::string err;
    const std::string data = bytes(200000, 5);
    ASSERT_TRUE(store.put(10, data, err)) << err;
    std::shared_ptr<ChunkReader> reader = store.open(10);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->size(), 200000);
    std::string joined;
    char buf[65536];
    int64_t offset = 0;
    for (;;) {
        int64_t n = reader->read(offset, buf, sizeof buf);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        joined.append(buf, static_cast<size_t>(n));
        // Advances by what was returned, not by the buffer size. With full reads the 200000 bytes
        // come as three times 65536 and then 3392.
        offset += n;
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(reader->read(200000, buf, 10), 0);
    EXPECT_EQ(reader->read(-1, buf, 10), -1);
    EXPECT_EQ(reader->read(199995, buf, sizeof buf), 5);
}

// A reader belongs to the bytes present when it was opened, so a download in progress is not mixed
// with a later put or broken off by a remove.
TEST(ChunkStore, AnOpenReaderKeepsTheBytesItOpenedWhenTheChunkIsReplacedOrRemoved) {
    ChunkStore store;
    std::string err;
    ASSERT_TRUE(store.put(4, bytes(1000, 1), err));
    std::shared_ptr<ChunkReader> before = store.open(4);
    ASSERT_TRUE(store.put(4, bytes(500, 2), err));
    std::string got;
    ASSERT_TRUE(before->readAll(got));
    EXPECT_EQ(got, bytes(1000, 1));
    ASSERT_TRUE(store.get(4, got));
    EXPECT_EQ(got, bytes(500, 2));
    std::shared_ptr<ChunkReader> after = store.open(4);
    EXPECT_TRUE(store.remove(4));
    EXPECT_FALSE(store.has(4));
    EXPECT_FALSE(store.remove(4));
    ASSERT_TRUE(after->readAll(got));
    EXPECT_EQ(got, bytes(500, 2));
}

TEST(ChunkStore, AChunkMovedBetweenMemoryAndItsFileKeepsItsLatestBytes) {
    // A private store holds small chunks in memory and larger ones in files; replacing a chunk with
    // one of the other kind moves it, and asking for the folder writes the held ones out.
    ChunkStore store;
    std::string err;
    const size_t small = 100;
    const size_t large = ChunkStore::kHeldChunkMax + 1;
    // The sizes step across the bound in both directions and touch it on either side. The last one
    // is small, so the file of chunk 5 checked below must hold those 100 bytes and not an earlier,
    // larger version.
    const size_t sizes[] = {small, large, 50, ChunkStore::kHeldChunkMax, large + 10, small};
    std::vector<std::shared_ptr<ChunkReader>> readers;
    int seed = 0;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        // seed is raised before use, so entry i is written with seed i + 1, which the loop over
        // the readers relies on.
        ASSERT_TRUE(store.put(5, bytes(size, ++seed), err)) << err;
        std::string got;
        ASSERT_TRUE(store.get(5, got));
        EXPECT_EQ(got, bytes(size, seed));
        EXPECT_EQ(store.size(5), std::optional<int64_t>(static_cast<int64_t>(size)));
        readers.push_back(store.open(5));
        ASSERT_NE(readers.back(), nullptr);
    }
    for (size_t i = 0; i < readers.size(); ++i) {
        std::string got;
        ASSERT_TRUE(readers[i]->readAll(got));
        EXPECT_EQ(got, bytes(sizes[i], static_cast<int>(i) + 1));
    }
    // A chunk that went from its file into memory leaves no file behind to come back after a remove.
    ASSERT_TRUE(store.put(8, bytes(large, 80), err));
    ASSERT_TRUE(store.put(8, bytes(small, 81), err));
    EXPECT_TRUE(store.remove(8));
    EXPECT_FALSE(store.has(8));
    EXPECT_EQ(store.open(8), nullptr);
    ASSERT_TRUE(store.put(6, bytes(10, 60), err));
    // Asking for the folder is what writes the held chunks out, so the file checks have to come
    // after this call.
    const std::string dir = store.dir();
    EXPECT_FALSE(exists(dir + "/8.chunk"));
    struct stat st;
    ASSERT_EQ(::stat((dir + "/5.chunk").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(small));
    ASSERT_EQ(::stat((dir + "/6.chunk").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);
    // From now on small chunks go to the folder too.
    ASSERT_TRUE(store.put(7, bytes(20, 70), err));
    EXPECT_TRUE(exists(dir + "/7.chunk"));
    EXPECT_TRUE(store.remove(5));
    EXPECT_FALSE(exists(dir + "/5.chunk"));
    EXPECT_FALSE(store.has(5));
    std::string got;
    ASSERT_TRUE(store.get(6, got));
    EXPECT_EQ(got, bytes(10, 60));
}

// The first store is destroyed before the second opens the folder, so the bytes can only come from
// disk.
TEST(ChunkStore, AGivenFolderKeepsItsChunksForTheNextStore) {
    kdtest::TempDir tmp;
    const std::string dir = tmp.file("data/chunks").toStdString();
    std::string err;
    {
        ChunkStore store;
        ASSERT_TRUE(store.setDir(dir, err)) << err;
        ASSERT_TRUE(store.put(8, bytes(300, 8), err)) << err;
        EXPECT_EQ(store.dir(), dir);
        // The folder can be chosen only while the store is empty.
        EXPECT_FALSE(store.setDir(dir + "2", err));  // chunks are stored already
    }
    ChunkStore again(dir);
    std::string got;
    ASSERT_TRUE(again.get(8, got));
    EXPECT_EQ(got, bytes(300, 8));
    // Clearing removes the chunks but leaves the given folder itself in place.
    again.clear();
    EXPECT_FALSE(again.has(8));
    EXPECT_TRUE(exists(dir));
}

TEST(ChunkStore, APrivateFolderIsRemovedWithTheStore) {
    std::string dir;
    {
        ChunkStore store;
        std::string err;
        ASSERT_TRUE(store.put(1, "abc", err));
        // The path is copied to a variable outside the block, as it is needed after the store is
        // gone. The call also puts the three held bytes into 1.chunk.
        dir = store.dir();
        EXPECT_TRUE(exists(dir + "/1.chunk"));
    }
    EXPECT_FALSE(exists(dir));
}

// No folder can be made below a regular file, so the seed store first writes 1.chunk to stand in
// the way. setDir reports the failure at once.
TEST(ChunkStore, AFolderThatCannotBeMadeIsRefused) {
    kdtest::TempDir tmp;
    ChunkStore seed;
    std::string err;
    ASSERT_TRUE(seed.setDir(tmp.file("d").toStdString(), err)) << err;
    ASSERT_TRUE(seed.put(1, "x", err)) << err;
    // A file stands where a folder should be.
    ChunkStore store;
    EXPECT_FALSE(store.setDir(tmp.file("d/1.chunk/sub").toStdString(), err));
    EXPECT_FALSE(err.empty());
    // The constructor takes no err, so a folder that cannot be made shows up at the first put, and
    // the refused chunk must not appear as stored.
    ChunkStore later(tmp.file("d/1.chunk/sub").toStdString());
    EXPECT_FALSE(later.put(2, "y", err));
    EXPECT_FALSE(later.has(2));
}

}  // namespace
