// Folder records: pending adds, server ids for temporary ones, moves, renames, removals, waiting
// folder removals, and the prefix operations on everything under a folder.

#include "kddb/SqliteDbAccessor.h"
#include "kddb/internal/DbRows.h"

namespace kddb {

// Deletes the records of a folder and of everything below it. Chunk rows are found through the
// file ids in kd_files, so they must go before the file rows; in the other order the subquery
// would find nothing and the chunks would stay behind.
bool deleteUnder(Connection& c, qint64 user, const std::wstring& path) {
    static const char* const kDeletes[] = {
        "DELETE FROM kd_chunks WHERE user_id = ?1 AND file_id IN (SELECT file_id FROM kd_files WHERE"
        " user_id = ?1 AND " KD_UNDER("abs_path", "?2") ")",
        "DELETE FROM kd_transfer WHERE user_id = ?1 AND " KD_UNDER("abs_path", "?2"),
        "DELETE FROM kd_files WHERE user_id = ?1 AND " KD_UNDER("abs_path", "?2"),
        "DELETE FROM kd_directories WHERE user_id = ?1 AND " KD_UNDER("abs_path", "?2"),
    };
    return execAll(c, kDeletes, user, path);
}

// Replaces the leading |from| of each path by |to|. From /a/b to /c, length 4 makes substr start
// at character 5: /a/b/x.txt leaves /x.txt and becomes /c/x.txt, and /a/b itself becomes /c. Both
// arguments must agree on having a trailing slash or not. The shell status statement has no user
// condition: ?1 = ?1 merely uses the parameter.
bool rewritePrefix(Connection& c, qint64 user, const std::wstring& from, const std::wstring& to) {
    // Keyed tables replace a row that already sits at the new path.
    static const char* const kRewrites[] = {
        "UPDATE kd_files SET abs_path = ?3 || substr(abs_path, length(?2) + 1) WHERE user_id = ?1 "
        "AND " KD_UNDER("abs_path", "?2"),
        "UPDATE kd_directories SET abs_path = ?3 || substr(abs_path, length(?2) + 1) WHERE user_id = ?1 "
        "AND " KD_UNDER("abs_path", "?2"),
        "UPDATE kd_transfer SET abs_path = ?3 || substr(abs_path, length(?2) + 1) WHERE user_id = ?1 "
        "AND " KD_UNDER("abs_path", "?2"),
        "UPDATE OR REPLACE kd_todo_dirs SET abs_path = ?3 || substr(abs_path, length(?2) + 1) WHERE user_id "
        "= ?1"
        " AND " KD_UNDER("abs_path", "?2"),
        "UPDATE OR REPLACE kd_pending_paths SET abs_path = ?3 || substr(abs_path, length(?2) + 1) WHERE"
        " user_id = ?1 AND " KD_UNDER("abs_path", "?2"),
        "UPDATE OR REPLACE kd_shell_status SET abs_path = ?3 || substr(abs_path, length(?2) + 1) WHERE ?1 = "
        "?1"
        " AND " KD_UNDER("abs_path", "?2"),
    };
    return execAll(c, kRewrites, user, from, to);
}

namespace {

// Children's pid and files' dir_id follow a folder from id |from| to id |to|.
bool repointChildren(Connection& c, qint64 user, qint64 from, qint64 to) {
    // With an unchanged id both updates would write back the values already there.
    if (from == to)
        return true;
    Stmt d(c, "UPDATE kd_directories SET pid = ?3 WHERE user_id = ?1 AND pid = ?2");
    Stmt f(c, "UPDATE kd_files SET dir_id = ?3 WHERE user_id = ?1 AND dir_id = ?2");
    return d.args(user, from, to).exec() && f.args(user, from, to).exec();
}

}  // namespace

// Stores the folder in state kPendingAdd; a null record fails before a write is begun.
int SqliteDbAccessor::addPendingFolderRecord(qint64 spaceId, FolderMetaInfo* record) {
    if (!record)
        return KD_DB_FAILED;
    const qint64 u = user();
    return write([&](Connection& c) {
        return insertFolder(c, u, spaceId, *record, kPendingAdd) ? KD_OK : KD_DB_FAILED;
    });
}

// Gives a batch of folders their final ids. The three lists run in parallel: folders[i] is stored
// under its present id and receives ids[i] and parentIds[i].
int SqliteDbAccessor::saveFolderRecords(qint64 spaceId, const DbFolderList& folders,
                                        const std::vector<qint64>& ids,
                                        const std::vector<qint64>& parentIds) {
    // Lists of unequal length are refused before anything is written, since the loop indexes all
    // three by the same number.
    if (ids.size() != folders.size() || parentIds.size() != folders.size())
        return KD_DB_FAILED;
    const qint64 u = user();
    return write([&](Connection& c) {
        for (size_t i = 0; i < folders.size(); ++i) {
            const FolderMetaInfo& d = *folders[i];
            Stmt s(c,
                   "UPDATE kd_directories SET directory_id = ?3, pid = ?4, status = 0 WHERE user_id = ?1 AND"
                   " directory_id = ?2");
            if (!s.args(u, d.id, ids[i], parentIds[i]).exec())
                return KD_DB_FAILED;
            // A folder with no row under its present id is inserted as synced instead. The ids are
            // set on a copy, so the caller's record keeps its own.
            if (c.changes() == 0) {
                FolderMetaInfo rec = d;
                rec.id = ids[i];
                rec.pid = parentIds[i];
                if (!insertFolder(c, u, spaceId, rec, kSynced))
                    return KD_DB_FAILED;
            }
            // Children stored under the old id follow, whether or not they are in the list. If
            // folder -3 becomes 40, rows with pid or dir_id -3 now say 40. A child later in the
            // list then gets its pid again from parentIds.
            if (!repointChildren(c, u, d.id, ids[i]))
                return KD_DB_FAILED;
        }
        return KD_OK;
    });
}

// Stores one folder as synced, found by its present id and path. The row takes all values of |r|,
// a new id included. Paths of records below it are not rewritten here; rewritePrefix does that for
// moves and renames.
int SqliteDbAccessor::saveFolderRecord(qint64 spaceId, qint64 keyId, const std::wstring& path,
                                       FolderMetaInfo* r) {
    if (!r)
        return KD_DB_FAILED;
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c,
               "UPDATE kd_directories SET directory_id = ?4, pid = ?5, name = ?6, abs_path = ?7, ctime = ?8,"
               " mtime = ?9, status = 0, target_user_id = ?10 WHERE user_id = ?1 AND directory_id = ?2 AND"
               " abs_path = ?3");
        if (!s.args(u, keyId, path, r->id, r->pid, r->name, r->absPath, r->ctime, r->mtime, spaceId).exec())
            return KD_DB_FAILED;
        // When no row matched, the folder is inserted. The test must follow the UPDATE directly,
        // as changes() speaks of the latest statement.
        if (c.changes() == 0 && !insertFolder(c, u, spaceId, *r, kSynced))
            return KD_DB_FAILED;
        // Uses the old id as the source, so the contents stay attached when the id has changed. It
        // does nothing when both ids are equal.
        return repointChildren(c, u, keyId, r->id) ? KD_OK : KD_DB_FAILED;
    });
}

