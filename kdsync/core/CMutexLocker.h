#pragma once

#include "kdsync/kdsync_global.h"
#include "platform/base/NamedMutex.h"

// Tells whether another process already holds a mutex name (the host program's single-instance
// check).
class KDSYNC_EXPORT CMutexLocker {
public:
    CMutexLocker() = default;
    // True only when no other process held |name|; the object then holds it.
    bool lock(const char* name);
    void unLock();
    bool isLocked() const { return m_locked; }

private:
    kdsys::NamedMutex m_mutex;
    bool m_locked = false;
};
