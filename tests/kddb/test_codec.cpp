// The encrypted file: an independent reading of the page format, wrong pass phrases, damaged
// files, the journal, and a process killed while it writes.

#include <openssl/evp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QSignalSpy>

#include <chrono>
#include <cstring>
#include <thread>

#include "DbFixture.h"
#include "IndependentCodec.h"
#include "kdcodec/PageCodec.h"

using namespace kddbtest;
using namespace kddbtest::independent;

// Judges the page codec by a second implementation of the same ciphers kept for the tests, then
// judges whole database files written through it. The PageFormat cases call kddb::PageCodec on
// plain buffers and compare the result with the unqualified rc4, deriveKey and encryptPage, which
// come from the independent namespace. The fixture cases write records through db and look at the
// bytes on disk, which is why several of them call db.reset() before reading the file and open a
// new accessor afterwards.
TEST(PageFormat, Rc4OfTheTestReadsLikeThePublishedVector) {
    // The RC4 of the test against the published vector (key "Key", text "Plaintext").
    EXPECT_EQ(QByteArray::fromHex("BBF316E8D940AF0AD3"), rc4("Key", "Plaintext"));
    unsigned char data[9];
    std::memcpy(data, "Plaintext", 9);
    // The cipher works in place, so the text is copied into a buffer first and the result is read
    // from the same nine bytes, without a terminating zero.
    kddb::PageCodec::rc4(reinterpret_cast<const unsigned char*>("Key"), 3, data, 9);
    EXPECT_EQ(QByteArray::fromHex("BBF316E8D940AF0AD3"), bytes(data, 9));
}

TEST(PageFormat, KeyDerivationMatchesTheIndependentOne) {
    // The phrases lie on both sides of the 16-byte key length: "kedv5t" has 6 bytes and the last
    // one has 40, so the treatment of a phrase longer than the key is compared too.
    for (const QByteArray& phrase : {QByteArray("kedv5t"), QByteArray(""), QByteArray(40, 'x')}) {
        unsigned char key[16];
        kddb::PageCodec::deriveKey(phrase, key);
        EXPECT_EQ(deriveKey(phrase), bytes(key, 16)) << phrase.toStdString();
    }
}

TEST(PageFormat, SamePlainPageDiffersByPageNumber) {
    kddb::PageCodec codec("tst4ab");
    kddb::CodecScratch sc;
    unsigned char plain[1024] = {0}, a[1024], b[1024], back[1024];
    std::memset(plain, 'q', sizeof(plain));
    ASSERT_TRUE(codec.encryptPage(sc, 2, plain, a, 1024));
    // Key, scratch and plain text are those of the call before; only the page number differs, so
    // unequal output shows that the number enters the encryption.
    ASSERT_TRUE(codec.encryptPage(sc, 3, plain, b, 1024));
    EXPECT_NE(0, std::memcmp(a, b, 1024));
    ASSERT_TRUE(codec.decryptPage(sc, 3, b, back, 1024));
    EXPECT_EQ(0, std::memcmp(plain, back, 1024));
}

TEST(PageFormat, OneScratchKeepsEveryPageInItsOwnForm) {
    // One file's scratch meets pages whose numbers share a slot of its page-key store, both
    // directions, the stream cipher in between and a second codec (another key): every page comes
    // out as the independent cipher has it.
    const QByteArray phrases[] = {"tst4ab", "other-phrase"};
    kddb::PageCodec codecs[] = {kddb::PageCodec(phrases[0]), kddb::PageCodec(phrases[1])};
    const quint32 slotCount = quint32(kddb::CodecScratch::kPageKeySlots);
    // 1, 1 + slotCount and 1 + 2 * slotCount leave the same remainder when divided by slotCount,
    // as do 7 and 7 + slotCount. Page 1 returns after two others of its remainder, so its key must
    // be right again after the slot was used for them.
    const quint32 pages[] = {1, 2, 1 + slotCount, 2, 1 + 2 * slotCount, 1, 7, 7 + slotCount};
    kddb::CodecScratch sc;
    QByteArray plain(1024, 0);
    for (int round = 0; round < 3; ++round) {
        for (const quint32 pageNo : pages) {
            // The codec alternates by page and round: page 1 uses codec 1 in round 0, codec 0 in
            // round 1 and codec 1 again in round 2. A page key remembered under the page number
            // alone would therefore be taken for the wrong phrase and fail the comparison.
            const int which = int((pageNo + quint32(round)) % 2);
            const QByteArray key = deriveKey(phrases[which]);
            for (int i = 0; i < plain.size(); ++i)
                plain[i] = char(pageNo * 31 + quint32(i) + quint32(round));
            QByteArray out(1024, 0);
            ASSERT_TRUE(codecs[which].encryptPage(sc, pageNo,
                                                  reinterpret_cast<const unsigned char*>(plain.constData()),
                                                  reinterpret_cast<unsigned char*>(out.data()), 1024));
            EXPECT_EQ(encryptPage(key, pageNo, plain), out) << pageNo << " round " << round;
            QByteArray back(1024, 0);
            ASSERT_TRUE(codecs[which].decryptPage(sc, pageNo,
                                                  reinterpret_cast<const unsigned char*>(out.constData()),
                                                  reinterpret_cast<unsigned char*>(back.data()), 1024));
            EXPECT_EQ(plain, back) << pageNo << " round " << round;
            // The stream's output is not compared. The call is there to use the shared scratch
            // between two pages, so that state left behind by it would spoil the next page.
            unsigned char stream[40] = {0};
            ASSERT_TRUE(codecs[which].applyStream(sc, pageNo, stream, sizeof(stream)));
        }
    }
}