// Changes the parent first and leaves the paths to rewritePrefix, which covers the folder's own
// row as well as everything below it.
int SqliteDbAccessor::moveFolderRecord(qint64 id, qint64 newPid, const std::wstring& oldPath,
                                       const std::wstring& newPath) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(
            c,
            "UPDATE kd_directories SET pid = ?4 WHERE user_id = ?1 AND directory_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, oldPath, newPid).exec())
            return KD_DB_FAILED;
        // Stops before the prefix rewrite. Otherwise an outdated id or path could shift records
        // that belong to another folder.
        if (c.changes() == 0)
            return KD_RECORD_NOT_FOUND;
        return rewritePrefix(c, u, oldPath, newPath) ? KD_OK : KD_DB_FAILED;
    });
}

// Works like moveFolderRecord, with the name in place of the parent. The id stays, so children
// need no new pid or dir_id, just new paths.
int SqliteDbAccessor::renameFolderRecord(qint64 id, const std::wstring& newName, const std::wstring& oldPath,
                                         const std::wstring& newPath) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(
            c,
            "UPDATE kd_directories SET name = ?4 WHERE user_id = ?1 AND directory_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, oldPath, newName).exec())
            return KD_DB_FAILED;
        if (c.changes() == 0)
            return KD_RECORD_NOT_FOUND;
        return rewritePrefix(c, u, oldPath, newPath) ? KD_OK : KD_DB_FAILED;
    });
}

// Deletes the folder's own row and leaves the records below it. A missing row counts as success.
int SqliteDbAccessor::removeFolderRecord(qint64 id, const std::wstring& path) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "DELETE FROM kd_directories WHERE user_id = ?1 AND directory_id = ?2 AND abs_path = ?3");
        return s.args(u, id, path).exec() ? KD_OK : KD_DB_FAILED;
    });
}

// Drops a folder record unless it is synced. A synced row (status 0) stays, and the result is
// KD_OK all the same, so the caller can't tell from it whether a row went.
int SqliteDbAccessor::dropFolderRecord(qint64 id, const std::wstring& path) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c,
               "DELETE FROM kd_directories WHERE user_id = ?1 AND directory_id = ?2 AND abs_path = ?3 AND"
               " status <> 0");
        return s.args(u, id, path).exec() ? KD_OK : KD_DB_FAILED;
    });
}

int SqliteDbAccessor::removeRecordsUnderPath(const std::wstring& path) {
    const qint64 u = user();
    return write([&](Connection& c) { return deleteUnder(c, u, path) ? KD_OK : KD_DB_FAILED; });
}

// The id is ignored and the path alone decides, which makes this the same operation as
// removeRecordsUnderPath.
int SqliteDbAccessor::deleteFolderRecord(qint64, const std::wstring& path) {
    const qint64 u = user();
    return write([&](Connection& c) { return deleteUnder(c, u, path) ? KD_OK : KD_DB_FAILED; });
}

