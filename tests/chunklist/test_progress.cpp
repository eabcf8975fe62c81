/*
 * Drives the chunk-list steps of normalTransfer one at a time through a peer that reaches its
 * inner state: the progress list, a string of state characters, the service's table, and the sent
 * and returned deltas. The tests follow a list through its life: records are made from data or
 * from the service's chunks, links are filled in, and the reply replaces local ids. The hash tests
 * cover the sliding window and its file check. In an incremental list, state 0 marks a chunk kept
 * as it is, 1 a new one, and 3 one kept with a changed neighbour.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <random>
#include <vector>

#include "NormalTransferPeer.h"
#include "common/support/TempDir.h"
#include "kdutils/kdErrorCode.h"
#include "platform/log/kdLog.h"

namespace {

// Both checksums are made from the id, so a copied record can be traced to its source: chunk 9
// carries 27 and "9".
boost::shared_ptr<ChunkStatus> chunk(qint64 id, qint64 pre, qint64 next, qint64 offset, qint64 size,
                                     unsigned char state) {
    boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
    c->id = id;
    c->pre = pre;
    c->next = next;
    c->offset = offset;
    c->size = size;
    c->state = state;
    c->checkSum = quint32(id * 3);
    c->md5 = QByteArray::number(id);
    return c;
}

boost::shared_ptr<ChunkDeltaInfo> delta(qint64 id, qint64 pre, qint64 next, bool needUpload) {
    boost::shared_ptr<ChunkDeltaInfo> d(new ChunkDeltaInfo);
    d->id = id;
    d->pre = pre;
    d->next = next;
    d->needUpload = needUpload;
    return d;
}

// The code under test gets a pointer to list, so tests fill it directly and see what a call
// changed. The peer is built from t, so t has to be declared before it.
struct Fixture {
    normalTransfer t;
    normalTransferPeer peer{t};
    ChunkStatusList list;
    Fixture() { peer.setProgress(&list); }
};

}  // namespace

TEST(ChunkInfo, NewChunksChainFromAnEmptyList) {
    Fixture f;
    QByteArray first(2097143, 'x');
    QByteArray second("abc");
    // createNew returns the record and leaves appending it to the caller, yet it adds the state
    // character itself. The next id and offset come from the list, so a record has to be appended
    // before the following one is made.
    boost::shared_ptr<ChunkStatus> a = f.peer.createNew(&first, 0);
    EXPECT_EQ(a->id, 0);
    EXPECT_EQ(a->pre, -1);
    EXPECT_EQ(a->next, -1);
    EXPECT_EQ(a->offset, 0);
    EXPECT_EQ(a->size, 2097143);
    EXPECT_EQ(a->state, 1);
    EXPECT_EQ(a->checkSum, chunktest::naiveWeak(first.constData(), first.size()));
    EXPECT_EQ(a->md5.toStdString(), chunktest::opensslMd5(first.constData(), size_t(first.size())));
    f.list.append(a);
    boost::shared_ptr<ChunkStatus> b = f.peer.createNew(&second, 0);
    EXPECT_EQ(b->id, 1);
    EXPECT_EQ(b->pre, 0);
    EXPECT_EQ(b->offset, 2097143);
    // The low half is the sum of the bytes, 97 + 98 + 99 = 294 = 0x126. The high half weights them
    // by their distance from the end, 3 * 97 + 2 * 98 + 99 = 586 = 0x24A.
    EXPECT_EQ(b->checkSum, 0x024A0126u);
    EXPECT_EQ(b->md5, QByteArray("900150983cd24fb0d6963f7d28e17f72"));
    f.list.append(b);
    EXPECT_EQ(f.peer.states(), QByteArray("11"));

    // Mode 1 leaves both checksums to the caller.
    boost::shared_ptr<ChunkStatus> c = f.peer.createNew(&second, 1);
    EXPECT_EQ(c->id, 2);
    EXPECT_EQ(c->pre, 1);
    EXPECT_EQ(c->offset, 2097146);
    EXPECT_TRUE(c->md5.isEmpty());
}

TEST(ChunkInfo, NewChunkInsertedBeforeTheLast) {
    Fixture f;
    f.list << chunk(10, -1, 11, 0, 5, 0) << chunk(11, 10, -1, 5, 7, 0);
    f.peer.states() = "00";
    // Mode 2 takes both checksums from the window state and not from the data it is given, so
    // values are set here that can be recognised in the new record.
    f.peer.checkSum() = 123;
    f.peer.windowMd5() = "window";
    QByteArray data("xyz");
    boost::shared_ptr<ChunkStatus> r = f.peer.createNew(&data, 2);
    EXPECT_EQ(r->id, 2);
    EXPECT_EQ(r->pre, 10);
    EXPECT_EQ(r->offset, 5);
    EXPECT_EQ(r->size, 3);
    EXPECT_EQ(r->checkSum, 123u);
    EXPECT_EQ(r->md5, QByteArray("window"));
    // The new record takes the last entry's place at offset 5 and is 3 bytes long, so the last
    // entry moves to 8. Its predecessor is now 2 instead of 10, which turns its state from 0 to 3.
    // The state string gets a 1 in front of it: 00 becomes 013.
    EXPECT_EQ(f.list.last()->pre, 2);
    EXPECT_EQ(f.list.last()->offset, 8);
    EXPECT_EQ(f.list.last()->state, 3);
    EXPECT_EQ(f.peer.states(), QByteArray("013"));

    // One entry only: the new record becomes the first.
    Fixture g;
    g.list << chunk(11, 10, -1, 0, 7, 3);
    g.peer.states() = "3";
    boost::shared_ptr<ChunkStatus> s = g.peer.createNew(&data, 2);
    EXPECT_EQ(s->pre, -1);
    EXPECT_EQ(s->offset, 0);
    EXPECT_EQ(g.list.last()->pre, 1);
    EXPECT_EQ(g.list.last()->offset, 3);
    EXPECT_EQ(g.list.last()->state, 3);
    EXPECT_EQ(g.peer.states(), QByteArray("13"));

    // An empty list has no last entry: the record is placed first instead of failing.
    Fixture h;
    boost::shared_ptr<ChunkStatus> e = h.peer.createNew(&data, 2);
    EXPECT_EQ(e->id, 0);
    EXPECT_EQ(e->pre, -1);
    EXPECT_EQ(e->offset, 0);
    EXPECT_EQ(h.peer.states(), QByteArray("1"));
}

TEST(ChunkInfo, ExistedChunkAppendedKeepsStateOnlyWithTheSamePredecessor) {
    Fixture f;
    f.peer.serverChunks() << chunk(100, -1, 101, 0, 10, 0) << chunk(101, 100, 102, 10, 10, 0)
                          << chunk(102, 101, -1, 20, 4, 0);
    boost::shared_ptr<ChunkStatus> a = f.peer.createExisted(0, false);
    EXPECT_EQ(a->id, 100);
    EXPECT_EQ(a->state, 0);
    EXPECT_EQ(a->pre, -1);
    EXPECT_EQ(a->next, 101);
    EXPECT_EQ(a->offset, 0);
    EXPECT_EQ(a->md5, QByteArray("100"));
    f.list.append(a);
    // Chunk 102 now follows 100, while the service has 101 as its predecessor, so it is marked 3.
    // Its offset is 0 + 10 = 10, counted from the new list, and not the 20 in the table.
    boost::shared_ptr<ChunkStatus> b = f.peer.createExisted(2, false);  // 101 was dropped
    EXPECT_EQ(b->state, 3);
    EXPECT_EQ(b->pre, 100);
    EXPECT_EQ(b->next, -1);
    EXPECT_EQ(b->offset, 10);
    f.list.append(b);
    EXPECT_EQ(f.peer.states(), QByteArray("03"));
    // First chunk of the new list that was not the first on the service.
    Fixture g;
    g.peer.serverChunks() = f.peer.serverChunks();
    EXPECT_EQ(g.peer.createExisted(1, false)->state, 3);
    EXPECT_EQ(g.peer.states(), QByteArray("3"));
    // An index outside the service's table gives an empty record and changes nothing.
    EXPECT_EQ(g.peer.createExisted(7, false)->id, -1);
    EXPECT_EQ(g.peer.states(), QByteArray("3"));
}

TEST(ChunkInfo, ExistedChunkInsertedBeforeTheLast) {
    Fixture f;
    f.peer.serverChunks() << chunk(100, -1, 101, 0, 10, 0) << chunk(101, 100, 102, 10, 10, 0)
                          << chunk(102, 101, -1, 20, 10, 0);
    f.list << chunk(100, -1, 101, 0, 10, 0) << chunk(102, 100, -1, 10, 10, 3);
    f.peer.states() = "03";
    // Putting 101 back between its neighbours restores the service's order, so it keeps state 0
    // and takes offset 10, and chunk 102 moves to 10 + 10 = 20.
    boost::shared_ptr<ChunkStatus> r = f.peer.createExisted(1, true);
    EXPECT_EQ(r->pre, 100);
    EXPECT_EQ(r->next, 102);
    EXPECT_EQ(r->offset, 10);
    EXPECT_EQ(r->state, 0);
    EXPECT_EQ(f.list.last()->pre, 101);
    EXPECT_EQ(f.list.last()->offset, 20);
    EXPECT_EQ(f.list.last()->state, 0);  // its old neighbour is back
    EXPECT_EQ(f.peer.states(), QByteArray("000"));

    // Here 101 goes in front of 100, the reverse of the service's order. Its next is 100, from the
    // list, and not 102, from the table. Both entries now have a predecessor other than the one
    // the service knows, hence 33.
    Fixture g;
    g.peer.serverChunks() = f.peer.serverChunks();
    g.list << chunk(100, -1, 101, 0, 10, 0);
    g.peer.states() = "0";
    boost::shared_ptr<ChunkStatus> s = g.peer.createExisted(1, true);
    EXPECT_EQ(s->pre, -1);
    EXPECT_EQ(s->next, 100);
    EXPECT_EQ(s->offset, 0);
    EXPECT_EQ(s->state, 3);
    EXPECT_EQ(g.list.last()->pre, 101);
    EXPECT_EQ(g.list.last()->offset, 10);
    EXPECT_EQ(g.list.last()->state, 3);
    EXPECT_EQ(g.peer.states(), QByteArray("33"));
}

TEST(ChunkInfo, DirectProgressCopiesTheServiceTable) {
    Fixture f;
    f.peer.serverChunks() << chunk(7, -1, 9, 0, 10, 0) << chunk(9, 7, -1, 10, 3, 3);
    // Both chunks are marked 1, even the second, whose table entry has state 3: the table's states
    // are not taken over. The state string is not used on this path and stays empty.
    f.peer.directCreate();
    ASSERT_EQ(f.list.size(), 2);
    EXPECT_EQ(f.list[1]->id, 9);
    EXPECT_EQ(f.list[1]->pre, 7);
    EXPECT_EQ(f.list[1]->offset, 10);
    EXPECT_EQ(f.list[1]->size, 3);
    EXPECT_EQ(f.list[1]->checkSum, 27u);
    EXPECT_EQ(f.list[0]->next, 9);
    EXPECT_EQ(f.list[0]->state, 1);
    EXPECT_EQ(f.list[1]->state, 1);
    EXPECT_TRUE(f.peer.states().isEmpty());
}

TEST(FillProgress, LinksEveryEntryToTheNext) {
    Fixture one;
    one.list << chunk(5, -1, 8, 0, 1, 1);
    one.peer.fill(false);
    EXPECT_EQ(one.list[0]->next, -1);
    one.peer.fill(false);  // an empty list is left alone too
    Fixture none;
    none.peer.fill(true);

    Fixture f;
    f.list << chunk(4, -1, -1, 0, 1, 0) << chunk(2, 4, 3, 1, 1, 0) << chunk(9, 2, -1, 2, 1, 1)
           << chunk(6, 9, 1, 3, 1, 0);
    f.peer.states() = "0010";
    // The next links -1, 3, -1, 1 become 2, 9, 6, -1. Chunks 4, 2 and 6 were kept with state 0 and
    // turn to 3. Chunk 9 gets another link too, but it is new and must stay 1; with 3 it would no
    // longer count as content to send.
    f.peer.fill(true);
    EXPECT_EQ(f.list[0]->next, 2);
    EXPECT_EQ(f.list[1]->next, 9);
    EXPECT_EQ(f.list[2]->next, 6);
    EXPECT_EQ(f.list[3]->next, -1);
    // Entries kept with another successor than before are marked relinked.
    EXPECT_EQ(f.peer.states(), QByteArray("3313"));
    EXPECT_EQ(f.list[0]->state, 3);
    EXPECT_EQ(f.list[1]->state, 3);
    EXPECT_EQ(f.list[2]->state, 1);
    EXPECT_EQ(f.list[3]->state, 3);

    Fixture g;
    g.list << chunk(4, -1, 2, 0, 1, 0) << chunk(2, 4, -1, 1, 1, 0);
    g.peer.states() = "00";
    g.peer.fill(true);
    EXPECT_EQ(g.peer.states(), QByteArray("00"));
}

TEST(CompleteProgress, WholeUploadTakesTheReplyAndIgnoresExtraEntries) {
    Fixture f;
    f.list << chunk(0, -1, 1, 0, 1, 1) << chunk(1, 0, 2, 1, 1, 1) << chunk(2, 1, -1, 2, 1, 1);
    f.peer.replyDeltas() << delta(50, -1, 51, true) << delta(51, 50, 52, false) << delta(52, 51, -1, true)
                         << delta(53, 52, -1, false) << delta(54, 53, -1, false);
    // Mode 1 matches reply and list by position. Entry 1 takes id 51 with the links 50 and 52, and
    // state 0 because needUpload is false. The walk ends with the shorter side: five replies for
    // three chunks leave two unused.
    f.peer.complete(&f.list, 1);
    EXPECT_EQ(f.list[0]->id, 50);
    EXPECT_EQ(f.list[0]->next, 51);
    EXPECT_EQ(f.list[0]->state, 1);
    EXPECT_EQ(f.list[1]->id, 51);
    EXPECT_EQ(f.list[1]->pre, 50);
    EXPECT_EQ(f.list[1]->state, 0);
    EXPECT_EQ(f.list[2]->id, 52);
    EXPECT_EQ(f.list[2]->next, -1);

    // A shorter reply leaves the rest as it was.
    Fixture g;
    g.list << chunk(0, -1, 1, 0, 1, 1) << chunk(1, 0, -1, 1, 1, 1);
    g.peer.replyDeltas() << delta(70, -1, 71, false);
    g.peer.complete(&g.list, 1);
    EXPECT_EQ(g.list[0]->id, 70);
    EXPECT_EQ(g.list[1]->id, 1);
    EXPECT_EQ(g.list[1]->state, 1);
    g.peer.complete(&g.list, 4);  // other modes change nothing
    g.peer.complete(nullptr, 1);
    EXPECT_EQ(g.list[0]->id, 70);
}

TEST(CompleteProgress, IncrementalReplyWithOneEntryPerSentEntry) {
    Fixture f;
    f.list << chunk(0, -1, 100, 0, 1, 1) << chunk(100, 0, 101, 1, 1, 0) << chunk(101, 100, 1, 2, 1, 3)
           << chunk(1, 101, -1, 3, 1, 1);
    f.peer.states() = "1031";
    // Chunk 100 has state 0 and is not sent, so the three sent and three returned entries belong
    // to positions 0, 2 and 3 of the list. Matching by plain position would give 100 the entry of
    // 101.
    f.peer.sendDeltas() << delta(0, -1, 100, true) << delta(101, 100, 1, false) << delta(1, 101, -1, true);
    f.peer.replyDeltas() << delta(500, -1, 100, true) << delta(101, 100, 501, false)
                         << delta(501, 101, -1, false);
    f.peer.complete(&f.list, 5);
    EXPECT_EQ(f.list[0]->id, 500);
    EXPECT_EQ(f.list[0]->state, 1);
    EXPECT_EQ(f.list[1]->id, 100);
    EXPECT_EQ(f.list[1]->state, 0);
    EXPECT_EQ(f.list[2]->id, 101);
    EXPECT_EQ(f.list[2]->next, 501);
    EXPECT_EQ(f.list[2]->state, 0);
    EXPECT_EQ(f.list[3]->id, 501);
    EXPECT_EQ(f.list[3]->pre, 101);
    EXPECT_EQ(f.list[3]->state, 0);
}

TEST(CompleteProgress, IncrementalReplyWithOnlyTheNewChunks) {
    Fixture f;
    f.list << chunk(200, -1, -1, 0, 1, 3) << chunk(0, 200, -1, 1, 1, 1) << chunk(201, 0, 202, 2, 1, 0)
           << chunk(202, 201, 1, 3, 1, 3) << chunk(1, 202, -1, 4, 1, 1);
    f.peer.states() = "31031";
    f.peer.sendDeltas() << delta(200, -1, 0, false) << delta(0, 200, 201, true) << delta(202, 201, 1, false)
                        << delta(1, 202, -1, true) << delta(9, -1, -1, false);
    // Two replies against five sent entries: they belong to the chunks with state 1, in order, so
    // 600 goes to position 1 and 601 to position 4. The kept chunks 200 and 202 were sent with the
    // local ids 0 and 1 as successors and must now get 600 and 601 instead.
    f.peer.replyDeltas() << delta(600, 200, 201, true) << delta(601, 202, -1, false);
    f.peer.complete(&f.list, 5);
    EXPECT_EQ(f.list[0]->next, 600);
    EXPECT_EQ(f.list[0]->state, 0);
    EXPECT_EQ(f.list[1]->id, 600);
    EXPECT_EQ(f.list[1]->state, 1);
    EXPECT_EQ(f.list[2]->id, 201);
    EXPECT_EQ(f.list[3]->next, 601);
    EXPECT_EQ(f.list[3]->state, 0);
    EXPECT_EQ(f.list[4]->id, 601);
    EXPECT_EQ(f.list[4]->state, 0);

    // The last entry kept after a new one takes the new one's id as predecessor.
    Fixture g;
    g.list << chunk(0, -1, 300, 0, 1, 1) << chunk(300, 0, -1, 1, 1, 3);
    g.peer.states() = "13";
    g.peer.sendDeltas() << delta(0, -1, 300, true) << delta(300, 0, -1, false) << delta(5, -1, -1, false);
    g.peer.replyDeltas() << delta(700, -1, 300, true);
    g.peer.complete(&g.list, 5);
    EXPECT_EQ(g.list[0]->id, 700);
    EXPECT_EQ(g.list[1]->pre, 700);
    EXPECT_EQ(g.list[1]->state, 0);
}

TEST(CompleteProgress, IncrementalMergeNeverReadsPastItsLists) {
    // A reply shorter than the walk needs.
    Fixture f;
    f.list << chunk(0, -1, 1, 0, 1, 1) << chunk(1, 0, 2, 1, 1, 1) << chunk(2, 1, 3, 2, 1, 3)
           << chunk(3, 2, -1, 3, 1, 1);
    f.peer.states() = "1131";
    f.peer.sendDeltas() << delta(0, -1, 1, true) << delta(1, 0, 2, true) << delta(3, 2, -1, true);
    f.peer.replyDeltas() << delta(800, -1, 801, false);
    // Three chunks are new but only the first finds a reply. The others keep their local ids.
    f.peer.complete(&f.list, 5);
    EXPECT_EQ(f.list[0]->id, 800);
    EXPECT_EQ(f.list[1]->id, 1);
    EXPECT_EQ(f.list[3]->id, 3);
    EXPECT_EQ(f.list[3]->state, 1);

    // Lists of one entry, with and without reply entries.
    for (int replies : {0, 2}) {
        Fixture g;
        g.list << chunk(0, -1, -1, 0, 1, 1);
        g.peer.states() = "1";
        g.peer.sendDeltas() << delta(0, -1, -1, true) << delta(1, -1, -1, false) << delta(2, -1, -1, false);
        for (int i = 0; i < replies; ++i)
            g.peer.replyDeltas() << delta(900 + i, -1, -1, false);
        g.peer.complete(&g.list, 5);
        EXPECT_EQ(g.list[0]->id, replies ? 900 : 0);
    }
    // Empty state string and empty list.
    Fixture h;
    h.peer.replyDeltas() << delta(1, -1, -1, false);
    h.peer.complete(&h.list, 5);
    EXPECT_TRUE(h.list.isEmpty());

    // More state characters than list entries.
    Fixture k;
    k.list << chunk(0, -1, -1, 0, 1, 1);
    // Four characters for one chunk: the walk has to be bounded by the list as well as by the
    // string.
    k.peer.states() = "1111";
    k.peer.sendDeltas() << delta(0, -1, -1, true);
    k.peer.replyDeltas() << delta(5, -1, -1, false) << delta(6, -1, -1, false);
    k.peer.complete(&k.list, 5);
    EXPECT_EQ(k.list[0]->id, 5);
}

TEST(CalWeakHash, FreshBlockPrefixAndRollingStep) {
    kdtest::TempDir dir;
    const QString path = dir.write("f.bin", "some content");
    FileMetaInfo file;
    file.absPath = path.toStdWString();
    Fixture f;
    f.peer.expectedMtime() = kdQFileInfoWinT(path).lastModified().toMSecsSinceEpoch();

    f.peer.chunkData() = "abc";
    EXPECT_EQ(f.peer.calWeakHash(file, 1), KD_OK);
    EXPECT_EQ(f.peer.lastCheckSum(), 0x024A0126u);
    EXPECT_EQ(f.peer.checkSum(), 0x024A0126u);
    EXPECT_EQ(f.peer.lastMd5(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));

    f.peer.chunkData() = "abcd";
    f.peer.prefix() = "ab";
    EXPECT_EQ(f.peer.calWeakHash(file, 2), KD_OK);
    EXPECT_EQ(f.peer.checkSum(), kdchunk::weakCheckSum("ab", 2));
    EXPECT_EQ(f.peer.calWeakHash(file, 9), KD_OK);

    // One step with an empty prefix: the file is checked and the block's digests are taken.
    const char data[] = "XY";
    f.peer.prefix().clear();
    f.peer.chunkData() = "abc";
    f.peer.cursor() = data;
    f.peer.position() = 10;
    // 294 and 586 are the two running sums of "abc", and 'a' is the byte that leaves the window.
    // One step takes only X from the buffer, so cursor and position move on by one.
    f.peer.sumA() = 294;
    f.peer.sumB() = 586;
    f.peer.outByte() = 'a';
    EXPECT_EQ(f.peer.calWeakHash(file, 0), KD_OK);
    EXPECT_EQ(f.peer.chunkData(), QByteArray("abcX"));
    EXPECT_EQ(f.peer.cursor(), data + 1);
    EXPECT_EQ(f.peer.position(), 11);
    quint32 a = 294;
    quint32 b = 586;
    kdchunk::weakRoll(a, b, 'a', 'X');
    EXPECT_EQ(f.peer.checkSum(), kdchunk::weakValue(a, b));
    EXPECT_EQ(f.peer.lastCheckSum(), f.peer.checkSum());
    EXPECT_EQ(f.peer.lastMd5().toStdString(), chunktest::opensslMd5("abcX", 4));
}

TEST(CalWeakHash, RollingStepOverAWholeChunkWindow) {
    const qint64 c = kdchunk::kChunkSize;
    // One byte more than a window allows exactly one slide: the byte at 0 leaves, the one at c
    // comes in, and the rolled sum must equal a fresh sum over bytes 1 to c.
    std::vector<char> data(size_t(c + 1));
    std::mt19937 gen(11);
    for (char& ch : data)
        ch = char(gen());
    Fixture f;
    FileMetaInfo gone;
    gone.absPath = L"/nonexistent/kd-chunk-test";
    f.peer.chunkData() = QByteArray(data.data(), int(c));
    f.peer.prefix() = "p";  // slid by one byte: the leaving byte is chunkData[0]
    kdchunk::weakSums(data.data(), c, f.peer.sumA(), f.peer.sumB());
    f.peer.cursor() = data.data() + c;
    EXPECT_EQ(f.peer.calWeakHash(gone, 0), KD_OK);  // no file check while sliding
    EXPECT_EQ(f.peer.checkSum(), kdchunk::weakCheckSum(data.data() + 1, c));
}

TEST(CalWeakHash, ChangedOrMissingFileGivesMinus4AndLogs) {
    kdtest::TempDir dir;
    const QString path = dir.write("f.bin", "x");
    FileMetaInfo file;
    file.absPath = path.toStdWString();
    const char data[] = "Z";
    for (bool remove : {false, true}) {
        Fixture f;
        // The first pass keeps the file and expects a time 5 ms off; the second expects the right
        // time and removes the file, so only its absence can fail the check. The time must be read
        // before the removal, and the removing pass must come last.
        f.peer.expectedMtime() = kdQFileInfoWinT(path).lastModified().toMSecsSinceEpoch() + (remove ? 0 : 5);
        if (remove)
            QFile::remove(path);
        f.peer.chunkData() = "ab";
        f.peer.cursor() = data;
        kdLog::MemoryCapture capture;
        EXPECT_EQ(f.peer.calWeakHash(file, 0), KD_CANCLE);
        EXPECT_TRUE(capture.contains("文件不存在或者被修改", "kdtransfer"));
        // The byte joins the block before the file is checked, but the cursor moves only after a
        // good check: on refusal the block has grown by Z while the cursor still points at it.
        EXPECT_EQ(f.peer.chunkData(), QByteArray("abZ"));
        EXPECT_EQ(f.peer.cursor(), data);
    }
}

TEST(ClearTaskInfo, ResetsThePerCallState) {
    Fixture f;
    f.peer.states() = "11";
    f.peer.prefix() = "p";
    f.peer.serverChunks() << chunk(1, -1, -1, 0, 1, 0);
    f.peer.replyDeltas() << delta(1, -1, -1, false);
    f.peer.clear();
    EXPECT_EQ(f.peer.progress(), nullptr);
    EXPECT_TRUE(f.peer.states().isEmpty());
    // A leftover prefix would matter for the next file: calWeakHash in mode 0 checks the file when
    // the prefix is empty and skips that check while the window slides with one set.
    EXPECT_TRUE(f.peer.prefix().isEmpty());
    EXPECT_TRUE(f.peer.serverChunks().isEmpty());
    EXPECT_TRUE(f.peer.replyDeltas().isEmpty());
    EXPECT_EQ(f.peer.cursor(), nullptr);
}
