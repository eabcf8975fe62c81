// File records: pending adds, replacement under a new id, moves, renames, deletes and states.

#include "kddb/SqliteDbAccessor.h"
#include "kddb/internal/DbRows.h"

namespace kddb {

// Ends a file's transfer: its kd_transfer row goes, and with it the chunk lists of versions other
// than |keepVersion|. With lists for versions 3 and 4, keeping 4 removes the list of 3, while
// kNoVersion removes both. A failed first delete skips the second and gives false.
bool dropTransfer(Connection& c, qint64 user, qint64 fileId, qint64 keepVersion) {
    Stmt t(c, "DELETE FROM kd_transfer WHERE user_id = ?1 AND file_id = ?2");
    Stmt k(c, "DELETE FROM kd_chunks WHERE user_id = ?1 AND file_id = ?2 AND version <> ?3");
    return t.args(user, fileId).exec() && k.args(user, fileId, keepVersion).exec();
}

// Collects rowids so that the rows can be updated by rowid afterwards. A file without rows is no
// error: the result is true and |out| is empty.
bool fileRowids(Connection& c, qint64 user, qint64 fileId, std::vector<qint64>& out) {
    Stmt s(c, "SELECT rowid FROM kd_files WHERE user_id = ?1 AND file_id = ?2");
    s.args(user, fileId);
    out.clear();
    // next() is false at the end and on an error alike, so ok() decides. When the result is false,
    // |out| may hold just a part of the rows.
    while (s.next())
        out.push_back(s.i64(0));
    return s.ok();
}

namespace {

// The recorded version of (id), or |missing| when the file has no row.
qint64 recordedVersion(Connection& c, qint64 user, qint64 id, qint64 missing, bool& ok) {
    Stmt s(c, "SELECT version FROM kd_files WHERE user_id = ?1 AND file_id = ?2");
    if (s.args(user, id).next())
        return s.i64(0);
    // |ok| is written only when no row came, so the caller must start it at true. A failed read
    // returns |missing| too: |ok| has to be tested before the value is trusted.
    ok = s.ok();
    return missing;
}

// The lowest 64-bit value stands for no version. As |missing| it tells an absent row from a real
// version such as 0; as |keepVersion| in dropTransfer it spares no ordinary version, so the whole
// chunk list goes.
constexpr qint64 kNoVersion = std::numeric_limits<qint64>::min();

}  // namespace

// Stores the record in state kPendingAdd, whatever status it carries itself. A null record fails
// before a write is begun.
int SqliteDbAccessor::addPendingFileRecord(qint64 spaceId, FileMetaInfo* record) {
    if (!record)
        return KD_DB_FAILED;
    const qint64 u = user();
    return write([&](Connection& c) {
        return insertFile(c, u, spaceId, *record, kPendingAdd) ? KD_OK : KD_DB_FAILED;
    });
}

// Rewrites the record stored under |keyId| with the contents of |r|, whose id may differ, as when
// a temporary id gives way to the final one. The file row, transfer row and chunk lists change in
// one write; the id of the running transfer in memory follows once that has succeeded.
int SqliteDbAccessor::replaceFileRecord(qint64 keyId, FileMetaInfo* r) {
    if (!r)
        return KD_DB_FAILED;
    const qint64 u = user();
    const int result = write([&](Connection& c) {
        // The record's rows are found first and then updated by rowid (see fileRowids). SQLite
        // rewrites the index entries of every indexed column that an UPDATE sets, changed or not:
        // folder, path and id are set only where they change, so a record that keeps its place
        // writes its row alone.
        struct Row {
            qint64 rowid;
            bool newDir, newPath;
        };
        std::vector<Row> rows;
        {
            // IS NOT compares NULL like a value: a row without a path counts as changed when |r|
            // has one, where <> would give NULL and read as unchanged.
            Stmt find(c,
                      "SELECT rowid, dir_id IS NOT ?3, abs_path IS NOT ?4 FROM kd_files WHERE user_id = ?1"
                      " AND file_id = ?2");
            find.args(u, keyId, r->dirId, r->absPath);
            while (find.next())
                rows.push_back({find.i64(0), find.i32(1) != 0, find.i32(2) != 0});
            if (!find.ok())
                return KD_DB_FAILED;
        }
        // Nothing is inserted for an unknown id; the caller learns of it from the result.
        if (rows.empty())
            return KD_RECORD_NOT_FOUND;
        const bool newId = keyId != r->id;
        for (const Row& row : rows) {
            // Parameters 1 to 13 are fixed and the optional columns take the next free numbers.
            // With a new path and a new id but the same folder, abs_path becomes ?14 and file_id
            // ?15; with all three, dir_id is ?14, abs_path ?15 and file_id ?16.
            std::string sql =
                "UPDATE kd_files SET file_name = ?2, extension = ?3, size = ?4, md5 = ?5,"
                " version = ?6, ctime = ?7, mtime = ?8, atime = ?9, status = ?10, change_time = ?11,"
                " device = ?12, inode = ?13";
            int n = 13;
            if (row.newDir)
                sql += ", dir_id = ?" + std::to_string(++n);
            if (row.newPath)
                sql += ", abs_path = ?" + std::to_string(++n);
            if (newId)
                sql += ", file_id = ?" + std::to_string(++n);
            sql += " WHERE rowid = ?1";
            Stmt s(c, sql.c_str());
            s.args(row.rowid, r->fileName, r->extension, r->size, r->md5, r->version, r->ctime, r->mtime,
                   r->atime, r->status, r->changeTime, qint64(r->identity.device), qint64(r->identity.inode));
            // Counting starts again at 13, and the tests below must keep the order used while
            // building the text. Swapping two of them would bind a value to another column's
            // parameter.
            n = 13;
            if (row.newDir)
                s.bind(++n, r->dirId);
            if (row.newPath)
                s.bind(++n, r->absPath);
            if (newId)
                s.bind(++n, r->id);
            if (!s.exec())
                return KD_DB_FAILED;
        }
        if (newId) {
            // OR REPLACE lets the moved row take the place of a transfer already stored under the
            // new id, where a plain UPDATE would fail on the key. Finding no transfer is fine.
            Stmt t(c,
                   "UPDATE OR REPLACE kd_transfer SET file_id = ?3, abs_path = ?4 WHERE user_id = ?1 AND "
                   "file_id = ?2");
            if (!t.args(u, keyId, r->id, r->absPath).exec())
                return KD_DB_FAILED;
            // An UPDATE of key columns collects its rows in a temporary table first, made even when
            // it finds none: the chunk lists move only when there are some.
            bool hasChunks = false;
            {
                Stmt any(c, "SELECT 1 FROM kd_chunks WHERE user_id = ?1 AND file_id = ?2");
                // A false next() can mean no chunks or a failed read, hence the ok() test before
                // |hasChunks| is relied on.
                hasChunks = any.args(u, keyId).next();
                if (!any.ok())
                    return KD_DB_FAILED;
            }
            Stmt k(c, "UPDATE OR REPLACE kd_chunks SET file_id = ?3 WHERE user_id = ?1 AND file_id = ?2");
            if (hasChunks && !k.args(u, keyId, r->id).exec())
                return KD_DB_FAILED;
        }
        // A record stored as synced ends its transfer; its chunk list stays as the base.
        if (r->status == kSynced && !dropTransfer(c, u, r->id, r->version))
            return KD_DB_FAILED;
        return KD_OK;
    });
    // The running transfer is known in memory by its file id. It is switched only after the write
    // succeeded, so a failed write leaves it on the id that the rows still have. The mutex guards
    // both fields, and a transfer of another file is left as it is.
    if (result == KD_OK && keyId != r->id) {
        std::lock_guard<std::mutex> lock(m_runningMutex);
        if (m_hasRunning && m_runningFile == keyId)
            m_runningFile = r->id;
    }
    return result;
}

// Moves a record to another folder under the same id. The old path is part of the condition, so a
// call based on an outdated path changes nothing and gives KD_RECORD_NOT_FOUND. The file name
// columns stay as they are.
int SqliteDbAccessor::moveFileRecord(qint64 id, qint64 version, const std::wstring& oldPath, qint64 newDirId,
                                     const std::wstring& newPath) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(
            c,
            "UPDATE kd_files SET dir_id = ?4, abs_path = ?5, version = ?6 WHERE user_id = ?1 AND file_id = ?2"
            " AND abs_path = ?3");
        if (!s.args(u, id, oldPath, newDirId, newPath, version).exec())
            return KD_DB_FAILED;
        // changes() speaks of the latest statement, so it must be read before the transfer update
        // below. SQLite counts matched rows even when the new values equal the old ones.
        if (c.changes() == 0)
            return KD_RECORD_NOT_FOUND;
        // The transfer keeps its own copy of the path and has to follow. A file without a transfer
        // matches no row here, which still counts as success.
        Stmt t(c, "UPDATE kd_transfer SET abs_path = ?3 WHERE user_id = ?1 AND file_id = ?2");
        return t.args(u, id, newPath).exec() ? KD_OK : KD_DB_FAILED;
    });
}

