// The write-ahead log: what its files hold while commits wait in it, how SQLite built with the page
// codec reads it (and the layer reads that build's log), the change of a file written with a
// rollback journal, and writers killed at any point.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

#include "DbFixture.h"
#include "IndependentCodec.h"
#include "kdcodec/CodecVfs.h"
#include "kdcodec/PageCodec.h"
#include "kdcodec/WalCodec.h"

using namespace kddbtest;
using namespace kddbtest::independent;

namespace {

const QByteArray kPhrase = "tst4ab";

void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(data.size(), f.write(data));
}

// Copies the database file and its log (not the index, which a reader builds again from the log)
// to |to|, as they are on disk now.
void copyWithLog(const QString& from, const QString& to) {
    writeFile(to, kdtest::readAll(from));
    writeFile(to + "-wal", kdtest::readAll(from + "-wal"));
}

// Page frames in a log file of 1024-byte pages.
int framesIn(const QByteArray& wal) {
    return wal.size() < 32 ? 0 : (wal.size() - 32) / (1024 + 24);
}

#ifdef KD_CODEC_SQLITE_READER
// SQLite built with the codec on |db|: each statement's rows, or "error: ..." per failed statement.
// The codec build learns the page size from the URI (legacy_page_size): it reads page 1 from the
// log with the page size it has before it read the file's header.
QStringList codecSqlite(const QString& db, const QStringList& sql) {
    QProcess p;
    p.start(QStringLiteral(KD_CODEC_SQLITE_READER),
            QStringList{"file:" + db + "?cipher=aes128cbc&legacy=1&legacy_page_size=1024&key=" +
                        QString::fromLatin1(kPhrase)} +
                sql);
    if (!p.waitForFinished(300000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {"reader failed: " + QString::fromUtf8(p.readAllStandardError())};
    return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}
#endif

class WalLog : public DbFixture {
protected:
    // Commits |n| records whose paths carry |mark|, and |mark| as the value "marker".
    void commitMarked(const QString& mark, int n, int firstId = 1) {
        for (int i = 0; i < n; ++i) {
            FileMetaInfo f = fileRec(firstId + i, 1, QString("w/%1-%2.txt").arg(mark).arg(i));
            ASSERT_EQ(0, db->addPendingFileRecord(kUser, &f));
        }
        ASSERT_EQ(0, db->setValue("marker", mark));
    }
};

}  // namespace

TEST(WalForm, RunningChecksumIsSqlitesOverWordsOfTheLogsByteOrder) {
    // Two words per step: s1 += a + s2, s2 += b + s1, from the sum before.
    const unsigned char data[16] = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4};
    uint32_t le[2] = {10, 20};
    kddb::WalCodec::checksum(false, data, 16, le);
    uint32_t s1 = 10 + 1 + 20, s2 = 20 + 2 + s1;
    s1 += 0x03000000u + s2;
    s2 += 0x04000000u + s1;
    EXPECT_EQ(s1, le[0]);
    EXPECT_EQ(s2, le[1]);
    uint32_t be[2] = {0, 0};
    kddb::WalCodec::checksum(true, data, 16, be);
    s1 = 0x01000000u;
    s2 = 0x02000000u + s1;
    s1 += 3 + s2;
    s2 += 4 + s1;
    EXPECT_EQ(s1, be[0]);
    EXPECT_EQ(s2, be[1]);
}

