// Unfinished transfers with their chunk progress, and the download-side record operations.

#include "kddb/SqliteDbAccessor.h"
#include "kddb/internal/DbRows.h"

namespace kddb {

namespace {

// Replaces the chunk list of exactly this version; lists of the file's other versions stay. An
// empty list just clears the stored one.
bool storeChunks(Connection& c, qint64 user, qint64 fileId, qint64 version, const ChunkStatusList& chunks) {
    Stmt del(c, "DELETE FROM kd_chunks WHERE user_id = ?1 AND file_id = ?2 AND version = ?3");
    if (!del.args(user, fileId, version).exec())
        return false;
    // seq keeps the list order, which loadChunkProgress restores with ORDER BY. Null entries are
    // skipped without using a number, so the stored sequence has no gaps.
    qint64 seq = 0;
    for (const boost::shared_ptr<ChunkStatus>& ch : chunks) {
        if (!ch)
            continue;
        Stmt s(c,
               "INSERT INTO kd_chunks(user_id, file_id, version, seq, chunk_id, pre, next, offset, size, "
               "checksum,"
               " md5, state) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        s.args(user, fileId, version, seq++, ch->id, ch->pre, ch->next, ch->offset, ch->size,
               qint64(ch->checkSum), ch->md5.toStdString(), int(ch->state));
        if (!s.exec())
            return false;
    }
    return true;
}

}  // namespace

// Returns the user's transfers with the file data known for each; spaces[i] is the space of
// files[i]. Both lists are replaced together, and only after a complete read.
int SqliteDbAccessor::getUnfinishedTransfers(DbFileList& files, std::vector<qint64>& spaces) {
    const qint64 u = user();
    return read([&](Connection& c) {
        // The LEFT JOIN keeps a transfer whose file has no row yet; its path then comes from the
        // transfer. For kinds 3 and 4 the file row's version is preferred: with version 5 in the
        // row and 7 in the transfer, 5 is returned, while other kinds return 7. The columns must
        // stay in the order that readFile reads, with the kind in the place of the status.
        Stmt s(c,
               "SELECT t.file_id, t.space_id, f.dir_id, f.file_name, f.extension, coalesce(f.abs_path, "
               "t.abs_path),"
               " f.size, f.md5, CASE WHEN t.kind IN (3, 4) AND f.version IS NOT NULL THEN f.version ELSE"
               " t.version END, f.ctime, f.mtime, f.atime, t.kind, f.change_time, f.device, f.inode FROM"
               " kd_transfer t LEFT JOIN kd_files f ON"
               " f.user_id = t.user_id AND f.file_id = t.file_id WHERE t.user_id = ?1");
        s.args(u);
        DbFileList list;
        std::vector<qint64> ids;
        while (s.next()) {
            boost::shared_ptr<FileMetaInfo> f(new FileMetaInfo());
            ids.push_back(readFile(s, *f));
            list.push_back(f);
        }
        if (!s.ok())
            return KD_DB_FAILED;
        // The ids are passed along so that they are reordered with the files; sorting the list
        // alone would pair files with the wrong spaces.
        sortByPath(list, &ids);
        files.swap(list);
        spaces.swap(ids);
        return KD_OK;
    });
}

// Looks the transfer up by file id alone. Having no transfer is a normal answer here: KD_OK with
// kNoTransfer, whereas getTransferRecord reports KD_RECORD_NOT_FOUND.
int SqliteDbAccessor::getFileRecordByPath(qint64 id, const std::wstring&, int* kind) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c, "SELECT kind FROM kd_transfer WHERE user_id = ?1 AND file_id = ?2");
        const bool found = s.args(u, id).next();
        if (!s.ok())
            return KD_DB_FAILED;
        if (kind)
            *kind = found ? s.i32(0) : kNoTransfer;
        return KD_OK;
    });
}

// Gives the version that the transfer is for, which can differ from the version in the file's own
// row. outVersion may be null, and is written only when a transfer exists.
int SqliteDbAccessor::getTransferRecord(qint64 id, qint64, qint64* outVersion) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c, "SELECT version FROM kd_transfer WHERE user_id = ?1 AND file_id = ?2");
        if (!s.args(u, id).next())
            return s.ok() ? KD_RECORD_NOT_FOUND : KD_DB_FAILED;
        if (outVersion)
            *outVersion = s.i64(0);
        return KD_OK;
    });
}

