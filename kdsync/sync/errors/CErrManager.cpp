/*
 * Arbitrates by level between the current error object and each new one. report() drops the
 * newcomer or retires the old object and starts the new one polling; solved() and onAbort() empty
 * the slot again. m_current and m_level change together, so a null object goes with ErrLevelNone.
 */
#include "kdsync/sync/errors/CErrManager.h"

#include "kdsync/sync/errors/CSyncErr.h"

CErrManager::CErrManager(QObject* parent) : QObject(parent) {
    qRegisterMetaType<ErrLevel>("ErrLevel");
    connect(this, &CErrManager::abort, this, &CErrManager::onAbort);
}

CErrManager::~CErrManager() {
    // Deleted at once: the manager goes with the sync loop, whose thread has usually ended, and a
    // later deletion posted to that thread would never run.
    if (m_current) {
        m_current->disconnect(this);
        m_current->giveUp();
        delete m_current;
    }
}

bool CErrManager::report(CSyncErr* err, int level) {
    if (!err) {
        return false;
    }
    // An object reported at ErrLevelNone is dropped too, since 0 >= 0 holds even with an empty
    // slot.
    if (m_level >= level) {
        err->deleteLater();
        return false;
    }
    if (m_current) {
        m_current->disconnect(this);
        m_current->giveUp();
        m_current->deleteLater();
    }
    m_current = err;
    m_level = level;
    connect(err, &CSyncErr::solved, this, &CErrManager::solved);
    err->startPolling(-1, 1000);
    return true;
}

void CErrManager::solved() {
    if (sender() != m_current) {
        return;
    }
    // The slot is emptied before the signal goes out, so a receiver can report a new error at
    // once.
    const int level = m_level;
    m_current = nullptr;
    m_level = ErrLevelNone;
    if (level == ErrLevelError) {
        emit errSolvedF();
    } else if (level == ErrLevelWarning) {
        emit errSolvedC();
    }
}

void CErrManager::onAbort(ErrLevel level) {
    if (static_cast<int>(level) != m_level || !m_current) {
        return;
    }
    m_current->disconnect(this);
    m_current->giveUp();
    m_current->deleteLater();
    m_current = nullptr;
    m_level = ErrLevelNone;
}