namespace {

// Frames of the log |wal| (1024-byte pages) that pass as SQLite's recovery checks them: the log's
// salts and the running checksum over the frame header's first 8 bytes and the image as stored.
int wholeFramesIn(const QByteArray& wal) {
    const bool bigEndian = (be32(wal, 0) & 1) != 0;
    uint32_t sum[2] = {be32(wal, 24), be32(wal, 28)};
    int valid = 0;
    for (; valid < framesIn(wal); ++valid) {
        const int at = 32 + valid * (1024 + 24);
        const auto* f = reinterpret_cast<const unsigned char*>(wal.constData()) + at;
        kddb::WalCodec::checksum(bigEndian, f, 8, sum);
        kddb::WalCodec::checksum(bigEndian, f + 24, 1024, sum);
        if (wal.mid(16, 8) != wal.mid(at + 8, 8) || sum[0] != be32(wal, at + 16) ||
            sum[1] != be32(wal, at + 20))
            break;
    }
    return valid;
}

void putBe32(QByteArray& data, int at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        data[at + i] = char(v >> (24 - 8 * i));
}

// A log header of 1024-byte pages with the salts |salt1| and |salt2|: magic (little-endian sums),
// version, page size, checkpoint, salts and its own sum, which goes to |sum| too.
QByteArray logHeader(uint32_t salt1, uint32_t salt2, uint32_t sum[2]) {
    QByteArray header(32, '\0');
    putBe32(header, 0, 0x377f0682u);
    putBe32(header, 4, 3007000u);
    putBe32(header, 8, 1024u);
    putBe32(header, 16, salt1);
    putBe32(header, 20, salt2);
    sum[0] = sum[1] = 0;
    kddb::WalCodec::checksum(false, reinterpret_cast<const unsigned char*>(header.constData()), 24, sum);
    putBe32(header, 24, sum[0]);
    putBe32(header, 28, sum[1]);
    return header;
}

}  // namespace

// Frames written as SQLite writes them (the header, then the image, SQLite's checksum over the
// plain image) pass with their checksums over the encrypted images, each going on from the frame
// before. In a log used again, a frame whose header alone was written over an earlier frame never
// passes as whole until its own image is there: a writer ending between the two leaves no frame
// that pairs the new header with the old image.
TEST(WalForm, FrameHeaderWithoutItsImageNeverPassesAsWhole) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath("t.db-wal"));
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    std::vector<char> mem(size_t(vfs->szOsFile));
    auto* file = reinterpret_cast<sqlite3_file*>(mem.data());
    int outFlags = 0;
    ASSERT_EQ(SQLITE_OK,
              vfs->xOpen(vfs, path.constData(), file,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB, &outFlags));
    {
        const kddb::PageCodec codec(kPhrase);
        kddb::CodecScratch scratch;
        kddb::WalCodec wal(file, codec, scratch, 1024);
        uint32_t sum[2] = {0, 0};
        const QByteArray header = logHeader(0x11223344u, 0x55667788u, sum);
        ASSERT_EQ(SQLITE_OK, wal.write(header.constData(), 32, 0));
        auto writeHeader = [&](int frame, uint32_t pageNo) {
            QByteArray h(24, '\0');
            putBe32(h, 0, pageNo);
            h.replace(8, 8, header.mid(16, 8));
            h.replace(16, 8, QByteArray(8, '\x5a'));  // SQLite's sum, over the plain image
            return wal.write(h.constData(), 24, 32 + (frame - 1) * (1024 + 24));
        };
        auto writeImage = [&](int frame, char fill) {
            const QByteArray image(1024, fill);
            return wal.write(image.constData(), 1024, 32 + (frame - 1) * (1024 + 24) + 24);
        };
        for (int frame = 1; frame <= 3; ++frame) {
            ASSERT_EQ(SQLITE_OK, writeHeader(frame, uint32_t(frame + 1)));
            ASSERT_EQ(SQLITE_OK, writeImage(frame, char('a' + frame)));
        }
        QByteArray log = kdtest::readAll(QFile::decodeName(path));
        EXPECT_EQ(3, wholeFramesIn(log));
        const QByteArray key = deriveKey(kPhrase);
        EXPECT_EQ(QByteArray(1024, 'c'), decryptPage(key, 3, log.mid(32 + 1048 + 24, 1024)));

        // Frame 2 again, for another page: its header waits for its image, so a writer ending now
        // leaves the log as it was; once anything else is done with the file (here a read of frame
        // 1), the header alone ends the log there.
        ASSERT_EQ(SQLITE_OK, writeHeader(2, 9));
        EXPECT_EQ(log, kdtest::readAll(QFile::decodeName(path)));
        QByteArray page(1024, '\0');
        ASSERT_EQ(SQLITE_OK, wal.read(page.data(), 1024, 32 + 24));
        EXPECT_EQ(QByteArray(1024, 'b'), page);
        log = kdtest::readAll(QFile::decodeName(path));
        EXPECT_EQ(1, wholeFramesIn(log));
        ASSERT_EQ(SQLITE_OK, writeImage(2, 'z'));
        log = kdtest::readAll(QFile::decodeName(path));
        EXPECT_EQ(2, wholeFramesIn(log));  // frame 3 went on from frame 2's former sum
        EXPECT_EQ(QByteArray(1024, 'z'), decryptPage(key, 9, log.mid(32 + 1048 + 24, 1024)));
    }
    file->pMethods->xClose(file);
}