// Besides loading the list, this makes the file the running transfer when it has one.
// saveChunkProgress depends on that, since it is given nothing but a chunk id.
int SqliteDbAccessor::loadChunkProgress(qint64 id, qint64 version, ChunkStatusList& out) {
    const qint64 u = user();
    bool running = false;
    const int r = read([&](Connection& c) {
        Stmt s(
            c,
            "SELECT chunk_id, pre, next, offset, size, checksum, md5, state FROM kd_chunks WHERE user_id = ?1"
            " AND file_id = ?2 AND version = ?3 ORDER BY seq");
        ChunkStatusList list;
        s.args(u, id, version);
        while (s.next()) {
            boost::shared_ptr<ChunkStatus> ch(new ChunkStatus());
            ch->id = s.i64(0);
            ch->pre = s.i64(1);
            ch->next = s.i64(2);
            ch->offset = s.i64(3);
            ch->size = s.i64(4);
            ch->checkSum = quint32(s.i64(5));
            ch->md5 = s.bytes(6);
            ch->state = static_cast<unsigned char>(s.i32(7));
            list.push_back(ch);
        }
        if (!s.ok())
            return KD_DB_FAILED;
        Stmt t(c, "SELECT 1 FROM kd_transfer WHERE user_id = ?1 AND file_id = ?2");
        // Chunk lists are also kept for synced versions, as the base of the next change, so a list
        // alone does not mean that a transfer is running; a kd_transfer row is needed too. The
        // test must come before the swap, which empties the local list.
        running = !list.isEmpty() && t.args(u, id).next();
        out.swap(list);
        return KD_OK;
    });
    // The running transfer is remembered only once the read has succeeded; a failed read leaves
    // the previous one in place.
    if (r == KD_OK && running) {
        std::lock_guard<std::mutex> lock(m_runningMutex);
        m_hasRunning = true;
        m_runningFile = id;
        m_runningVersion = version;
    }
    return r;
}

// Sets one chunk of the running transfer to state 0. Either loadChunkProgress or
// saveTransferRecord must have named the running transfer before, or the result is
// KD_RECORD_NOT_FOUND.
int SqliteDbAccessor::saveChunkProgress(qint64 chunkId) {
    qint64 file = 0, version = 0;
    {
        // File and version are copied under one lock so that they belong to the same transfer. The
        // lock ends with this block and is not held during the database write.
        std::lock_guard<std::mutex> lock(m_runningMutex);
        if (!m_hasRunning)
            return KD_RECORD_NOT_FOUND;
        file = m_runningFile;
        version = m_runningVersion;
    }
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c,
               "UPDATE kd_chunks SET state = 0 WHERE user_id = ?1 AND file_id = ?2 AND version = ?3 AND"
               " chunk_id = ?4");
        if (!s.args(u, file, version, chunkId).exec())
            return KD_DB_FAILED;
        // No row changed means that the chunk is not in the stored list of this file and version.
        return c.changes() ? KD_OK : KD_RECORD_NOT_FOUND;
    });
}

