#pragma once

// A mutex named across the processes of one user: an exclusive lock on a private file in the
// user's runtime folder ($XDG_RUNTIME_DIR, else /tmp with the user id in the name). The system
// releases it when its holder ends, also after a crash.

#include <QString>

#include "platform/platform_global.h"

namespace kdsys {

class KDPLATFORM_EXPORT NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Takes the mutex |name| (letters, digits, '-', '_' and '.'; anything else becomes '_'):
    // true when no other holder had it. Holding one already, the old one is released first.
    bool tryLock(const QString& name);
    void unlock();
    bool isLocked() const { return m_fd >= 0; }

    // The lock file of |name|.
    static QString lockPath(const QString& name);

private:
    int m_fd = -1;
};

}  // namespace kdsys
