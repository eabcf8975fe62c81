/*
 * These tests run setConfig and getConfig against real INI files in temporary directories and
 * check the text read back, the return values, the bytes on disk and the permission bits. Most
 * reads go through readKey, which also checks that the returned count agrees with the text. An
 * explicit path is passed except where a null path selects the default file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/support/TempDir.h"
#include "kdutils/Config.h"

namespace {

std::wstring W(const QString& s) {
    return s.toStdWString();
}

std::wstring readKey(const wchar_t* section, const wchar_t* key, const std::wstring& file,
                     unsigned long size = 261) {
    // The '#' fill means that a terminator found in the buffer was written by getConfig. The extra
    // element lies beyond the size passed to the call.
    std::vector<wchar_t> buf(size + 1, L'#');
    const DWORD n = getConfig(section, key, buf.data(), size, file.c_str());
    // The count leaves out the terminator. EXPECT is needed here because gtest's ASSERT macros
    // work only in functions that return void.
    EXPECT_EQ(std::wstring(buf.data()).size(), size_t(n));
    return std::wstring(buf.data());
}

TEST(Config, RoundTripWithChineseValue) {
    kdtest::TempDir dir;
    const std::wstring file = W(dir.file("config.ini"));
    const std::wstring value = W(QString::fromUtf8("/home/用户/下载/tervio 安装包.run"));
    EXPECT_NE(setConfig(L"NewVer", L"TervioInstPackagPath", value.c_str(), file.c_str()), 0u);
    EXPECT_EQ(readKey(L"NewVer", L"TervioInstPackagPath", file), value);
    // Names match without regard to letter case.
    EXPECT_EQ(readKey(L"newver", L"terviOINSTPACKAGPATH", file), value);
    // The file is UTF-8 text and private to the user.
    EXPECT_EQ(
        kdtest::readAll(dir.file("config.ini")),
        QString::fromUtf8("[NewVer]\nTervioInstPackagPath=/home/用户/下载/tervio 安装包.run\n").toUtf8());
    struct stat st;
    // ASSERT stops the test when stat fails, since st would otherwise be read uninitialised.
    ASSERT_EQ(::stat(QFile::encodeName(dir.file("config.ini")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Config, MissingFileSectionOrKeyGivesEmptyText) {
    kdtest::TempDir dir;
    const std::wstring file = W(dir.file("config.ini"));
    // This read comes before the first write, so the file does not exist yet. The next line
    // creates it, which lets the later reads tell a missing section from a missing key.
    EXPECT_EQ(readKey(L"NewVer", L"TervioInstPackagPath", file), L"");
    ASSERT_NE(setConfig(L"A", L"k", L"v", file.c_str()), 0u);
    EXPECT_EQ(readKey(L"B", L"k", file), L"");
    EXPECT_EQ(readKey(L"A", L"other", file), L"");
    EXPECT_EQ(getConfig(L"A", L"k", nullptr, 10, file.c_str()), 0u);
}

TEST(Config, NullValueRemovesTheKeyAndKeepsTheRest) {
    kdtest::TempDir dir;
    // The comment, the blank line, the spaces around '=' and the quotes are there on purpose:
    // reading strips the spaces and quotes, while rewriting must leave them all untouched.
    const QString path = dir.write("config.ini",
                                   "; settings\n[First]\nkeep = 1\n\n[NewVer]\nTervioInstPackagPath=/tmp/x\n"
                                   "Other=\"quoted value\"\n[Last]\nz=26\n");
    const std::wstring file = W(path);
    EXPECT_EQ(readKey(L"NewVer", L"Other", file), L"quoted value");
    EXPECT_EQ(readKey(L"First", L"keep", file), L"1");
    EXPECT_NE(setConfig(L"NewVer", L"TervioInstPackagPath", nullptr, file.c_str()), 0u);
    EXPECT_EQ(readKey(L"NewVer", L"TervioInstPackagPath", file), L"");
    EXPECT_EQ(
        kdtest::readAll(path),
        QByteArray("; settings\n[First]\nkeep = 1\n\n[NewVer]\nOther=\"quoted value\"\n[Last]\nz=26\n"));
    // Removing what is not there changes nothing.
    EXPECT_NE(setConfig(L"Nope", L"k", nullptr, file.c_str()), 0u);
    // A new key goes to the end of its section, a new section to the end of the file.
    EXPECT_NE(setConfig(L"first", L"added", L"2", file.c_str()), 0u);
    // An empty value is not a null one: it stores "k=" instead of removing the key.
    EXPECT_NE(setConfig(L"New", L"k", L"", file.c_str()), 0u);
    // "added=2" lands before the blank line that closes [First], and the new section gets a blank
    // line of its own in front.
    EXPECT_EQ(kdtest::readAll(path),
              QByteArray("; settings\n[First]\nkeep = 1\nadded=2\n\n[NewVer]\nOther=\"quoted "
                         "value\"\n[Last]\nz=26\n\n[New]\nk=\n"));
}

TEST(Config, LongValueIsCutToTheBuffer) {
    kdtest::TempDir dir;
    const std::wstring file = W(dir.file("config.ini"));
    ASSERT_NE(setConfig(L"S", L"k", L"abcdefghij", file.c_str()), 0u);
    // The size includes the terminator, so 4 leaves room for "abc" and the ten-character value
    // needs 11.
    EXPECT_EQ(readKey(L"S", L"k", file, 4), L"abc");
    EXPECT_EQ(readKey(L"S", L"k", file, 11), L"abcdefghij");
    wchar_t one[1] = {L'#'};
    EXPECT_EQ(getConfig(L"S", L"k", one, 1, file.c_str()), 0u);
    EXPECT_EQ(one[0], L'\0');
}

TEST(Config, DefaultFileIsPerUserAndPrivate) {
    kdtest::TempDir dir;
    // First use in this process decides the default path.
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + "cfg").constData(), 1), 0);
    const QString expected = dir.path() + "cfg/tervio/config.ini";
    // Going on with a different path would make the write below change whatever file that path
    // names, hence ASSERT.
    ASSERT_EQ(defaultConfigFilePath(), expected);
    // The test creates neither cfg nor cfg/tervio, so setConfig has to make the directories
    // itself.
    EXPECT_NE(setConfig(L"NewVer", L"TervioInstPackagPath", L"/tmp/pkg.run", nullptr), 0u);
    wchar_t buf[64];
    EXPECT_EQ(getConfig(L"NewVer", L"TervioInstPackagPath", buf, 64, nullptr), 12u);
    EXPECT_EQ(std::wstring(buf), L"/tmp/pkg.run");
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(dir.path() + "cfg/tervio").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(expected).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

namespace {

TEST(Config, ConcurrentWritesKeepEveryKey) {
    kdtest::TempDir dir;
    const std::wstring file = W(dir.file("config.ini"));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop changes it while threads run; file can be a
        // reference because it outlives the joins.
        threads.emplace_back([&file, i] {
            for (int j = 0; j < 10; ++j) {
                const std::wstring key = L"k" + std::to_wstring(i) + L"_" + std::to_wstring(j);
                // Every call adds a different key to the same file, so overlapping rewrites would
                // drop some of the 80 keys. The result is ignored because a lost key shows up in
                // the reads below.
                setConfig(L"S", key.c_str(), L"v", file.c_str());
            }
        });
    }
    // Joining must come before the reads, and destroying a thread that is still joinable would end
    // the process.
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 10; ++j) {
            const std::wstring key = L"k" + std::to_wstring(i) + L"_" + std::to_wstring(j);
            EXPECT_EQ(readKey(L"S", key.c_str(), file), L"v");
        }
    }
}

}  // namespace