// A writer goes on from the sum of the frame it wrote last only when SQLite does too: after another
// connection wrote that frame over (the first writer's transaction rolled back), SQLite's own sum
// in the next header goes on from the other frame, and so does the sum written to the log.
TEST(WalForm, NextFrameGoesOnFromTheFrameSqliteGoesOnFrom) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath("t.db-wal"));
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    std::vector<char> memA(size_t(vfs->szOsFile)), memB(size_t(vfs->szOsFile));
    auto* fileA = reinterpret_cast<sqlite3_file*>(memA.data());
    auto* fileB = reinterpret_cast<sqlite3_file*>(memB.data());
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB;
    int outFlags = 0;
    ASSERT_EQ(SQLITE_OK, vfs->xOpen(vfs, path.constData(), fileA, flags, &outFlags));
    ASSERT_EQ(SQLITE_OK, vfs->xOpen(vfs, path.constData(), fileB, flags, &outFlags));
    {
        const kddb::PageCodec codec(kPhrase);
        kddb::CodecScratch scratchA, scratchB;
        kddb::WalCodec a(fileA, codec, scratchA, 1024), b(fileB, codec, scratchB, 1024);
        uint32_t logSum[2] = {0, 0};
        const QByteArray header = logHeader(0x0a0b0c0du, 0x01020304u, logSum);
        ASSERT_EQ(SQLITE_OK, a.write(header.constData(), 32, 0));
        // SQLite's running sums over the plain images, as each writer's SQLite holds them.
        uint32_t sumA[2] = {logSum[0], logSum[1]};
        auto writeFrame = [&](kddb::WalCodec& wal, uint32_t* sqliteSum, int frame, uint32_t pageNo,
                              char fill) {
            QByteArray h(24, '\0');
            putBe32(h, 0, pageNo);
            h.replace(8, 8, header.mid(16, 8));
            const QByteArray image(1024, fill);
            kddb::WalCodec::checksum(false, reinterpret_cast<const unsigned char*>(h.constData()), 8,
                                     sqliteSum);
            kddb::WalCodec::checksum(false, reinterpret_cast<const unsigned char*>(image.constData()), 1024,
                                     sqliteSum);
            putBe32(h, 16, sqliteSum[0]);
            putBe32(h, 20, sqliteSum[1]);
            const sqlite3_int64 at = 32 + sqlite3_int64(frame - 1) * (1024 + 24);
            if (wal.write(h.constData(), 24, at) != SQLITE_OK)
                return SQLITE_IOERR_WRITE;
            return wal.write(image.constData(), 1024, at + 24);
        };
        uint32_t sumB[2] = {0, 0};  // B's SQLite: it read the index after A committed frame 2
        for (int frame = 1; frame <= 3; ++frame) {
            ASSERT_EQ(SQLITE_OK, writeFrame(a, sumA, frame, uint32_t(frame + 1), char('a' + frame)));
            if (frame == 2)
                std::copy(sumA, sumA + 2, sumB);
        }
        EXPECT_EQ(3, wholeFramesIn(kdtest::readAll(QFile::decodeName(path))));

        // A's transaction with frame 3 rolls back; B writes frame 3 over, going on from frame 2.
        ASSERT_EQ(SQLITE_OK, writeFrame(b, sumB, 3, 7, 'x'));
        EXPECT_EQ(3, wholeFramesIn(kdtest::readAll(QFile::decodeName(path))));

        // A's SQLite now goes on from B's frame 3.
        ASSERT_EQ(SQLITE_OK, writeFrame(a, sumB, 4, 8, 'y'));
        const QByteArray log = kdtest::readAll(QFile::decodeName(path));
        EXPECT_EQ(4, wholeFramesIn(log));
        const QByteArray key = deriveKey(kPhrase);
        EXPECT_EQ(QByteArray(1024, 'x'), decryptPage(key, 7, log.mid(32 + 2 * 1048 + 24, 1024)));
        EXPECT_EQ(QByteArray(1024, 'y'), decryptPage(key, 8, log.mid(32 + 3 * 1048 + 24, 1024)));
    }
    fileA->pMethods->xClose(fileA);
    fileB->pMethods->xClose(fileB);
}