int SqliteDbAccessor::getFolderIdByPath(const std::wstring& path, FolderMetaInfo& out) {
    const qint64 u = user();
    return read([&](Connection& c) {
        // The unary + keeps the id test off the planner's index choice: on the range
        // (user_id, directory_id > 0) it would read every folder of the user and sort them, where
        // the path index finds the one row, already in rowid order.
        Stmt s(c, "SELECT " KD_FOLDER_COLS
                  " FROM kd_directories WHERE user_id = ?1 AND abs_path = ?2 AND"
                  " +directory_id > 0 ORDER BY rowid");
        // The first row wins, the one with the lowest rowid. Folders that still have a temporary,
        // negative id are not found.
        if (!s.args(u, path).next())
            return s.ok() ? KD_RECORD_NOT_FOUND : KD_DB_FAILED;
        readFolder(s, out);
        return KD_OK;
    });
}

// Deletes all records of the folder and notes its path in kd_todo_dirs as a removal still to be
// done, both in one write.
int SqliteDbAccessor::deleteFolderTree(qint64, const std::wstring& path) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt sp(c, "SELECT target_user_id FROM kd_directories WHERE user_id = ?1 AND abs_path = ?2");
        // The space must be read before deleteUnder removes the row that holds it. A folder
        // without a record falls back to the user's own id as the space.
        const qint64 space = sp.args(u, path).next() ? sp.i64(0) : u;
        if (!sp.ok() || !deleteUnder(c, u, path))
            return KD_DB_FAILED;
        // A second removal of the same path replaces the waiting entry, so the space is the latest
        // one.
        Stmt t(c, "INSERT OR REPLACE INTO kd_todo_dirs(user_id, abs_path, space_id) VALUES(?1, ?2, ?3)");
        return t.args(u, path, space).exec() ? KD_OK : KD_DB_FAILED;
    });
}

// Tells whether a removal of exactly this path is waiting; a waiting parent folder does not count.
// The negative answer is KD_TASK_IGNORED, not KD_RECORD_NOT_FOUND.
int SqliteDbAccessor::checkTodoFolder(const std::wstring& path) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c, "SELECT 1 FROM kd_todo_dirs WHERE user_id = ?1 AND abs_path = ?2");
        const bool found = s.args(u, path).next();
        if (!s.ok())
            return KD_DB_FAILED;
        return found ? KD_OK : KD_TASK_IGNORED;
    });
}

// Takes the path off the waiting removals. It may be called for a path that is not listed.
int SqliteDbAccessor::dropTodoFolderRecord(const std::wstring& path) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "DELETE FROM kd_todo_dirs WHERE user_id = ?1 AND abs_path = ?2");
        return s.args(u, path).exec() ? KD_OK : KD_DB_FAILED;
    });
}

int SqliteDbAccessor::getTodoFolders(std::vector<std::wstring>& paths) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c, "SELECT abs_path FROM kd_todo_dirs WHERE user_id = ?1");
        // Rows are gathered in a local list and swapped in at the end, so |paths| keeps its old
        // contents when the read fails.
        std::vector<std::wstring> found;
        s.args(u);
        while (s.next())
            found.push_back(s.wstr(0));
        if (!s.ok())
            return KD_DB_FAILED;
        paths.swap(found);
        return KD_OK;
    });
}

int SqliteDbAccessor::markPathPending(const std::wstring& path) {
    const qint64 u = user();
    return write([&](Connection& c) {
        // OR IGNORE makes marking a path that is already pending a success without a second row.
        Stmt s(c, "INSERT OR IGNORE INTO kd_pending_paths(user_id, abs_path) VALUES(?1, ?2)");
        return s.args(u, path).exec() ? KD_OK : KD_DB_FAILED;
    });
}

// Looks for a record at or below the path that is not synced. One such row is enough for
// KD_FILEACCESSERR, so only the first is fetched, and UNION ALL spares the work of removing
// duplicates. Only records are consulted, not the disk.
int SqliteDbAccessor::checkFolderDeletable(const std::wstring& path) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c,
               "SELECT 1 FROM kd_files WHERE user_id = ?1 AND status <> 0 AND " KD_UNDER("abs_path", "?2")
               " UNION ALL SELECT 1 FROM kd_directories WHERE user_id = ?1 AND status <> 0 AND " KD_UNDER(
                   "abs_path", "?2"));
        const bool busy = s.args(u, path).next();
        if (!s.ok())
            return KD_DB_FAILED;
        return busy ? KD_FILEACCESSERR : KD_OK;
    });
}

int SqliteDbAccessor::getRecordsUnderPath(const std::wstring& path, DbFolderList& folders,
                                          DbFileList& files) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt d(c, "SELECT " KD_FOLDER_COLS
                  " FROM kd_directories WHERE user_id = ?1 AND " KD_UNDER("abs_path", "?2"));
        Stmt f(c, "SELECT " KD_FILE_COLS " FROM kd_files WHERE user_id = ?1 AND " KD_UNDER("abs_path", "?2"));
        // Both statements get their arguments before readTree steps through them.
        d.args(u, path);
        f.args(u, path);
        // The folder itself sorts first: every other path under it is longer.
        return readTree(d, f, folders, files);
    });
}

}  // namespace kddb
