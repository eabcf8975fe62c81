/*
 * Pins down MD5 digests of byte strings, files and data fed in pieces, and the status codes of
 * file hashing. A file is read window by window, and a hook run after a full window lets a test
 * alter the file in the middle of the read. Success returns 0 and sets the digest. The failures
 * are -4 when the path leads to nothing, -3 when what is there can't be opened for hashing and -5
 * when the file changed meanwhile; they leave the digest empty. Piecewise hashing keeps state
 * between calls: start, update, then fetch.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QProcess>
#include <cstdio>
#include <thread>

#include "common/support/TempDir.h"
#include "kdutils/Md5Hash.h"
#include "kdutils/testing/Md5HashTesting.h"

namespace {

// Digest of zero bytes, expected for a null pointer with length 0, for an empty file and for a
// piecewise digest that got no data.
const char* const kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

struct Rfc1321Case {
    const char* input;
    const char* digest;
};

const Rfc1321Case kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

std::wstring W(const QString& s) {
    return s.toStdWString();
}

// Digest by the system's md5sum, as an independent reference.
std::string md5sumOf(const QString& path) {
    // Returns an empty string if md5sum can't be run, fails or takes over two minutes, so callers
    // comparing with a real digest fail instead of passing. The first 32 characters are the
    // digest; the file name after them is dropped.
    QProcess p;
    p.start("md5sum", {path});
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return std::string();
    return p.readAllStandardOutput().left(32).toStdString();
}

// A sparse file of |size| bytes with a few marker bytes around the window boundaries.
QString makeSparse(const kdtest::TempDir& dir, const QString& name, int64_t size) {
    const QString path = dir.file(name);
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    // The length is set first, so the file has its full size with holes that read as zeros, and
    // only the marker bytes are really written.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    // Positions lie on both sides of each boundary, so a byte skipped or read twice there changes
    // the digest. Some fall outside small files and are left out below; others may coincide, as
    // size - 1 does with kWindowSize - 1 for a file of one window, and then get the same byte
    // again.
    const int64_t marks[] = {0,
                             Md5Hash::kBlockSize - 1,
                             Md5Hash::kBlockSize,
                             Md5Hash::kWindowSize - 1,
                             Md5Hash::kWindowSize,
                             2 * Md5Hash::kWindowSize - 1,
                             size - 1};
    for (int64_t at : marks) {
        if (at >= 0 && at < size) {
            // The letter depends on the offset, A to W, so most markers differ from their
            // neighbours.
            const char c = char('A' + (at % 23));
            EXPECT_EQ(::pwrite(fd, &c, 1, at), 1);
        }
    }
    ::close(fd);
    return path;
}

// Installs a window hook for one test.
class ScopedHook {
public:
    // The hook is global, so only one can be active at a time. Declare this object after the
    // variables its lambda captures: it is then destroyed, and the hook removed, before they are.
    explicit ScopedHook(Md5HashTesting::WindowHook hook) { Md5HashTesting::setWindowHook(std::move(hook)); }
    ~ScopedHook() { Md5HashTesting::setWindowHook(nullptr); }
};

TEST(Md5Hash, Rfc1321SuiteOverBytes) {
    for (const Rfc1321Case& c : kRfc1321) {
        EXPECT_EQ(Md5Hash::getStringMd5(c.input, int(strlen(c.input))), c.digest) << c.input;
        EXPECT_EQ(Md5Hash::getStringMd5(std::string(c.input)), c.digest) << c.input;
    }
    // A null pointer is accepted when the length is 0.
    EXPECT_EQ(Md5Hash::getStringMd5(nullptr, 0), kEmptyMd5);
    // The explicit length keeps the NUL inside the string. Hashing must cover all 3 bytes and not
    // stop after "a", which the last check below would reveal.
    const std::string withNul("a\0b", 3);
    EXPECT_EQ(Md5Hash::getStringMd5(withNul), Md5Hash::getStringMd5(withNul.data(), 3));
    EXPECT_NE(Md5Hash::getStringMd5(withNul), Md5Hash::getStringMd5("a", 1));
}

TEST(Md5Hash, Rfc1321SuiteOverFiles) {
    kdtest::TempDir dir;
    int i = 0;
    for (const Rfc1321Case& c : kRfc1321) {
        const QString path = dir.write(QString("f%1.bin").arg(i++), QByteArray(c.input));
        // Starting with old text shows that the result is replaced, not appended to.
        std::string md5 = "stale";
        EXPECT_EQ(Md5Hash::getFileMd5(W(path), md5), 0) << c.input;
        EXPECT_EQ(md5, c.digest) << c.input;
    }
}

TEST(Md5Hash, NonAsciiPath) {
    kdtest::TempDir dir;
    const QString path = dir.write(QString::fromUtf8("文件夹/报告 1.txt"), "abc");
    std::string md5;
    EXPECT_EQ(Md5Hash::getFileMd5(W(path), md5), 0);
    EXPECT_EQ(md5, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Hash, WindowBoundariesMatchMd5sum) {
    kdtest::TempDir dir;
    // An exact multiple leaves nothing for another round, while one byte more forces a last round
    // of a single byte.
    const int64_t sizes[] = {Md5Hash::kBlockSize, Md5Hash::kBlockSize + 1, Md5Hash::kWindowSize,
                             Md5Hash::kWindowSize + 1};
    for (int64_t size : sizes) {
        const QString path = makeSparse(dir, QString("s%1").arg(size), size);
        const std::string expected = md5sumOf(path);
        // Stops here if md5sum gave no digest, so a missing tool isn't mistaken for a wrong hash.
        ASSERT_EQ(expected.size(), 32u);
        std::string md5;
        EXPECT_EQ(Md5Hash::getFileMd5(W(path), md5), 0) << size;
        EXPECT_EQ(md5, expected) << size;
        QFile::remove(path);
    }
}

TEST(Md5Hash, HookRunsOncePerFullWindow) {
    kdtest::TempDir dir;
    const QString exact = makeSparse(dir, "exact", Md5Hash::kWindowSize);
    const QString more = makeSparse(dir, "more", 2 * Md5Hash::kWindowSize + 5);
    std::vector<int64_t> seen;
    ScopedHook hook([&](int64_t w) { seen.push_back(w); });
    std::string md5;
    ASSERT_EQ(Md5Hash::getFileMd5(W(exact), md5), 0);
    // A full window counts even when it also ends the file.
    EXPECT_EQ(seen, std::vector<int64_t>({0}));
    seen.clear();
    ASSERT_EQ(Md5Hash::getFileMd5(W(more), md5), 0);
    // Windows are numbered from 0. Two full ones give 0 and 1, and the remaining 5 bytes cause no
    // call.
    EXPECT_EQ(seen, std::vector<int64_t>({0, 1}));
    EXPECT_EQ(md5, md5sumOf(more));
}

TEST(Md5Hash, EmptyFileGivesEmptyDigest) {
    kdtest::TempDir dir;
    const QString path = dir.write("empty", QByteArray());
    std::string md5;
    EXPECT_EQ(Md5Hash::getFileMd5(W(path), md5), 0);
    EXPECT_EQ(md5, kEmptyMd5);
}

// A missing file is a failure, never the digest of an empty file: a missing local copy must not
// match an empty file of the service.
TEST(Md5Hash, MissingFileOrFolderIsMinus4) {
    kdtest::TempDir dir;
    // The cases are a missing file, a missing parent folder and an empty path.
    const QString paths[] = {dir.file("missing.txt"), dir.file("nofolder/missing.txt"), QString()};
    for (const QString& p : paths) {
        std::string md5 = "stale";
        EXPECT_EQ(Md5Hash::getFileMd5(W(p), md5), -4) << p.toStdString();
        EXPECT_TRUE(md5.empty());
    }
    // A NUL would stand for the shorter, existing path.
    const QString real = dir.write("real", "abc");
    std::string viaNul = "stale";
    // The NUL is added through a string with an explicit length, because a plain literal would end
    // at it and the path would be just the existing file.
    EXPECT_EQ(Md5Hash::getFileMd5(W(real) + std::wstring(1, L'\0') + L"x", viaNul), -4);
    EXPECT_TRUE(viaNul.empty());
    // A path through a file instead of a folder.
    const QString file = dir.write("plain", "x");
    std::string md5 = "stale";
    EXPECT_EQ(Md5Hash::getFileMd5(W(file + "/below"), md5), -4);
    EXPECT_TRUE(md5.empty());
}

TEST(Md5Hash, UnopenablePathsAreMinus3) {
    kdtest::TempDir dir;
    // Two links that point at each other: the names exist but never lead to a file, which gives -3
    // and not the -4 of a missing path.
    const QString a = dir.file("loopA");
    const QString b = dir.file("loopB");
    ASSERT_TRUE(QFile::link(b, a));
    ASSERT_TRUE(QFile::link(a, b));
    std::string md5 = "stale";
    EXPECT_EQ(Md5Hash::getFileMd5(W(a), md5), -3);
    EXPECT_TRUE(md5.empty());

    const QString folder = dir.mkdir("folder");
    md5 = "stale";
    EXPECT_EQ(Md5Hash::getFileMd5(W(folder), md5), -3);
    EXPECT_TRUE(md5.empty());

    const QString fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(Md5Hash::getFileMd5(W(fifo), md5), -3);  // must not wait for a writer
}

TEST(Md5Hash, FileChangedDuringReadIsMinus5) {
    kdtest::TempDir dir;
    // One window plus 10 bytes makes the hook run once while data is still unread, so the change
    // falls inside the read.
    const QString path = makeSparse(dir, "big", Md5Hash::kWindowSize + 10);
    const QByteArray native = QFile::encodeName(path);
    {
        // A new last-write time.
        ScopedHook hook([&](int64_t) {
            // Leaves the access time alone and sets the last-write time to 12345 seconds after the
            // epoch. Size and content stay the same, so the time has to give the change away.
            struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);
        });
        std::string md5 = "stale";
        EXPECT_EQ(Md5Hash::getFileMd5(W(path), md5), -5);
        EXPECT_TRUE(md5.empty());
    }
    {
        // Cut short by another program: reported, not a crash.
        const QString path2 = makeSparse(dir, "big2", 2 * Md5Hash::kWindowSize + 10);
        const QByteArray native2 = QFile::encodeName(path2);
        ScopedHook hook([&](int64_t) { ASSERT_EQ(::truncate(native2.constData(), 100), 0); });
        std::string md5 = "stale";
        EXPECT_EQ(Md5Hash::getFileMd5(W(path2), md5), -5);
        EXPECT_TRUE(md5.empty());
    }
}

TEST(Md5Hash, FileDeletedOrReplacedDuringReadIsMinus5) {
    kdtest::TempDir dir;
    {
        const QString path = makeSparse(dir, "del", Md5Hash::kWindowSize + 10);
        // On POSIX systems a removed file stays readable through an open descriptor, so reading to
        // the end without an error doesn't prove that the path still exists.
        ScopedHook hook([&](int64_t) { ASSERT_TRUE(QFile::remove(path)); });
        std::string md5 = "stale";
        EXPECT_EQ(Md5Hash::getFileMd5(W(path), md5), -5);
        EXPECT_TRUE(md5.empty());
    }
    {
        const QString path = makeSparse(dir, "rep", Md5Hash::kWindowSize + 10);
        // Equal sizes give equal marker bytes, so even the digest of the replacement would be the
        // same. With the times copied below as well, only the file's identity differs.
        const QString other = makeSparse(dir, "other", Md5Hash::kWindowSize + 10);
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        // Same last-write time, different file.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(other).constData(), times, 0), 0);
        ScopedHook hook([&](int64_t) {
            ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
        });
        std::string md5 = "stale";
        EXPECT_EQ(Md5Hash::getFileMd5(W(path), md5), -5);
        EXPECT_TRUE(md5.empty());
    }
}

TEST(Md5Hash, IncrementalDigestEqualsWholeDigest) {
    QByteArray data;
    // The shifted term keeps the pattern from repeating every 256 bytes, so swapped or lost pieces
    // show up in the digest.
    for (int i = 0; i < 300000; ++i)
        data.append(char(i * 7 + (i >> 5)));
    Md5Hash::getFileMd5Ini();
    // 65521 is 1023 * 64 + 49, so pieces end inside MD5's 64-byte blocks and the rest must be
    // carried over. The data splits into four full pieces and a last one of 37916 bytes.
    for (int at = 0; at < data.size(); at += 65521) {
        Md5Hash::updateMd5(data.constData() + at, std::min(65521, data.size() - at));
    }
    EXPECT_EQ(Md5Hash::getFileMd5(), Md5Hash::getStringMd5(data.constData(), data.size()));
    // A finished digest starts over.
    Md5Hash::getFileMd5Ini();
    EXPECT_EQ(Md5Hash::getFileMd5(), kEmptyMd5);
}

// The piecewise calls take no context object, so their running state has to be separate for each
// thread. Small updates with a yield after each make the two digests likely to interleave.
TEST(Md5Hash, IncrementalDigestsOnTwoThreadsStayApart) {
    const std::string a(100000, 'a');
    const std::string b(100000, 'b');
    std::string digestA, digestB;
    auto run = [](const std::string& data, std::string& out) {
        Md5Hash::getFileMd5Ini();
        for (size_t at = 0; at < data.size(); at += 1000) {
            // The fixed step never runs past the end because both inputs are a multiple of 1000
            // bytes long.
            Md5Hash::updateMd5(data.data() + at, 1000);
            std::this_thread::yield();
        }
        out = Md5Hash::getFileMd5();
    };
    std::thread ta(run, std::cref(a), std::ref(digestA));
    std::thread tb(run, std::cref(b), std::ref(digestB));
    ta.join();
    tb.join();
    EXPECT_EQ(digestA, Md5Hash::getStringMd5(a));
    EXPECT_EQ(digestB, Md5Hash::getStringMd5(b));
}

}  // namespace