// Commits wait in the log (no checkpoint yet): neither the file, the log nor its index holds a byte
// of them in clear, and the log's pages decrypt under the page numbers of their frames.
TEST_F(WalLog, CommittedButNotCheckpointedHoldsNoPlainText) {
    commitMarked("WALPLAINMARK", 40);
    const QByteArray file = kdtest::readAll(dbPath());
    const QByteArray wal = kdtest::readAll(dbPath() + "-wal");
    const QByteArray shm = kdtest::readAll(dbPath() + "-shm");
    ASSERT_GT(framesIn(wal), 10);
    ASSERT_LT(framesIn(wal), kddb::kWalCheckpointFrames);
    ASSERT_GT(shm.size(), 0);
    for (const QByteArray* f : {&file, &wal, &shm}) {
        EXPECT_EQ(-1, f->indexOf("WALPLAINMARK"));
        EXPECT_EQ(-1, f->indexOf("SQLite format 3"));
        EXPECT_EQ(-1, f->indexOf("0123456789abcdef"));  // the records' MD5 text
    }
    // Independently: header and frame headers plain, images under their frames' page numbers.
    EXPECT_EQ(0x377f0682u, be32(wal, 0) & ~1u);
    EXPECT_EQ(1024u, be32(wal, 8));
    const QByteArray key = deriveKey(kPhrase);
    QByteArray plain;
    for (int i = 0; i < framesIn(wal); ++i) {
        const int at = 32 + i * (1024 + 24);
        EXPECT_EQ(wal.mid(16, 8), wal.mid(at + 8, 8));  // the log's salts
        plain += decryptPage(key, be32(wal, at), wal.mid(at + 24, 1024));
    }
    EXPECT_GE(plain.indexOf("WALPLAINMARK"), 0);
    // The file alone does not have them yet.
    QByteArray filePlain =
        mapPages(file, 1024, [&](quint32 n, const QByteArray& pg) { return decryptPage(key, n, pg); });
    EXPECT_EQ(-1, filePlain.indexOf("WALPLAINMARK"));
    EXPECT_EQ(2, quint8(filePlain[18]));  // the file says: write-ahead log
    EXPECT_EQ(2, quint8(filePlain[19]));
}

// A file written with a rollback journal changes to the log when it opens, keeping its records.
TEST_F(WalLog, FileOfTheRollbackJournalChangesOnOpen) {
    commitMarked("before", 20);
    db.reset();
    {
        kddb::CodecVfs vfs(kPhrase);
        sqlite3* raw = nullptr;
        ASSERT_EQ(SQLITE_OK,
                  sqlite3_open_v2(dbPath().toUtf8().constData(), &raw, SQLITE_OPEN_READWRITE, vfs.name()));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(raw, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr));
        sqlite3_close(raw);
    }
    const QByteArray key = deriveKey(kPhrase);
    EXPECT_EQ(1, quint8(decryptPage(key, 1, kdtest::readAll(dbPath()).left(1024))[18]));
    EXPECT_FALSE(QFile::exists(dbPath() + "-wal"));

    open();
    commitMarked("after", 5, 100);
    EXPECT_EQ(2, quint8(decryptPage(key, 1, kdtest::readAll(dbPath()).left(1024))[18]));
    EXPECT_TRUE(QFile::exists(dbPath() + "-wal"));
    DbFolderList folders;
    DbFileList files;
    ASSERT_EQ(0, db->getRecordedTree(kUser, folders, files));
    EXPECT_EQ(25u, files.size());
    // The last connection copies the log into the file and removes it.
    db.reset();
    EXPECT_FALSE(QFile::exists(dbPath() + "-wal"));
    EXPECT_FALSE(QFile::exists(dbPath() + "-shm"));
}

