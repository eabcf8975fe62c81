#pragma once

// The record writes of one step as one transaction of the calling thread: they reach the disk
// together when commit() succeeds, and none of them does when the scope ends without it (a
// failed write, an early return). Never hold one across a network request or a wait: the other
// threads and the shell extension wait for the database meanwhile.
//
//     kddb::DbTransaction step(db);
//     int r = db->replaceFileRecord(...);
//     if (r == KD_OK)
//         r = db->saveTransferRecord(...);
//     if (r == KD_OK)
//         r = step.commit();

#include "kddb/IDBAccessor.h"

namespace kddb {

class DbTransaction {
public:
    explicit DbTransaction(IDBAccessor* db) : m_db(db), m_open(db && db->beginTransaction() == KD_OK) {}
    ~DbTransaction() {
        if (m_open)
            m_db->rollbackTransaction();
    }
    DbTransaction(const DbTransaction&) = delete;
    DbTransaction& operator=(const DbTransaction&) = delete;

    // False when the transaction could not be opened; the writes then run on their own.
    bool isOpen() const { return m_open; }
    // KD_OK when the writes were committed (or when no transaction was open); KD_DB_FAILED when the
    // commit failed and everything was rolled back.
    int commit() {
        if (!m_open)
            return KD_OK;
        m_open = false;
        return m_db->commitTransaction();
    }

private:
    IDBAccessor* m_db;
    bool m_open;
};

}  // namespace kddb
