#pragma once

#include <QObject>
#include <list>
#include <mutex>
#include <string>

#include "kdsync/kdsync_global.h"

class IDBAccessor;

// The five files synced last (for the tray's recent-files menu), most recent first, kept in the
// database as root-relative lines.
class KDSYNC_EXPORT RecordFileHelper : public QObject {
    Q_OBJECT
public:
    static RecordFileHelper& instance();
    RecordFileHelper();

    // The database used (null: the process's database at the first use).
    void setDatabase(IDBAccessor* db);
    // Takes the sync root and loads the list.
    void init(const std::wstring& root);
    // The stored list (full paths) into |list|.
    void readRecentFiles(std::list<std::wstring>& list);
    // Puts |path| at the front (once), keeps at most five, saves the list.
    void addRecentFile(const std::wstring& path);

    std::list<std::wstring> recentFiles() const;

    static constexpr size_t kMaxRecent = 5;

private:
    IDBAccessor* db();

    mutable std::mutex m_mutex;
    std::list<std::wstring> m_recent;
    std::wstring m_root;
    IDBAccessor* m_db = nullptr;
};