// SQLite built with the codec reads commits that only the layer's log holds: from a copy of the
// file and the log (it recovers the log, checking every frame's running checksum), and from the
// live files beside the open layer.
TEST_F(WalLog, CodecBuildReadsCommitsOnlyInTheLog) {
#ifndef KD_CODEC_SQLITE_READER
    GTEST_SKIP()
        << "no SQLite with the AES-128 page codec here (KD_SQLITE3MC_DIR, scripts/fetch-sqlite3mc.sh)";
#else
    commitMarked("first", 30);
    db.reset();  // checkpointed into the file
    open();
    commitMarked("second", 30, 1000);
    ASSERT_GT(framesIn(kdtest::readAll(dbPath() + "-wal")), 0);

    const QString copy = m_dir.file("copy.db");
    copyWithLog(dbPath(), copy);
    const QString fileOnly = m_dir.file("fileonly.db");
    writeFile(fileOnly, kdtest::readAll(dbPath()));
    const QStringList sql{"PRAGMA integrity_check", "SELECT count(*) FROM kd_files",
                          "SELECT value FROM kd_global_setting WHERE key = 'marker'", "PRAGMA journal_mode"};
    EXPECT_EQ("ok\n60\nsecond\nwal", codecSqlite(copy, sql).join('\n').toStdString());
    EXPECT_EQ("ok\n30\nfirst\nwal", codecSqlite(fileOnly, sql).join('\n').toStdString());
    EXPECT_EQ("ok\n60\nsecond\nwal", codecSqlite(dbPath(), sql).join('\n').toStdString());

    // A log with a damaged frame is read up to the last commit before it, as SQLite does.
    QByteArray wal = kdtest::readAll(dbPath() + "-wal");
    wal[32 + 24 + 100] = char(wal[32 + 24 + 100] ^ 0x55);  // inside the first frame's image
    const QString damaged = m_dir.file("damaged.db");
    writeFile(damaged, kdtest::readAll(dbPath()));
    writeFile(damaged + "-wal", wal);
    EXPECT_EQ("ok\n30\nfirst\nwal", codecSqlite(damaged, sql).join('\n').toStdString());
#endif
}

// The layer reads commits that only the codec build's log holds, from the live files and from a
// copy that it recovers (checking the running checksums over the encrypted images).
TEST_F(WalLog, LayerReadsCommitsOnlyInTheCodecBuildsLog) {
#ifndef KD_CODEC_SQLITE_READER
    GTEST_SKIP()
        << "no SQLite with the AES-128 page codec here (KD_SQLITE3MC_DIR, scripts/fetch-sqlite3mc.sh)";
#else
    commitMarked("layer", 30);
    db.reset();  // checkpointed, no log
    const QString copy = m_dir.file("copy.db");
    {
        // A reading connection stays open, so that the codec build, not the last to close, leaves
        // its commits in the log.
        kddb::CodecVfs vfs(kPhrase);
        sqlite3* holder = nullptr;
        ASSERT_EQ(SQLITE_OK,
                  sqlite3_open_v2(dbPath().toUtf8().constData(), &holder, SQLITE_OPEN_READONLY, vfs.name()));
        EXPECT_EQ(SQLITE_OK,
                  sqlite3_exec(holder, "SELECT count(*) FROM kd_files", nullptr, nullptr, nullptr));
        EXPECT_TRUE(
            codecSqlite(dbPath(), {"UPDATE kd_global_setting SET value = 'codec build' WHERE key = 'marker'",
                                   "DELETE FROM kd_files WHERE file_id > 20"})
                .isEmpty());
        EXPECT_GT(framesIn(kdtest::readAll(dbPath() + "-wal")), 0);
        copyWithLog(dbPath(), copy);
        sqlite3_close(holder);
    }
    for (const QString& path : {copy, dbPath()}) {
        SCOPED_TRACE(path.toStdString());
        kddb::DbOptions o = options();
        o.path = path;
        kddb::SqliteDbAccessor other(o);
        ASSERT_EQ(0, other.openResult());
        other.openUser(kUser);
        QVariant marker;
        ASSERT_EQ(0, other.getValue("marker", marker));
        EXPECT_EQ("codec build", marker.toString().toStdString());
        DbFolderList folders;
        DbFileList files;
        ASSERT_EQ(0, other.getRecordedTree(kUser, folders, files));
        EXPECT_EQ(20u, files.size());
    }
#endif
}

