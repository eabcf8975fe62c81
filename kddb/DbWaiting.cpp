// The items that wait to be tried again, with their waits, so that a start goes on with them.

#include "kddb/SqliteDbAccessor.h"
#include "kddb/internal/DbRows.h"

namespace kddb {

// Keeps the items waiting for another try in kd_waiting_items, one set per user, so that failure
// counts and waits outlast the process. Every method takes the current user before its lambda
// starts, so openUser must have been called. The list is emptied first and filled row by row;
// after a failure it may hold only part of the items.
int SqliteDbAccessor::loadWaitingItems(std::vector<WaitingItemRow>& out) {
    out.clear();
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(
            c,
            "SELECT item, failures, reason, due_ms, required_bytes FROM kd_waiting_items WHERE user_id = ?1");
        s.args(u);
        while (s.next()) {
            WaitingItemRow row;
            row.item = s.wstr(0);
            row.failures = s.i32(1);
            row.reason = s.i32(2);
            row.dueMs = s.i64(3);
            row.requiredBytes = s.i64(4);
            out.push_back(row);
        }
        return s.ok() ? KD_OK : KD_DB_FAILED;
    });
}

int SqliteDbAccessor::saveWaitingItem(const WaitingItemRow& row) {
    const qint64 u = user();
    return write([&](Connection& c) {
        // Writes the whole row, so the caller passes the new failure count, not an increment.
        Stmt s(
            c,
            "INSERT OR REPLACE INTO kd_waiting_items(user_id, item, failures, reason, due_ms, required_bytes)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        return s.args(u, row.item, row.failures, row.reason, row.dueMs, row.requiredBytes).exec()
                   ? KD_OK
                   : KD_DB_FAILED;
    });
}

int SqliteDbAccessor::dropWaitingItem(const std::wstring& item) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "DELETE FROM kd_waiting_items WHERE user_id = ?1 AND item = ?2");
        // Deleting an item that is not stored is also KD_OK.
        return s.args(u, item).exec() ? KD_OK : KD_DB_FAILED;
    });
}

int SqliteDbAccessor::endWaitingItemWaits() {
    const qint64 u = user();
    return write([&](Connection& c) {
        // A due time of 0 lies in 1970 and so has passed; failures, reason and required bytes
        // stay.
        Stmt s(c, "UPDATE kd_waiting_items SET due_ms = 0 WHERE user_id = ?1");
        return s.args(u).exec() ? KD_OK : KD_DB_FAILED;
    });
}

}  // namespace kddb
