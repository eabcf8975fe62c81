/*
 * Keeps the ids of moves that have waited and a flag asking for a local pass, under one mutex as
 * several threads use them. deferMove sets both; localPassDone clears only the flag and settled
 * only the ids, so a move can't wait twice in between.
 */
#include "kdsync/sync/passes/LocalFirst.h"

#include <atomic>

#include "kdfilemanage/FileManage.h"

namespace {

std::atomic<LocalFirst*> g_installed{nullptr};

}  // namespace

void LocalFirst::setWatcher(FileManage* watcher) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_watcher = watcher;
}

void LocalFirst::setComparedStamp(qint64 stamp) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_compared = stamp;
}

bool LocalFirst::deferMove(qint64 id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_watcher || m_waited.count(id) != 0) {
        return false;
    }
    // Passes a copy, so m_compared changes only through setComparedStamp.
    qint64 seen = m_compared;
    if (!m_watcher->isModified(seen)) {
        return false;  // the local pass has compared every change: the file is really gone
    }
    // Reached only when the move really waits: an id refused above stays free to wait later.
    m_waited.insert(id);
    m_wanted = true;
    return true;
}

bool LocalFirst::moveWaited(qint64 id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waited.count(id) != 0;
}

bool LocalFirst::isLocalPassWanted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wanted;
}

void LocalFirst::localPassDone() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wanted = false;
}

void LocalFirst::settled() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waited.clear();
}

void LocalFirst::install(LocalFirst* instance) {
    g_installed.store(instance);
}

// Clears the pointer only if it still holds |instance|; one installed since stays.
void LocalFirst::uninstall(LocalFirst* instance) {
    LocalFirst* expected = instance;
    g_installed.compare_exchange_strong(expected, nullptr);
}

LocalFirst* LocalFirst::installed() {
    return g_installed.load();
}
