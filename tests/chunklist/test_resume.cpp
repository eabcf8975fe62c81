/*
 * Checks when a stored chunk list lets a stopped upload or download go on. The tests put a file on
 * disk and a list into the assistant's progress, call continueUploadFile or continueDownloadFile,
 * and expect KD_OK or KD_CANCLE. The list must be in place before the call, because both methods
 * take it from the assistant. An upload compares every chunk with the source and renews the
 * record's MD5, while a download compares only the chunks in state 0.
 */
#include <gtest/gtest.h>

#include "DeltaService.h"
#include "common/support/TempDir.h"
#include "kdutils/kdErrorCode.h"
#include "platform/log/kdLog.h"

using namespace deltatest;

namespace {

// Members are destroyed in reverse order, so the assistant goes before the folder that holds its
// files. The destructor body runs ahead of both and empties the assistant while everything is
// still alive.
struct Resume {
    kdtest::TempDir dir;
    normalTransfer t;
    TransferAssistant assistant;
    ~Resume() {
        assistant.clear();
        assistant.releaseBuff();
    }
    // The stored list of |content|: the first |done| chunks moved already.
    void load(const QByteArray& content, int done) {
        // Builds the list from the content handed in, not from the file on disk, so a test can
        // make the two differ.
        ChunkStatusList list = tableOf(content, 100);
        for (int i = 0; i < list.size(); ++i)
            list[i]->state = i < done ? 0 : 1;
        assistant.getProgress() = list;
    }
};

}  // namespace

TEST(ContinueUpload, MatchingSourceRefreshesTheDigest) {
    Resume r;
    const QByteArray content = randomBytes(3 * C + 100, 1);
    const QString path = r.dir.write("up.bin", content);
    r.load(content, 2);
    FileMetaInfo rec = recordOf(path);
    // A wrong digest on purpose: the comparison below can only pass if the call writes the MD5 of
    // the source into the record.
    rec.md5 = "stale";
    ASSERT_EQ(r.t.continueUploadFile(rec, r.assistant), KD_OK);
    EXPECT_EQ(rec.md5, md5Of(content));
    // The stored states stay as they were.
    EXPECT_EQ(r.assistant.getProgress().at(1)->state, 0);
    EXPECT_EQ(r.assistant.getProgress().at(2)->state, 1);
}

TEST(ContinueUpload, ChangedOrTouchedSourceIsRefused) {
    const QByteArray content = randomBytes(3 * C + 100, 2);
    {
        // Touched: refused before anything is read, even with the same content.
        Resume r;
        const QString path = r.dir.write("up.bin", content);
        r.load(content, 1);
        FileMetaInfo rec = recordOf(path);
        // Only the record is shifted; the file keeps its time and content, so nothing but the time
        // comparison can cause the refusal.
        rec.mtime -= 2000;
        EXPECT_EQ(r.t.continueUploadFile(rec, r.assistant), KD_CANCLE);
    }
    {
        // Changed in a chunk that was not sent yet, last-write time kept: every chunk is compared.
        Resume r;
        const QString path = r.dir.write("up.bin", content);
        r.load(content, 1);
        FileMetaInfo rec = recordOf(path);
        QByteArray changed = content;
        // Flipping the lowest bit always gives a different byte and keeps the file's length, so
        // the size check cannot be what refuses it.
        changed[int(2 * C + 7)] = char(changed[int(2 * C + 7)] ^ 1);
        ASSERT_TRUE(writeFile(path, changed));
        // Writing the file moved its last-write time. Without putting it back, the time check of
        // the case above would refuse the file before any chunk was compared.
        ASSERT_TRUE(setMtime(path, rec.mtime));
        kdLog::MemoryCapture capture;
        EXPECT_EQ(r.t.continueUploadFile(rec, r.assistant), KD_CANCLE);
        // The return code is the same for every refusal, so the log tells which check failed: this
        // message says that the content does not match the progress, the next that the file check
        // failed.
        EXPECT_TRUE(capture.contains("文件内容与对应的Progress不相符", "kdtransfer"));
        EXPECT_TRUE(capture.contains("文件信息校验失败", "kdtransfer"));
    }
    {
        // Missing.
        Resume r;
        FileMetaInfo rec;
        rec.absPath = r.dir.file("none.bin").toStdWString();
        r.load(content, 1);
        EXPECT_EQ(r.t.continueUploadFile(rec, r.assistant), KD_CANCLE);
    }
    {
        // A list that does not add up to the file's size.
        Resume r;
        // The file has 3 * C + 101 bytes and the list covers 3 * C + 100. The record is taken
        // after the write, so it agrees with the file and only the list is off.
        const QString path = r.dir.write("up.bin", content + "x");
        r.load(content, 1);
        FileMetaInfo rec = recordOf(path);
        EXPECT_EQ(r.t.continueUploadFile(rec, r.assistant), KD_CANCLE);
    }
}

