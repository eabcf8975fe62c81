/*
 * Turns access, disposition and flags into open(2) flags and keeps the resulting descriptor for
 * positioned reads and writes. open takes one of two ways to the file: a plain open, or
 * openNoFollow for paths below the sync root, with the write gate asked first when the open may
 * change something. Reads and writes carry their own offset, so no shared file position is
 * involved. Two process-wide test hooks can make opens or reads fail on purpose.
 */
#include "platform/base/FileHandle.h"

#include "platform/base/SafePath.h"
#include "platform/base/testing/FileHandleTesting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <atomic>
#include <cerrno>

namespace kdfs {

namespace {
// Atomic because tests may set a hook while other threads open files; the release store in the
// setters pairs with the acquire load in open.
std::atomic<kdplatform::FileReadHook> g_readHook{nullptr};
std::atomic<kdplatform::FileContentHook> g_contentHook{nullptr};
}  // namespace

FileHandle::~FileHandle() {
    close();
}

FileHandle::FileHandle(FileHandle&& other) noexcept
    : m_fd(other.m_fd),
      m_openError(other.m_openError),
      m_errno(other.m_errno),
      m_readFault(other.m_readFault) {
    // The source must give the descriptor up, or both destructors would close the same number,
    // which by then may belong to another file.
    other.m_fd = -1;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this check, moving a handle onto itself would close its file and leave it at -1.
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        m_openError = other.m_openError;
        m_errno = other.m_errno;
        m_readFault = other.m_readFault;
        other.m_fd = -1;
    }
    return *this;
}

bool FileHandle::open(const QString& path, unsigned access, Disposition disposition, unsigned flags,
                      mode_t createMode) {
    // Closing first means that a failed open leaves the handle closed, not on the earlier file.
    close();
    int oflags = O_CLOEXEC;
    switch (access & AccessReadWrite) {
        case AccessWrite:
            oflags |= O_WRONLY;
            break;
        case AccessReadWrite:
            oflags |= O_RDWR;
            break;
        default:
            oflags |= O_RDONLY;
            break;
    }
    switch (disposition) {
        case Disposition::OpenExisting:
            break;
        case Disposition::OpenAlways:
            oflags |= O_CREAT;
            break;
        case Disposition::CreateAlways:
            oflags |= O_CREAT | O_TRUNC;
            break;
    }
    if (flags & OpenNonBlocking)
        oflags |= O_NONBLOCK;
    if (flags & OpenNoFollow)
        oflags |= O_NOFOLLOW;

    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty() || native.contains('\0')) {  // no such name can exist
        m_errno = ENOENT;
        m_openError = OpenError::NotFound;
        return false;
    }
    int fd;
    const kdplatform::FileReadHook hook = g_readHook.load(std::memory_order_acquire);
    // The hook is asked for read-only opens alone. Its non-zero answer is taken as the errno and
    // no file is opened.
    const int refused = hook && (oflags & O_ACCMODE) == O_RDONLY ? hook(native.constData()) : 0;
    if (refused != 0) {
        errno = refused;
        fd = -1;
    } else if (flags & OpenUnderSyncRoot) {
        if (!syncRoot().isEmpty() && !isUnderSyncRoot(path)) {
            errno = EACCES;
            // O_CREAT counts as a change even with read-only access: OpenAlways with AccessRead
            // can still make a new file.
            fd = -1;
        } else if (((oflags & O_ACCMODE) != O_RDONLY || (oflags & O_CREAT)) && !mayChangeBelowRoot(path)) {
            // The write gate refused: the folder is not the recorded one, or a mount is on the way.
            errno = ESTALE;
            fd = -1;
        } else {
            fd = openNoFollow(path, oflags, createMode);
        }
    } else {
        do {
            fd = ::open(native.constData(), oflags, createMode);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        m_errno = errno;
        // ENOTDIR means a file stands where a folder was expected ("a/b" with "a" a file), so the
        // path does not exist either. Others, such as EACCES or ESTALE, give CannotOpen.
        m_openError = (m_errno == ENOENT || m_errno == ENOTDIR) ? OpenError::NotFound : OpenError::CannotOpen;
        return false;
    }
    m_fd = fd;
    m_errno = 0;
    m_openError = OpenError::None;
    const kdplatform::FileContentHook contentHook = g_contentHook.load(std::memory_order_acquire);
    // Asked once per open and kept, so the open succeeds and the reads fail.
    m_readFault = contentHook ? contentHook(native.constData()) : 0;
    if (flags & OpenSequential)
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

// Leaves m_openError and m_errno alone, so the reason of a failed open stays readable. A second
// call does nothing.
void FileHandle::close() {
    if (m_fd >= 0) {
        ::close(m_fd);  // the descriptor is gone even when close reports an error
        m_fd = -1;
    }
}

IoResult FileHandle::readAt(void* buffer, size_t length, int64_t offset) {
    IoResult r;
    if (m_fd < 0) {
        r.error = EBADF;
        return r;
    }
    if (m_readFault != 0) {
        r.error = m_errno = m_readFault;
        return r;
    }
    char* p = static_cast<char*>(buffer);
    // Asked for 100 bytes at offset 50, a pread that returns 60 is followed by one for 40 bytes at
    // offset 110. On an error the bytes already read stay counted.
    while (size_t(r.bytes) < length) {
        const ssize_t n = ::pread(m_fd, p + r.bytes, length - size_t(r.bytes), off_t(offset + r.bytes));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            r.error = errno;
            break;
        }
        if (n == 0)
            break;  // end of the file
        r.bytes += n;
    }
    if (r.error)
        m_errno = r.error;
    return r;
}

