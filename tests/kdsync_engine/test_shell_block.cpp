/*
 * Checks the 552-byte shared memory block against fixed offsets: 264 UTF-16 units of root path,
 * then three little-endian 64-bit values at 528 (user ID), 536 (action stamp) and 544 (group
 * stamp). The fixture creates a block before each test; writes go through SharedMemoryForShell,
 * and the raw bytes come back through a separate read-only region, so the tests judge what another
 * process would see. The block is static state of the process: create() has to come before the
 * setters, and after close() they fail.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <QtEndian>
#include <thread>
#include <vector>

#include "kdsync/sync/shell/SharedMemoryForShell.h"

namespace {

// The block under a name of this test process; closed (and its name removed) at the end.
class ShellBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A block still held from earlier is given up before the name changes. The process ID in
        // the new name keeps test processes that run side by side apart.
        SharedMemoryForShell::close();
        SharedMemoryForShell::setObjectName(
            kdshm::userObjectName("kdtest-shellblock-" + std::to_string(getpid())));
        ASSERT_TRUE(SharedMemoryForShell::create());
    }
    void TearDown() override { SharedMemoryForShell::close(); }

    // The raw 552 bytes as a reader sees them.
    QByteArray raw() const {
        kdshm::SharedMemoryRegion reader;
        EXPECT_TRUE(reader.openReadOnly(SharedMemoryForShell::objectName(), 552));
        // The 0x55 filler keeps bytes that a failed read left alone from passing for the zeros the
        // tests look for.
        QByteArray bytes(552, '\x55');
        EXPECT_TRUE(reader.read(0, bytes.data(), 552));
        return bytes;
    }
    static qint64 int64At(const QByteArray& bytes, int offset) {
        return qFromLittleEndian<qint64>(reinterpret_cast<const uchar*>(bytes.constData() + offset));
    }
    static char16_t unitAt(const QByteArray& bytes, int index) {
        return qFromLittleEndian<quint16>(reinterpret_cast<const uchar*>(bytes.constData() + 2 * index));
    }
};

}  // namespace

TEST_F(ShellBlockTest, LayoutIsByteExact) {
    // A previous, longer root must be overwritten with NULs up to the 261st unit.
    ASSERT_TRUE(SharedMemoryForShell::setRootDir(std::wstring(300, L'x').substr(0, 250), 260));
    ASSERT_TRUE(SharedMemoryForShell::setRootDir(L"/home/u/同步/", 260));
    ASSERT_TRUE(SharedMemoryForShell::setUserID(0x0102030405060708LL));
    ASSERT_TRUE(SharedMemoryForShell::setActionStamp(-2));
    ASSERT_TRUE(SharedMemoryForShell::setGroupStamp(77));

    const QByteArray bytes = raw();
    const QString root = QStringLiteral("/home/u/同步/");
    for (int i = 0; i < root.size(); ++i) {
        EXPECT_EQ(unitAt(bytes, i), root.at(i).unicode()) << i;
    }
    // The new root has 11 units, so without the padding units 11 to 249 would still hold the old
    // 'x'.
    for (int i = root.size(); i < 264; ++i) {
        EXPECT_EQ(unitAt(bytes, i), 0) << i;
    }
    EXPECT_EQ(static_cast<uchar>(bytes[528]), 0x08);  // little-endian
    EXPECT_EQ(int64At(bytes, 528), 0x0102030405060708LL);
    EXPECT_EQ(int64At(bytes, 536), -2);
    EXPECT_EQ(int64At(bytes, 544), 77);
}

TEST_F(ShellBlockTest, RootLengthLimitAndCut) {
    ASSERT_TRUE(SharedMemoryForShell::setRootDir(L"/keep/", 260));
    EXPECT_FALSE(SharedMemoryForShell::setRootDir(L"/x/", 261));  // 262 units do not fit
    // The refused call must not have touched the block: unit 1 is still from "/keep/", not from
    // "/x/".
    EXPECT_EQ(unitAt(raw(), 1), u'k');

    // A text as long as the count is cut and left without a NUL.
    ASSERT_TRUE(SharedMemoryForShell::setRootDir(L"/abcdef", 3));
    const QByteArray bytes = raw();
    EXPECT_EQ(unitAt(bytes, 0), u'/');
    // A count of 3 writes units 0 to 3, so "/abc" lands over "/kee" and unit 4 is still the 'p' of
    // "/keep/".
    EXPECT_EQ(unitAt(bytes, 3), u'c');
    EXPECT_EQ(unitAt(bytes, 4), u'p');  // beyond the count: the old root stays
}

TEST_F(ShellBlockTest, CreateAgainKeepsTheBlockAndResetsTheStamps) {
    ASSERT_TRUE(SharedMemoryForShell::setRootDir(L"/r/", 260));
    ASSERT_TRUE(SharedMemoryForShell::updateActionStamp());
    ASSERT_TRUE(SharedMemoryForShell::updateActionStamp());
    ASSERT_TRUE(SharedMemoryForShell::updateGroupStamp());
    EXPECT_EQ(int64At(raw(), 536), 2);
    EXPECT_EQ(int64At(raw(), 544), 1);

    // create() on a block already held sets both stamps back to zero but leaves the root alone;
    // the next raise therefore gives 1, not 3.
    ASSERT_TRUE(SharedMemoryForShell::create());
    const QByteArray bytes = raw();
    EXPECT_EQ(unitAt(bytes, 1), u'r');
    EXPECT_EQ(int64At(bytes, 536), 0);
    EXPECT_EQ(int64At(bytes, 544), 0);
    ASSERT_TRUE(SharedMemoryForShell::updateActionStamp());
    EXPECT_EQ(int64At(raw(), 536), 1);
}

TEST_F(ShellBlockTest, BlockIsPrivateAndGoneAfterClose) {
    const std::string name = SharedMemoryForShell::objectName();
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    SharedMemoryForShell::close();
    // Closing removes the name as well, so a new open fails.
    EXPECT_EQ(shm_open(name.c_str(), O_RDONLY, 0), -1);
    EXPECT_FALSE(SharedMemoryForShell::setUserID(5));  // nothing held
    EXPECT_FALSE(SharedMemoryForShell::updateActionStamp());
}

TEST_F(ShellBlockTest, ConcurrentRaisesEachCount) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([]() {
            for (int i = 0; i < 250; ++i) {
                SharedMemoryForShell::updateActionStamp();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // 4 threads of 250 raises give 1000; a read, add and write in separate steps could lose some
    // and end lower.
    EXPECT_EQ(SharedMemoryForShell::currentActionStamp(), 1000);
    EXPECT_EQ(int64At(raw(), 536), 1000);
}
