/*
 * Checks the path operations of kdfs on real files: renaming, deleting, reading attributes and
 * probing for locks. Apart from the lock probe, which answers yes or no, the calls return 0 or an
 * errno value directly, so results are compared with EEXIST, ENOENT and the like. Much of the
 * setup serves one rule: a symbolic link is treated as an object of its own and its target is left
 * alone. The deletion tests therefore keep a file outside the doomed folder and read it back
 * afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "common/support/HeldFile.h"
#include "common/support/TempDir.h"
#include "platform/base/FsOps.h"
#include "platform/base/gate/FsWrites.h"

namespace {

// exists() looks through a link to its target, so a dangling link would pass as absent;
// isSymLink() catches that case.
bool present(const QString& path) {
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

TEST(FsOps, RenameNeverReplaces) {
    kdtest::TempDir dir;
    dir.write("a", "a");
    dir.write("b", "b");
    EXPECT_EQ(kdfs::renameNoReplace(dir.file("a"), dir.file("b")), EEXIST);
    EXPECT_EQ(kdtest::readAll(dir.file("a")), QByteArray("a"));
    EXPECT_EQ(kdtest::readAll(dir.file("b")), QByteArray("b"));
    // A dangling link in the way counts as existing.
    ASSERT_TRUE(QFile::link(dir.file("nowhere"), dir.file("dangling")));
    EXPECT_EQ(kdfs::renameNoReplace(dir.file("a"), dir.file("dangling")), EEXIST);
    EXPECT_EQ(kdfs::renameNoReplace(dir.file("a"), dir.file("c")), 0);
    EXPECT_EQ(kdtest::readAll(dir.file("c")), QByteArray("a"));
    EXPECT_EQ(kdfs::renameNoReplace(dir.file("missing"), dir.file("d")), ENOENT);
    dir.mkdir("f1");
    dir.mkdir("f2");
    // Both folders are empty, the case in which plain rename(2) would succeed and replace the
    // target.
    EXPECT_EQ(kdfs::renameNoReplace(dir.file("f1"), dir.file("f2")), EEXIST);
}

TEST(FsOps, RemoveTreeDoesNotFollowLinks) {
    kdtest::TempDir dir;
    dir.write("t/a/b/c.txt", "c");
    dir.write("t/.h", "h");
    dir.write("keep/k.txt", "k");
    ASSERT_TRUE(QFile::link(dir.file("keep"), dir.file("t/a/linkdir")));
    ASSERT_TRUE(QFile::link(dir.file("keep/k.txt"), dir.file("t/linkfile")));
    ::mkfifo(QFile::encodeName(dir.file("t/fifo")).constData(), 0600);
    // The FIFO is in the tree because opening one to read can block for want of a writer; it has
    // to be removed without that.
    EXPECT_EQ(kdfs::removeTree(dir.file("t")), 0);
    EXPECT_FALSE(present(dir.file("t")));
    EXPECT_EQ(kdtest::readAll(dir.file("keep/k.txt")), QByteArray("k"));
    EXPECT_EQ(kdfs::removeTree(dir.file("t")), ENOENT);
    // A single file or link.
    dir.write("single", "s");
    EXPECT_EQ(kdfs::removeTree(dir.file("single")), 0);
    ASSERT_TRUE(QFile::link(dir.file("keep"), dir.file("l")));
    // With a trailing slash the system would normally resolve the link to the folder keep; here
    // the link itself must go and keep must stay.
    EXPECT_EQ(kdfs::removeTree(dir.file("l/")), 0);
    EXPECT_FALSE(present(dir.file("l")));
    EXPECT_TRUE(QFileInfo(dir.file("keep/k.txt")).exists());
}

TEST(FsOps, RemoveTreeRefusesEmptyAndRoot) {
    // These calls name the machine's real root, so the refusal must come before anything is
    // touched. Several slashes mean the root too, which a plain comparison with "/" would miss.
    EXPECT_EQ(kdfs::removeTree(""), EINVAL);
    EXPECT_EQ(kdfs::removeTree("/"), EINVAL);
    EXPECT_EQ(kdfs::removeTree("///"), EINVAL);
    EXPECT_EQ(kdfs::removeContents(""), EINVAL);
    EXPECT_EQ(kdfs::removeContents("/"), EINVAL);
}

TEST(FsOps, RemoveContentsKeepsTheFolder) {
    kdtest::TempDir dir;
    dir.write("d/x/y", "y");
    dir.write("d/z", "z");
    // The name begins with that of the folder being emptied, so matching paths by their leading
    // text alone would hit it. It is also the target of d/link.
    dir.write("dz", "neighbour");
    ASSERT_TRUE(QFile::link(dir.file("dz"), dir.file("d/link")));
    EXPECT_EQ(kdfs::removeContents(dir.file("d")), 0);
    EXPECT_TRUE(QFileInfo(dir.file("d")).isDir());
    EXPECT_TRUE(QDir(dir.file("d"))
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                    .isEmpty());
    EXPECT_EQ(kdtest::readAll(dir.file("dz")), QByteArray("neighbour"));
    // The folder itself being a link is refused.
    dir.write("real/in", "i");
    ASSERT_TRUE(QFile::link(dir.file("real"), dir.file("alias")));
    EXPECT_EQ(kdfs::removeContents(dir.file("alias")), ENOTDIR);
    EXPECT_EQ(kdfs::removeContents(dir.file("alias/")), ENOTDIR);
    EXPECT_EQ(kdtest::readAll(dir.file("real/in")), QByteArray("i"));
    EXPECT_EQ(kdfs::removeContents(dir.file("dz")), ENOTDIR);
}

TEST(FsOps, StatExactFillsFindData) {
    kdtest::TempDir dir;
    const QString file = dir.write("f.bin", QByteArray(70000, 'x'));
    struct timespec times[2] = {{1000, 5}, {2000, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);
    WIN32_FIND_DATAW d;
    ASSERT_EQ(kdfs::statExact(file, d), 0);
    EXPECT_EQ(d.cFileName, L"f.bin");
    EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(d.nFileSizeLow, 70000u);
    // A FILETIME counts steps of 100 ns: 2000 s are 2000 * 10000000 of them, and 999999999 ns give
    // 9999999, rounded down. The 5 ns of the access time vanish for the same reason.
    EXPECT_EQ(winshim::fileTimeToU64(d.ftLastWriteTime),
              uint64_t(2000LL * 10000000 + 9999999 + winshim::kEpochDiff100ns));
    EXPECT_EQ(winshim::fileTimeToU64(d.ftLastAccessTime),
              uint64_t(1000LL * 10000000 + winshim::kEpochDiff100ns));
    // Birth time where the file system keeps one (then it is now, not the set times), else mtime.
    const uint64_t created = winshim::fileTimeToU64(d.ftCreationTime);
    EXPECT_TRUE(created == winshim::fileTimeToU64(d.ftLastWriteTime) ||
                created > uint64_t(1600000000LL * 10000000 + winshim::kEpochDiff100ns));

    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0444), 0);
    ASSERT_EQ(kdfs::statExact(file, d), 0);
    EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_READONLY);

    ASSERT_EQ(kdfs::statExact(dir.mkdir(".cache"), d), 0);
    EXPECT_EQ(d.cFileName, L".cache");
    EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(d.nFileSizeLow, 0u);

    ASSERT_TRUE(QFile::link(dir.file("f.bin"), dir.file("ln")));
    ASSERT_EQ(kdfs::statExact(dir.file("ln"), d), 0);
    EXPECT_NE(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_NE(d.nFileSizeLow, 70000u);  // the link itself, not its target

    EXPECT_EQ(kdfs::statExact(dir.file("missing"), d), ENOENT);
}

TEST(FsOps, StatExactLargeSizeSplitsIntoHighAndLow) {
    kdtest::TempDir dir;
    const QString file = dir.file("sparse");
    const int fd = ::open(QFile::encodeName(file).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 5 * 2^32 + 7 is 21474836487 bytes. ftruncate can leave them as a hole, so the test need not
    // write them, and the unequal halves would reveal a swap of high and low.
    ASSERT_EQ(::ftruncate(fd, (5LL << 32) + 7), 0);
    ::close(fd);
    WIN32_FIND_DATAW d;
    ASSERT_EQ(kdfs::statExact(file, d), 0);
    EXPECT_EQ(d.nFileSizeHigh, 5u);
    EXPECT_EQ(d.nFileSizeLow, 7u);
}

}  // namespace

namespace {

// A NUL byte must not turn a name into a shorter path that exists.
TEST(FsOps, NamesWithNulAreRefused) {
    kdtest::TempDir dir;
    dir.write("victim/file", "v");
    // Shortened at the NUL this would be victim, a folder that exists and has content, so
    // removeTree would delete the wrong thing.
    const QString withNul = dir.file("victim") + QChar(0) + "x";
    EXPECT_EQ(kdfs::removeTree(withNul), EINVAL);
    EXPECT_EQ(kdfs::removeContents(withNul), EINVAL);
    WIN32_FIND_DATAW d;
    EXPECT_EQ(kdfs::statExact(withNul, d), EINVAL);
    EXPECT_EQ(kdfs::renameNoReplace(withNul, dir.file("other")), EINVAL);
    EXPECT_EQ(kdtest::readAll(dir.file("victim/file")), QByteArray("v"));
}

TEST(FsOps, LockedByOtherProcessSeesOnlyOtherProgramsLocks) {
    kdtest::TempDir dir;
    dir.write("f.txt", "content");
    const QString path = dir.file("f.txt");
    ASSERT_TRUE(QFile::link(path, dir.file("link")));
    EXPECT_FALSE(kdfs::isLockedByOtherProcess(path));

    kdtest::HeldFile other;
    // The second argument says whether the file is locked as well as opened; without the helper
    // programs there is no other process to test against.
    if (!other.hold(path, false)) {
        GTEST_SKIP() << "no shell or flock program to hold the file";
    }
    EXPECT_FALSE(kdfs::isLockedByOtherProcess(path)) << "open is not locked";
    ASSERT_TRUE(other.hold(path, true));
    EXPECT_TRUE(kdfs::isLockedByOtherProcess(path));
    EXPECT_FALSE(kdfs::isLockedByOtherProcess(dir.file("link"))) << "a link is not followed";
    EXPECT_FALSE(kdfs::isLockedByOtherProcess(dir.file("missing")));
    other.release();
    EXPECT_FALSE(kdfs::isLockedByOtherProcess(path));

    // A lock of this process is its own business.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A flock belongs to the open file, not to the process, so a second descriptor opened here
    // would conflict with this lock too. A failed attempt to lock is therefore not enough to blame
    // another process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_FALSE(kdfs::isLockedByOtherProcess(path));
    ::close(fd);
}

}  // namespace
