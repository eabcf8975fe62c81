/*
 * Writes archives with the zip writer and reads them back with a separate reader from the test
 * support code. An archive goes through create, add and close, and its content is examined only
 * after the close. The tests also fix which code each kind of bad input gives, and that a refused
 * entry does not spoil the archive. Each test works in a temporary folder of its own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>

#include "common/support/TempDir.h"
#include "common/support/ZipReader.h"
#include "kdutils/ZipWriter.h"

namespace {

// Callers use c_str() on the returned temporary, which is valid only until the end of that full
// expression; do not store the pointer.
std::wstring W(const QString& s) {
    return s.toStdWString();
}

using Entry = kdtest::ZipEntry;
using kdtest::readArchive;

QByteArray randomBytes(int size) {
    QByteArray data(size, '\0');
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    QRandomGenerator gen(42);
    for (int i = 0; i < size; ++i)
        data[i] = char(gen.bounded(256));
    return data;
}

TEST(ZipWriter, WritesDeflatedEntriesThatReadBack) {
    kdtest::TempDir dir;
    const QByteArray text = QByteArray("log line\n").repeated(10000);
    // The odd 17 bytes keep the size from being a multiple of a usual buffer size, so the last
    // read is a partial one.
    const QByteArray random = randomBytes(3 * 1048576 + 17);
    const QString a = dir.write("src/a.log", text);
    const QString b = dir.write(QString::fromUtf8("src/日志.bin"), random);
    const QString c = dir.write("src/empty", QByteArray());
    const QString archive = dir.file("out.zip");

    HZIP zip = CreateZip(W(archive).c_str(), nullptr);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(ZipAdd(zip, L"logs/a.log", W(a).c_str()), KD_ZIP_OK);
    EXPECT_EQ(ZipAdd(zip, W(QString::fromUtf8("日志.bin")).c_str(), W(b).c_str()), KD_ZIP_OK);
    EXPECT_EQ(ZipAdd(zip, L"empty", W(c).c_str()), KD_ZIP_OK);
    // A missing file and a folder both give KD_ZIP_NOFILE. The handle stays usable, and neither
    // name may appear among the three entries read back.
    EXPECT_EQ(ZipAdd(zip, L"missing", W(dir.file("src/missing")).c_str()), KD_ZIP_NOFILE);
    EXPECT_EQ(ZipAdd(zip, L"folder", W(dir.file("src")).c_str()), KD_ZIP_NOFILE);
    EXPECT_EQ(CloseZipZ(zip), KD_ZIP_OK);

    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(archive).constData(), &st), 0);
    // Only the owner may read or write the archive.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The text has 90000 bytes and a tenth of it is 9000. Stored uncompressed it would exceed the
    // limit, as the 4096 bytes for headers cannot make up the difference.
    EXPECT_LT(st.st_size, text.size() / 10 + random.size() + 4096);  // the text was compressed

    QMap<QString, Entry> entries;
    ASSERT_TRUE(readArchive(archive, entries));
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries.value("logs/a.log").data, text);
    EXPECT_EQ(entries.value(QString::fromUtf8("日志.bin")).data, random);
    EXPECT_TRUE(entries.contains("empty"));
    EXPECT_TRUE(entries.value("empty").data.isEmpty());
    // Holds for the empty file and for plain ASCII names too: no entry is merely stored or lacks
    // the UTF-8 mark.
    for (const Entry& e : entries) {
        EXPECT_EQ(e.method, Z_DEFLATED);
        EXPECT_TRUE(e.utf8Name);
        EXPECT_FALSE(e.encrypted);
    }
}

// The zip library has no encryption: a protected archive is refused, never written in the clear.
TEST(ZipWriter, PasswordIsRefused) {
    kdtest::TempDir dir;
    EXPECT_EQ(CreateZip(W(dir.file("p.zip")).c_str(), "pa55word"), nullptr);
    EXPECT_FALSE(QFile::exists(dir.file("p.zip")));
}

TEST(ZipWriter, BadArguments) {
    kdtest::TempDir dir;
    EXPECT_EQ(CreateZip(nullptr, nullptr), nullptr);
    // Missing parent folders are not created; the call fails.
    EXPECT_EQ(CreateZip(W(dir.file("no/such/folder.zip")).c_str(), nullptr), nullptr);
    EXPECT_EQ(ZipAdd(nullptr, L"a", L"b"), KD_ZIP_ARGS);
    EXPECT_EQ(CloseZipZ(nullptr), KD_ZIP_ARGS);
    // An empty password counts as none, unlike the real one refused above.
    HZIP zip = CreateZip(W(dir.file("x.zip")).c_str(), "");
    ASSERT_NE(zip, nullptr);
    // The arguments are checked before the source: "b" is no file of this test, yet the result is
    // KD_ZIP_ARGS and not KD_ZIP_NOFILE.
    EXPECT_EQ(ZipAdd(zip, nullptr, L"b"), KD_ZIP_ARGS);
    EXPECT_EQ(ZipAdd(zip, L"", L"b"), KD_ZIP_ARGS);
    // The close succeeds although both adds were refused. The end record is a 4-byte signature and
    // 18 zero bytes, 22 in all.
    EXPECT_EQ(CloseZipZ(zip), KD_ZIP_OK);
    // An archive without entries is just the end record.
    EXPECT_EQ(kdtest::readAll(dir.file("x.zip")), QByteArray("PK\x05\x06").append(18, '\0'));
}

}  // namespace
