/*
 * Tries a named mutex and remembers the outcome; a null name fails.
 */
#include "kdsync/core/CMutexLocker.h"

#include <QString>

bool CMutexLocker::lock(const char* name) {
    m_locked = name && m_mutex.tryLock(QString::fromLocal8Bit(name));
    return m_locked;
}

void CMutexLocker::unLock() {
    m_mutex.unlock();
    m_locked = false;
}
