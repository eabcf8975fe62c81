// The rollback journal that a killed writer leaves behind: in the page codec's journal form, so
// that SQLite built with the codec rolls it back as well as this layer does, and the other way
// round.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>

#include "DbFixture.h"
#include "IndependentCodec.h"
#include "kdcodec/JournalCodec.h"
#include "kdcodec/PageCodec.h"

using namespace kddbtest;
using namespace kddbtest::independent;

namespace {

constexpr int kSeeded = 3000;
const QByteArray kPhrase = "tst4ab";

const QString kLongName(300, 'n');

// Commits the records the killed transaction replaces (several times as many pages as SQLite's
// page cache holds), and the marker "before".
void seed(kddb::SqliteDbAccessor& db) {
    ASSERT_EQ(0, db.beginTransaction());
    for (int i = 0; i < kSeeded; ++i) {
        FileMetaInfo f = fileRec(i + 1, 1, QString("seed/%1/%2.txt").arg(i).arg(kLongName));
        ASSERT_EQ(0, db.addPendingFileRecord(kUser, &f));
    }
    ASSERT_EQ(0, db.setValue("marker", QString("before")));
    ASSERT_EQ(0, db.commitTransaction());
}

// Opens a transaction that changes every page of the seeded records, far more than SQLite's page
// cache holds (so that changed pages reach the database file before the commit, and the journal
// is synced in several parts), and leaves it open; false when a step fails.
bool beginLargeTransaction(kddb::SqliteDbAccessor& writer) {
    if (writer.beginTransaction() != 0 || writer.setValue("marker", QString("during")) != 0 ||
        writer.removeRecordsUnderPath(P("seed/")) != 0)
        return false;
    for (int i = 0; i < 1000; ++i) {
        FileMetaInfo f = fileRec(100000 + i, 1, QString("new/%1/%2.txt").arg(i).arg(kLongName));
        if (writer.addPendingFileRecord(kUser, &f) != 0)
            return false;
    }
    return true;
}

// A child process is killed by SIGKILL inside the large transaction, leaving a hot journal.
void killInsideALargeTransaction(const kddb::DbOptions& options) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kddb::SqliteDbAccessor writer(options);
        if (writer.openResult() != 0)
            _exit(2);
        writer.openUser(kUser);
        if (!beginLargeTransaction(writer))
            _exit(3);
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
}

#ifdef KD_CODEC_SQLITE_READER
// Runs SQLite built with the AES-128 page codec on |db| with the pass phrase and |sql|; its output
// lines (one per row, or "error: ..." per failed statement).
QStringList codecSqlite(const QString& db, const QStringList& sql) {
    QProcess p;
    p.start(
        QStringLiteral(KD_CODEC_SQLITE_READER),
        QStringList{"file:" + db + "?cipher=aes128cbc&legacy=1&key=" + QString::fromLatin1(kPhrase)} + sql);
    if (!p.waitForFinished(300000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {"reader failed: " + QString::fromUtf8(p.readAllStandardError())};
    return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}
#endif

void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(data.size(), f.write(data));
}

// The database of a killed writer, opened through the layer; written with the rollback journal.
class HotJournal : public DbFixture {
protected:
    void SetUp() override {
        m_wal = false;
        DbFixture::SetUp();
    }
    // Opens the file with its hot journal: the journal is played back and the seeded state is
    // there again.
    void expectRolledBackThroughTheLayer() {
        open();
        EXPECT_FALSE(QFile::exists(dbPath() + "-journal"));
        QVariant marker;
        ASSERT_EQ(0, db->getValue("marker", marker));
        EXPECT_EQ("before", marker.toString().toStdString());
        DbFolderList folders;
        DbFileList files;
        ASSERT_EQ(0, db->getRecordedTree(kUser, folders, files));
        EXPECT_EQ(size_t(kSeeded), files.size());
    }
};

}  // namespace