// Records the state of a file's transfer. A kind other than 0 marks the file's rows and stores the
// transfer with its chunk list; kind 0 ends the transfer and makes the given record the synced
// one.
int SqliteDbAccessor::saveTransferRecord(qint64 spaceId, FileMetaInfo* r, int kind,
                                         const ChunkStatusList& chunks, int) {
    // Kinds run from 0 to kModifyUpload; negative statuses, which other methods use for waiting
    // work, are refused.
    if (!r || kind < 0 || kind > kModifyUpload)
        return KD_DB_FAILED;
    const qint64 u = user();
    const int result = write([&](Connection& c) {
        // The file's rows are updated by rowid (see fileRowids), or one is inserted.
        std::vector<qint64> rowids;
        if (!fileRowids(c, u, r->id, rowids))
            return KD_DB_FAILED;
        // A transfer's kind is the status of the file's record (0: synced).
        if (rowids.empty() && !insertFile(c, u, spaceId, *r, kind))
            return KD_DB_FAILED;
        // A file id can have more than one row, and each of them is brought to the same state.
        for (const qint64 rowid : rowids) {
            if (kind == 0) {
                Stmt s(c,
                       "UPDATE kd_files SET target_user_id = ?2, dir_id = ?3, file_name = ?4, extension = ?5,"
                       " abs_path = ?6, size = ?7, md5 = ?8, version = ?9, ctime = ?10, mtime = ?11,"
                       " atime = ?12, change_time = ?13, device = ?14, inode = ?15, status = 0 WHERE rowid = "
                       "?1");
                s.args(rowid, spaceId, r->dirId, r->fileName, r->extension, r->absPath, r->size, r->md5,
                       r->version, r->ctime, r->mtime, r->atime, r->changeTime, qint64(r->identity.device),
                       qint64(r->identity.inode));
                if (!s.exec())
                    return KD_DB_FAILED;
            } else {
                // While a transfer runs, only the status changes: the row keeps the size, md5 and
                // version of the last synced content. removeTransferRecord relies on this when it
                // gives up a modification.
                Stmt s(c, "UPDATE kd_files SET status = ?2 WHERE rowid = ?1");
                if (!s.args(rowid, kind).exec())
                    return KD_DB_FAILED;
            }
        }
        if (kind == 0) {
            // The file is synced: its row is the record, the list the base of its version.
            return dropTransfer(c, u, r->id, r->version) && storeChunks(c, u, r->id, r->version, chunks)
                       ? KD_OK
                       : KD_DB_FAILED;
        }
        // The version being transferred is kept here and not in an existing file row, so that
        // completeDownloadRecord can take it over at the end.
        Stmt t(c,
               "INSERT OR REPLACE INTO kd_transfer(user_id, file_id, space_id, kind, version, abs_path)"
               " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        if (!t.args(u, r->id, spaceId, kind, r->version, r->absPath).exec())
            return KD_DB_FAILED;
        return storeChunks(c, u, r->id, r->version, chunks) ? KD_OK : KD_DB_FAILED;
    });
    // Done after the write has succeeded, so that saveChunkProgress is not pointed at a transfer
    // that was not stored.
    if (result == KD_OK && kind != 0) {
        std::lock_guard<std::mutex> lock(m_runningMutex);
        m_hasRunning = true;
        m_runningFile = r->id;
        m_runningVersion = r->version;
    }
    return result;
}

// Turns a finished download into the synced record and drops its transfer. The three file times
// may be null, which keeps the stored values.
int SqliteDbAccessor::completeDownloadRecord(qint64 id, const std::wstring& path, qint64* mtime,
                                             qint64* ctime, qint64* atime, qint64* changeTime,
                                             const FileIdentity* identity) {
    const qint64 u = user();
    return write([&](Connection& c) {
        // The version comes from the transfer if there is one: a row at 5 with a transfer for 7
        // becomes 7, and without a transfer it stays 5. This must therefore run before
        // dropTransfer.
        Stmt s(c,
               "UPDATE kd_files SET status = 0, version = coalesce((SELECT version FROM kd_transfer WHERE"
               " user_id = ?1 AND file_id = ?2), version), mtime = coalesce(?4, mtime), ctime = coalesce(?5,"
               " ctime), atime = coalesce(?6, atime), change_time = ?7, device = ?8, inode = ?9 WHERE"
               " user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        s.args(u, id, path);
        // A NULL argument makes coalesce() fall back to the column's present value.
        mtime ? s.bind(4, *mtime) : s.bindNull(4);
        ctime ? s.bind(5, *ctime) : s.bindNull(5);
        atime ? s.bind(6, *atime) : s.bindNull(6);
        // These three columns have no coalesce(): a missing change time or identity is stored as
        // 0, so the values of the replaced file do not linger.
        s.bind(7, changeTime ? *changeTime : qint64(0));
        s.bind(8, identity ? qint64(identity->device) : qint64(0));
        s.bind(9, identity ? qint64(identity->inode) : qint64(0));
        if (!s.exec())
            return KD_DB_FAILED;
        // The path is part of the match, so a record that has moved in the meantime is not
        // completed and its transfer stays.
        if (c.changes() == 0)
            return KD_RECORD_NOT_FOUND;
        // The version is read back because the UPDATE may just have taken it from the transfer,
        // and dropTransfer needs the final one.
        Stmt v(c, "SELECT version FROM kd_files WHERE user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        if (!v.args(u, id, path).next())
            return KD_DB_FAILED;
        return dropTransfer(c, u, id, v.i64(0)) ? KD_OK : KD_DB_FAILED;
    });
}

// Marks every row of the file as synced at the given version and then drops its transfer; the
// other fields stay.
int SqliteDbAccessor::updateFileVersion(qint64 id, qint64 version) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "UPDATE kd_files SET version = ?3, status = 0 WHERE user_id = ?1 AND file_id = ?2");
        if (!s.args(u, id, version).exec())
            return KD_DB_FAILED;
        if (c.changes() == 0)
            return KD_RECORD_NOT_FOUND;
        return dropTransfer(c, u, id, version) ? KD_OK : KD_DB_FAILED;
    });
}

// Ends the transfer but leaves the file at the given status. Only the chunk list of the given
// version is deleted; lists of other versions stay, such as the base of the synced one.
int SqliteDbAccessor::saveDownloadRecord(qint64 id, qint64 version, const std::wstring& path, int state,
                                         int) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "UPDATE kd_files SET status = ?4 WHERE user_id = ?1 AND file_id = ?2 AND abs_path = ?3");
        if (!s.args(u, id, path, state).exec())
            return KD_DB_FAILED;
        if (c.changes() == 0)
            return KD_RECORD_NOT_FOUND;
        Stmt t(c, "DELETE FROM kd_transfer WHERE user_id = ?1 AND file_id = ?2");
        Stmt k(c, "DELETE FROM kd_chunks WHERE user_id = ?1 AND file_id = ?2 AND version = ?3");
        return t.args(u, id).exec() && k.args(u, id, version).exec() ? KD_OK : KD_DB_FAILED;
    });
}