// SQLite that syncs the log at every commit on a device without power-safe overwrites pads the
// log to its sector size, writing frames in two parts around the sync: the log stays in the codec's
// form (nothing plain in it, every frame's checksum over its encrypted image), and both this layer
// and the codec build read every commit from a copy.
TEST_F(WalLog, FramesWrittenInPartsStayInTheCodecsForm) {
    db.reset();
    const QString copy = m_dir.file("parts.db");
    {
        kddb::CodecVfs vfs(kPhrase);
        sqlite3* raw = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(("file:" + dbPath() + "?psow=0").toUtf8().constData(), &raw,
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, vfs.name()));
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, "PRAGMA synchronous=FULL; CREATE TABLE parts(x)", nullptr,
                                          nullptr, nullptr));
        for (int i = 0; i < 40; ++i) {
            const QByteArray sql = "INSERT INTO parts VALUES('PARTMARK-" + QByteArray::number(i) +
                                   "' || hex(zeroblob(" + QByteArray::number(100 + i * 37) + ")))";
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, sql.constData(), nullptr, nullptr, nullptr));
        }
        copyWithLog(dbPath(), copy);
        sqlite3_close(raw);
    }
    const QByteArray wal = kdtest::readAll(copy + "-wal");
    ASSERT_GT(framesIn(wal), 40);
    EXPECT_EQ(-1, wal.indexOf("PARTMARK"));
    // The running checksums over the encrypted images, as the codec build recovers them.
    const bool bigEndian = (be32(wal, 0) & 1) != 0;
    uint32_t sum[2] = {be32(wal, 24), be32(wal, 28)};
    int valid = 0;
    for (int i = 0; i < framesIn(wal); ++i, ++valid) {
        const auto* f = reinterpret_cast<const unsigned char*>(wal.constData()) + 32 + i * (1024 + 24);
        kddb::WalCodec::checksum(bigEndian, f, 8, sum);
        kddb::WalCodec::checksum(bigEndian, f + 24, 1024, sum);
        if (wal.mid(16, 8) != wal.mid(32 + i * (1024 + 24) + 8, 8) ||
            sum[0] != be32(wal, 32 + i * (1024 + 24) + 16) || sum[1] != be32(wal, 32 + i * (1024 + 24) + 20))
            break;
    }
    EXPECT_EQ(framesIn(wal), valid);
    {
        kddb::CodecVfs vfs(kPhrase);
        sqlite3* raw = nullptr;
        const QString layerCopy = m_dir.file("layer.db");
        copyWithLog(copy, layerCopy);
        ASSERT_EQ(SQLITE_OK,
                  sqlite3_open_v2(layerCopy.toUtf8().constData(), &raw, SQLITE_OPEN_READWRITE, vfs.name()));
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(raw, "SELECT count(*) FROM parts", -1, &s, nullptr));
        ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
        EXPECT_EQ(40, sqlite3_column_int(s, 0));
        sqlite3_finalize(s);
        sqlite3_close(raw);
    }
#ifdef KD_CODEC_SQLITE_READER
    EXPECT_EQ(
        "ok\n40",
        codecSqlite(copy, {"PRAGMA integrity_check", "SELECT count(*) FROM parts"}).join('\n').toStdString());
#endif
}

namespace {

// Where the writer is killed.
enum class KillAt { InsideTransaction, AfterCommit, DuringCheckpoint };

struct KillCase {
    KillAt at;
    int round;  // the round in which (or after which) the kill lands
};

constexpr int kPerRound = 60;

}  // namespace

class KilledWalWriter : public DbFixture, public ::testing::WithParamInterface<KillCase> {};