TEST_F(DbFixture, FileDecryptsPageByPageAndOpensWithPlainSqlite) {
    for (int i = 0; i < 300; ++i) {
        FileMetaInfo f = fileRec(i + 1, 1, QString("dir/file-%1.txt").arg(i));
        ASSERT_EQ(0, db->saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 1));
    }
    ASSERT_EQ(0, db->setValue("accessToken", QString("TOKEN-PLAINTEXT-MARK")));
    // Closing comes before the raw read: when the last connection to a database with a write-ahead
    // log closes, SQLite copies the log into the main file, and only the main file is read here.
    db.reset();

    const QByteArray raw = kdtest::readAll(dbPath());
    ASSERT_GT(raw.size(), 4 * 1024);
    // The loop below cuts the file into pieces of 1024 bytes, so a length that is no multiple
    // would leave a short last page.
    ASSERT_EQ(0, raw.size() % 1024);
    // The length 16 is given because the header string ends in a zero byte that belongs to it.
    EXPECT_NE(QByteArray("SQLite format 3\0", 16), raw.left(16));
    EXPECT_EQ(-1, raw.indexOf("TOKEN-PLAINTEXT-MARK"));
    EXPECT_EQ(-1, raw.indexOf("file-17"));

    const QByteArray key = deriveKey("tst4ab");
    QByteArray plain;
    // SQLite counts pages from 1, and the number is part of the encryption: offset 0 is page 1,
    // offset 2048 is page 3.
    for (int off = 0; off < raw.size(); off += 1024)
        plain += decryptPage(key, quint32(off / 1024 + 1), raw.mid(off, 1024));
    ASSERT_EQ(QByteArray("SQLite format 3\0", 16), plain.left(16));
    EXPECT_EQ(4, quint8(plain[16]));  // page size 1024, big-endian
    EXPECT_EQ(0, quint8(plain[17]));
    EXPECT_EQ(0, quint8(plain[20]));  // no reserved bytes per page
    const QString out = m_dir.file("plain.db");
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(plain.size(), f.write(plain));
    f.close();

    EXPECT_EQ("300", queryPlain(out, "SELECT count(*) FROM kd_files WHERE user_id = 1001 AND status = 0"));
    EXPECT_EQ("TOKEN-PLAINTEXT-MARK",
              queryPlain(out, "SELECT value FROM kd_global_setting WHERE key = 'accessToken'"));
    // The count touches only part of the file; the integrity check walks the tables and indexes as
    // well, so a page decrypted wrongly elsewhere would show here.
    EXPECT_EQ("ok", queryPlain(out, "PRAGMA integrity_check"));
}

TEST_F(DbFixture, WrongPassPhraseOrPlainFileIsAClearError) {
    FileMetaInfo f = fileRec(1, 1, "a.txt");
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &f));
    db.reset();
    const QByteArray before = kdtest::readAll(dbPath());

    kddb::DbOptions wrong = options();
    wrong.passPhrase = "nope9x";
    kddb::SqliteDbAccessor other(wrong);
    EXPECT_EQ(-65, other.openResult());
    // The spy can attach only once the accessor exists, so it counts the signals sent from
    // openUser onwards, not those of the constructor.
    QSignalSpy relogin(&other, &IDBAccessor::reloginSignal);
    other.openUser(kUser);
    FileMetaInfo out;
    EXPECT_EQ(-65, other.findPathRecord(P("a.txt"), out));
    DbFolderList folders;
    DbFileList files;
    EXPECT_EQ(-65, other.getRecordedTree(kUser, folders, files));
    EXPECT_EQ(-65, other.addPendingFileRecord(kUser, &f));
    ASSERT_EQ(1, relogin.count());  // once, not per call
    EXPECT_EQ(-65, relogin.at(0).at(0).toInt());
    EXPECT_EQ(before, kdtest::readAll(dbPath()));  // nothing written

    kddb::DbOptions plain = options();
    plain.encrypted = false;
    EXPECT_EQ(-65, kddb::SqliteDbAccessor(plain).openResult());

    // A plain SQLite file is not read as an empty encrypted one either.
    const QString plainPath = m_dir.file("plain.db");
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(plainPath.toUtf8().constData(), &raw));
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(raw, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr));
    sqlite3_close(raw);
    kddb::DbOptions enc = options();
    enc.path = plainPath;
    EXPECT_EQ(-65, kddb::SqliteDbAccessor(enc).openResult());
}