// Status -5 marks a removal that is still waiting; rows at the same path with another status stay.
// Finding none is also KD_OK.
int SqliteDbAccessor::dropTodoFileRecord(const std::wstring& path) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "DELETE FROM kd_files WHERE user_id = ?1 AND abs_path = ?2 AND status = -5");
        return s.args(u, path).exec() ? KD_OK : KD_DB_FAILED;
    });
}

// Takes back the records of an abandoned transfer. What remains depends on whether the file was
// new or had a synced version before.
int SqliteDbAccessor::removeTransferRecord(FileMetaInfo* r, int taskType) {
    if (!r)
        return KD_DB_FAILED;
    const qint64 u = user();
    switch (taskType) {
        case 8:   // new upload
        case 18:  // new download
            return write([&](Connection& c) {
                // A new file has no earlier content to return to, so its row goes. A row that is
                // already synced (status 0) is kept.
                Stmt s(c, "DELETE FROM kd_files WHERE user_id = ?1 AND file_id = ?2 AND status <> 0");
                return s.args(u, r->id).exec() &&
                               dropTransfer(c, u, r->id, std::numeric_limits<qint64>::min())
                           ? KD_OK
                           : KD_DB_FAILED;
            });
        case 9:   // modify upload
        case 19:  // replace download
            return write([&](Connection& c) {
                // Resetting the status is enough to restore the synced record, because
                // saveTransferRecord left the row's other fields alone while the transfer ran.
                Stmt s(c, "UPDATE kd_files SET status = 0 WHERE user_id = ?1 AND file_id = ?2");
                Stmt v(c, "SELECT version FROM kd_files WHERE user_id = ?1 AND file_id = ?2");
                if (!s.args(u, r->id).exec())
                    return KD_DB_FAILED;
                // The row's version is passed on so that its chunk list can serve as the base
                // again; a file without a row passes the smallest qint64 instead. An error also
                // ends up there, so ok() is checked before anything is dropped.
                const qint64 keep = v.args(u, r->id).next() ? v.i64(0) : std::numeric_limits<qint64>::min();
                return v.ok() && dropTransfer(c, u, r->id, keep) ? KD_OK : KD_DB_FAILED;
            });
        default:
            return KD_DB_FAILED;
    }
}

// KD_OK means that something is waiting at this path and KD_DB_CHECK_HIT that nothing is, the
// reverse of the sense in checkCacheRecord.
int SqliteDbAccessor::checkTodoRecord(const std::wstring& path) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(
            c,
            "SELECT 1 FROM kd_files WHERE user_id = ?1 AND abs_path = ?2 AND status IN (-1, 2, -3, 3, -5)"
            " UNION ALL SELECT 1 FROM kd_directories WHERE user_id = ?1 AND abs_path = ?2 AND status = -1");
        const bool waiting = s.args(u, path).next();
        if (!s.ok())
            return KD_DB_FAILED;
        return waiting ? KD_OK : KD_DB_CHECK_HIT;
    });
}

// Fills out from the waiting removal at this path; out is not touched when there is none or the
// query fails.
int SqliteDbAccessor::findPendingDeleteRecord(const std::wstring& path, FileMetaInfo& out) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c,
               "SELECT " KD_FILE_COLS " FROM kd_files WHERE user_id = ?1 AND abs_path = ?2 AND status = -5");
        if (!s.args(u, path).next())
            return s.ok() ? KD_RECORD_NOT_FOUND : KD_DB_FAILED;
        readFile(s, out);
        return KD_OK;
    });
}

// KD_DB_CHECK_HIT means that the path is held, by its own file status or by a folder waiting for
// removal.
int SqliteDbAccessor::checkCacheRecord(const std::wstring& path) {
    const qint64 u = user();
    return read([&](Connection& c) {
        // The second half tests whether abs_path is the beginning of the path: "/s/a/" has 5
        // characters and equals the first 5 of "/s/a/x", so that path is held. Unlike LIKE, this
        // gives '%' and '_' in names no special meaning.
        Stmt s(
            c,
            "SELECT 1 FROM kd_files WHERE user_id = ?1 AND abs_path = ?2 AND status IN (-4, 1, 4) UNION ALL"
            " SELECT 1 FROM kd_todo_dirs WHERE user_id = ?1 AND substr(?2, 1, length(abs_path)) = abs_path");
        const bool held = s.args(u, path).next();
        if (!s.ok())
            return KD_DB_FAILED;
        return held ? KD_DB_CHECK_HIT : KD_OK;
    });
}

}  // namespace kddb
