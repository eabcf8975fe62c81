/*
 * Measures how many bytes an incremental transfer still has to move for files of ten and twenty
 * chunks, and tests the stream that joins separate file zones into one. The helpers upload and
 * download run a whole transfer, check the resulting content and return the byte count, which the
 * size tests hold against a limit. Contents come from fixed seeds.
 */
#include <gtest/gtest.h>

#include "DeltaService.h"
#include "common/support/TempDir.h"
#include "kdutils/kdErrorCode.h"

using namespace deltatest;

namespace {

// Uploads |edited| over the service's |base|; the bytes still to send.
qint64 upload(const QByteArray& base, const QByteArray& edited) {
    Upload u(base, edited);
    EXPECT_EQ(u.run(), KD_OK);
    EXPECT_EQ(u.rec.md5, md5Of(edited));
    const ChunkStatusList& list = u.assistant.getProgress();
    expectChain(list, edited.size());
    qint64 toSend = 0;
    // Reused chunks add 0, so the sum is what would go over the network.
    for (const auto& c : list)
        toSend += c->state == 1 ? c->size : 0;
    QString why;
    EXPECT_TRUE(u.svc.rebuild(edited, list, why) == edited) << why.toStdString();
    return toSend;
}

// Downloads |fresh| over a local copy |old|; the bytes still to fetch.
qint64 download(const QByteArray& old, const QByteArray& fresh, bool storedTable) {
    Download d(old, fresh, storedTable ? OldTable::Stored : OldTable::None);
    EXPECT_EQ(d.t.downloadFile(0, d.rec, d.savePath, 3, fresh.size(), d.assistant), KD_OK);
    qint64 fetched = 0;
    EXPECT_EQ(md5Of(d.finish(fresh, fetched)), md5Of(fresh));
    return fetched;
}

}  // namespace

TEST(ZoneStreamTest, ReadsZonesAsOneStreamAcrossBufferLoads) {
    kdtest::TempDir dir;
    const QByteArray content = randomBytes(100000, 5);
    const QString path = dir.write("z.bin", content);
    kdfs::FileHandle file;
    ASSERT_TRUE(file.open(path, kdfs::AccessRead, kdfs::Disposition::OpenExisting));
    kdchunk::ZoneStream stream(file, 777);
    QByteArray expected;
    // The zones hold 4990, 1 and 70000 bytes, 74991 in all; stream position 4990 is therefore byte
    // 7000 of the file.
    for (auto z : {std::make_pair(10, 5000), std::make_pair(7000, 7001), std::make_pair(20000, 90000)}) {
        ASSERT_TRUE(stream.addZone(z.first, z.second));
        expected += content.mid(z.first, z.second - z.first);
    }
    // An empty zone is refused and adds nothing to the length.
    EXPECT_FALSE(stream.addZone(5, 5));
    ASSERT_EQ(stream.length(), expected.size());
    std::mt19937 gen(11);
    for (int i = 0; i < 400; ++i) {
        const qint64 len = gen() % 3000;
        const qint64 pos = gen() % (expected.size() - len + 1);
        const char* p = stream.at(pos, len);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(QByteArray(p, int(len)) == expected.mid(int(pos), int(len))) << pos << " " << len;
    }
    EXPECT_EQ(stream.at(expected.size() - 10, 11), nullptr);
    // A file that became shorter cannot deliver the bytes.
    ASSERT_TRUE(QFile::resize(path, 50000));
    // The last 100 stream bytes lie at 89900 to 90000 in the file, past its new end.
    EXPECT_EQ(stream.at(expected.size() - 100, 100), nullptr);
}

TEST(IncrementalSizes, TenChunksPlusOne) {
    const QByteArray base = randomBytes(10 * C + 1, 21);
    QByteArray edited = base;
    // Every old chunk moves by one byte, so comparing at multiples of C would find no match and
    // exceed the limit.
    edited.prepend('Z');
    EXPECT_LE(upload(base, edited), C);
    EXPECT_LE(download(base, edited, true), C);
    EXPECT_LE(download(base, edited, false), C);
}

TEST(IncrementalSizes, FewDozenMiBReadThroughSeveralBufferLoads) {
    const QByteArray base = randomBytes(20 * C + 4321, 22);
    QByteArray inserted = base;
    inserted.insert(int(13 * C + 99), "inserted");
    EXPECT_LE(upload(base, inserted), 2 * C);
    EXPECT_LE(download(base, inserted, true), 2 * C);
    QByteArray removed = base;
    // Removes exactly chunk 17, so the other chunks stay whole.
    removed.remove(int(17 * C), int(C));
    EXPECT_LE(upload(base, removed), C);
    EXPECT_LE(download(base, removed, false), C);
}
