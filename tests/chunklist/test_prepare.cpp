/*
 * Tests the preparation of uploads and downloads, up to the point where chunk content would be
 * moved. The upload cases write a real file into a temporary folder, build a record for it and
 * call a preparing method on a Prepared, whose fake service stores the request and answers from
 * settings made beforehand. The checks compare the request the service saw, the record the caller
 * keeps, and the assistant's chunk list that a later transfer works from. Settings on the fake
 * must be in place before the call, because it reads them while answering.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <random>

#include "NormalTransferPeer.h"
#include "common/support/LookFaults.h"
#include "common/support/TempDir.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtransfer/testing/TestNormalTransfer.h"
#include "kdutils/kdErrorCode.h"
#include "platform/log/kdLog.h"

namespace {

const qint64 C = kdchunk::kChunkSize;

// Plays the service: answers registrations with ids of its own and serves a chunk table.
class FakeApi : public ITransferApi {
public:
    int addFile(qint64 tuid, FileMetaInfo& file, ChunkDeltaList& chunks) override {
        ++addCalls;
        lastTuid = tuid;
        // A deep copy is needed: the list holds shared pointers and answer() overwrites the very
        // same entries, so keeping the list itself would show the service's ids instead of the
        // ones that were sent.
        sent = copy(chunks);
        sentMd5 = file.md5;
        // A set failure returns before the record gets an id or version, so a failing case sees
        // neither changed by the service. The request has been stored and counted by then.
        if (result != 0)
            return result;
        answer(chunks);
        file.id = 77;
        file.version = 3;
        return 0;
    }
    int incSendChunkDeltaList(qint64 tuid, FileMetaInfo& file, const ChunkDeltaList& in,
                              ChunkDeltaList& out) override {
        ++incCalls;
        lastTuid = tuid;
        sent = copy(in);
        sentMd5 = file.md5;
        if (result != 0)
            return result;
        out.clear();
        // Only entries with operation 1 come back; drops (operation 2) get no reply. Two new
        // chunks and two drops thus give a reply of two entries, 1000 and 1001, because answer()
        // counts within the reply and not within the request.
        for (const auto& d : in)
            if (d->operation == 1)
                out.append(boost::shared_ptr<ChunkDeltaInfo>(new ChunkDeltaInfo(*d)));
        answer(out);
        file.version += 1;
        return 0;
    }
    int getServerFileChunkInfo(qint64 tuid, qint64 fileId, qint64 version, ChunkStatusList& chunks) override {
        ++tableCalls;
        lastTuid = tuid;
        askedId = fileId;
        askedVersion = version;
        chunks.clear();
        if (tableResult != 0)
            return tableResult;
        for (const auto& c : table)
            chunks.append(boost::shared_ptr<ChunkStatus>(new ChunkStatus(*c)));
        return 0;
    }

    static ChunkDeltaList copy(const ChunkDeltaList& in) {
        ChunkDeltaList out;
        for (const auto& d : in)
            out.append(boost::shared_ptr<ChunkDeltaInfo>(new ChunkDeltaInfo(*d)));
        return out;
    }
    // Ids 1000, 1001, ... chained; the chunks in |held| need no upload; |drop| entries cut.
    void answer(ChunkDeltaList& chunks) {
        // The index is the position in the reply. Three chunks become 1000 (pre -1, next 1001),
        // 1001 (pre 1000, next 1002) and 1002 (pre 1001, next -1); with held = {1} the middle one
        // has needUpload false.
        for (int i = 0; i < chunks.size(); ++i) {
            chunks[i]->id = 1000 + i;
            chunks[i]->pre = i == 0 ? -1 : 999 + i;
            chunks[i]->next = i + 1 == chunks.size() ? -1 : 1001 + i;
            chunks[i]->needUpload = !held.contains(i);
        }
        // Cutting comes after linking, so the last entry left still names a successor that is
        // gone: two chunks with cut = 1 leave only 1000 with next 1001. The counter runs down with
        // each removal.
        while (cut > 0 && !chunks.isEmpty()) {
            chunks.removeLast();
            --cut;
        }
    }

    int result = 0;
    int tableResult = 0;
    int addCalls = 0;
    int incCalls = 0;
    int tableCalls = 0;
    qint64 lastTuid = -1;
    qint64 askedId = 0;
    qint64 askedVersion = 0;
    QList<int> held;
    int cut = 0;
    ChunkDeltaList sent;
    std::string sentMd5;
    ChunkStatusList table;
};

QByteArray randomData(qint64 n, unsigned seed) {
    QByteArray b(int(n), '\0');
    std::mt19937 gen(seed);
    for (int i = 0; i < b.size(); ++i)
        b[i] = char(gen());
    return b;
}

// The modification time is read back from disk because the upload methods refuse a record whose
// time differs from the file's. Call this after the last write to the file; tests for stale
// records then shift mtime by hand. Id 55 and version 2 are what a table request is expected to
// ask for.
FileMetaInfo recordOf(const QString& path) {
    FileMetaInfo f;
    f.absPath = path.toStdWString();
    f.mtime = kdQFileInfoWinT(path).lastModified().toMSecsSinceEpoch();
    f.size = QFileInfo(path).size();
    f.id = 55;
    f.version = 2;
    return f;
}

// One chunk of a recorded version in the service's table (id 900, of a whole chunk's size).
boost::shared_ptr<ChunkStatus> storedChunk() {
    boost::shared_ptr<ChunkStatus> chunk(new ChunkStatus);
    chunk->id = 900;
    chunk->size = C;
    chunk->checkSum = 0x12345678u;
    chunk->md5 = "0123456789abcdef0123456789abcdef";
    return chunk;
}

struct Prepared {
    kdtransfer::testing::TestNormalTransfer t;
    FakeApi api;
    TransferAssistant assistant;
    Prepared() { t.setApi(&api); }
    ~Prepared() {
        assistant.clear();
        assistant.releaseBuff();
    }
};

}  // namespace

// The sizes walk around the chunk border: 1 byte and C give one chunk, C + 1 gives two, 3 * C + 5
// gives four and 11 * C gives eleven, one more than the ten the assistant keeps buffered.
TEST(UploadNewFile, RegistersEveryChunkAndTakesTheServiceIds) {
    for (qint64 size : {qint64(1), C, C + 1, 3 * C + 5, 11 * C}) {
        kdtest::TempDir dir;
        const QByteArray data = randomData(size, unsigned(size % 977));
        const QString path = dir.write("new.bin", data);
        Prepared p;
        p.api.held = {1};
        FileMetaInfo rec = recordOf(path);
        ASSERT_EQ(p.t.uploadNewFile(9, rec, p.assistant), KD_OK) << size;
        const qint64 count = kdchunk::chunkCount(size);
        EXPECT_EQ(p.api.addCalls, 1);
        EXPECT_EQ(p.api.lastTuid, 9);
        EXPECT_EQ(rec.md5, chunktest::opensslMd5(data.constData(), size_t(size)));
        EXPECT_EQ(p.api.sentMd5, rec.md5);
        EXPECT_EQ(rec.id, 77);
        ASSERT_EQ(p.api.sent.size(), count);
        const ChunkStatusList& list = p.assistant.getProgress();
        ASSERT_EQ(list.size(), count);
        for (int i = 0; i < count; ++i) {
            const ChunkDeltaInfo& d = *p.api.sent[i];
            // The last chunk takes what is left: for 3 * C + 5 the chunk at i = 3 has min(C, 5) =
            // 5 bytes, the earlier ones have C.
            const qint64 len = std::min(C, size - i * C);
            EXPECT_EQ(d.operation, 1);
            EXPECT_TRUE(d.isNewChunk && d.generPre && d.generNext && d.needUpload);
            // In the request a chunk is known by its position, with -1 as the open end on both
            // sides. After the reply the assistant's list carries the service's numbers in the
            // same order.
            EXPECT_EQ(d.id, i);
            EXPECT_EQ(d.pre, i - 1);
            EXPECT_EQ(d.next, i + 1 == count ? -1 : i + 1);
            EXPECT_EQ(d.size, len);
            EXPECT_EQ(d.md5.toStdString(), chunktest::opensslMd5(data.constData() + i * C, size_t(len)));
            EXPECT_EQ(d.checkSum, chunktest::naiveWeak(data.constData() + i * C, len));
            EXPECT_EQ(list[i]->id, 1000 + i);
            EXPECT_EQ(list[i]->pre, i == 0 ? -1 : 999 + i);
            EXPECT_EQ(list[i]->next, i + 1 == count ? -1 : 1001 + i);
            EXPECT_EQ(list[i]->offset, i * C);
            EXPECT_EQ(list[i]->state, i == 1 ? 0 : 1);
        }
        EXPECT_EQ(p.assistant.buffedCount(), unsigned(std::min<qint64>(count, 10)));
    }
}

TEST(UploadNewFile, EmptyFileIsRegisteredWithoutChunks) {
    kdtest::TempDir dir;
    const QString path = dir.write("empty.bin", QByteArray());
    Prepared p;
    // A marker entry: an upload without chunks must not rewrite the progress list. This differs
    // from uploadModifiedFile, where an emptied file ends with an empty list.
    p.assistant.getProgress().append(boost::shared_ptr<ChunkStatus>(new ChunkStatus));
    FileMetaInfo rec = recordOf(path);
    ASSERT_EQ(p.t.uploadNewFile(0, rec, p.assistant), KD_OK);
    EXPECT_EQ(rec.md5, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(p.api.addCalls, 1);
    EXPECT_TRUE(p.api.sent.isEmpty());
    EXPECT_EQ(p.assistant.getProgress().size(), 1);  // left alone
}

TEST(UploadNewFile, ChangedOrMissingFileGivesMinus4BeforeAnyRequest) {
    kdtest::TempDir dir;
    const QString path = dir.write("f.bin", "content");
    Prepared p;
    FileMetaInfo rec = recordOf(path);
    rec.mtime -= 2000;
    kdLog::MemoryCapture capture;
    EXPECT_EQ(p.t.uploadNewFile(0, rec, p.assistant), KD_CANCLE);
    // The text says that the file changed again after the task was made. It is matched literally,
    // so rewording the log line breaks this test.
    EXPECT_TRUE(capture.contains("文件任务生成后，又有了改变", "kdtransfer"));
    FileMetaInfo gone = recordOf(path);
    QFile::remove(path);
    EXPECT_EQ(p.t.uploadNewFile(0, gone, p.assistant), KD_CANCLE);
    EXPECT_EQ(p.api.addCalls, 0);
}

TEST(UploadNewFile, ServiceFailuresKeepTheRecordDigest) {
    kdtest::TempDir dir;
    const QString path = dir.write("f.bin", randomData(C + 3, 4));
    {
        Prepared p;
        p.api.result = KD_API_OUT_OF_QUOTA;
        FileMetaInfo rec = recordOf(path);
        rec.md5 = "old";
        EXPECT_EQ(p.t.uploadNewFile(0, rec, p.assistant), KD_API_OUT_OF_QUOTA);
        // The digest goes to the service inside the record, so a failed call has to leave the old
        // one there. If the new digest stayed, a later uploadModifiedFile would find it equal to
        // the content and report the file as unchanged, although nothing was registered.
        EXPECT_EQ(rec.md5, "old");
    }
    {
        // A reply that names fewer chunks than were sent is refused.
        Prepared p;
        p.api.cut = 1;
        FileMetaInfo rec = recordOf(path);
        rec.md5 = "old";
        EXPECT_EQ(p.t.uploadNewFile(0, rec, p.assistant), KD_API_PARSE_ERROR);
        EXPECT_EQ(rec.md5, "old");
    }
}

// A file whose content cannot be read (a failing disk) has no digest: nothing is registered with
// the service, for a new file and for a change, read at once or through the hashing threads, and
// the record keeps its digest. The task is dropped and a later scan takes the file up again.
TEST(UploadPreparation, UnreadableContentRegistersNothing) {
    for (const qint64 size : {C + 3, 3 * C + 5, 11 * C}) {
        for (const bool modified : {false, true}) {
            SCOPED_TRACE(testing::Message() << size << (modified ? " modified" : " new"));
            kdtest::TempDir dir;
            const QString path = dir.write("f.bin", randomData(size, 21));
            Prepared p;
            // A large change is compared with the service's chunks of the recorded version.
            p.api.table.append(storedChunk());
            FileMetaInfo rec = recordOf(path);
            rec.md5 = "old";
            kdtest::ScopedLookFault fault(kdtest::LookFault::Content, path);
            bool unchanged = false;
            const int r = modified ? p.t.uploadModifiedFile(0, rec, p.assistant, unchanged)
                                   : p.t.uploadNewFile(0, rec, p.assistant);
            EXPECT_NE(r, KD_OK);
            EXPECT_FALSE(unchanged);
            // The counters only go up, so a sum of 0 means that neither request was made. Table
            // requests are not counted here, as asking for the table registers nothing.
            EXPECT_EQ(p.api.addCalls + p.api.incCalls, 0);
            EXPECT_EQ(rec.md5, "old");
        }
    }
}

TEST(UploadModifiedFile, SameContentIsReportedUnchangedWithoutARequest) {
    kdtest::TempDir dir;
    const QByteArray data = randomData(2 * C + 9, 8);
    const QString path = dir.write("m.bin", data);
    for (bool empty : {false, true}) {
        const QString file = empty ? dir.write("e.bin", QByteArray()) : path;
        Prepared p;
        FileMetaInfo rec = recordOf(file);
        rec.md5 = empty ? "d41d8cd98f00b204e9800998ecf8427e"
                        : chunktest::opensslMd5(data.constData(), size_t(data.size()));
        rec.mtime += 0;
        rec.atime = 1;
        bool unchanged = false;
        EXPECT_EQ(p.t.uploadModifiedFile(0, rec, p.assistant, unchanged), KD_CANCLE);
        // KD_CANCLE alone does not tell this case from a file touched after its record was taken;
        // the flag does, so a caller has to look at both.
        EXPECT_TRUE(unchanged);
        EXPECT_EQ(p.api.incCalls, 0);
        EXPECT_EQ(p.api.tableCalls, 0);
        EXPECT_NE(rec.atime, 1);
    }
}

TEST(UploadModifiedFile, WholeContentReplacesTheStoredChunks) {
    kdtest::TempDir dir;
    const QByteArray data = randomData(C + 100, 12);
    const QString path = dir.write("m.bin", data);
    Prepared p;
    ChunkStatusList& stored = p.assistant.getProgress();
    for (int i = 0; i < 2; ++i) {
        boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
        c->id = 500 + i;
        c->size = 10;
        c->md5 = "x";
        stored.append(c);
    }
    FileMetaInfo rec = recordOf(path);
    rec.md5 = "previous";
    bool unchanged = false;
    ASSERT_EQ(p.t.uploadModifiedFile(4, rec, p.assistant, unchanged), KD_OK);
    EXPECT_FALSE(unchanged);
    EXPECT_EQ(p.api.incCalls, 1);
    EXPECT_EQ(p.api.lastTuid, 4);
    // C + 100 bytes make two new chunks, followed by one drop for each of the two stored chunks.
    // New entries come first and drops last.
    ASSERT_EQ(p.api.sent.size(), 4);
    EXPECT_EQ(p.api.sent[0]->operation, 1);
    EXPECT_EQ(p.api.sent[1]->operation, 1);
    EXPECT_EQ(p.api.sent[2]->operation, 2);
    EXPECT_EQ(p.api.sent[2]->id, 500);
    EXPECT_EQ(p.api.sent[3]->id, 501);
    EXPECT_EQ(p.api.sent[3]->pre, -1);
    EXPECT_FALSE(p.api.sent[3]->needUpload);
    EXPECT_EQ(rec.md5, chunktest::opensslMd5(data.constData(), size_t(data.size())));
    // The reply holds the two new chunks only, so the stored 500 and 501 are gone from the list.
    // The second chunk has C + 100 - C = 100 bytes.
    ASSERT_EQ(p.assistant.getProgress().size(), 2);
    EXPECT_EQ(p.assistant.getProgress()[0]->id, 1000);
    EXPECT_EQ(p.assistant.getProgress()[1]->size, 100);

    // A failed registration keeps the digest the service holds.
    Prepared q;
    q.api.result = KD_API_SERVER_EXCEPTION;
    FileMetaInfo rec2 = recordOf(path);
    rec2.md5 = "previous";
    EXPECT_EQ(q.t.uploadModifiedFile(0, rec2, q.assistant, unchanged), KD_API_SERVER_EXCEPTION);
    EXPECT_EQ(rec2.md5, "previous");
}

TEST(UploadModifiedFile, EmptiedFileSendsOnlyTheDrops) {
    kdtest::TempDir dir;
    const QString path = dir.write("m.bin", QByteArray());
    Prepared p;
    boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
    c->id = 42;
    p.assistant.getProgress().append(c);
    FileMetaInfo rec = recordOf(path);
    rec.md5 = "previous";
    bool unchanged = false;
    ASSERT_EQ(p.t.uploadModifiedFile(0, rec, p.assistant, unchanged), KD_OK);
    // No new chunks and one drop. The fake's reply is then empty, and the progress list ends up
    // empty too.
    ASSERT_EQ(p.api.sent.size(), 1);
    EXPECT_EQ(p.api.sent[0]->operation, 2);
    EXPECT_EQ(p.api.sent[0]->id, 42);
    EXPECT_EQ(rec.md5, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(p.assistant.getProgress().isEmpty());
}

TEST(UploadModifiedFile, LargeFileWithoutStoredTableAsksTheService) {
    kdtest::TempDir dir;
    const QString path = dir.file("big.bin");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Growing the file leaves the write position at 0, so "head" lands at the start. The
        // surrounding block closes the file before recordOf reads it; data flushed later could
        // change the modification time and make the record stale.
        ASSERT_TRUE(f.resize(10 * C + 1));
        f.write("head");
    }
    Prepared p;
    p.api.table.append(storedChunk());
    FileMetaInfo rec = recordOf(path);
    rec.md5 = "previous";
    bool unchanged = false;
    ASSERT_EQ(p.t.uploadModifiedFile(0, rec, p.assistant, unchanged), KD_OK);
    EXPECT_EQ(p.api.tableCalls, 1);
    EXPECT_EQ(p.api.askedId, 55);
    EXPECT_EQ(p.api.askedVersion, 2);
    // 10 * C + 1 bytes make eleven chunks; with the drop of stored chunk 900 that is twelve
    // entries. The drop has no place in the new progress list, which therefore has eleven.
    ASSERT_EQ(p.api.sent.size(), 12);
    EXPECT_EQ(p.api.sent.last()->operation, 2);
    EXPECT_EQ(p.api.sent.last()->id, 900);
    EXPECT_EQ(p.assistant.getProgress().size(), 11);

    // Exactly 10 chunks go whole; the service's table still names the old chunks to drop.
    Prepared q;
    q.api.table.append(storedChunk());
    ASSERT_TRUE(QFile::resize(path, 10 * C));
    FileMetaInfo rec2 = recordOf(path);
    rec2.md5 = "previous";
    ASSERT_EQ(q.t.uploadModifiedFile(0, rec2, q.assistant, unchanged), KD_OK);
    EXPECT_EQ(q.api.tableCalls, 1);
    ASSERT_EQ(q.api.sent.size(), 11);
    EXPECT_EQ(q.api.sent.last()->operation, 2);
    EXPECT_EQ(q.api.sent.last()->id, 900);
}

TEST(UploadModifiedFile, TouchedFileGivesMinus4) {
    kdtest::TempDir dir;
    const QString path = dir.write("m.bin", "abc");
    Prepared p;
    FileMetaInfo rec = recordOf(path);
    // Here the record is ahead of the file, the other way round from the new-file test: a time
    // that is too new is refused just like one that is too old.
    rec.mtime += 1000;
    bool unchanged = false;
    EXPECT_EQ(p.t.uploadModifiedFile(0, rec, p.assistant, unchanged), KD_CANCLE);
    EXPECT_FALSE(unchanged);
    FileMetaInfo missing;
    missing.absPath = dir.file("none.bin").toStdWString();
    EXPECT_EQ(p.t.uploadModifiedFile(0, missing, p.assistant, unchanged), KD_CANCLE);
    EXPECT_EQ(p.api.incCalls, 0);
}

TEST(DownloadFile, EveryChunkOfTheTableIsFetchedIntoATargetOfTheNewSize) {
    kdtest::TempDir dir;
    const QString cache = dir.mkdir("Sync/.tervio.cache");
    Prepared p;
    for (int i = 0; i < 3; ++i) {
        boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
        c->id = 70 + i;
        c->pre = i == 0 ? -1 : 69 + i;
        c->next = i == 2 ? -1 : 71 + i;
        c->offset = i * C;
        c->size = i == 2 ? 5 : C;
        c->md5 = "m";
        p.api.table.append(c);
    }
    p.assistant.getProgress().append(boost::shared_ptr<ChunkStatus>(new ChunkStatus));
    FileMetaInfo rec;
    rec.id = 31;
    rec.absPath = dir.file("Sync/file.bin").toStdWString();
    // The recorded size is the old one. The target must take its length from the size argument, 2
    // * C + 5, which is the sum of the chunk sizes C, C and 5.
    rec.size = 10;
    const QString save = cache + "file.bin";
    ASSERT_EQ(p.t.downloadFile(6, rec, save, 8, 2 * C + 5, p.assistant), KD_OK);
    EXPECT_EQ(p.api.askedId, 31);
    EXPECT_EQ(p.api.askedVersion, 8);
    EXPECT_EQ(p.api.lastTuid, 6);
    EXPECT_EQ(QFileInfo(save).size(), 2 * C + 5);
    const ChunkStatusList& list = p.assistant.getProgress();
    ASSERT_EQ(list.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i]->id, 70 + i);
        EXPECT_EQ(list[i]->state, 1);
        EXPECT_EQ(list[i]->offset, i * C);
    }
}

TEST(DownloadFile, EmptyVersionNeedsNothing) {
    kdtest::TempDir dir;
    Prepared p;
    FileMetaInfo rec;
    rec.absPath = dir.file("x.bin").toStdWString();
    const QString save = dir.file(".tervio.cache/x.bin");
    EXPECT_EQ(p.t.downloadFile(0, rec, save, 1, 0, p.assistant), KD_OK);
    // Size 0 is settled before the table is asked for and before a target is created, so it does
    // not matter that the cache folder was not made here.
    EXPECT_EQ(p.api.tableCalls, 0);
    EXPECT_FALSE(QFile::exists(save));
}

TEST(DownloadFile, MissingCacheFolderIsALocalErrorNotMinus4) {
    kdtest::TempDir dir;
    dir.mkdir("Sync");
    Prepared p;
    boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
    c->id = 1;
    c->offset = 0;
    c->size = 3;
    p.api.table.append(c);
    FileMetaInfo rec;
    rec.absPath = dir.file("Sync/x.bin").toStdWString();
    // The download task makes the cache folder through the write gate before it tries again; the
    // transfer layer itself makes no folder.
    const QString save = dir.file("Sync/.tervio.cache/x.bin");
    EXPECT_EQ(p.t.downloadFile(0, rec, save, 1, 3, p.assistant), KD_FILEACCESSERR);
    EXPECT_FALSE(QFileInfo::exists(dir.file("Sync/.tervio.cache")));
    ASSERT_TRUE(QDir().mkdir(dir.file("Sync/.tervio.cache")));
    // The same call on the same objects works once the folder exists, so a failed attempt must
    // leave nothing behind that blocks the next one.
    ASSERT_EQ(p.t.downloadFile(0, rec, save, 1, 3, p.assistant), KD_OK);
    EXPECT_EQ(QFileInfo(save).size(), 3);
}

TEST(DownloadFile, ServiceFailurePassesThrough) {
    kdtest::TempDir dir;
    Prepared p;
    p.api.tableResult = KD_API_VERSION_MISMATCH;
    FileMetaInfo rec;
    rec.absPath = dir.file("x.bin").toStdWString();
    EXPECT_EQ(p.t.downloadFile(0, rec, dir.file("x.part"), 1, 10, p.assistant), KD_API_VERSION_MISMATCH);
    // The table comes before the target file, so a failed request leaves no empty part file
    // behind.
    EXPECT_FALSE(QFile::exists(dir.file("x.part")));
}
