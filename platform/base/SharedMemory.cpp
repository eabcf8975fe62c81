/*
 * Holds one POSIX shared memory object per SharedMemoryRegion as a descriptor with its size, name
 * and write permission. create and openReadOnly obtain a descriptor and hand it to adopt, which
 * checks it, sets or verifies the size and alone fills the fields, so a failed open leaves the
 * region empty. Reads and writes then check their range against the stored size, and close resets
 * everything, so the region can be opened again.
 */
#include "platform/base/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/base/FileHandle.h"

namespace kdshm {

std::string userObjectName(const std::string& base) {
    return "/" + base + "." + std::to_string(static_cast<unsigned long>(geteuid()));
}

bool isPrivateObject(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return false;
    }
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

SharedMemoryRegion::~SharedMemoryRegion() {
    // The name is left in place, so other processes can still open the object; removing it takes
    // an explicit close(true) or unlink.
    close(false);
}

// Takes over fd: each failure path closes it, and the name is unlinked only when the caller has
// just created the object.
bool SharedMemoryRegion::adopt(int fd, const std::string& name, size_t size, bool writable, bool created) {
    if (!created && !isPrivateObject(fd)) {
        ::close(fd);
        return false;
    }
    if (writable) {
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::close(fd);
            if (created) {
                shm_unlink(name.c_str());
            }
            return false;
        }
    } else {
        struct stat st;
        // read maps m_size bytes, and touching pages past the object's end would raise SIGBUS.
        if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(size)) {
            ::close(fd);
            return false;
        }
    }
    m_fd = fd;
    m_size = size;
    m_writable = writable;
    m_name = name;
    return true;
}

bool SharedMemoryRegion::create(const std::string& name, size_t size) {
    if (m_fd >= 0) {
        return true;
    }
    if (name.size() < 2 || name[0] != '/' || size == 0) {
        return false;
    }
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The umask may have taken bits away, never added any; set the mode exactly.
        fchmod(fd, 0600);
        return adopt(fd, name, size, true, true);
    }
    if (errno != EEXIST) {
        return false;
    }
    fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    return adopt(fd, name, size, true, false);
}

bool SharedMemoryRegion::openReadOnly(const std::string& name, size_t size) {
    if (m_fd >= 0) {
        return true;
    }
    int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    return adopt(fd, name, size, false, false);
}

void SharedMemoryRegion::close(bool remove) {
    if (m_fd < 0) {
        return;
    }
    if (remove && m_writable) {
        unlink(m_name);
    }
    ::close(m_fd);
    m_fd = -1;
    m_size = 0;
    m_writable = false;
    m_name.clear();
}

bool SharedMemoryRegion::write(size_t offset, const void* data, size_t length) {
    // Subtracting avoids the overflow that offset + length could have: with m_size 100 and offset
    // 90, a length of 20 exceeds the 10 left and is refused.
    if (!isWritable() || offset > m_size || length > m_size - offset) {
        return false;
    }
    // Written through the descriptor: the object's pages are the ones readers map, and a write
    // costs one call where a mapping costs two and a flush of the mapping on every core that runs
    // a thread of this process.
    return kdfs::writeAllAt(m_fd, data, length, int64_t(offset)).error == 0;
}

bool SharedMemoryRegion::read(size_t offset, void* data, size_t length) const {
    if (m_fd < 0 || offset > m_size || length > m_size - offset) {
        return false;
    }
    // mmap offsets must be page-aligned, so the mapping starts at 0 and offset is added in the
    // copy.
    void* view = mmap(nullptr, m_size, PROT_READ, MAP_SHARED, m_fd, 0);
    if (view == MAP_FAILED) {
        return false;
    }
    std::memcpy(data, static_cast<const char*>(view) + offset, length);
    munmap(view, m_size);
    return true;
}

bool SharedMemoryRegion::unlink(const std::string& name) {
    int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        // A name that is already missing counts as removed.
        return errno == ENOENT;
    }
    struct stat st;
    const bool own = fstat(fd, &st) == 0 && st.st_uid == geteuid();
    ::close(fd);
    return own && shm_unlink(name.c_str()) == 0;
}

}  // namespace kdshm
