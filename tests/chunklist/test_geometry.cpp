/*
 * Runs the whole-file hash pass over sparse files whose sizes lie on and beside chunk and window
 * borders, and compares the chunk list and digests with values worked out by other means.
 * makeSparseFile writes the input, and HashPass joins a transfer with its progress list and file
 * handle; it must be opened, with the expected modification time, before hashWholeFile is called.
 * The failure tests change the file's time, length or existence before or during the pass and
 * expect KD_CANCLE. One further test reads ranges through mapWindow directly.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <random>
#include <vector>

#include "NormalTransferPeer.h"
#include "common/support/TempDir.h"
#include "kdutils/kdErrorCode.h"
#include "platform/log/kdLog.h"

namespace {

const qint64 C = kdchunk::kChunkSize;
const qint64 W = kdchunk::kWindowSize;

// A sparse file of |size| bytes with random marks at the start of every chunk, in the middle of
// every window and at its last byte, so that every chunk has content of its own.
QString makeSparseFile(const kdtest::TempDir& dir, const QString& name, qint64 size, unsigned seed) {
    const QString path = dir.file(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    EXPECT_TRUE(f.resize(size));
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    // Cuts a mark at the end of the file so that the length stays as set: with size C + 1 the mark
    // at offset C is 1 byte long instead of 97.
    auto mark = [&](qint64 at, qint64 len) {
        len = std::min(len, size - at);
        if (len <= 0)
            return;
        QByteArray b(int(len), '\0');
        for (int i = 0; i < b.size(); ++i)
            b[i] = char(byte(gen));
        f.seek(at);
        f.write(b);
    };
    for (qint64 at = 0; at < size; at += C)
        mark(at, 97);
    for (qint64 at = W / 2; at < size; at += W)
        mark(at, 4096);
    // With size 0 the offset would be -1, and mark would let it through because size - at is then
    // 1.
    if (size > 0)
        mark(size - 1, 1);
    f.close();
    return path;
}

qint64 mtimeOf(const QString& path) {
    return kdQFileInfoWinT(path).lastModified().toMSecsSinceEpoch();
}

// md5sum prints the 32 hex digits before the file name, so the first 32 characters are the digest.
// The tool gets up to two minutes.
std::string md5sumOf(const QString& path) {
    QProcess p;
    p.start("md5sum", {path});
    EXPECT_TRUE(p.waitForFinished(120000));
    return p.readAllStandardOutput().left(32).toStdString();
}

std::string opensslFileMd5(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (;;) {
        // Reads blocks of 4 MiB until an empty one comes back, so an empty file gives the digest
        // of no bytes.
        const QByteArray b = f.read(1 << 22);
        if (b.isEmpty())
            break;
        EVP_DigestUpdate(ctx, b.constData(), size_t(b.size()));
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    EVP_MD_CTX_free(ctx);
    return chunktest::hexOf(d, n);
}

// One transfer with its progress list and the file handle for a whole-file pass.
struct HashPass {
    normalTransfer t;
    // Must stay declared after t: members are built in this order, and the peer is given t.
    normalTransferPeer peer{t};
    ChunkStatusList progress;
    kdfs::FileHandle fh;

    // Opens |path| for reading; the pass expects the modification time |mtime|.
    bool open(const QString& path, qint64 mtime, unsigned flags = 0) {
        // The transfer gets the address of this object's list, so a test reads its results from
        // progress after the pass.
        peer.setProgress(&progress);
        peer.expectedMtime() = mtime;
        return fh.open(path, kdfs::AccessRead, kdfs::Disposition::OpenExisting, flags);
    }
};

struct GeometryCase {
    const char* name;
    qint64 size;
    bool viaMd5sum;  // compare the file digest with the md5sum tool (else OpenSSL)
};

// GoogleTest finds this by argument lookup and prints the case name in its messages instead of the
// bytes of the struct.
void PrintTo(const GeometryCase& c, std::ostream* os) {
    *os << c.name;
}

class ChunkGeometry : public ::testing::TestWithParam<GeometryCase> {};

}  // namespace

TEST_P(ChunkGeometry, ChunkListAndDigestsOfOnePass) {
    const GeometryCase& tc = GetParam();
    kdtest::TempDir dir;
    const QString path = makeSparseFile(dir, "f.bin", tc.size, unsigned(tc.size % 1000 + 3));

    HashPass pass;
    ASSERT_TRUE(pass.open(path, mtimeOf(path), kdfs::OpenSequential));
    normalTransferPeer& peer = pass.peer;
    ChunkStatusList& progress = pass.progress;
    kdfs::FileHandle& fh = pass.fh;

    std::vector<qint64> hooked;
    std::string md5;
    ASSERT_EQ(peer.hashWholeFile(fh, path, tc.size, md5,
                                 [&](qint64 index, const char*, qint64 length) {
                                     // The number of calls so far has to equal the index, which
                                     // proves that the chunks arrive in order from 0 without gaps
                                     // or repeats.
                                     EXPECT_EQ(index, qint64(hooked.size()));
                                     hooked.push_back(length);
                                 }),
              KD_OK);

    const qint64 count = kdchunk::chunkCount(tc.size);
    ASSERT_EQ(progress.size(), count);
    ASSERT_EQ(qint64(hooked.size()), count);
    // Only full windows are counted and the rest is the tail: W - 1 gives 0 windows and a tail of
    // W - 1, W gives 1 and 0, W + 1 gives 1 and 1.
    EXPECT_EQ(peer.windowCount(), tc.size / W);
    EXPECT_EQ(peer.tailBytes(), tc.size % W);
    EXPECT_EQ(peer.states(), QByteArray(int(count), '1'));

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    qint64 offset = 0;
    for (qint64 i = 0; i < count; ++i) {
        const ChunkStatus& c = *progress.at(int(i));
        // The last chunk takes what is left: C + 1 bytes give a chunk of C and one of 1.
        const qint64 expectedSize = std::min(C, tc.size - offset);
        EXPECT_EQ(c.id, i);
        // The pass links backwards only: the first chunk has -1 as its predecessor, and next stays
        // -1 even where another chunk follows.
        EXPECT_EQ(c.pre, i - 1);
        EXPECT_EQ(c.next, -1);
        EXPECT_EQ(c.offset, offset);
        EXPECT_EQ(c.size, expectedSize);
        EXPECT_EQ(hooked[size_t(i)], expectedSize);
        EXPECT_EQ(c.state, 1);
        f.seek(offset);
        const QByteArray bytes = f.read(expectedSize);
        ASSERT_EQ(bytes.size(), expectedSize);
        EXPECT_EQ(c.md5.toStdString(), chunktest::opensslMd5(bytes.constData(), size_t(bytes.size()))) << i;
        EXPECT_EQ(c.checkSum, chunktest::naiveWeak(bytes.constData(), bytes.size())) << i;
        offset += expectedSize;
    }
    EXPECT_EQ(offset, tc.size);
    if (count > 0) {
        EXPECT_LE(progress.last()->size, C);
    }
    // An exact multiple of C ends with a full chunk and not with an extra empty one.
    if (tc.size % C == 0 && count > 0) {
        EXPECT_EQ(progress.last()->size, C);
    }

    const std::string expectedMd5 = tc.viaMd5sum ? md5sumOf(path) : opensslFileMd5(path);
    EXPECT_EQ(md5, expectedMd5);
    if (tc.size == 0) {
        EXPECT_EQ(md5, kdchunk::kEmptyMd5);
    }
}

// The chunk count and the tail change at these borders: C - 1 and C bytes make one chunk, C + 1
// makes two. The flag picks which independent digest a case is compared with.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ChunkGeometry,
    ::testing::Values(GeometryCase{"Empty", 0, true}, GeometryCase{"OneByte", 1, true},
                      GeometryCase{"ChunkMinus1", C - 1, false}, GeometryCase{"Chunk", C, false},
                      GeometryCase{"ChunkPlus1", C + 1, true}, GeometryCase{"TenChunks", 10 * C, false},
                      GeometryCase{"TenChunksPlus1", 10 * C + 1, true},
                      GeometryCase{"WindowMinus1", W - 1, false}, GeometryCase{"Window", W, true},
                      GeometryCase{"WindowPlus1", W + 1, false}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

TEST(ChunkGeometryFailures, ChangedModificationTimeGivesMinus4) {
    // One size lies within a single chunk, the other makes four chunks with a last one of 5 bytes.
    for (qint64 size : {qint64(100), 3 * C + 5}) {
        kdtest::TempDir dir;
        const QString path = makeSparseFile(dir, "f.bin", size, 5);
        HashPass pass;
        ASSERT_TRUE(pass.open(path, mtimeOf(path) - 1000));
        // Filled beforehand so that the check below shows that a failed pass clears the caller's
        // digest.
        std::string md5 = "x";
        EXPECT_EQ(pass.peer.hashWholeFile(pass.fh, path, size, md5), KD_CANCLE) << size;
        EXPECT_TRUE(md5.empty());
    }
}

TEST(ChunkGeometryFailures, FileShorterThanExpectedGivesMinus4) {
    for (qint64 size : {qint64(100), 9 * C}) {
        kdtest::TempDir dir;
        // One byte is missing at the very end, so with 9 * C the first eight chunks are complete
        // and the ninth is short.
        const QString path = makeSparseFile(dir, "f.bin", size - 1, 6);
        HashPass pass;
        ASSERT_TRUE(pass.open(path, mtimeOf(path)));
        std::string md5;
        EXPECT_EQ(pass.peer.hashWholeFile(pass.fh, path, size, md5), KD_CANCLE) << size;
        EXPECT_TRUE(md5.empty());
    }
}

TEST(ChunkGeometryFailures, MissingFileGivesMinus4) {
    kdtest::TempDir dir;
    const QString path = makeSparseFile(dir, "f.bin", 10, 6);
    HashPass pass;
    ASSERT_TRUE(pass.open(path, mtimeOf(path)));
    // The handle is already open, and on POSIX it can still read a removed file, so reading alone
    // would not notice that the path is gone.
    ASSERT_TRUE(QFile::remove(path));
    std::string md5;
    EXPECT_EQ(pass.peer.hashWholeFile(pass.fh, path, 10, md5), KD_CANCLE);
}

TEST(MapWindow, ReadsAnyOffsetAndRefusesShortFiles) {
    kdtest::TempDir dir;
    QByteArray content(300000, '\0');
    // Since 7 is odd, the values repeat only after 256 bytes, and a read from a slightly wrong
    // offset does not match.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + 1);
    const QString path = dir.write("w.bin", content);
    kdfs::FileHandle fh;
    ASSERT_TRUE(fh.open(path, kdfs::AccessRead, kdfs::Disposition::OpenExisting));
    std::vector<char> buffer;
    // The range runs from 65249 to 66249: it starts at no round offset and crosses 65536.
    const char* p = kdchunk::mapWindow(fh, buffer, 65249, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(QByteArray(p, 1000), content.mid(65249, 1000));
    const size_t capacity = buffer.size();
    p = kdchunk::mapWindow(fh, buffer, 10, 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(QByteArray(p, 20), content.mid(10, 20));
    EXPECT_EQ(buffer.size(), capacity);  // reused, not shrunk
    // 299990 + 11 is one byte past the 300000 in the file: the result is null and not a shorter
    // range.
    EXPECT_EQ(kdchunk::mapWindow(fh, buffer, 299990, 11), nullptr);
    kdfs::FileHandle closed;
    EXPECT_EQ(kdchunk::mapWindow(closed, buffer, 0, 1), nullptr);
}

TEST(ChunkGeometryFailures, ChangeDuringThePassIsCaughtAtTheWindowEnd) {
    kdtest::TempDir dir;
    // One chunk more than a window, so that there is something left to read after the check at the
    // window's end.
    const qint64 size = W + C;
    const QString path = makeSparseFile(dir, "f.bin", size, 21);
    HashPass pass;
    ASSERT_TRUE(pass.open(path, mtimeOf(path)));
    qint64 seen = 0;
    std::string md5;
    kdLog::MemoryCapture capture;
    const int rc = pass.peer.hashWholeFile(pass.fh, path, size, md5, [&](qint64 index, const char*, qint64) {
        seen = index + 1;
        if (index == 0) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            // An hour back differs from the expected time however coarse the file system's time
            // stamps are. The rest of the first window is still delivered, as the count of 32
            // below shows.
            f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime);
        }
    });
    EXPECT_EQ(rc, KD_CANCLE);
    EXPECT_TRUE(md5.empty());
    EXPECT_EQ(seen, 32);  // nothing after the first window was read
    EXPECT_TRUE(capture.contains("文件不存在或者被修改", "kdtransfer"));
}

TEST(ChunkGeometryFailures, FileCutDuringThePassFailsCleanly) {
    kdtest::TempDir dir;
    // 20 chunks are less than one window of 32, so the cut has to be noticed inside the window,
    // when bytes past 5 * C are asked for.
    const qint64 size = 20 * C;
    const QString path = makeSparseFile(dir, "f.bin", size, 22);
    HashPass pass;
    ASSERT_TRUE(pass.open(path, mtimeOf(path)));
    std::string md5;
    kdLog::MemoryCapture capture;
    const int rc = pass.peer.hashWholeFile(pass.fh, path, size, md5, [&](qint64 index, const char*, qint64) {
        if (index == 0) {
            ASSERT_TRUE(QFile::resize(path, 5 * C));
        }
    });
    EXPECT_EQ(rc, KD_CANCLE);
    EXPECT_TRUE(md5.empty());
    // The log tells the two failures apart: this one comes from the failed mapping, not from the
    // comparison of modification times.
    EXPECT_TRUE(capture.contains("文件映射视图创建失败", "kdtransfer"));
}
