/*
 * Checks shared memory objects through the region class and through plain shm calls side by side.
 * The plain calls show what the class left in the system, such as mode and name, or prepare an
 * object for it to find. The creating region owns the name and removes it on close, while readers
 * only map it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cstring>

#include "platform/base/SharedMemory.h"

namespace {

// The process id keeps test runs going on at the same time from meeting in one object.
std::string testName(const char* tag) {
    return kdshm::userObjectName(std::string("kdtest-shm-") + tag + "-" + std::to_string(getpid()));
}

// Answers 0 when no object has that name.
mode_t modeOf(const std::string& name) {
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return 0;
    }
    struct stat st;
    fstat(fd, &st);
    close(fd);
    return st.st_mode & 0777;
}

}  // namespace

TEST(SharedMemory, NameIsMadePerUser) {
    EXPECT_EQ(kdshm::userObjectName("Block"), "/Block." + std::to_string(geteuid()));
}

TEST(SharedMemory, CreatesPrivateZeroedObjectAndRemovesItOnClose) {
    const std::string name = testName("create");
    const mode_t oldMask = umask(0);  // a permissive umask must not widen the mode
    kdshm::SharedMemoryRegion region;
    ASSERT_TRUE(region.create(name, 64));
    umask(oldMask);
    EXPECT_EQ(modeOf(name), 0600u);

    char bytes[64];
    // Filled with a non-zero pattern first, so the zeros found below must come from the region.
    std::memset(bytes, 0x55, sizeof bytes);
    ASSERT_TRUE(region.read(0, bytes, sizeof bytes));
    for (char b : bytes) {
        EXPECT_EQ(b, 0);
    }
    // Bytes 60 to 63 are the last four of 64, so this write just fits. An offset of 65 is refused
    // even for zero bytes.
    ASSERT_TRUE(region.write(60, "abcd", 4));
    EXPECT_FALSE(region.write(61, "abcd", 4));  // past the end
    EXPECT_FALSE(region.write(65, "", 0));

    kdshm::SharedMemoryRegion reader;
    ASSERT_TRUE(reader.openReadOnly(name, 64));
    char tail[4];
    ASSERT_TRUE(reader.read(60, tail, 4));
    EXPECT_EQ(std::string(tail, 4), "abcd");
    EXPECT_FALSE(reader.write(0, "x", 1));

    region.close();
    EXPECT_EQ(shm_open(name.c_str(), O_RDONLY, 0), -1);
}

TEST(SharedMemory, AdoptsOwnPrivateObjectButRefusesOneOthersCanReach) {
    struct Case {
        mode_t mode;
        bool adopted;
    } cases[] = {{0600, true}, {0644, false}, {0660, false}, {0606, false}};
    for (const Case& c : cases) {
        const std::string name = testName("adopt");
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // The mode is set by fchmod because the umask could strip bits from one passed to
        // shm_open.
        fchmod(fd, c.mode);
        ASSERT_EQ(ftruncate(fd, 16), 0);
        close(fd);

        kdshm::SharedMemoryRegion region;
        EXPECT_EQ(region.create(name, 32), c.adopted) << std::oct << c.mode;
        EXPECT_EQ(region.isOpen(), c.adopted);
        if (c.adopted) {
            // The object was made with 16 bytes, so adopting it must also grow it to 32; the write
            // to bytes 28 to 31 proves the new part is usable.
            EXPECT_EQ(region.size(), 32u);
            EXPECT_TRUE(region.write(28, "1234", 4));
        }
        region.close();
        // Removes the name whether or not it was adopted, since O_EXCL in the next case fails on a
        // leftover.
        shm_unlink(name.c_str());
    }
}

TEST(SharedMemory, ReadOnlyOpenNeedsTheWholeSize) {
    const std::string name = testName("size");
    kdshm::SharedMemoryRegion region;
    ASSERT_TRUE(region.create(name, 16));
    kdshm::SharedMemoryRegion reader;
    EXPECT_FALSE(reader.openReadOnly(name, 32));
    EXPECT_TRUE(reader.openReadOnly(name, 16));
    reader.close();
    // A reader's close never removes the name.
    kdshm::SharedMemoryRegion again;
    EXPECT_TRUE(again.openReadOnly(name, 16));
    region.close();
}
