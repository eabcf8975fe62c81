#pragma once

// Named shared memory between processes of one user (POSIX shared memory objects).
//
// The names live in one namespace shared by every user of the machine (/dev/shm), so a name is
// made per user (userObjectName), the object is created with mode 0600 and exclusively, and an
// object found under that name is used only when it belongs to this user and nobody else may
// read or write it. No view stays mapped: a read maps the whole object, copies and unmaps; a
// write goes through the object's descriptor.

#include <sys/types.h>
#include <cstddef>
#include <string>

#include "platform/platform_global.h"

namespace kdshm {

// "/" + |base| + "." + the effective user id.
KDPLATFORM_EXPORT std::string userObjectName(const std::string& base);

class KDPLATFORM_EXPORT SharedMemoryRegion {
public:
    SharedMemoryRegion() = default;
    ~SharedMemoryRegion();
    SharedMemoryRegion(const SharedMemoryRegion&) = delete;
    SharedMemoryRegion& operator=(const SharedMemoryRegion&) = delete;

    // Creates the object |name| of |size| bytes (mode 0600, all zero). When an object of that name
    // exists already, it is opened instead, but only when it is a regular object of this user
    // without any access for group or others; its size is then set to |size|. False, holding
    // nothing, otherwise. Holding an object already, true without any change.
    bool create(const std::string& name, size_t size);
    // Opens an existing object for reading (the same owner and mode checks); its size must be at
    // least |size|.
    bool openReadOnly(const std::string& name, size_t size);
    // Lets go of the object. With |remove| the name is removed as well when this object created
    // or opened it for writing, so that readers see it gone.
    void close(bool remove = true);

    bool isOpen() const { return m_fd >= 0; }
    bool isWritable() const { return m_fd >= 0 && m_writable; }
    const std::string& name() const { return m_name; }
    size_t size() const { return m_size; }

    // Copies |length| bytes at |offset| (write: through the descriptor; read: mapping the whole
    // object and unmapping it). False when nothing is held, the range does not fit, the object is
    // read-only (write) or the copy fails.
    bool write(size_t offset, const void* data, size_t length);
    bool read(size_t offset, void* data, size_t length) const;

    // Removes the name |name| (an object of another user is left alone). True when it is gone.
    static bool unlink(const std::string& name);

private:
    bool adopt(int fd, const std::string& name, size_t size, bool writable, bool created);

    int m_fd = -1;
    size_t m_size = 0;
    bool m_writable = false;
    std::string m_name;
};

// True when |fd| is a regular object owned by the effective user with no group or other access.
KDPLATFORM_EXPORT bool isPrivateObject(int fd);

}  // namespace kdshm
