#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QFile>
#include <QString>

namespace kdtest {

// Sets the immutable flag on a file or folder for its lifetime: it can then be neither renamed nor
// deleted, and a folder takes no new entries (root included). Reading stays possible.
class ImmutableGuard {
public:
    explicit ImmutableGuard(const QString& path) : m_path(path) { m_set = setFlag(true); }
    ~ImmutableGuard() {
        if (m_set)
            setFlag(false);
    }
    ImmutableGuard(const ImmutableGuard&) = delete;
    ImmutableGuard& operator=(const ImmutableGuard&) = delete;
    // False when the file system or the process cannot set the flag (the test is then skipped).
    bool isSet() const { return m_set; }

private:
    bool setFlag(bool on) {
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    QString m_path;
    bool m_set = false;
};

}  // namespace kdtest
