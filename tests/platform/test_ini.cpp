#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "common/support/TempDir.h"
#include "platform/base/IniFile.h"

namespace {

TEST(IniFile, ReadsWithCaseInsensitiveNamesAndTrimmedValues) {
    kdtest::TempDir dir;
    const QString path =
        dir.write("a.ini",
                  "\xEF\xBB\xBF; comment\r\n[Main]\r\n  Key1 =  spaced value  \r\nquoted=\" x \"\r\n"
                  "empty=\r\n[Other]\r\nkey1=other\r\n");
    kdfs::IniFile ini(path);
    ASSERT_TRUE(ini.load());
    EXPECT_EQ(ini.value("main", "KEY1"), "spaced value");
    EXPECT_EQ(ini.value("Main", "quoted"), " x ");
    EXPECT_TRUE(ini.value("Main", "empty").isEmpty());
    EXPECT_FALSE(ini.value("Main", "empty").isNull());
    EXPECT_TRUE(ini.value("Main", "missing").isNull());
    EXPECT_TRUE(ini.value("Missing", "key1").isNull());
    EXPECT_EQ(ini.value("OTHER", "Key1"), "other");
}

TEST(IniFile, WritesAtomicallyPrivateAndKeepsOrder) {
    kdtest::TempDir dir;
    const QString path = dir.write("a.ini", "# top\n[S1]\nb=2\na=1\n\n[S2]\nc=3\n");
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    kdfs::IniFile ini(path);
    ASSERT_TRUE(ini.load());
    ini.setValue("s1", "B", QString::fromUtf8("二"));  // replaced in place, under the new spelling
    ini.setValue("S1", "z", "26");                     // appended to its section
    ini.setValue("S2", "c", QString());                // removed
    ini.setValue("S3", "k", "v");                      // a new section at the end
    ASSERT_TRUE(ini.save());
    EXPECT_EQ(QString::fromUtf8(kdtest::readAll(path)),
              QString::fromUtf8("# top\n[S1]\nB=二\na=1\nz=26\n\n[S2]\n\n[S3]\nk=v\n"));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary files are left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST(IniFile, SavesThroughAWorkFolderThatIsNoLink) {
    kdtest::TempDir dir;
    const QString path = dir.write("files/a.ini", "[S]\nk=old\n");
    const QString work = dir.mkdir("work");
    kdfs::IniFile ini(path);
    ASSERT_TRUE(ini.load());
    ini.setValue("S", "k", "new");
    ASSERT_TRUE(ini.save(work));
    EXPECT_EQ(kdtest::readAll(path), QByteArray("[S]\nk=new\n"));
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    EXPECT_EQ(QDir(dir.file("files")).entryList(all), QStringList{"a.ini"});
    EXPECT_TRUE(QDir(work).entryList(all).isEmpty());

    // A work folder that is a link (or missing) is not written into; the file stays as it was.
    ASSERT_TRUE(QFile::link(work, dir.file("linked")));
    ini.setValue("S", "k", "newer");
    EXPECT_FALSE(ini.save(dir.file("linked")));
    EXPECT_FALSE(ini.save(dir.file("missing")));
    EXPECT_EQ(kdtest::readAll(path), QByteArray("[S]\nk=new\n"));
    EXPECT_TRUE(QDir(work).entryList(all).isEmpty());

    // A write that cannot be put in place (its folder is gone) takes back its own temporary file
    // and nothing else of the work folder.
    const QString kept = dir.write("work/kept.txt", "user data");
    kdfs::IniFile lost(dir.file("gone/b.ini"));
    lost.setValue("S", "k", "v");
    EXPECT_FALSE(lost.save(work));
    EXPECT_EQ(QDir(work).entryList(all), QStringList{"kept.txt"});
    EXPECT_EQ(kdtest::readAll(kept), QByteArray("user data"));
}

// A file of the sync folder (one saved through a work folder) is never put in place through a link
// on its way: the file where the link leads keeps its identity and bytes.
TEST(IniFile, APathThroughALinkIsNotWritten) {
    kdtest::TempDir dir;
    const QString outside = dir.write("outside/a.ini", "[S]\nk=theirs\n");
    const QString work = dir.mkdir("work");
    ASSERT_TRUE(QFile::link(dir.file("outside"), dir.file("linked")));
    struct stat before;
    ASSERT_EQ(::stat(QFile::encodeName(outside).constData(), &before), 0);
    kdfs::IniFile ini(dir.file("linked/a.ini"));
    ASSERT_TRUE(ini.load());
    ini.setValue("S", "k", "ours");
    EXPECT_FALSE(ini.save(work));
    struct stat after;
    ASSERT_EQ(::stat(QFile::encodeName(outside).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(kdtest::readAll(outside), QByteArray("[S]\nk=theirs\n"));
    EXPECT_TRUE(QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST(IniFile, StaticReadWriteAndMissingFile) {
    kdtest::TempDir dir;
    const QString path = dir.file("new.ini");
    EXPECT_TRUE(kdfs::IniFile::read(path, "S", "k").isNull());
    EXPECT_TRUE(kdfs::IniFile::write(path, "S", "k", QString::fromUtf8("值 with = sign")));
    EXPECT_EQ(kdfs::IniFile::read(path, "s", "K"), QString::fromUtf8("值 with = sign"));
    EXPECT_TRUE(kdfs::IniFile::write(path, "S", "k", "line1\nline2"));
    EXPECT_EQ(kdfs::IniFile::read(path, "S", "k"), "line1 line2");  // values stay on one line
    EXPECT_FALSE(kdfs::IniFile::write(dir.file("no/folder/x.ini"), "S", "k", "v"));
}

TEST(IniFile, UnreadableFileFailsToLoad) {
    kdtest::TempDir dir;
    kdfs::IniFile ini(dir.mkdir("folder.ini"));
    EXPECT_FALSE(ini.load());
}

}  // namespace