TEST_F(DbFixture, DamagedFileIsAClearError) {
    for (int i = 0; i < 200; ++i) {
        FileMetaInfo f = fileRec(i + 1, 1, QString("d/%1.txt").arg(i));
        ASSERT_EQ(0, db->saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 1));
    }
    db.reset();
    const QByteArray good = kdtest::readAll(dbPath());
    // The format carries no checksum: a damaged page shows when its content no longer makes a
    // valid page, which the check at open finds for any page of the tree.
    for (int page : {1, 2, int(good.size() / 2048), int(good.size() / 1024)}) {
        SCOPED_TRACE(page);
        // Each round starts from the intact copy, so damage never adds up. The pages are the
        // first, the second, one halfway and the last: in a file of 100 pages, 102400 / 2048 gives
        // 50 and 102400 / 1024 gives 100.
        QByteArray bad = good;
        for (int i = 0; i < 1024; ++i)
            bad[(page - 1) * 1024 + i] = char((i * 131 + page) & 0xFF);
        QFile f(dbPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bad);
        f.close();
        EXPECT_EQ(-65, kddb::SqliteDbAccessor(options()).openResult());
    }
}

TEST_F(DbFixture, UnreadableFileIsMovedAsideAndANewOneStarts) {
    FileMetaInfo f = fileRec(1, 1, "a.txt");
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &f));
    db.reset();
    kddb::DbOptions wrong = options();
    wrong.passPhrase = "nope9x";
    const QByteArray before = kdtest::readAll(dbPath());
    // The accessor is a temporary and is gone at the end of this statement, so no connection holds
    // the file when it is moved.
    ASSERT_EQ(-65, kddb::SqliteDbAccessor(wrong).openResult());
    // An earlier damaged file, and a journal that belongs to this one.
    m_dir.write("Kedvault.db.damaged", "earlier");
    m_dir.write("Kedvault.db-journal", "journal");
    m_dir.write("Kedvault.db-wal", "log");  // a log beside a new file would be read as part of it
    m_dir.write("Kedvault.db-shm", "index");

    QString keptAs;
    // The name ending in ".damaged" is already taken, so the next free one gets "-2". The
    // companion files must take the new base name too, or SQLite would no longer find them beside
    // the file they belong to.
    ASSERT_EQ(0, kddb::setAsideUnreadableDatabase(dbPath(), &keptAs));
    EXPECT_EQ(dbPath() + ".damaged-2", keptAs);
    EXPECT_EQ(before, kdtest::readAll(keptAs));  // kept as it was
    EXPECT_EQ(QByteArray("journal"), kdtest::readAll(keptAs + "-journal"));
    EXPECT_EQ(QByteArray("log"), kdtest::readAll(keptAs + "-wal"));
    EXPECT_EQ(QByteArray("index"), kdtest::readAll(keptAs + "-shm"));
    EXPECT_EQ(QByteArray("earlier"), kdtest::readAll(dbPath() + ".damaged"));
    EXPECT_FALSE(QFile::exists(dbPath()));
    EXPECT_FALSE(QFile::exists(dbPath() + "-journal"));
    EXPECT_FALSE(QFile::exists(dbPath() + "-wal"));
    EXPECT_FALSE(QFile::exists(dbPath() + "-shm"));
    // The phrase that failed above now opens without error, because there is no old file left for
    // it to contradict.
    kddb::SqliteDbAccessor fresh(wrong);
    EXPECT_EQ(0, fresh.openResult());
    fresh.openUser(kUser);
    FileMetaInfo out;
    EXPECT_EQ(KD_RECORD_NOT_FOUND, fresh.findPathRecord(P("a.txt"), out));

    // Nothing to move: a clear failure.
    EXPECT_EQ(KD_DB_FAILED, kddb::setAsideUnreadableDatabase(m_dir.file("none.db")));
}

