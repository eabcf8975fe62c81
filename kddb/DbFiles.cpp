// File records: pending adds, replacement under a new id, moves, renames, deletes and states.

#include "kddb/SqliteDbAccessor.h"
#include "kddb/internal/DbRows.h"

namespace kddb {

bool dropTransfer(Connection& c, qint64 user, qint64 fileId, qint64 keepVersion) {
    Stmt t(c, "DELETE FROM kd_transfer WHERE user_id = ?1 AND file_id = ?2");
    Stmt k(c, "DELETE FROM kd_chunks WHERE user_id = ?1 AND file_id = ?2 AND version <> ?3");
    return t.args(user, fileId).exec() && k.args(user, fileId, keepVersion).exec();
}

namespace {

// The recorded version of (id), or |missing| when the file has no row.
qint64 recordedVersion(Connection& c, qint64 user, qint64 id, qint64 missing, bool& ok) {
    Stmt s(c, "SELECT version FROM kd_files WHERE user_id = ?1 AND file_id = ?2");
    if (s.args(user, id).next())
        return s.i64(0);
    ok = s.ok();
    return missing;
}

constexpr qint64 kNoVersion = std::numeric_limits<qint64>::min();

}  // namespace

int SqliteDbAccessor::addPendingFileRecord(qint64 spaceId, FileMetaInfo* record) {
    if (!record)
        return kDbError;
    const qint64 u = user();
    return write(
        [&](Connection& c) { return insertFile(c, u, spaceId, *record, kPendingAdd) ? kOk : kDbError; });
}

int SqliteDbAccessor::replaceFileRecord(qint64 keyId, FileMetaInfo* r) {
    if (!r)
        return kDbError;
    const qint64 u = user();
    const int result = write([&](Connection& c) {
        Stmt s(c,
               "UPDATE kd_files SET file_id = ?3, dir_id = ?4, file_name = ?5, extension = ?6, abs_path = ?7,"
               " size = ?8, md5 = ?9, version = ?10, ctime = ?11, mtime = ?12, atime = ?13, status = ?14"
               " WHERE user_id = ?1 AND file_id = ?2");
        s.args(u, keyId, r->id, r->dirId, r->fileName, r->extension, r->absPath, r->size, r->md5, r->version,
               r->ctime, r->mtime, r->atime, r->status);
        if (!s.exec())
            return kDbError;
        if (c.changes() == 0)
            return kMissing;
        if (keyId != r->id) {
            Stmt t(c,
                   "UPDATE OR REPLACE kd_transfer SET file_id = ?3, abs_path = ?4 WHERE user_id = ?1 AND "
                   "file_id = ?2");
            Stmt k(c, "UPDATE OR REPLACE kd_chunks SET file_id = ?3 WHERE user_id = ?1 AND file_id = ?2");
            if (!t.args(u, keyId, r->id, r->absPath).exec() || !k.args(u, keyId, r->id).exec())
                return kDbError;
        }
        // A record stored as synced ends its transfer; its chunk list stays as the base.
        if (r->status == kSynced && !dropTransfer(c, u, r->id, r->version))
            return kDbError;
        return kOk;
    });
    if (result == kOk && keyId != r->id) {
        std::lock_guard<std::mutex> lock(m_runningMutex);
        if (m_hasRunning && m_runningFile == keyId)
            m_runningFile = r->id;
    }
    return result;
}

int SqliteDbAccessor::moveFileRecord(qint64 id, qint64 version, const std::wstring& oldPath, qint64 newDirId,
                                     const std::wstring& newPath) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(
            c,
            "UPDATE kd_files SET dir_id = ?4, abs_path = ?5, version = ?6 WHERE user_id = ?1 AND file_id = ?2"
            " AND abs_path = ?3");
        if (!s.args(u, id, oldPath, newDirId, newPath, version).exec())
            return kDbError;
        if (c.changes() == 0)
            return kMissing;
        Stmt t(c, "UPDATE kd_transfer SET abs_path = ?3 WHERE user_id = ?1 AND file_id = ?2");
        return t.args(u, id, newPath).exec() ? kOk : kDbError;
    });
}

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
            return kDbError;
        if (c.changes() == 0)
            return kMissing;
        Stmt t(c, "UPDATE kd_transfer SET abs_path = ?3 WHERE user_id = ?1 AND file_id = ?2");
        return t.args(u, id, newPath).exec() ? kOk : kDbError;
    });
}

