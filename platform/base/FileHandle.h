#pragma once

// An owned file descriptor with the open dispositions of the original platform and positioned
// reads and writes that always run to completion (or report how far they got).

#include <sys/types.h>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "platform/platform_global.h"

namespace kdfs {

enum class Disposition {
    OpenExisting,  // fail when the file is missing
    OpenAlways,    // create when missing, keep the content
    CreateAlways,  // create when missing, truncate otherwise
};

enum Access : unsigned { AccessRead = 1, AccessWrite = 2, AccessReadWrite = 3 };

enum OpenFlag : unsigned {
    OpenSequential = 1,   // read-ahead hint for a front-to-back pass
    OpenNonBlocking = 2,  // never wait in open (a FIFO); regular files are not affected
    OpenNoFollow = 4,     // fail when the last component is a symbolic link
    // Fail unless the path lies below the sync root (when one is set), and follow no link below
    // it (see SafePath.h); implies OpenNoFollow. An open that may write or create asks the write
    // gate's check right before (mayChangeBelowRoot) and fails with ESTALE when it refuses.
    OpenUnderSyncRoot = 8,
};

enum class OpenError {
    None,
    NotFound,    // the file or one of its folders does not exist
    CannotOpen,  // any other reason (rights, a link loop, a folder, ...)
};

// Result of a positioned read or write: the bytes transferred and, when fewer than asked were
// transferred, the errno that stopped it (0 for the end of the file on a read).
struct IoResult {
    int64_t bytes = 0;
    int error = 0;
};

// Writes all |length| bytes at |offset| of the open descriptor |fd|, retrying after signals and
// short writes; fewer only on an error (IoResult::error; EIO when the system writes nothing).
KDPLATFORM_EXPORT IoResult writeAllAt(int fd, const void* buffer, size_t length, int64_t offset);

class KDPLATFORM_EXPORT FileHandle {
public:
    FileHandle() = default;
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Opens |path| (closing what was open before). New files get |createMode| (umask applies).
    bool open(const QString& path, unsigned access, Disposition disposition, unsigned flags = 0,
              mode_t createMode = 0666);
    void close();

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Why the last open failed, and its errno.
    OpenError openError() const { return m_openError; }
    int lastErrno() const { return m_errno; }

    // Reads up to |length| bytes at |offset|, retrying after signals and short reads; fewer
    // bytes than asked only at the end of the file or on an error (IoResult::error).
    IoResult readAt(void* buffer, size_t length, int64_t offset);
    // Writes all |length| bytes at |offset|; fewer only on an error (IoResult::error).
    IoResult writeAt(const void* buffer, size_t length, int64_t offset);

    // The current size, or -1 on error.
    int64_t size() const;
    // Sets the length (extends with zeros or cuts).
    bool setLength(int64_t length);
    // Writes the data through to the disk.
    bool flush();

private:
    int m_fd = -1;
    OpenError m_openError = OpenError::None;
    int m_errno = 0;
    int m_readFault = 0;  // set by the content test hook: every read fails with it
};

}  // namespace kdfs