// A writer process is killed by SIGKILL inside a transaction, right after a commit, or while
// another of its connections copies the log into the file. The next open finds a sound file
// (the layer's quick check) with every committed round and nothing of one that was not.
TEST_P(KilledWalWriter, LeavesEveryCommitAndNoPartialOne) {
    const KillCase c = GetParam();
    db.reset();
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const kddb::DbOptions o = options();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        kddb::SqliteDbAccessor writer(o);
        if (writer.openResult() != 0)
            _exit(2);
        writer.openUser(kUser);
        std::atomic<bool> stop{false};
        std::thread checkpointer;
        kddb::CodecVfs vfs(kPhrase);
        if (c.at == KillAt::DuringCheckpoint) {
            // Another connection of the process copies the log into the file again and again,
            // telling the parent as each copy starts.
            checkpointer = std::thread([&]() {
                sqlite3* raw = nullptr;
                if (sqlite3_open_v2(o.path.toUtf8().constData(), &raw, SQLITE_OPEN_READWRITE, vfs.name()) !=
                    SQLITE_OK)
                    _exit(5);
                while (!stop) {
                    const char mark = 'C';
                    if (write(fds[1], &mark, 1) != 1)
                        _exit(6);
                    sqlite3_exec(raw, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr);
                }
                sqlite3_close(raw);
            });
        }
        for (int i = 0;; ++i) {
            if (writer.beginTransaction() != 0)
                _exit(3);
            for (int k = 0; k < kPerRound; ++k) {
                FileMetaInfo f =
                    fileRec(i * kPerRound + k + 1, 1, QString("k/%1/%2.txt").arg(i).arg(QString(200, 'x')));
                writer.addPendingFileRecord(kUser, &f);
                if (c.at == KillAt::InsideTransaction && i == c.round && k == kPerRound / 2)
                    raise(SIGKILL);
            }
            writer.setValue("rounds", i + 1);
            if (writer.commitTransaction() != 0)
                _exit(4);
            if (c.at == KillAt::AfterCommit && i == c.round)
                raise(SIGKILL);
            const char mark = 'R';
            if (write(fds[1], &mark, 1) != 1)
                _exit(7);
        }
    }
    close(fds[1]);
    int rounds = 0;
    int checkpoints = 0;
    for (char mark = 0; read(fds[0], &mark, 1) == 1;) {
        rounds += mark == 'R';
        checkpoints += mark == 'C';
        // The kill lands right as a checkpoint of round c.round starts.
        if (c.at == KillAt::DuringCheckpoint && rounds >= c.round && mark == 'C') {
            kill(child, SIGKILL);
            break;
        }
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    for (char mark = 0; read(fds[0], &mark, 1) == 1;)
        rounds += mark == 'R';
    close(fds[0]);
    if (c.at == KillAt::DuringCheckpoint) {
        EXPECT_GT(checkpoints, 0);
    }

    open();  // fails on a damaged file (the layer's quick check)
    QVariant stored;
    const int found = db->getValue("rounds", stored);
    ASSERT_TRUE(found == 0 || c.round == 0) << found;  // none before the first commit
    const int committed = found == 0 ? stored.toInt() : 0;
    if (c.at == KillAt::DuringCheckpoint) {
        EXPECT_GE(committed, rounds);
        EXPECT_LE(committed, rounds + 1);
    } else {
        EXPECT_EQ(c.at == KillAt::AfterCommit ? c.round + 1 : c.round, committed);
    }
    DbFolderList folders;
    DbFileList files;
    ASSERT_EQ(0, db->getRecordedTree(kUser, folders, files));
    EXPECT_EQ(size_t(committed) * kPerRound, files.size());
    // Once more after a clean close: everything copied into the file.
    db.reset();
    EXPECT_FALSE(QFile::exists(dbPath() + "-wal"));
    open();
    ASSERT_EQ(0, db->getRecordedTree(kUser, folders, files));
    EXPECT_EQ(size_t(committed) * kPerRound, files.size());
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledWalWriter,
    ::testing::Values(KillCase{KillAt::InsideTransaction, 0}, KillCase{KillAt::InsideTransaction, 3},
                      KillCase{KillAt::InsideTransaction, 25}, KillCase{KillAt::AfterCommit, 0},
                      KillCase{KillAt::AfterCommit, 4}, KillCase{KillAt::AfterCommit, 30},
                      KillCase{KillAt::DuringCheckpoint, 2}, KillCase{KillAt::DuringCheckpoint, 12},
                      KillCase{KillAt::DuringCheckpoint, 28}),
    [](const ::testing::TestParamInfo<KillCase>& info) {
        const char* at = info.param.at == KillAt::InsideTransaction ? "InsideTransaction"
                         : info.param.at == KillAt::AfterCommit     ? "AfterCommit"
                                                                    : "DuringCheckpoint";
        return std::string(at) + "Of" + std::to_string(info.param.round);
    });