int SqliteDbAccessor::updateFileRecordTodo(qint64 id, int, qint64, const std::wstring& path, int) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "UPDATE kd_files SET status = 0 WHERE user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, path).exec())
            return kDbError;
        if (c.changes() == 0)
            return kMissing;
        bool ok = true;
        const qint64 v = recordedVersion(c, u, id, kNoVersion, ok);
        return ok && dropTransfer(c, u, id, v) ? kOk : kDbError;
    });
}

int SqliteDbAccessor::deleteFileRecord(qint64 id, int, qint64, const std::wstring& path, int) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "DELETE FROM kd_files WHERE user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, path).exec())
            return kDbError;
        // Deleting what is not recorded leaves the wanted state: done.
        return dropTransfer(c, u, id, kNoVersion) ? kOk : kDbError;
    });
}

int SqliteDbAccessor::restoreFileRecord(qint64 id, qint64* version) {
    const qint64 u = user();
    return write([&](Connection& c) {
        bool ok = true;
        const qint64 v = recordedVersion(c, u, id, kNoVersion, ok);
        if (!ok)
            return kDbError;
        if (v == kNoVersion)
            return kMissing;
        if (version)
            *version = v;
        Stmt s(c, "UPDATE kd_files SET status = 0 WHERE user_id = ?1 AND file_id = ?2");
        return s.args(u, id).exec() && dropTransfer(c, u, id, v) ? kOk : kDbError;
    });
}

int SqliteDbAccessor::findPathRecord(const std::wstring& path, FileMetaInfo& out) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c,
               "SELECT " KD_FILE_COLS " FROM kd_files WHERE user_id = ?1 AND abs_path = ?2 ORDER BY rowid");
        if (!s.args(u, path).next())
            return s.ok() ? kMissing : kDbError;
        readFile(s, out);
        return kOk;
    });
}

int SqliteDbAccessor::loadFileRecord(qint64 id, const std::wstring& path, FileMetaInfo& out) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c,
               "SELECT " KD_FILE_COLS " FROM kd_files WHERE user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, path).next())
            return s.ok() ? kMissing : kDbError;
        readFile(s, out);
        return kOk;
    });
}

int SqliteDbAccessor::checkModifiedFile(qint64 id, const std::wstring& path, qint64* recordedSize) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c, "SELECT size FROM kd_files WHERE user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, path).next())
            return s.ok() ? kMissing : kDbError;
        if (recordedSize)
            *recordedSize = s.i64(0);
        return kOk;
    });
}

int SqliteDbAccessor::setFileState(qint64 id, const std::wstring& path, int state) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "UPDATE kd_files SET status = ?4 WHERE user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, path, state).exec())
            return kDbError;
        return c.changes() ? kOk : kMissing;
    });
}

int SqliteDbAccessor::updateModifiedFileRecord(qint64 id, const std::wstring& path, qint64 ctime,
                                               qint64 mtime, qint64 atime) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(
            c,
            "UPDATE kd_files SET ctime = ?4, mtime = ?5, atime = ?6 WHERE user_id = ?1 AND file_id = ?2 AND"
            " abs_path = ?3");
        if (!s.args(u, id, path, ctime, mtime, atime).exec())
            return kDbError;
        return c.changes() ? kOk : kMissing;
    });
}

int SqliteDbAccessor::updateDeletedFileRecord(qint64 id, qint64, const std::wstring& path) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "UPDATE kd_files SET status = -5 WHERE user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, path).exec())
            return kDbError;
        if (c.changes() == 0)
            return kMissing;
        return dropTransfer(c, u, id, kNoVersion) ? kOk : kDbError;
    });
}

qint64 SqliteDbAccessor::newLocalId() {
    qint64 id = 0;
    const int r = write([&](Connection& c) {
        // Below the stored counter and below every id in use, so that ids written by an older
        // counter (or restored from elsewhere) are never handed out again.
        Stmt s(c,
               "SELECT min((SELECT value FROM kd_meta WHERE key = 'next_local_id'),"
               " coalesce((SELECT min(file_id) FROM kd_files), 0) - 1,"
               " coalesce((SELECT min(directory_id) FROM kd_directories), 0) - 1,"
               " coalesce((SELECT min(file_id) FROM kd_transfer), 0) - 1, -1)");
        if (!s.next())
            return kDbError;
        id = s.i64(0);
        Stmt u(c, "UPDATE kd_meta SET value = ?1 WHERE key = 'next_local_id'");
        return u.args(id - 1).exec() ? kOk : kDbError;
    });
    return r == kOk ? id : 0;
}

}  // namespace kddb