IoResult writeAllAt(int fd, const void* buffer, size_t length, int64_t offset) {
    IoResult r;
    const char* p = static_cast<const char*>(buffer);
    while (size_t(r.bytes) < length) {
        const ssize_t n = ::pwrite(fd, p + r.bytes, length - size_t(r.bytes), off_t(offset + r.bytes));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            r.error = errno;
            break;
        }
        if (n == 0) {
            // Without an error here, a pwrite that keeps returning 0 would loop forever.
            r.error = EIO;
            break;
        }
        r.bytes += n;
    }
    return r;
}

IoResult FileHandle::writeAt(const void* buffer, size_t length, int64_t offset) {
    if (m_fd < 0) {
        IoResult r;
        r.error = EBADF;
        return r;
    }
    const IoResult r = writeAllAt(m_fd, buffer, length, offset);
    if (r.error)
        m_errno = r.error;
    return r;
}

int64_t FileHandle::size() const {
    struct stat st;
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
        return -1;
    return int64_t(st.st_size);
}

bool FileHandle::setLength(int64_t length) {
    if (m_fd < 0 || length < 0) {
        // A closed handle is reported before a bad length: EBADF wins over EINVAL.
        m_errno = m_fd < 0 ? EBADF : EINVAL;
        return false;
    }
    int rc;
    do {
        rc = ::ftruncate(m_fd, off_t(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        m_errno = errno;
    return rc == 0;
}

bool FileHandle::flush() {
    if (m_fd < 0) {
        m_errno = EBADF;
        return false;
    }
    int rc;
    do {
        // fdatasync writes the data and what is needed to read it back, such as a changed size,
        // but not the file times alone.
        rc = ::fdatasync(m_fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        m_errno = errno;
    return rc == 0;
}

}  // namespace kdfs

namespace kdplatform {

// A null hook switches the faults off again.
void setFileReadHookForTests(FileReadHook hook) {
    kdfs::g_readHook.store(hook, std::memory_order_release);
}

void setFileContentHookForTests(FileContentHook hook) {
    kdfs::g_contentHook.store(hook, std::memory_order_release);
}

}  // namespace kdplatform