TEST(ContinueDownload, ChecksOnlyTheChunksAlreadyWritten) {
    const QByteArray content = randomBytes(4 * C + 5, 3);
    // Chunks 0 and 1 written, the rest still zero.
    QByteArray partial = content.left(int(2 * C)) + QByteArray(int(content.size() - 2 * C), '\0');
    {
        Resume r;
        const QString save = r.dir.write("c/file.bin", partial);
        r.load(content, 2);
        // The version 5000000000 is above 4294967295, so it does not fit into 32 bits.
        EXPECT_EQ(r.t.continueDownloadFile(55, 5000000000LL, save, content.size(), r.assistant), KD_OK);
    }
    {
        Resume r;
        QByteArray damaged = partial;
        // Byte C + 3 lies in the part that was already written, so its chunk is in state 0 and
        // gets compared.
        damaged[int(C + 3)] = char(damaged[int(C + 3)] ^ 1);
        const QString save = r.dir.write("c/file.bin", damaged);
        r.load(content, 2);
        kdLog::MemoryCapture capture;
        EXPECT_EQ(r.t.continueDownloadFile(55, 3, save, content.size(), r.assistant), KD_CANCLE);
        EXPECT_TRUE(capture.contains("文件信息校验失败", "kdtransfer"));
    }
    {
        // Another size than the chunks add up to.
        Resume r;
        // The missing byte comes from the zero tail, so the written chunks still match and only
        // the length is wrong.
        const QString save = r.dir.write("c/file.bin", partial.left(partial.size() - 1));
        r.load(content, 2);
        EXPECT_EQ(r.t.continueDownloadFile(55, 3, save, content.size(), r.assistant), KD_CANCLE);
    }
    {
        // Nothing written yet: only the size counts.
        Resume r;
        // The zeros do not match the random content, so KD_OK here shows that chunks still to be
        // fetched are not compared.
        const QString save = r.dir.write("c/file.bin", QByteArray(content.size(), '\0'));
        r.load(content, 0);
        EXPECT_EQ(r.t.continueDownloadFile(55, 3, save, content.size(), r.assistant), KD_OK);
    }
    {
        // Missing target.
        Resume r;
        r.load(content, 0);
        EXPECT_EQ(r.t.continueDownloadFile(55, 3, r.dir.file("c/none.bin"), content.size(), r.assistant),
                  KD_CANCLE);
    }
}

TEST(ContinueDownload, AListWithAGapOrAnOverlapIsRefusedThoughItsSizesAddUp) {
    const QByteArray content = randomBytes(3 * C + 77, 4);
    // Chunk 0 written; chunk 1 moved by |shift| bytes, chunk 2 after it, so that the sizes still
    // add up to the file's length.
    for (qint64 shift : {qint64(10), qint64(-10)}) {
        SCOPED_TRACE(shift);
        Resume r;
        const QString save =
            r.dir.write("c/file.bin", content.left(int(C)) + QByteArray(int(content.size() - C), '\0'));
        r.load(content, 1);
        ChunkStatusList& list = r.assistant.getProgress();
        // The list holds shared pointers, so this changes the stored chunks themselves. With 10,
        // ten bytes after chunk 0 belong to no chunk; with -10, chunk 1 starts ten bytes inside
        // chunk 0. Chunk 0 itself still matches the file, so its content cannot cause the refusal.
        list[1]->offset += shift;
        list[2]->offset += shift;
        EXPECT_EQ(r.t.continueDownloadFile(55, 3, save, content.size(), r.assistant), KD_CANCLE);
    }
}

TEST(ContinueDownload, EmptyFile) {
    Resume r;
    const QString save = r.dir.write("c/empty.bin", QByteArray());
    // An empty file is described by one chunk of length zero, not by an empty list.
    ChunkStatusList list;
    boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
    c->offset = 0;
    c->size = 0;
    c->state = 1;
    list.append(c);
    r.assistant.getProgress() = list;
    EXPECT_EQ(r.t.continueDownloadFile(1, 1, save, 0, r.assistant), KD_OK);
    // The same chunk marked as done turns the result round, so here the state alone decides
    // between going on and refusing.
    r.assistant.getProgress().first()->state = 0;
    EXPECT_EQ(r.t.continueDownloadFile(1, 1, save, 0, r.assistant), KD_CANCLE);
}

TEST(ContinueBoth, ChunkAcrossAWindowEndAndAFileOfOneWholeWindow) {
    // Chunks one byte shorter than usual, so that one of them crosses the end of the first
    // window of 67108576 bytes; the file is sparse (zeros).
    const qint64 W = kdchunk::kWindowSize;
    for (qint64 size : {W, W + 1000}) {
        SCOPED_TRACE(size);
        Resume r;
        const QString path = r.dir.file("z.bin");
        {
            // The inner block closes the file before its record is taken and before the resume
            // calls open it.
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_TRUE(f.resize(size));
        }
        const QByteArray zeros(int(C), '\0');
        ChunkStatusList list;
        bool crosses = false;
        for (qint64 off = 0; off < size;) {
            // The last chunk takes what is left, so the lengths add up to exactly the file's size.
            const qint64 len = std::min(C - 1, size - off);
            boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
            c->id = list.size();
            c->offset = off;
            c->size = len;
            c->checkSum = 0;
            // At most C - 1 bytes are hashed, so the read stays inside the C zeros.
            c->md5 = QByteArray::fromStdString(chunktest::opensslMd5(zeros.constData(), size_t(len)));
            // All chunks count as done, which makes the download check read each of them, the
            // crossing one included.
            c->state = 0;
            crosses = crosses || (off < W && off + len > W);
            list.append(c);
            off += len;
        }
        // Guards the test's own setup: at size W no chunk can end past the window, while at W +
        // 1000 one must start before W and end after it, or the case would test nothing.
        EXPECT_EQ(crosses, size > W);
        r.assistant.getProgress() = list;
        EXPECT_EQ(r.t.continueDownloadFile(1, 1, path, size, r.assistant), KD_OK);
        FileMetaInfo rec = recordOf(path);
        ASSERT_EQ(r.t.continueUploadFile(rec, r.assistant), KD_OK);
        // The expected digest is taken over the whole content in one piece, independent of chunks
        // and windows.
        const QByteArray all(int(size), '\0');
        EXPECT_EQ(rec.md5, md5Of(all));
    }
}
