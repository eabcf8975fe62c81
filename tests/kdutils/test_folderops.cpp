/*
 * Checks the operations that empty, delete, create, move and rename folders, and the one that
 * reads the attributes of a single path. Each test builds a small tree in a temporary folder,
 * makes the call, and looks at both the return code and what is left on disk, since a refused
 * operation must not have changed anything. The functions report failure differently: mkpath
 * returns false, and the others return a non-zero number. The Fixture adds neighbours with similar
 * names and links to the outside, so that a deletion reaching too far is noticed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <thread>
#include <vector>

#include "common/support/TempDir.h"
#include "kdutils/FolderOps.h"
#include "kdutils/gate/FolderChanges.h"

namespace {

std::wstring W(const QString& s) {
    return s.toStdWString();
}

bool exists(const QString& path) {
    // QFileInfo::exists() follows links and is false for a dangling one, so links are asked for
    // separately. Otherwise a link left behind would pass as deleted.
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

// A folder b with content, its sibling b2 and a file bx beside it, and links inside b that
// point outside.
struct Fixture {
    kdtest::TempDir dir;
    QString b, outside;
    Fixture() {
        // The content covers nested folders and a hidden file, both of which a deletion has to
        // handle before the folder can go.
        dir.write("b/one.txt", "1");
        dir.write("b/sub/two.txt", "2");
        dir.write("b/sub/deeper/three.txt", "3");
        dir.write("b/.hidden", "h");
        dir.write("b2/keep.txt", "k");
        dir.write("bx", "x");
        outside = dir.mkdir("outside");
        dir.write("outside/precious.txt", "p");
        // Ends in '/', which the tests rely on when they append entry names to it.
        b = dir.path() + "b/";
        EXPECT_TRUE(QFile::link(outside, b + "linkdir"));
        EXPECT_TRUE(QFile::link(outside + "precious.txt", b + "linkfile"));
        // The target does not exist, so the link can be removed just by a call that acts on the
        // link itself.
        EXPECT_TRUE(QFile::link(dir.file("nowhere"), b + "dangling"));
    }
    // b2 and bx begin with the same letter as b and would be lost if paths were matched by prefix.
    // The file in outside would be lost if a link were followed.
    void expectNeighboursKept() const {
        EXPECT_EQ(kdtest::readAll(dir.file("b2/keep.txt")), QByteArray("k"));
        EXPECT_EQ(kdtest::readAll(dir.file("bx")), QByteArray("x"));
        EXPECT_EQ(kdtest::readAll(dir.file("outside/precious.txt")), QByteArray("p"));
    }
};

TEST(EmptyFolder, DeletesTheContentAndKeepsTheFolder) {
    Fixture f;
    EXPECT_EQ(EmptyFolder(W(f.b)), 0);
    EXPECT_TRUE(QFileInfo(f.b).isDir());
    // Hidden and System are needed here: without them entryList leaves out dot files and dangling
    // links, and leftovers would go unnoticed.
    EXPECT_TRUE(
        QDir(f.b).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty());
    f.expectNeighboursKept();
}

// Without the trailing separator only the folder itself is emptied, never entries whose name
// merely begins the same way.
TEST(EmptyFolder, WithoutSeparatorTouchesOnlyTheFolder) {
    Fixture f;
    QString noSlash = f.b;
    // Turns the path ending in "b/" into one ending in "b", which is also the beginning of "b2"
    // and "bx".
    noSlash.chop(1);
    EXPECT_EQ(EmptyFolder(W(noSlash)), 0);
    EXPECT_TRUE(QFileInfo(f.b).isDir());
    EXPECT_FALSE(exists(f.b + "one.txt"));
    f.expectNeighboursKept();
    EXPECT_TRUE(QFileInfo(f.dir.file("b2")).isDir());
}

TEST(EmptyFolder, RefusesEmptyRootMissingAndLinkedFolders) {
    // An empty path and the root in either spelling have to be refused before anything is touched.
    // The exact code is left open.
    EXPECT_NE(EmptyFolder(L""), 0);
    EXPECT_NE(EmptyFolder(L"/"), 0);
    EXPECT_NE(EmptyFolder(L"//"), 0);
    Fixture f;
    EXPECT_NE(EmptyFolder(W(f.dir.file("missing/"))), 0);
    // A folder path that is itself a link is not followed into the target.
    EXPECT_NE(EmptyFolder(W(f.b + "linkdir/")), 0);
    f.expectNeighboursKept();
}

TEST(DeleteFolder, RemovesTheFolderAndLeavesLinkTargets) {
    Fixture f;
    EXPECT_EQ(DeleteFolder(W(f.b)), 0);
    EXPECT_FALSE(exists(f.dir.file("b")));
    f.expectNeighboursKept();
    // The links went away together with b, but the folder they pointed to is still there.
    EXPECT_TRUE(QFileInfo(f.outside).isDir());
}

TEST(DeleteFolder, LinkIsRemovedAsLink) {
    Fixture f;
    QString link = f.b + "linkdir";
    // With a trailing '/' the system would resolve the link to its target. DeleteFolder has to
    // remove the link all the same, whereas EmptyFolder refuses the same path.
    EXPECT_EQ(DeleteFolder(W(link + "/")), 0);
    EXPECT_FALSE(exists(link));
    f.expectNeighboursKept();
}

TEST(DeleteFolder, RefusesEmptyRootAndMissing) {
    EXPECT_NE(DeleteFolder(L""), 0);
    EXPECT_NE(DeleteFolder(L"/"), 0);
    kdtest::TempDir dir;
    EXPECT_EQ(DeleteFolder(W(dir.file("missing"))), ENOENT);
}

TEST(DeleteFolder, NameWithNulIsRefused) {
    Fixture f;
    // A C string ends at the NUL. If the path were cut there, the call would delete the real
    // folder b instead of failing, so the NUL is added as a one-character string and kept inside
    // the path.
    EXPECT_NE(DeleteFolder(W(f.dir.file("b")) + std::wstring(1, L'\0') + L"x"), 0);
    EXPECT_NE(EmptyFolder(W(f.dir.file("b")) + std::wstring(1, L'\0') + L"x"), 0);
    EXPECT_EQ(kdtest::readAll(f.b + "one.txt"), QByteArray("1"));
    EXPECT_FALSE(mkpath(W(f.dir.file("n")) + std::wstring(1, L'\0') + L"x"));
    // The shortened path must not be created either.
    EXPECT_FALSE(QFileInfo(f.dir.file("n")).exists());
}

TEST(Mkpath, CreatesEveryLevel) {
    kdtest::TempDir dir;
    const QString target = dir.file("x/y/z");
    EXPECT_TRUE(mkpath(W(target)));
    EXPECT_TRUE(QFileInfo(target).isDir());
    // Existing levels are accepted, with or without the trailing separator.
    EXPECT_TRUE(mkpath(W(target + "/")));
    EXPECT_TRUE(mkpath(W(dir.file("x/y/w/"))));
    EXPECT_TRUE(QFileInfo(dir.file("x/y/w")).isDir());
    // The root already exists, so nothing has to be made and the call succeeds.
    EXPECT_TRUE(mkpath(L"/"));
    // Repeated separators count as one: the result is a/b/c.
    EXPECT_TRUE(mkpath(W(dir.file("a//b///c"))));
    EXPECT_TRUE(QFileInfo(dir.file("a/b/c")).isDir());
    EXPECT_TRUE(mkpath(W(QString::fromUtf8("%1文件夹/子").arg(dir.path()))));
    EXPECT_TRUE(QFileInfo(dir.path() + QString::fromUtf8("文件夹/子")).isDir());
}

TEST(Mkpath, FileInTheWayFails) {
    kdtest::TempDir dir;
    dir.write("x/file", "f");
    // A file blocks the path both as a middle level and as the last one, and it keeps its content.
    EXPECT_FALSE(mkpath(W(dir.file("x/file/y"))));
    EXPECT_FALSE(mkpath(W(dir.file("x/file"))));
    EXPECT_FALSE(QFileInfo(dir.file("x/file/y")).exists());
    EXPECT_EQ(kdtest::readAll(dir.file("x/file")), QByteArray("f"));
}

TEST(MoveFolder, MovesIntoANewParent) {
    kdtest::TempDir dir;
    dir.write("r/a/f.txt", "f");
    // The second argument is the new parent, not the new path: r/a moved to r/b/ ends up as r/b/a.
    // The missing parent is created, in the next move even across two levels.
    EXPECT_EQ(moveFolder(W(dir.file("r/a")), W(dir.file("r/b/"))), 0);
    EXPECT_EQ(kdtest::readAll(dir.file("r/b/a/f.txt")), QByteArray("f"));
    EXPECT_FALSE(exists(dir.file("r/a")));
    // With a trailing separator on the source as well.
    EXPECT_EQ(moveFolder(W(dir.file("r/b/a/")), W(dir.file("r/c/d"))), 0);
    EXPECT_EQ(kdtest::readAll(dir.file("r/c/d/a/f.txt")), QByteArray("f"));
}

TEST(MoveFolder, ExistingTargetFailsAndMovesNothing) {
    kdtest::TempDir dir;
    dir.write("r/a/f.txt", "new");
    dir.write("r/b/a/f.txt", "old");
    EXPECT_EQ(moveFolder(W(dir.file("r/a")), W(dir.file("r/b"))), -17);
    EXPECT_EQ(kdtest::readAll(dir.file("r/a/f.txt")), QByteArray("new"));
    EXPECT_EQ(kdtest::readAll(dir.file("r/b/a/f.txt")), QByteArray("old"));
    // An empty folder in the way counts as well.
    dir.mkdir("r/c/a");
    // On POSIX systems rename() replaces an empty folder without complaint, so this case needs a
    // refusal of its own.
    EXPECT_EQ(moveFolder(W(dir.file("r/a")), W(dir.file("r/c"))), -17);
    EXPECT_EQ(kdtest::readAll(dir.file("r/a/f.txt")), QByteArray("new"));
    // A missing source gives the same -17 as a taken target, so the code alone does not tell a
    // caller which of the two happened.
    EXPECT_EQ(moveFolder(W(dir.file("r/missing")), W(dir.file("r/d"))), -17);
}

TEST(MoveFolder, MovesToANewPathUnderANewName) {
    kdtest::TempDir dir;
    dir.write("r/a/f.txt", "f");
    // Here the second argument is the complete new path: r/a becomes r/b/c itself, and its file is
    // found at r/b/c/f.txt, not at r/b/c/a/f.txt.
    EXPECT_EQ(moveFolderTo(W(dir.file("r/a/")), W(dir.file("r/b/c/"))), 0);
    EXPECT_EQ(kdtest::readAll(dir.file("r/b/c/f.txt")), QByteArray("f"));
    EXPECT_FALSE(exists(dir.file("r/a")));
    dir.mkdir("r/d");
    EXPECT_EQ(moveFolderTo(W(dir.file("r/b/c")), W(dir.file("r/d"))), -17);
    // As the last part of a path these two stand for existing folders and not for a new name.
    for (const wchar_t* name : {L".", L".."})
        EXPECT_EQ(moveFolderTo(W(dir.file("r/b/c")), W(dir.file("r/")) + name), -17);
    EXPECT_EQ(kdtest::readAll(dir.file("r/b/c/f.txt")), QByteArray("f"));
}

TEST(Rename, RenamesFilesAndFolders) {
    kdtest::TempDir dir;
    dir.write("r/a/f.txt", "f");
    // The second argument is a bare name, and the object stays in its parent folder. A trailing
    // '/' on the source is ignored, so r/a/ becomes r/c.
    EXPECT_EQ(rename(W(dir.file("r/a/")), L"c"), 0);
    EXPECT_EQ(kdtest::readAll(dir.file("r/c/f.txt")), QByteArray("f"));
    EXPECT_EQ(rename(W(dir.file("r/c/f.txt")), W(QString::fromUtf8("报告.txt"))), 0);
    EXPECT_EQ(kdtest::readAll(dir.path() + QString::fromUtf8("r/c/报告.txt")), QByteArray("f"));
}

TEST(Rename, BareNameIs22) {
    // Without a folder part there is no parent to rename in. A trailing '/' alone does not supply
    // one.
    EXPECT_EQ(rename(std::wstring(L"plain"), std::wstring(L"other")), 22);
    EXPECT_EQ(rename(std::wstring(L"plain/"), std::wstring(L"other")), 22);
}

// Renaming onto an existing name fails and both objects stay as they were.
TEST(Rename, ExistingTargetKeepsBoth) {
    kdtest::TempDir dir;
    dir.write("a.txt", "a");
    dir.write("b.txt", "b");
    // A plain POSIX rename() would silently replace b.txt and lose its content.
    EXPECT_EQ(rename(W(dir.file("a.txt")), L"b.txt"), -1);
    EXPECT_EQ(kdtest::readAll(dir.file("a.txt")), QByteArray("a"));
    EXPECT_EQ(kdtest::readAll(dir.file("b.txt")), QByteArray("b"));
    dir.write("d/x", "x");
    EXPECT_EQ(rename(W(dir.file("a.txt")), L"d"), -1);
    EXPECT_EQ(kdtest::readAll(dir.file("d/x")), QByteArray("x"));
}

TEST(Rename, RejectsNamesThatLeaveTheFolder) {
    kdtest::TempDir dir;
    dir.write("sub/a.txt", "a");
    // The explicit length 3 keeps the NUL and the 'y'; built from the literal alone, the string
    // would end after 'x' and be a valid name.
    const std::wstring bad[] = {L"", L".", L"..", L"../a.txt", L"x/y", std::wstring(L"x\0y", 3)};
    for (const std::wstring& name : bad) {
        EXPECT_EQ(rename(W(dir.file("sub/a.txt")), name), -1);
        EXPECT_EQ(kdtest::readAll(dir.file("sub/a.txt")), QByteArray("a"));
    }
    // This is where "../a.txt" would have put the file.
    EXPECT_FALSE(exists(dir.file("a.txt")));
    // A backslash is an ordinary character of a name here.
    EXPECT_EQ(rename(W(dir.file("sub/a.txt")), L"a\\b.txt"), 0);
    EXPECT_EQ(kdtest::readAll(dir.file("sub/a\\b.txt")), QByteArray("a"));
}

TEST(Rename, ConcurrentCallsRenameTheirOwnObjects) {
    kdtest::TempDir dir;
    const int kCount = 64;
    for (int i = 0; i < kCount; ++i)
        dir.write(QString("f%1").arg(i), QByteArray::number(i));
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves. The value -99 marks a slot that was not written.
    std::vector<int> results(kCount, -99);
    for (int i = 0; i < kCount; ++i) {
        threads.emplace_back(
            [&, i] { results[i] = rename(W(dir.file(QString("f%1").arg(i))), W(QString("g%1").arg(i))); });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(results[i], 0);
        // The content is the number of the source file, so a mix-up between threads shows even
        // when each call returned 0.
        EXPECT_EQ(kdtest::readAll(dir.file(QString("g%1").arg(i))), QByteArray::number(i));
    }
}

TEST(GetSpecialFileInfo, FillsTheRecordOfTheExactPath) {
    kdtest::TempDir dir;
    const QString file = dir.write("Report.TXT", QByteArray(1234, 'r'));
    const QByteArray native = QFile::encodeName(file);
    // The first entry is the access time, the second the modification time. They differ so that
    // swapped fields are noticed.
    struct timespec times[2] = {{1600000000, 0}, {1500000000, 123456700}};
    ASSERT_EQ(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);

    WIN32_FIND_DATAW data;
    ASSERT_EQ(getSpecialFileInfo(W(file), data), 0);
    EXPECT_EQ(data.cFileName, L"Report.TXT");
    EXPECT_EQ(data.nFileSizeLow, 1234u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // FILETIME counts steps of 100 ns, so 123456700 ns become 1234567 steps on top of 1500000000
    // seconds times 10000000. The constant moves the start from the Unix epoch to that of
    // FILETIME.
    const uint64_t expectWrite = uint64_t(1500000000LL * 10000000LL + 1234567 + winshim::kEpochDiff100ns);
    EXPECT_EQ(winshim::fileTimeToU64(data.ftLastWriteTime), expectWrite);
    EXPECT_EQ(winshim::fileTimeToU64(data.ftLastAccessTime),
              uint64_t(1600000000LL * 10000000LL + winshim::kEpochDiff100ns));
    // The creation time can't be set by the test, so it is just checked for being present.
    EXPECT_NE(winshim::fileTimeToU64(data.ftCreationTime), 0u);

    // Letter case counts.
    EXPECT_EQ(getSpecialFileInfo(W(dir.file("report.txt")), data), -3);
    EXPECT_EQ(getSpecialFileInfo(W(dir.file("missing")), data), -3);
    EXPECT_EQ(getSpecialFileInfo(L"", data), -3);

    const QString folder = dir.mkdir(".Hidden");
    ASSERT_EQ(getSpecialFileInfo(W(folder), data), 0);
    EXPECT_EQ(data.cFileName, L".Hidden");
    EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // The hidden flag comes from the leading dot of the name.
    EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST(GetSpecialFileInfo, LinkDescribesItself) {
    kdtest::TempDir dir;
    const QString target = dir.mkdir("target");
    ASSERT_TRUE(QFile::link(target, dir.file("link")));
    WIN32_FIND_DATAW data;
    ASSERT_EQ(getSpecialFileInfo(W(dir.file("link")), data), 0);
    EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    // The target is a folder, yet the link is not reported as one, so callers won't descend
    // through it.
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    ASSERT_TRUE(QFile::link(dir.file("nowhere"), dir.file("dangling")));
    // Succeeds because the target is not looked up.
    EXPECT_EQ(getSpecialFileInfo(W(dir.file("dangling")), data), 0);
}

}  // namespace
