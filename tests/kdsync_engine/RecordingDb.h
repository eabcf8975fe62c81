/*
 * Puts a call log in front of the SQLite accessor: each overridden method appends one text entry
 * and then runs the base implementation, so a test can compare the order of shell status writes
 * and transaction bounds while the data is still stored. Methods that are not overridden leave no
 * entry.
 */
#pragma once

// The real database layer on a temporary file, recording the calls whose order a test checks.

#include <QStringList>
#include <mutex>

#include "common/support/TempDir.h"
#include "kddb/SqliteDbAccessor.h"

namespace kdtest {

inline kddb::DbOptions plainDbOptions(const QString& path) {
    kddb::DbOptions options;
    options.path = path;
    options.encrypted = false;
    return options;
}

class RecordingDb : public kddb::SqliteDbAccessor {
public:
    explicit RecordingDb(const QString& path) : kddb::SqliteDbAccessor(plainDbOptions(path)) {}

    // Logged before the base call runs, so an entry proves the attempt, not its success. Folder
    // "/a/" with status 2 gives "shell /a/ 2".
    int setShellStatus(const std::wstring& folderPath, int status) override {
        record(QString("shell %1 %2").arg(QString::fromStdWString(folderPath)).arg(status));
        return SqliteDbAccessor::setShellStatus(folderPath, status);
    }
    int beginTransaction() override {
        record("begin");
        return SqliteDbAccessor::beginTransaction();
    }
    int commitTransaction() override {
        record("commit");
        return SqliteDbAccessor::commitTransaction();
    }

    // Hands out a copy made under the lock, so a test can walk it while other threads keep
    // recording.
    QStringList calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }

private:
    void record(const QString& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls << call;
    }

    mutable std::mutex m_mutex;
    QStringList m_calls;
};

}  // namespace kdtest