// The counterpart of moveFileRecord for a new name in the same folder: name, extension, path and
// version change together, dir_id stays. It has the same guard on the old path.
int SqliteDbAccessor::renameFileRecord(qint64 id, qint64 version, const QString& oldPath,
                                       const QString& newName, const QString& newExt,
                                       const QString& newPath) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c,
               "UPDATE kd_files SET file_name = ?4, extension = ?5, abs_path = ?6, version = ?7 WHERE "
               "user_id = ?1"
               " AND file_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, oldPath, newName, newExt, newPath, version).exec())
            return KD_DB_FAILED;
        if (c.changes() == 0)
            return KD_RECORD_NOT_FOUND;
        Stmt t(c, "UPDATE kd_transfer SET abs_path = ?3 WHERE user_id = ?1 AND file_id = ?2");
        return t.args(u, id, newPath).exec() ? KD_OK : KD_DB_FAILED;
    });
}

// Sets the record to synced (status 0) and ends its transfer. Only the id and the path take part;
// the unnamed arguments are ignored.
int SqliteDbAccessor::updateFileRecordTodo(qint64 id, int, qint64, const std::wstring& path, int) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "UPDATE kd_files SET status = 0 WHERE user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, path).exec())
            return KD_DB_FAILED;
        if (c.changes() == 0)
            return KD_RECORD_NOT_FOUND;
        bool ok = true;
        // The version is read from the row so that the chunk list belonging to it survives
        // dropTransfer as the base, while lists of other versions go.
        const qint64 v = recordedVersion(c, u, id, kNoVersion, ok);
        // |ok| is tested first: after a failed read |v| would be kNoVersion, and dropTransfer
        // would delete the chunk list that should stay.
        return ok && dropTransfer(c, u, id, v) ? KD_OK : KD_DB_FAILED;
    });
}