TEST(JournalForm, ChecksumSamplesEvery200thByteFromTheEnd) {
    QByteArray page(1024, 0);
    for (int i : {0, 24, 224, 424, 624, 824, 1023})
        page[i] = char(i % 251 + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(page.constData());
    EXPECT_EQ(recordChecksum(0, page), kddb::JournalCodec::checksumSamples(p, 1024));
    // Bytes 824, 624, 424, 224 and 24; neither byte 0 nor the last one.
    EXPECT_EQ(72u + 123u + 174u + 225u + 25u, kddb::JournalCodec::checksumSamples(p, 1024));
}

TEST_F(HotJournal, OfAKilledWriterPlaysBackWithTheIndependentReader) {
    seed(*db);
    db.reset();
    const QByteArray before = kdtest::readAll(dbPath());
    killInsideALargeTransaction(options());
    const QByteArray journal = kdtest::readAll(dbPath() + "-journal");
    QByteArray file = kdtest::readAll(dbPath());
    ASSERT_GT(journal.size(), 1024);
    ASSERT_NE(before, file);  // pages of the transaction reached the file
    EXPECT_EQ(-1, journal.indexOf("seed/1"));
    EXPECT_EQ(-1, journal.indexOf("nnnnnnnn"));
    EXPECT_EQ(-1, journal.indexOf("SQLite format 3"));

    // SQLite built with the codec: every record of the synced parts carries its checksum over
    // the encrypted image, and writing the images back gives the file as it was, byte for byte.
    const Playback p = playBackHotJournal(journal, file);
    EXPECT_GE(p.segments, 2);
    EXPECT_GT(p.records, 0);
    EXPECT_EQ(0, p.badChecksum);
    EXPECT_TRUE(file == before) << file.size() << " bytes, before " << before.size();
    const QString plainPath = m_dir.file("independent.db");
    const QByteArray key = deriveKey(kPhrase);
    writeFile(plainPath,
              mapPages(file, 1024, [&](quint32 n, const QByteArray& pg) { return decryptPage(key, n, pg); }));
    EXPECT_EQ("ok", queryPlain(plainPath, "PRAGMA integrity_check").toStdString());
    EXPECT_EQ(std::to_string(kSeeded), queryPlain(plainPath, "SELECT count(*) FROM kd_files").toStdString());
    EXPECT_EQ(
        "before",
        queryPlain(plainPath, "SELECT value FROM kd_global_setting WHERE key = 'marker'").toStdString());

    // This layer rolls the same files back too.
    expectRolledBackThroughTheLayer();
}

// The same transaction given up by the process itself is played back from the same journal.
TEST_F(HotJournal, LargeTransactionGivenUpRestoresTheFileByteForByte) {
    seed(*db);
    const QByteArray opened = kdtest::readAll(dbPath());
    ASSERT_TRUE(beginLargeTransaction(*db));
    ASSERT_NE(opened, kdtest::readAll(dbPath()));
    ASSERT_EQ(0, db->rollbackTransaction());
    EXPECT_FALSE(QFile::exists(dbPath() + "-journal"));
    EXPECT_TRUE(kdtest::readAll(dbPath()) == opened);
    db.reset();
    expectRolledBackThroughTheLayer();
}

// A hot journal in the codec's form made independently (the journal of stock SQLite with every
// image encrypted and its checksum taken over the encrypted image), and one in the stream form of
// an earlier build of this layer: both roll back through the layer.
TEST_F(HotJournal, InTheCodecsFormRollsBackThroughTheLayer) {
    db.reset();
    kddb::DbOptions plain = options();
    plain.encrypted = false;
    plain.path = m_dir.file("plain.db");
    {
        kddb::SqliteDbAccessor writer(plain);
        ASSERT_EQ(0, writer.openResult());
        writer.openUser(kUser);
        seed(writer);
    }
    const QByteArray before = kdtest::readAll(plain.path);
    killInsideALargeTransaction(plain);
    const QByteArray plainFile = kdtest::readAll(plain.path);
    const QByteArray plainJournal = kdtest::readAll(plain.path + "-journal");
    ASSERT_NE(before, plainFile);
    ASSERT_GT(plainJournal.size(), 1024);

    const QByteArray key = deriveKey(kPhrase);
    const auto encrypt = [&](quint32 n, const QByteArray& page) { return encryptPage(key, n, page); };
    const auto decrypt = [&](quint32 n, const QByteArray& page) { return decryptPage(key, n, page); };
    QByteArray streamJournal = plainJournal;
    {
        kddb::PageCodec codec(kPhrase);
        kddb::CodecScratch scratch;
        ASSERT_TRUE(codec.applyStream(scratch, 0, reinterpret_cast<unsigned char*>(streamJournal.data()),
                                      size_t(streamJournal.size())));
    }
    const std::pair<const char*, QByteArray> journals[] = {
        {"codec form", mapJournalImages(plainJournal, encrypt)},
        {"stream form", streamJournal},
    };
    for (const auto& j : journals) {
        SCOPED_TRACE(j.first);
        writeFile(dbPath(), mapPages(plainFile, 1024, encrypt));
        writeFile(dbPath() + "-journal", j.second);
        expectRolledBackThroughTheLayer();
        db.reset();
        const QString check = m_dir.file("check.db");
        writeFile(check, mapPages(kdtest::readAll(dbPath()), 1024, decrypt));
        EXPECT_EQ("ok", queryPlain(check, "PRAGMA integrity_check").toStdString());
    }
}

// SQLite built with the codec rolls back the hot journal of a killed writer of this layer, and
// this layer reads what that build wrote.
TEST_F(HotJournal, RollsBackInSqliteBuiltWithTheCodec) {
#ifndef KD_CODEC_SQLITE_READER
    GTEST_SKIP()
        << "no SQLite with the AES-128 page codec here (KD_SQLITE3MC_DIR, scripts/fetch-sqlite3mc.sh)";
#else
    seed(*db);
    db.reset();
    const QByteArray before = kdtest::readAll(dbPath());
    killInsideALargeTransaction(options());
    ASSERT_TRUE(QFile::exists(dbPath() + "-journal"));
    ASSERT_NE(before, kdtest::readAll(dbPath()));

    const QStringList out =
        codecSqlite(dbPath(), {"PRAGMA integrity_check", "SELECT count(*) FROM kd_files",
                               "SELECT value FROM kd_global_setting WHERE key = 'marker'"});
    EXPECT_EQ("ok\n" + std::to_string(kSeeded) + "\nbefore", out.join('\n').toStdString());
    EXPECT_FALSE(QFile::exists(dbPath() + "-journal"));
    EXPECT_TRUE(kdtest::readAll(dbPath()) == before);

    EXPECT_TRUE(
        codecSqlite(dbPath(), {"UPDATE kd_global_setting SET value = 'codec build' WHERE key = 'marker'"})
            .isEmpty());
    open();
    QVariant marker;
    ASSERT_EQ(0, db->getValue("marker", marker));
    EXPECT_EQ("codec build", marker.toString().toStdString());
#endif
}

// The hot journal that a writer of the rollback journal left is played back when the file opens
// with the write-ahead log, which it then changes to.
TEST_F(HotJournal, PlaysBackBeforeTheFileChangesToTheLog) {
    seed(*db);
    db.reset();
    killInsideALargeTransaction(options());
    ASSERT_TRUE(QFile::exists(dbPath() + "-journal"));
    m_wal = true;
    expectRolledBackThroughTheLayer();
    EXPECT_TRUE(QFile::exists(dbPath() + "-wal"));
    const QByteArray key = deriveKey(kPhrase);
    EXPECT_EQ(2, quint8(decryptPage(key, 1, kdtest::readAll(dbPath()).left(1024))[18]));
}
