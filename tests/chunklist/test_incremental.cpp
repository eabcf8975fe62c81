/*
 * Applies one set of edits to a fixed base content and checks that incremental uploads and
 * downloads move few bytes and still give the exact new content. An upload compares the edited
 * file with the service's chunk table, sends a delta list and leaves the chunks to send in the
 * progress list, from which the service's rebuild puts the content together. A download takes
 * chunks from the old local copy into a new file, and finish supplies the rest. The remaining
 * tests fix single rules: what is sent, when a chunk may be reused, and which code a failure
 * returns.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QSet>
#include <functional>

#include "DeltaService.h"
#include "common/support/TempDir.h"
#include "kdutils/kdErrorCode.h"
#include "platform/log/kdLog.h"

using namespace deltatest;

namespace {

// Eleven full chunks and a short one of 12345 bytes, twelve in all; the counts and ids in the
// tests below depend on this.
const qint64 kBaseSize = 11 * C + 12345;

// Generated once and handed out as implicitly shared copies; an edit that writes to its copy
// detaches it, so the base stays the same for the next edit.
QByteArray baseContent() {
    static const QByteArray base = randomBytes(kBaseSize, 4711);
    return base;
}

struct Edit {
    const char* name;
    std::function<QByteArray(const QByteArray&)> apply;
    qint64 maxNewBytes;  // bytes that may still have to move
};

// Bytes behind the insertion move by the length of what was inserted, so later chunks no longer
// start at multiples of C.
QByteArray insertAt(const QByteArray& b, qint64 at, const QByteArray& what) {
    QByteArray out = b;
    out.insert(int(at), what);
    return out;
}

// The limits follow from the chunks an edit touches. Inserting one byte into chunk 5 leaves C + 1
// bytes without a match, which makes two new chunks and stays under 2 * C. Appending 1000 bytes
// changes only the short last chunk, so 12345 + 1000 bytes are new, under C.
const std::vector<Edit>& edits() {
    static const std::vector<Edit> list = {
        {"insert1AtStart", [](const QByteArray& b) { return insertAt(b, 0, "X"); }, 2 * C},
        {"insert1InTheMiddle", [](const QByteArray& b) { return insertAt(b, 5 * C + 777, "Y"); }, 2 * C},
        {"insertManyInTheMiddle",
         [](const QByteArray& b) { return insertAt(b, 4 * C + 3, randomBytes(300000, 9)); }, 2 * C},
        {"append", [](const QByteArray& b) { return b + randomBytes(1000, 3); }, C},
        {"deleteAChunkSizedRange",
         [](const QByteArray& b) {
             // The 100 bytes left of chunk 3 and the C - 100 bytes left of chunk 4 now join to one
             // stretch of C bytes that matches no old chunk.
             QByteArray out = b;
             out.remove(int(3 * C + 100), int(C));
             return out;
         },
         2 * C},
        {"changeOneByte",
         [](const QByteArray& b) {
             // XOR with a value other than 0 is sure to change the byte, whatever the random
             // content holds there.
             QByteArray out = b;
             out[int(6 * C + 5)] = char(out[int(6 * C + 5)] ^ 0x5a);
             return out;
         },
         C},
        {"duplicateAChunkAtTheEnd", [](const QByteArray& b) { return b + b.mid(int(2 * C), int(C)); }, C},
        {"swapTwoChunks",
         [](const QByteArray& b) {
             // Chunks 2 and 3 keep their content and merely change places, so they need new links
             // but no bytes, hence the limit of 0.
             return b.left(int(2 * C)) + b.mid(int(3 * C), int(C)) + b.mid(int(2 * C), int(C)) +
                    b.mid(int(4 * C));
         },
         0},
        {"cutTheEnd", [](const QByteArray& b) { return b.left(int(10 * C + C / 2)); }, C},
    };
    return list;
}

struct UploadCase {
    bool storedTable;  // the sync engine supplies the chunk table, else the service is asked
    bool echoAll;      // the service answers every entry sent, else only the new chunks
};

class IncrementalUpload : public ::testing::TestWithParam<UploadCase> {};

}  // namespace

TEST_P(IncrementalUpload, RegistersOnlyWhatChangedAndTheServiceRebuildsTheNewContent) {
    const UploadCase param = GetParam();
    const QByteArray base = baseContent();
    for (const Edit& edit : edits()) {
        SCOPED_TRACE(edit.name);
        const QByteArray edited = edit.apply(base);
        Upload u(base, edited);
        DeltaService& svc = u.svc;
        // References and not copies, because run() fills in the record and the flag later.
        const FileMetaInfo& rec = u.rec;
        const bool& unchanged = u.unchanged;
        svc.echoAll = param.echoAll;
        // The list holds pointers to its entries. A plain copy would share them, and changes made
        // by the transfer would show up in the service's own table.
        if (param.storedTable)
            u.assistant.getProgress() = deepCopy(svc.m_table);
        ASSERT_EQ(u.run(), KD_OK);
        EXPECT_FALSE(unchanged);
        // The service is asked for its table just when the caller brought none.
        EXPECT_EQ(svc.tableCalls, param.storedTable ? 0 : 1);
        EXPECT_EQ(rec.md5, md5Of(edited));
        EXPECT_EQ(svc.sentMd5, rec.md5);
        EXPECT_EQ(rec.version, 3);

        // The delta list: new chunks, relinked and dropped chunks of the service, each once.
        QSet<qint64> newNumbers;
        // New chunks carry numbers of their own and old ones the service's ids, so repeats are
        // looked for in each group separately.
        QSet<qint64> serverIds;
        for (const auto& d : svc.sent) {
            // 1 announces a new chunk, 2 drops an old one and 3 gives an old one new neighbours.
            ASSERT_TRUE(d->operation >= 1 && d->operation <= 3);
            if (d->operation == 1) {
                EXPECT_TRUE(d->isNewChunk && d->needUpload);
                EXPECT_FALSE(newNumbers.contains(d->id));
                newNumbers.insert(d->id);
            } else {
                EXPECT_FALSE(d->isNewChunk || d->needUpload);
                // The service's chunk i has the id 100 + i, so the twelve base chunks lie at 100
                // to 111.
                EXPECT_TRUE(d->id >= 100 && d->id < 100 + svc.m_table.size()) << d->id;
                EXPECT_FALSE(serverIds.contains(d->id));
                serverIds.insert(d->id);
            }
            if (d->operation == 2) {
                EXPECT_EQ(d->pre, -1);
                EXPECT_EQ(d->next, -1);
            }
        }

        const ChunkStatusList& list = u.assistant.getProgress();
        expectChain(list, edited.size());
        qint64 toSend = 0;
        for (const auto& c : list) {
            // State 1 marks a chunk whose bytes still have to be sent; the others are reused and
            // do not count against the limit.
            if (c->state != 1)
                continue;
            toSend += c->size;
            EXPECT_EQ(c->md5.toStdString(),
                      chunktest::opensslMd5(edited.constData() + c->offset, size_t(c->size)));
            EXPECT_EQ(c->checkSum, chunktest::naiveWeak(edited.constData() + c->offset, c->size));
            // Old chunks have ids from 100 to 111, so an id from 5000 on cannot be that of a
            // reused chunk.
            EXPECT_GE(c->id, 5000);
        }
        EXPECT_LE(toSend, edit.maxNewBytes);

        QString why;
        const QByteArray rebuilt = svc.rebuild(edited, list, why);
        // Compared with == inside EXPECT_TRUE, so that a failure prints the two sizes and not the
        // whole contents.
        EXPECT_TRUE(rebuilt == edited)
            << why.toStdString() << " rebuilt " << rebuilt.size() << " of " << edited.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, IncrementalUpload,
                         ::testing::Values(UploadCase{true, false}, UploadCase{false, false},
                                           UploadCase{true, true}),
                         [](const ::testing::TestParamInfo<UploadCase>& info) {
                             // GoogleTest needs names that are unique and free of punctuation; the
                             // two flags together give, for example, StoredTableNewOnly.
                             return std::string(info.param.storedTable ? "StoredTable" : "ServiceTable") +
                                    (info.param.echoAll ? "EchoAll" : "NewOnly");
                         });

// Chunk 4 grows to C + 3 bytes between the untouched chunks 3 and 5, so the test can name every
// entry sent, in order. Drops come after the new and relinked chunks.
TEST(IncrementalUploadRules, InsertInsideAChunkGivesTheDocumentedStates) {
    const QByteArray base = baseContent();
    const qint64 j = 4;
    const QByteArray edited = insertAt(base, j * C + 1000, "abc");
    Upload u(base, edited);
    const DeltaService& svc = u.svc;
    ASSERT_EQ(u.run(), KD_OK);

    // Sent: the chunk before j relinked, two new chunks (C bytes from chunk j's start, then the
    // 3 inserted bytes), chunk j + 1 relinked, chunk j dropped; the others reused in place.
    ASSERT_EQ(svc.sent.size(), 5);
    EXPECT_EQ(svc.sent[0]->operation, 3);
    EXPECT_EQ(svc.sent[0]->id, 100 + j - 1);
    // The flags mark a side on which the neighbour is itself a new chunk. Chunk 103 has one after
    // it; the second new chunk has one before it but the old chunk 105 behind it.
    EXPECT_TRUE(svc.sent[0]->generNext);
    EXPECT_FALSE(svc.sent[0]->generPre);
    EXPECT_EQ(svc.sent[1]->operation, 1);
    EXPECT_EQ(svc.sent[1]->size, C);
    EXPECT_EQ(svc.sent[2]->operation, 1);
    EXPECT_EQ(svc.sent[2]->size, 3);
    EXPECT_TRUE(svc.sent[2]->generPre);
    EXPECT_FALSE(svc.sent[2]->generNext);
    EXPECT_EQ(svc.sent[3]->operation, 3);
    EXPECT_EQ(svc.sent[3]->id, 100 + j + 1);
    EXPECT_TRUE(svc.sent[3]->generPre);
    EXPECT_EQ(svc.sent[4]->operation, 2);
    EXPECT_EQ(svc.sent[4]->id, 100 + j);

    const ChunkStatusList& list = u.assistant.getProgress();
    // Twelve chunks less the dropped one plus two new ones make 13, with the new ones at positions
    // 4 and 5.
    ASSERT_EQ(list.size(), 13);
    for (int i = 0; i < list.size(); ++i)
        EXPECT_EQ(list[i]->state, (i == j || i == j + 1) ? 1 : 0) << i;
}

// The file equals the service's content, so the weak checksums agree for every chunk and the
// digest alone can refuse the reuse.
TEST(IncrementalUploadRules, EqualWeakChecksumWithOtherDigestIsNeverReused) {
    const QByteArray base = baseContent();
    Upload u(base, base);
    DeltaService& svc = u.svc;
    // The service claims other digests for its chunks: nothing may be reused.
    for (const auto& c : svc.m_table)
        c->md5 = QByteArray(32, 'f');
    // Without another recorded digest the upload would end as unchanged, since the file still
    // holds the base content.
    u.rec.md5 = "old";
    ASSERT_EQ(u.run(), KD_OK);
    for (const auto& c : u.assistant.getProgress())
        EXPECT_EQ(c->state, 1);
    int drops = 0;
    // The comparison adds 1 for each dropped chunk and 0 otherwise.
    for (const auto& d : svc.sent)
        drops += d->operation == 2;
    EXPECT_EQ(drops, svc.m_table.size());
    EXPECT_EQ(svc.sent.last()->operation, 2);
}

TEST(IncrementalUploadRules, SameContentIsUnchangedAndNothingIsSent) {
    const QByteArray base = baseContent();
    Upload u(base, base);
    u.rec.mtime = mtimeOf(u.path);
    // KD_CANCLE is also the code for a file that changed meanwhile, so a caller has to look at
    // unchanged to learn that there was nothing to do.
    EXPECT_EQ(u.run(), KD_CANCLE);
    EXPECT_TRUE(u.unchanged);
    EXPECT_EQ(u.svc.incCalls, 0);
}

// ---------------------------------------------------------------------------------------------
// Downloads

namespace {

class IncrementalDownload : public ::testing::TestWithParam<OldTable> {};

}  // namespace

// Runs each edit with the old copy's chunk table stored, absent, or stored for a file that was
// touched since. The content must come out the same in all three forms, and the old copy must stay
// as it was.
TEST_P(IncrementalDownload, RebuildsTheNewContentFromTheOldCopy) {
    const QByteArray base = baseContent();
    for (const Edit& edit : edits()) {
        SCOPED_TRACE(edit.name);
        const QByteArray fresh = edit.apply(base);
        Download d(base, fresh, GetParam());
        const qint64 version = 5000000001LL;  // beyond 32 bits
        ASSERT_EQ(d.t.downloadFile(0, d.rec, d.savePath, version, fresh.size(), d.assistant), KD_OK);
        // Cut to 32 bits the version would arrive as 705032705, so this catches a narrowing on the
        // way to the service.
        EXPECT_EQ(d.svc.askedVersion, version);
        const ChunkStatusList& list = d.assistant.getProgress();
        ASSERT_EQ(list.size(), kdchunk::chunkCount(fresh.size()));
        // The list follows the service's table in order and with its ids, whether a chunk was
        // found in the old copy or not.
        for (int i = 0; i < list.size(); ++i)
            EXPECT_EQ(list[i]->id, 9000 + i);
        // Set by finish to the number of bytes that the old copy could not supply.
        qint64 fetched = 0;
        const QByteArray result = d.finish(fresh, fetched);
        EXPECT_TRUE(result == fresh) << result.size() << " of " << fresh.size();
        EXPECT_EQ(md5Of(result), md5Of(fresh));
        // The service's chunks cut the new content at other places than an edit may: allow one
        // chunk more than an upload needs.
        EXPECT_LE(fetched, edit.maxNewBytes + C);
        EXPECT_TRUE(readFile(d.oldPath) == base);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, IncrementalDownload,
                         ::testing::Values(OldTable::Stored, OldTable::None, OldTable::StoredButTouched),
                         [](const ::testing::TestParamInfo<OldTable>& info) {
                             // Another value added to the suite would fall to the default as well,
                             // and GoogleTest rejects two tests of the same name.
                             switch (info.param) {
                                 case OldTable::Stored:
                                     return std::string("StoredTable");
                                 case OldTable::None:
                                     return std::string("NoTable");
                                 default:
                                     return std::string("StoredButTouched");
                             }
                         });

TEST(IncrementalDownloadRules, EveryChunkPresentNeedsNoDownload) {
    const QByteArray base = baseContent();
    Download d(base, base, OldTable::Stored);
    ASSERT_EQ(d.t.downloadFile(0, d.rec, d.savePath, 3, base.size(), d.assistant), KD_OK);
    for (const auto& c : d.assistant.getProgress())
        EXPECT_EQ(c->state, 0);
    // finish is not called here: the new file has to be complete as soon as downloadFile returns.
    EXPECT_TRUE(readFile(d.savePath) == base);
}

TEST(IncrementalDownloadRules, DamagedOldCopyIsNotCopiedIntoTheNewFile) {
    const QByteArray base = baseContent();
    const QByteArray fresh = base + randomBytes(5000, 77);
    Download d(base, fresh, OldTable::Stored);
    // The local copy changes inside chunk 4 without a new last-write time.
    QByteArray damaged = base;
    // The stored table still lists the digest of the undamaged chunk 4, so the damage shows only
    // when the bytes read are checked against the digest.
    damaged[int(4 * C + 10)] = char(damaged[int(4 * C + 10)] ^ 1);
    ASSERT_TRUE(writeFile(d.oldPath, damaged));
    // Writing gave the file a new time. The recorded one is put back, so that the modification
    // time does not give the change away.
    ASSERT_TRUE(setMtime(d.oldPath, d.rec.mtime));
    ASSERT_EQ(d.t.downloadFile(0, d.rec, d.savePath, 3, fresh.size(), d.assistant), KD_OK);
    // The damaged chunk is left for fetching, while the call as a whole still succeeds.
    EXPECT_EQ(d.assistant.getProgress().at(4)->state, 1);
    qint64 fetched = 0;
    EXPECT_TRUE(d.finish(fresh, fetched) == fresh);
}

TEST(IncrementalDownloadRules, FailedWriteFailsTheFile) {
    const QByteArray base = baseContent();
    Download d(base, base, OldTable::None);
    // The target must exist with its full length, because it is opened below with OpenExisting and
    // not created.
    ASSERT_TRUE(writeFile(d.savePath, QByteArray(int(base.size()), '\0')));
    kdfs::FileHandle oldFile;
    kdfs::FileHandle readOnly;
    ASSERT_TRUE(oldFile.open(d.oldPath, kdfs::AccessRead, kdfs::Disposition::OpenExisting));
    // The target handle has read access only, which makes the first write to it fail.
    ASSERT_TRUE(readOnly.open(d.savePath, kdfs::AccessRead, kdfs::Disposition::OpenExisting));
    // increDownloadFile is called directly here and not through downloadFile, so the test itself
    // resets the transfer and sets the expected time and the target path.
    normalTransferPeer peer(d.t);
    peer.clear();
    peer.expectedMtime() = d.rec.mtime;
    peer.targetPath() = d.savePath;
    ChunkStatusList progress;
    kdLog::MemoryCapture capture;
    EXPECT_EQ(peer.increDownloadFile(0, d.rec, 3, base.size(), oldFile, readOnly, &progress),
              KD_FILEACCESSERR);
    EXPECT_TRUE(capture.contains("文件写入失败", "kdtransfer"));
    // A chunk whose write failed must not count as reused: the counter stays 0 and every entry
    // stays marked for fetching.
    EXPECT_EQ(peer.reusedChunks(), 0);
    for (const auto& c : progress)
        EXPECT_EQ(c->state, 1);
}

// The expected time is set one second too early before the call, which gives the same mismatch as
// a change while it runs.
TEST(IncrementalDownloadRules, OldCopyChangedDuringTheCallGivesMinus4) {
    const QByteArray base = baseContent();
    Download d(base, base, OldTable::None);
    kdfs::FileHandle oldFile;
    kdfs::FileHandle target;
    ASSERT_TRUE(oldFile.open(d.oldPath, kdfs::AccessRead, kdfs::Disposition::OpenExisting));
    ASSERT_TRUE(target.open(d.savePath, kdfs::AccessWrite, kdfs::Disposition::CreateAlways));
    normalTransferPeer peer(d.t);
    peer.clear();
    peer.expectedMtime() = d.rec.mtime - 1000;  // the copy no longer has the time it had
    ChunkStatusList progress;
    kdLog::MemoryCapture capture;
    EXPECT_EQ(peer.increDownloadFile(0, d.rec, 3, base.size(), oldFile, target, &progress), KD_CANCLE);
    EXPECT_TRUE(capture.contains("文件不存在或者被修改", "kdtransfer"));
}

TEST(IncrementalDownloadRules, TableThatDoesNotDescribeTheFileIsRefused) {
    const QByteArray base = baseContent();
    // The table has to be refused both when an old copy exists and when the whole file would be
    // fetched.
    for (bool incremental : {true, false}) {
        Download d(base, base, OldTable::None);
        ChunkStatusList bad = tableOf(base, 9000);
        bad.last()->size += 100;  // the sizes add up to more than the file
        d.svc.serve(bad);
        FileMetaInfo rec = d.rec;
        // The test creates no file under this name, so there is no old copy to take chunks from.
        if (!incremental)
            rec.absPath = d.dir.file("Sync/none.bin").toStdWString();
        EXPECT_EQ(d.t.downloadFile(0, rec, d.savePath, 3, base.size(), d.assistant), KD_API_PARSE_ERROR);
    }
}

TEST(IncrementalDownloadRules, UnreadableOldCopyGivesMinus15) {
    const QByteArray base = baseContent();
    Download d(base, base, OldTable::None);
    ASSERT_TRUE(QFile::setPermissions(d.oldPath, QFileDevice::Permissions()));
    // A process with root rights can read the file in spite of its mode; the failure cannot be
    // brought about then, so the test is skipped.
    if (::access(QFile::encodeName(d.oldPath).constData(), R_OK) == 0)
        GTEST_SKIP() << "running with rights that ignore file modes";
    EXPECT_EQ(d.t.downloadFile(0, d.rec, d.savePath, 3, base.size(), d.assistant), KD_TASK_NOT_YET);
}

namespace {

// Answers with fewer entries than there are new chunks, or fails.
class ShortReplyService : public DeltaService {
public:
    int incSendChunkDeltaList(qint64 tuid, FileMetaInfo& file, const ChunkDeltaList& in,
                              ChunkDeltaList& out) override {
        // Runs even when a failure is set, so whatever the base class put into out stays there and
        // the return value alone tells of the failure.
        const int r = DeltaService::incSendChunkDeltaList(tuid, file, in, out);
        if (fail != 0)
            return fail;
        if (!out.isEmpty())
            out.removeLast();
        return r;
    }
    // 0 gives the shortened reply with the base class's result; another value is returned in place
    // of that result.
    int fail = 0;
};

}  // namespace

TEST(IncrementalUploadRules, ShortOrFailedReplyLeavesTheRecordAsItWas) {
    const QByteArray base = baseContent();
    const QByteArray edited = insertAt(base, 5 * C + 1, "q");
    for (int fail : {0, int(KD_API_OUT_OF_QUOTA)}) {
        BasicUpload<ShortReplyService> u(base, edited);
        u.svc.fail = fail;
        // The service's own error code is passed on unchanged, while a reply with one entry too
        // few counts as a parse error. The inserted byte makes chunk 5 C + 1 bytes long, so two
        // new chunks wait for an answer.
        EXPECT_EQ(u.run(), fail != 0 ? fail : KD_API_PARSE_ERROR);
        EXPECT_FALSE(u.unchanged);
        // The recorded digest stays, so that a later attempt still sees the change.
        EXPECT_EQ(u.rec.md5, md5Of(base));
    }
}
