/*
 * Keeps a short list of recent paths in memory and rewrites its stored form on each addition. init
 * has to run before the first addition, because it supplies the root that is cut from the saved
 * paths and replaces the list with the loaded one.
 */
#include "kdsync/sync/shell/RecordFileHelper.h"

#include <algorithm>
#include <mutex>

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"

RecordFileHelper& RecordFileHelper::instance() {
    static RecordFileHelper helper;
    return helper;
}

RecordFileHelper::RecordFileHelper() = default;

void RecordFileHelper::setDatabase(IDBAccessor* db) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_db = db;
}

// Reads m_db, so the callers hold the mutex.
IDBAccessor* RecordFileHelper::db() {
    return m_db ? m_db : syncDB();
}

void RecordFileHelper::init(const std::wstring& root) {
    std::list<std::wstring> loaded;
    // Done before the lock is taken, because readRecentFiles locks the same non-recursive mutex.
    readRecentFiles(loaded);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_root = root;
    m_recent = loaded;
    while (m_recent.size() > kMaxRecent) {
        m_recent.pop_back();
    }
}

void RecordFileHelper::readRecentFiles(std::list<std::wstring>& list) {
    IDBAccessor* database = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        database = db();
    }
    if (database) {
        database->loadRecentFiles(list);
    }
}

void RecordFileHelper::addRecentFile(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An entry already present is taken out first, so adding it again moves it to the front
    // without pushing out the oldest.
    m_recent.remove(path);
    if (m_recent.size() >= kMaxRecent) {
        m_recent.pop_back();
    }
    m_recent.push_front(path);
    std::wstring text;
    for (const std::wstring& entry : m_recent) {
        // Cuts as many characters as the root has: with root /r/s, /r/s/a is saved as /a. The
        // minimum keeps substr from throwing on an entry shorter than the root.
        text += entry.substr(std::min(m_root.size(), entry.size()));
        text += L"\n";
    }
    if (IDBAccessor* database = db()) {
        database->saveRecentFiles(text);  // -63 (nothing stored before) is no failure
    }
}

std::list<std::wstring> RecordFileHelper::recentFiles() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_recent;
}