// Removes the file row and then its transfer and chunk lists of all versions, since no record is
// left that could use them as a base.
int SqliteDbAccessor::deleteFileRecord(qint64 id, int, qint64, const std::wstring& path, int) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "DELETE FROM kd_files WHERE user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, path).exec())
            return KD_DB_FAILED;
        // Deleting what is not recorded leaves the wanted state: done.
        return dropTransfer(c, u, id, kNoVersion) ? KD_OK : KD_DB_FAILED;
    });
}

// Puts a record back to synced and hands out its recorded version. It goes by the id alone, so
// rows at different paths with that id are all reset.
int SqliteDbAccessor::restoreFileRecord(qint64 id, qint64* version) {
    const qint64 u = user();
    return write([&](Connection& c) {
        bool ok = true;
        const qint64 v = recordedVersion(c, u, id, kNoVersion, ok);
        if (!ok)
            return KD_DB_FAILED;
        if (v == kNoVersion)
            return KD_RECORD_NOT_FOUND;
        // |version| may be null when the caller has no use for it. It is filled before the update,
        // so a value in it does not prove success; the result does.
        if (version)
            *version = v;
        Stmt s(c, "UPDATE kd_files SET status = 0 WHERE user_id = ?1 AND file_id = ?2");
        return s.args(u, id).exec() && dropTransfer(c, u, id, v) ? KD_OK : KD_DB_FAILED;
    });
}

