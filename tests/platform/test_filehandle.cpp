/*
 * Checks kdfs::FileHandle on real files, with a new temporary folder for every test. A test opens
 * a handle with an access mode and a Disposition, then judges the outcome by what the handle
 * reports: the kind of error after a failed open, byte count and error after positioned I/O, the
 * size after a change of length. Where the handle's word is not enough, the raw descriptor is
 * asked through fstat or fcntl. Later steps rely on files that earlier ones created, so their
 * order matters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <cerrno>

#include "common/support/TempDir.h"
#include "platform/base/FileHandle.h"

namespace {

using kdfs::Disposition;
using kdfs::FileHandle;
using kdfs::OpenError;

TEST(FileHandle, DispositionsCreateKeepOrTruncate) {
    kdtest::TempDir dir;
    const QString path = dir.file("f.bin");
    FileHandle h;
    EXPECT_FALSE(h.open(path, kdfs::AccessRead, Disposition::OpenExisting));
    EXPECT_EQ(h.openError(), OpenError::NotFound);
    EXPECT_EQ(h.lastErrno(), ENOENT);

    ASSERT_TRUE(h.open(path, kdfs::AccessReadWrite, Disposition::OpenAlways));
    EXPECT_EQ(h.writeAt("hello", 5, 0).bytes, 5);
    h.close();
    EXPECT_FALSE(h.isOpen());

    ASSERT_TRUE(h.open(path, kdfs::AccessReadWrite, Disposition::OpenAlways));
    EXPECT_EQ(h.size(), 5);  // kept
    // The handle is still open at this point, so open() has to give up the earlier file and take
    // the new one without a close() in between.
    ASSERT_TRUE(h.open(path, kdfs::AccessRead, Disposition::OpenExisting));
    EXPECT_EQ(h.size(), 5);
    ASSERT_TRUE(h.open(path, kdfs::AccessWrite, Disposition::CreateAlways));
    EXPECT_EQ(h.size(), 0);  // truncated
}

TEST(FileHandle, NotFoundVersusCannotOpen) {
    kdtest::TempDir dir;
    FileHandle h;
    EXPECT_FALSE(h.open(dir.file("no/such/file"), kdfs::AccessRead, Disposition::OpenExisting));
    EXPECT_EQ(h.openError(), OpenError::NotFound);
    const QString plain = dir.write("plain", "x");
    EXPECT_FALSE(h.open(plain + "/below", kdfs::AccessRead, Disposition::OpenExisting));
    EXPECT_EQ(h.openError(), OpenError::NotFound);  // ENOTDIR

    // The two links name each other, so resolving either one never ends and the system gives up
    // with ELOOP.
    ASSERT_TRUE(QFile::link(dir.file("loop2"), dir.file("loop1")));
    ASSERT_TRUE(QFile::link(dir.file("loop1"), dir.file("loop2")));
    EXPECT_FALSE(h.open(dir.file("loop1"), kdfs::AccessRead, Disposition::OpenExisting));
    EXPECT_EQ(h.openError(), OpenError::CannotOpen);
    EXPECT_EQ(h.lastErrno(), ELOOP);

    // The name exists, so the answer must not be NotFound: a folder cannot be opened for writing,
    // whatever its permissions.
    EXPECT_FALSE(h.open(dir.mkdir("folder"), kdfs::AccessWrite, Disposition::OpenExisting));
    EXPECT_EQ(h.openError(), OpenError::CannotOpen);

    ASSERT_TRUE(QFile::link(plain, dir.file("link")));
    EXPECT_FALSE(h.open(dir.file("link"), kdfs::AccessRead, Disposition::OpenExisting, kdfs::OpenNoFollow));
    EXPECT_EQ(h.openError(), OpenError::CannotOpen);
    EXPECT_TRUE(h.open(dir.file("link"), kdfs::AccessRead, Disposition::OpenExisting));
}

TEST(FileHandle, CreateModeAndCloseOnExec) {
    kdtest::TempDir dir;
    FileHandle h;
    ASSERT_TRUE(h.open(dir.file("secret"), kdfs::AccessWrite, Disposition::CreateAlways, 0, 0600));
    struct stat st;
    ASSERT_EQ(::fstat(h.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::fcntl(h.fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(FileHandle, PositionedReadsAndWrites) {
    kdtest::TempDir dir;
    FileHandle h;
    ASSERT_TRUE(h.open(dir.file("f"), kdfs::AccessReadWrite, Disposition::CreateAlways));
    // 3 MiB plus 11 is 3145739, an odd length, so no even block size divides it. Written at 100,
    // it must leave a file of 3145839 bytes.
    const QByteArray big(3 * 1024 * 1024 + 11, 'z');
    kdfs::IoResult w = h.writeAt(big.constData(), size_t(big.size()), 100);
    EXPECT_EQ(w.bytes, big.size());
    EXPECT_EQ(w.error, 0);
    EXPECT_EQ(h.size(), 100 + big.size());

    QByteArray back(big.size(), '\0');
    kdfs::IoResult r = h.readAt(back.data(), size_t(back.size()), 100);
    EXPECT_EQ(r.bytes, big.size());
    EXPECT_EQ(back, big);

    // A read across the end is short and says so without an error.
    char tail[64];
    r = h.readAt(tail, sizeof tail, 100 + big.size() - 10);
    EXPECT_EQ(r.bytes, 10);
    EXPECT_EQ(r.error, 0);
    r = h.readAt(tail, sizeof tail, 1 << 30);
    EXPECT_EQ(r.bytes, 0);
    EXPECT_EQ(r.error, 0);

    // The hole before the data reads as zeros.
    char head[100];
    ASSERT_EQ(h.readAt(head, sizeof head, 0).bytes, 100);
    EXPECT_EQ(QByteArray(head, 100), QByteArray(100, '\0'));
}

TEST(FileHandle, ErrorsAreReported) {
    kdtest::TempDir dir;
    const QString path = dir.write("ro", "data");
    FileHandle h;
    ASSERT_TRUE(h.open(path, kdfs::AccessRead, Disposition::OpenExisting));
    // The descriptor was opened for reading only, so the write fails with EBADF even for a user
    // whom file permissions would not stop.
    kdfs::IoResult w = h.writeAt("x", 1, 0);
    EXPECT_EQ(w.bytes, 0);
    EXPECT_EQ(w.error, EBADF);
    EXPECT_FALSE(h.setLength(0));

    FileHandle closed;
    char c;
    EXPECT_EQ(closed.readAt(&c, 1, 0).error, EBADF);
    EXPECT_FALSE(closed.flush());
    EXPECT_EQ(closed.size(), -1);

    // Writing beyond the largest size a file may have.
    ASSERT_TRUE(h.open(path, kdfs::AccessWrite, Disposition::OpenExisting));
    // INT64_MAX - 1 plus one byte is exactly INT64_MAX, so offset and length do not overflow when
    // added. Which error comes back is left open.
    w = h.writeAt("x", 1, INT64_MAX - 1);
    EXPECT_EQ(w.bytes, 0);
    EXPECT_NE(w.error, 0);
}

TEST(FileHandle, SetLengthAndFlush) {
    kdtest::TempDir dir;
    FileHandle h;
    ASSERT_TRUE(h.open(dir.file("f"), kdfs::AccessReadWrite, Disposition::CreateAlways));
    EXPECT_TRUE(h.setLength(1 << 20));
    EXPECT_EQ(h.size(), 1 << 20);
    EXPECT_TRUE(h.setLength(3));
    EXPECT_EQ(h.size(), 3);
    EXPECT_FALSE(h.setLength(-1));
    EXPECT_TRUE(h.flush());
}

TEST(FileHandle, MoveTransfersOwnership) {
    kdtest::TempDir dir;
    FileHandle a;
    ASSERT_TRUE(a.open(dir.write("f", "abc"), kdfs::AccessRead, Disposition::OpenExisting));
    // Noted before the move, since a gives the descriptor up. If a still held it, two handles
    // would close the same number.
    const int fd = a.fd();
    FileHandle b(std::move(a));
    EXPECT_FALSE(a.isOpen());
    EXPECT_EQ(b.fd(), fd);
    FileHandle c;
    c = std::move(b);
    EXPECT_EQ(c.fd(), fd);
    char buf[3];
    EXPECT_EQ(c.readAt(buf, 3, 0).bytes, 3);
    c.close();
    // Nothing has been opened since close(), so the number cannot have been reused by this test
    // and fcntl must fail on it.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // really closed
}

}  // namespace

namespace {

TEST(FileHandle, NameWithNulIsNotFound) {
    kdtest::TempDir dir;
    const QString path = dir.write("f", "data");
    kdfs::FileHandle h;
    // Cut at the NUL, as a C string would be, this path names the existing file f, and the open
    // would wrongly succeed.
    EXPECT_FALSE(h.open(path + QChar(0) + "x", kdfs::AccessRead, kdfs::Disposition::OpenExisting));
    EXPECT_EQ(h.openError(), kdfs::OpenError::NotFound);
    EXPECT_FALSE(h.open(QString(), kdfs::AccessRead, kdfs::Disposition::OpenAlways));
}

}  // namespace