namespace {
// A file written with the rollback journal.
class JournalDbFixture : public DbFixture {
protected:
    // m_wal is set before the base SetUp runs, since the database is ready for use once that
    // returns and a later change would miss it.
    void SetUp() override {
        m_wal = false;
        DbFixture::SetUp();
    }
};
}  // namespace

TEST_F(JournalDbFixture, JournalHoldsNoPlainPage) {
    // This value and the file records are committed before the transaction starts, so they are
    // part of the old page images that the journal has to save.
    ASSERT_EQ(0, db->setValue("marker", QString("JOURNAL-PLAINTEXT-MARK")));
    for (int i = 0; i < 50; ++i) {
        FileMetaInfo f = fileRec(i + 1, 1, QString("j/JOURNALNAME-%1.txt").arg(i));
        ASSERT_EQ(0, db->saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 1));
    }
    // Inside a transaction the journal holds the old images of the changed pages.
    ASSERT_EQ(0, db->beginTransaction());
    ASSERT_EQ(0, db->setValue("marker", QString("changed")));
    ASSERT_EQ(0, db->removeRecordsUnderPath(P("j/")));
    // The journal is read while the transaction is still open; after the commit it no longer has
    // to hold these images. The size check makes sure that the searches below run over at least a
    // page of content.
    const QByteArray journal = kdtest::readAll(dbPath() + "-journal");
    ASSERT_GT(journal.size(), 1024);
    EXPECT_EQ(-1, journal.indexOf("JOURNAL-PLAINTEXT-MARK"));
    EXPECT_EQ(-1, journal.indexOf("JOURNALNAME"));
    EXPECT_EQ(-1, journal.indexOf("SQLite format 3"));
    ASSERT_EQ(0, db->commitTransaction());
    QVariant v;
    ASSERT_EQ(0, db->getValue("marker", v));
    EXPECT_EQ("changed", v.toString());
}

TEST_F(DbFixture, KilledWriterLeavesLastCommittedStateReadable) {
    // An SQLite connection must not be carried across fork, so the parent closes its own first and
    // the child opens another.
    db.reset();
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        kddb::SqliteDbAccessor writer(options());
        writer.openUser(kUser);
        for (int i = 0;; ++i) {
            // Each round rewrites many pages in one transaction, so that a kill lands inside one.
            writer.beginTransaction();
            for (int k = 0; k < 50; ++k) {
                // Ids and paths never repeat between rounds: round 2 with k = 3 gives id 104 and
                // k/2/3.txt. Each committed round thus adds exactly 50 records.
                FileMetaInfo f = fileRec(i * 50 + k + 1, 1, QString("k/%1/%2.txt").arg(i).arg(k));
                writer.addPendingFileRecord(kUser, &f);
            }
            // The counter is written in the same transaction as the 50 files, so both are kept or
            // both are lost. The last check of the test rests on this.
            writer.setValue("rounds", i + 1);
            if (writer.commitTransaction() != 0)
                _exit(3);
            // A round is reported only after its commit returned 0, so every number the parent
            // reads stands for a committed round.
            const int done = i + 1;
            if (write(fds[1], &done, sizeof(done)) != sizeof(done))
                _exit(4);
        }
    }
    // The parent gives up its copy of the write end; otherwise the draining loop below would wait
    // forever instead of seeing the end of the pipe.
    close(fds[1]);
    int last = 0;
    while (last < 8) {
        int v = 0;
        // If the child stops early, read returns 0 and the test fails here instead of hanging.
        ASSERT_EQ(ssize_t(sizeof(v)), read(fds[0], &v, sizeof(v)));
        last = v;
    }
    // SIGKILL cannot be caught, so the child gets no chance to roll back or close. Waiting for it
    // ensures that it is gone before the file is opened again.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Rounds reported after our last read may also have committed.
    int v = 0;
    while (read(fds[0], &v, sizeof(v)) == ssize_t(sizeof(v)))
        last = v;
    close(fds[0]);

    open();
    QVariant rounds;
    ASSERT_EQ(0, db->getValue("rounds", rounds));
    EXPECT_GE(rounds.toInt(), last);
    // One round more than reported is allowed: with last = 8 the child may have committed round 9
    // and died before writing to the pipe.
    EXPECT_LE(rounds.toInt(), last + 1);
    DbFolderList folders;
    DbFileList files;
    ASSERT_EQ(0, db->getRecordedTree(kUser, folders, files));
    // With 9 rounds there must be 450 files; part of an unfinished round would break the equality.
    EXPECT_EQ(size_t(rounds.toInt()) * 50, files.size());
}