// Looks a record up by path alone. Should several rows share the path, the one with the lowest
// rowid is taken.
int SqliteDbAccessor::findPathRecord(const std::wstring& path, FileMetaInfo& out) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c,
               "SELECT " KD_FILE_COLS " FROM kd_files WHERE user_id = ?1 AND abs_path = ?2 ORDER BY rowid");
        // No row and a failed read are told apart here; in both cases |out| is left as it was.
        if (!s.args(u, path).next())
            return s.ok() ? KD_RECORD_NOT_FOUND : KD_DB_FAILED;
        readFile(s, out);
        return KD_OK;
    });
}

// Needs both id and path to match, so a record that has moved since the caller learned its path is
// reported as not found.
int SqliteDbAccessor::loadFileRecord(qint64 id, const std::wstring& path, FileMetaInfo& out) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c,
               "SELECT " KD_FILE_COLS " FROM kd_files WHERE user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, path).next())
            return s.ok() ? KD_RECORD_NOT_FOUND : KD_DB_FAILED;
        readFile(s, out);
        return KD_OK;
    });
}

// Just reads the recorded size. The file on disk is not looked at and nothing is compared here;
// that is left to the caller. A null |recordedSize| makes it a test for existence.
int SqliteDbAccessor::checkModifiedFile(qint64 id, const std::wstring& path, qint64* recordedSize) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c, "SELECT size FROM kd_files WHERE user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, path).next())
            return s.ok() ? KD_RECORD_NOT_FOUND : KD_DB_FAILED;
        if (recordedSize)
            *recordedSize = s.i64(0);
        return KD_OK;
    });
}

// Stores |state| as given, with no check of its value. Transfer and chunk rows are left alone,
// unlike in updateFileRecordTodo, which also ends the transfer.
int SqliteDbAccessor::setFileState(qint64 id, const std::wstring& path, int state) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "UPDATE kd_files SET status = ?4 WHERE user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, path, state).exec())
            return KD_DB_FAILED;
        return c.changes() ? KD_OK : KD_RECORD_NOT_FOUND;
    });
}

// Refreshes the times and the identity of a recorded file. Size, md5, version and status are not
// written, so this suits a file whose content is still the recorded one.
int SqliteDbAccessor::updateModifiedFileRecord(qint64 id, const std::wstring& path, qint64 ctime,
                                               qint64 mtime, qint64 atime, qint64 changeTime,
                                               const FileIdentity& identity) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c,
               "UPDATE kd_files SET ctime = ?4, mtime = ?5, atime = ?6, change_time = ?7, device = ?8, inode "
               "= ?9"
               " WHERE user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        // Device and inode are bound as signed 64-bit numbers, SQLite's integer type. Comparisons
        // with these columns need the same cast, as in adoptFileStamps.
        if (!s.args(u, id, path, ctime, mtime, atime, changeTime, qint64(identity.device),
                    qint64(identity.inode))
                 .exec())
            return KD_DB_FAILED;
        return c.changes() ? KD_OK : KD_RECORD_NOT_FOUND;
    });
}

