/*
 * Turns a name into a lock file path and holds an exclusive flock on that file without waiting for
 * it; m_fd is the whole state, set only after the lock is won and given back by unlock or the
 * destructor.
 */
#include "platform/base/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>

namespace kdsys {

NamedMutex::~NamedMutex() {
    unlock();
}

QString NamedMutex::lockPath(const QString& name) {
    QString safe;
    for (QChar c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.';
        safe += plain ? c : QChar('_');
    }
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        return QFile::decodeName(runtime) + "/tervio-" + safe + ".lock";
    }
    return QStringLiteral("/tmp/tervio-%1-%2.lock").arg(geteuid()).arg(safe);
}

bool NamedMutex::tryLock(const QString& name) {
    unlock();
    const int fd = ::open(QFile::encodeName(lockPath(name)).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void NamedMutex::unlock() {
    if (m_fd >= 0) {
        // The file itself stays: deleting it could leave two holders locking different files under
        // one name.
        flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
}

}  // namespace kdsys