// Takes over newly seen change times and identities, but only where the row still is what the
// caller had read. With 100 recorded and 120 seen, a row at 100 becomes 120, while one that has
// meanwhile been set to 130 stays.
int SqliteDbAccessor::adoptFileStamps(qint64 spaceId, const std::vector<FileSighting>& sightings) {
    // An empty list is answered without starting a write.
    if (sightings.empty())
        return KD_OK;
    const qint64 u = user();
    return write([&](Connection& c) {
        for (const FileSighting& f : sightings) {
            // The row must be synced and agree in size, mtime, change time, device and inode. A
            // sighting that no longer fits updates no row and is passed over without an error, so
            // KD_OK does not mean that each one was taken.
            Stmt s(c,
                   "UPDATE kd_files SET change_time = ?9, device = ?10, inode = ?11 WHERE user_id = ?1 AND"
                   " target_user_id = ?2 AND abs_path = ?3 AND status = 0 AND size = ?4 AND mtime = ?5 AND"
                   " change_time = ?6 AND device = ?7 AND inode = ?8");
            if (!s.args(u, spaceId, f.path, f.recorded.size, f.recorded.mtime, f.recorded.changeTime,
                        qint64(f.recorded.identity.device), qint64(f.recorded.identity.inode),
                        f.seen.changeTime, qint64(f.seen.identity.device), qint64(f.seen.identity.inode))
                     .exec())
                return KD_DB_FAILED;
        }
        return KD_OK;
    });
}

namespace {

// A new temporary id (see newLocalId), taken inside the caller's write.
int takeLocalId(Connection& c, qint64 user, qint64& id) {
    // Below the stored counter and below every id in use in the user's records (the ones every
    // record operation works on), so that ids written by an older counter (or restored from
    // elsewhere) are never handed out again. The id indexes lead with the user: each minimum is
    // one look-up, where one over all users would read the whole index.
    Stmt s(c,
           "SELECT min((SELECT value FROM kd_meta WHERE key = 'next_local_id'),"
           " coalesce((SELECT min(file_id) FROM kd_files WHERE user_id = ?1), 0) - 1,"
           " coalesce((SELECT min(directory_id) FROM kd_directories WHERE user_id = ?1), 0) - 1,"
           " coalesce((SELECT min(file_id) FROM kd_transfer WHERE user_id = ?1), 0) - 1, -1)");
    if (!s.args(user).next())
        return KD_DB_FAILED;
    // With a counter of -5, a lowest file id of -8, a lowest folder id of -2 and no transfers, the
    // candidates are -5, -9, -3, -1 and -1: the id is -9. If all ids in use are positive, the last
    // -1 keeps the result negative. The counter row must exist, because SQLite's min() over
    // several values is NULL if one of them is.
    id = s.i64(0);
    // The counter moves on to the next lower number, -10 after -9, so the id is not given out
    // twice even if no record is stored under it.
    Stmt next(c, "UPDATE kd_meta SET value = ?1 WHERE key = 'next_local_id'");
    return next.args(id - 1).exec() ? KD_OK : KD_DB_FAILED;
}

}  // namespace

// Turns a record into a waiting removal, status -5, under a fresh local id. Id and path must both
// match.
int SqliteDbAccessor::updateDeletedFileRecord(qint64 id, qint64, const std::wstring& path) {
    const qint64 u = user();
    return write([&](Connection& c) {
        // The waiting removal keeps the row under an id of its own: the service's id is free for
        // the file's new record (a rename here that had to become a removal and a download).
        qint64 local = 0;
        // takeLocalId is called directly, not through newLocalId, because this code is already
        // inside a write and newLocalId would begin another.
        if (takeLocalId(c, u, local) != KD_OK)
            return KD_DB_FAILED;
        Stmt s(c,
               "UPDATE kd_files SET status = -5, file_id = ?4 WHERE user_id = ?1 AND file_id = ?2 AND"
               " abs_path = ?3");
        if (!s.args(u, id, path, local).exec())
            return KD_DB_FAILED;
        if (c.changes() == 0)
            return KD_RECORD_NOT_FOUND;
        // The transfer and chunks are still stored under the old id. They all go, so that a new
        // record with this id starts without them.
        return dropTransfer(c, u, id, kNoVersion) ? KD_OK : KD_DB_FAILED;
    });
}

// Takes an id in a write of its own, for callers outside one. Valid ids are -1 or lower, so 0 can
// signal failure.
qint64 SqliteDbAccessor::newLocalId() {
    qint64 id = 0;
    const qint64 u = user();
    const int r = write([&](Connection& c) { return takeLocalId(c, u, id); });
    return r == KD_OK ? id : 0;
}

}  // namespace kddb
