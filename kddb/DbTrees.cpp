// Recorded and cached server trees, the resume lists, and clearing task records.

#include "kddb/SqliteDbAccessor.h"
#include "kddb/internal/DbRows.h"

namespace kddb {

namespace {

// Appends a record per row of |s|, read by |read|.
template <class Rec, class Read>
void appendRows(Stmt& s, std::vector<boost::shared_ptr<Rec>>& out, Read read) {
    // The loop ends the same way after the last row and on an error, so callers must check s.ok()
    // before they use the records.
    while (s.next()) {
        boost::shared_ptr<Rec> rec(new Rec());
        read(s, *rec);
        out.push_back(rec);
    }
}

const auto kReadFolder = [](const Stmt& s, FolderMetaInfo& d) { readFolder(s, d); };
// The space id that readFile returns is dropped here; callers that need it run their own loop.
const auto kReadFile = [](const Stmt& s, FileMetaInfo& f) { readFile(s, f); };

// The rows of |sql| (arguments: user, path, space) for every path of |paths|, in that order.
template <class Rec, class Read>
bool appendRowsAtPaths(Connection& c, const char* sql, qint64 user, qint64 space,
                       const std::vector<std::string>& paths, std::vector<boost::shared_ptr<Rec>>& out,
                       Read read) {
    // A path without a row adds nothing and is no error, so the result can be shorter than |paths|
    // and must not be matched to it by index.
    for (const std::string& path : paths) {
        Stmt s(c, sql);
        s.args(user, path, space);
        appendRows(s, out, read);
        if (!s.ok())
            return false;
    }
    return true;
}

}  // namespace

// Runs a folder query and a file query whose arguments are already bound and whose columns are in
// the order readFolder and readFile expect. The caller's lists are replaced together, sorted by
// path, and only if both queries ran to their end.
int readTree(Stmt& d, Stmt& f, DbFolderList& folders, DbFileList& files) {
    DbFolderList dl;
    DbFileList fl;
    appendRows(d, dl, kReadFolder);
    appendRows(f, fl, kReadFile);
    if (!d.ok() || !f.ok())
        return KD_DB_FAILED;
    sortByPath(dl);
    sortByPath(fl);
    folders.swap(dl);
    files.swap(fl);
    return KD_OK;
}

// Reads the full records of one space. getRecordedPaths reads the same rows in a smaller form,
// without a separate object for each.
int SqliteDbAccessor::getRecordedTree(qint64 spaceId, DbFolderList& folders, DbFileList& files) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt d(c, "SELECT " KD_FOLDER_COLS " FROM kd_directories" KD_SCAN
                  " WHERE user_id = ?1 AND target_user_id = ?2");
        Stmt f(c,
               "SELECT " KD_FILE_COLS " FROM kd_files" KD_SCAN " WHERE user_id = ?1 AND target_user_id = ?2");
        d.args(u, spaceId);
        f.args(u, spaceId);
        return readTree(d, f, folders, files);
    });
}

// Builds a compact tree of one space, with just the path, the status and the values that show
// whether a file has changed. The caller's tree is replaced only once the new one is complete and
// sorted.
int SqliteDbAccessor::getRecordedPaths(qint64 spaceId, kd::RecordedTree& tree) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt d(c, "SELECT abs_path, status FROM kd_directories" KD_SCAN
                  " WHERE user_id = ?1 AND target_user_id = ?2");
        Stmt f(c, "SELECT abs_path, status, size, mtime, change_time, device, inode FROM kd_files" KD_SCAN
                  " WHERE user_id = ?1 AND target_user_id = ?2");
        kd::RecordedTree t;
        // Room for exactly what is read: a list that grows by doubling would, for a moment, hold
        // its old and its new copy.
        Stmt dn(c, "SELECT count(*), sum(length(CAST(abs_path AS BLOB))) FROM kd_directories" KD_SCAN
                   " WHERE user_id = ?1 AND target_user_id = ?2");
        // The cast to BLOB makes length() count bytes instead of characters: "é" is 1 character
        // but 2 bytes in UTF-8, and the text buffer is sized in bytes.
        Stmt fn(c, "SELECT count(*), sum(length(CAST(abs_path AS BLOB))) FROM kd_files" KD_SCAN
                   " WHERE user_id = ?1 AND target_user_id = ?2");
        // A query with count() and no GROUP BY gives exactly one row even for an empty space, so a
        // false next() can only be an error.
        if (!dn.args(u, spaceId).next() || !fn.args(u, spaceId).next())
            return KD_DB_FAILED;
        t.folders.reserve(size_t(dn.i64(0)));
        t.files.reserve(size_t(fn.i64(0)));
        // Both folder and file paths go into the one text buffer, hence the sum of the two byte
        // counts.
        t.text.reserve(size_t(dn.i64(1) + fn.i64(1)));
        size_t length = 0;
        d.args(u, spaceId);
        while (d.next()) {
            // SQLite keeps a column's text only until the statement's next step, so the path has
            // to be added to the tree before d.next() is called again.
            const char* path = d.rawText(0, length);
            path = path ? path : "";
            // Folders have no size or modification time in this tree; both are passed as 0.
            t.add(t.folders, path, length, d.i32(1), 0, 0);
        }
        f.args(u, spaceId);
        while (f.next()) {
            const char* path = f.rawText(0, length);
            path = path ? path : "";
            t.add(t.files, path, length, f.i32(1), f.i64(2), f.i64(3), f.i64(4),
                  FileIdentity{quint64(f.i64(5)), quint64(f.i64(6))});
        }
        // Both loops also stop on an error, and a partly read tree would make recorded items look
        // missing.
        if (!d.ok() || !f.ok())
            return KD_DB_FAILED;
        // Sorting waits until all the folders and files have been added.
        t.sort();
        std::swap(tree, t);
        return KD_OK;
    });
}

// Reads just the records at the given paths. They come in the order of the paths, not sorted as in
// getRecordedTree, and paths without a record in this space are left out.
int SqliteDbAccessor::getRecordsAtPaths(qint64 spaceId, const std::vector<std::string>& folderPaths,
                                        const std::vector<std::string>& filePaths, DbFolderList& folders,
                                        DbFileList& files) {
    const qint64 u = user();
    return read([&](Connection& c) {
        DbFolderList dl;
        DbFileList fl;
        // The files are read only if the folders were read without error.
        if (!appendRowsAtPaths(
                c,
                "SELECT " KD_FOLDER_COLS
                " FROM kd_directories WHERE user_id = ?1 AND abs_path = ?2 AND target_user_id = ?3",
                u, spaceId, folderPaths, dl, kReadFolder) ||
            !appendRowsAtPaths(c,
                               "SELECT " KD_FILE_COLS
                               " FROM kd_files WHERE user_id = ?1 AND abs_path = ?2 AND target_user_id = ?3",
                               u, spaceId, filePaths, fl, kReadFile)) {
            return KD_DB_FAILED;
        }
        folders.swap(dl);
        files.swap(fl);
        return KD_OK;
    });
}

// Returns the server tree that saveCachedServerTree stored last for this space. A space that was
// never cached gives two empty lists and KD_OK, just like an empty one.
int SqliteDbAccessor::getCachedServerTree(qint64 spaceId, DbFolderList& folders, DbFileList& files) {
    const qint64 u = user();
    return read([&](Connection& c) {
        // Columns are read by position, so the order here must match readFolder, and the order in
        // the next query readFile.
        Stmt d(c,
               "SELECT directory_id, space_id, pid, name, abs_path, ctime, mtime, status FROM kd_server_dirs "
               "WHERE"
               " user_id = ?1 AND space_id = ?2");
        Stmt f(c,
               "SELECT file_id, space_id, dir_id, file_name, extension, abs_path, size, md5, version, ctime, "
               "mtime,"
               " atime, status FROM kd_server_files WHERE user_id = ?1 AND space_id = ?2");
        d.args(u, spaceId);
        f.args(u, spaceId);
        return readTree(d, f, folders, files);
    });
}

// Replaces the cached tree of one space completely; it does not merge, so two empty lists clear
// the cache. The entries are used without a null check and must all be set.
int SqliteDbAccessor::saveCachedServerTree(qint64 spaceId, const DbFolderList& folders,
                                           const DbFileList& files) {
    const qint64 u = user();
    return write([&](Connection& c) {
        // The old rows go first, so that items no longer on the server do not survive and repeated
        // ids do not meet their earlier rows.
        Stmt dd(c, "DELETE FROM kd_server_dirs WHERE user_id = ?1 AND space_id = ?2");
        Stmt df(c, "DELETE FROM kd_server_files WHERE user_id = ?1 AND space_id = ?2");
        if (!dd.args(u, spaceId).exec() || !df.args(u, spaceId).exec())
            return KD_DB_FAILED;
        for (const boost::shared_ptr<FolderMetaInfo>& d : folders) {
            Stmt s(c,
                   "INSERT INTO kd_server_dirs(user_id, space_id, directory_id, pid, name, abs_path, ctime, "
                   "mtime,"
                   " status) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
            if (!s.args(u, spaceId, d->id, d->pid, d->name, d->absPath, d->ctime, d->mtime, d->status).exec())
                return KD_DB_FAILED;
        }
        for (const boost::shared_ptr<FileMetaInfo>& f : files) {
            Stmt s(
                c,
                "INSERT INTO kd_server_files(user_id, space_id, file_id, dir_id, file_name, extension, "
                "abs_path,"
                " size, md5, version, ctime, mtime, atime, status) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9,"
                " ?10, ?11, ?12, ?13, ?14)");
            // The arguments follow the column list of the INSERT, which starts with the user, the
            // space and the file id; a new column has to be added in both places.
            s.args(u, spaceId, f->id, f->dirId, f->fileName, f->extension, f->absPath, f->size, f->md5,
                   f->version, f->ctime, f->mtime, f->atime, f->status);
            if (!s.exec())
                return KD_DB_FAILED;
        }
        return KD_OK;
    });
}

// Starts a note for the space as unconfirmed, without a stamp or inputs. It replaces an earlier
// note, confirmed or not, so findServerPassNote finds nothing until confirmServerPassNote has
// succeeded.
int SqliteDbAccessor::openServerPassNote(qint64 spaceId) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c,
               "INSERT OR REPLACE INTO kd_clean_server_pass(user_id, space_id, stamp, inputs, confirmed)"
               " VALUES(?1, ?2, NULL, NULL, 0)");
        return s.args(u, spaceId).exec() ? KD_OK : KD_DB_FAILED;
    });
}

// Completes the open note with its stamp and inputs. If there is no open note the result is still
// KD_OK, so the caller must look at confirmed as well.
int SqliteDbAccessor::confirmServerPassNote(qint64 spaceId, qint64 stamp, const QByteArray& inputs,
                                            bool& confirmed) {
    const qint64 u = user();
    // Set before the write, so that it is false on every failure too.
    confirmed = false;
    return write([&](Connection& c) {
        // The condition confirmed = 0 lets a note be confirmed once: a second call changes no row
        // and leaves the first stamp and inputs in place.
        Stmt s(c,
               "UPDATE kd_clean_server_pass SET stamp = ?3, inputs = ?4, confirmed = 1"
               " WHERE user_id = ?1 AND space_id = ?2 AND confirmed = 0");
        s.args(u, spaceId, stamp).bindBlob(4, inputs);
        if (!s.exec())
            return KD_DB_FAILED;
        confirmed = c.changes() > 0;
        return KD_OK;
    });
}

// Tells whether the space has a confirmed note with exactly this stamp and these inputs. A note
// that is missing, still open or different gives KD_OK with found false.
int SqliteDbAccessor::findServerPassNote(qint64 spaceId, qint64 stamp, const QByteArray& inputs,
                                         bool& found) {
    const qint64 u = user();
    found = false;
    return read([&](Connection& c) {
        Stmt s(c,
               "SELECT inputs FROM kd_clean_server_pass"
               " WHERE user_id = ?1 AND space_id = ?2 AND stamp = ?3 AND confirmed = 1");
        s.args(u, spaceId, stamp);
        // The stamp is matched by the query and the inputs here, byte for byte.
        if (s.next())
            found = s.bytes(0) == inputs;
        return s.ok() ? KD_OK : KD_DB_FAILED;
    });
}

// Collects the removals still to be carried out: files from their records with status -5, folders
// from the separate list in kd_todo_dirs. Each space list runs parallel to its item list.
int SqliteDbAccessor::getUnfinishedDeletes(DbFileList& files, std::vector<qint64>& fileSpaces,
                                           DbFolderList& folders, std::vector<qint64>& folderSpaces) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt f(c, "SELECT " KD_FILE_COLS " FROM kd_files" KD_SCAN " WHERE user_id = ?1 AND status = -5");
        Stmt d(c, "SELECT abs_path, space_id FROM kd_todo_dirs WHERE user_id = ?1");
        DbFileList fl;
        std::vector<qint64> fs;
        f.args(u);
        while (f.next()) {
            boost::shared_ptr<FileMetaInfo> rec(new FileMetaInfo());
            fs.push_back(readFile(f, *rec));
            fl.push_back(rec);
        }
        DbFolderList dl;
        std::vector<qint64> ds;
        d.args(u);
        while (d.next()) {
            boost::shared_ptr<FolderMetaInfo> rec(new FolderMetaInfo());
            // Only the path is stored for a waiting folder, so the other fields of the record keep
            // their defaults.
            rec->absPath = d.wstr(0);
            ds.push_back(d.i64(1));
            dl.push_back(rec);
        }
        if (!f.ok() || !d.ok())
            return KD_DB_FAILED;
        // Each list is sorted together with its space ids, which keeps the entries paired.
        sortByPath(fl, &fs);
        sortByPath(dl, &ds);
        files.swap(fl);
        fileSpaces.swap(fs);
        folders.swap(dl);
        folderSpaces.swap(ds);
        return KD_OK;
    });
}

// Forgets the user's unfinished work, so that the next pass starts from the synced records and the
// file removals still waiting.
int SqliteDbAccessor::clearTaskRecords(qint64 userId) {
    const int r = write([userId](Connection& c) {
        // The order matters. The first statement looks at kd_transfer and at statuses 3 and 4, so
        // it must run before the transfers are deleted and the statuses reset. With a file row at
        // version 5, status 3, and a transfer for version 7, the chunks of 7 go and those of 5
        // stay as the base.
        static const char* const kClears[] = {
            // Progress of running transfers; base lists of synced versions stay.
            "DELETE FROM kd_chunks WHERE user_id = ?1 AND EXISTS (SELECT 1 FROM kd_transfer t WHERE"
            " t.user_id = ?1 AND t.file_id = kd_chunks.file_id AND t.version = kd_chunks.version) AND NOT "
            "EXISTS"
            " (SELECT 1 FROM kd_files f WHERE f.user_id = ?1 AND f.file_id = kd_chunks.file_id AND f.status "
            "IN"
            " (3, 4) AND f.version = kd_chunks.version)",
            "DELETE FROM kd_transfer WHERE user_id = ?1",
            // New files whose transfer never finished are not synced: they go like pending adds, so
            // that the next pass sees them as new rather than as recorded and then missing. A waiting
            // removal (-5, under a temporary id of its own) stays.
            "DELETE FROM kd_files WHERE user_id = ?1 AND (status IN (-1, 1, 2) OR (file_id < 0 AND status <> "
            "-5))",
            "DELETE FROM kd_directories WHERE user_id = ?1 AND (status = -1 OR directory_id < 0)",
            "UPDATE kd_files SET status = 0 WHERE user_id = ?1 AND status IN (-3, -4, 3, 4)",
            "DELETE FROM kd_todo_dirs WHERE user_id = ?1",
        };
        if (!execAll(c, kClears, userId))
            return KD_DB_FAILED;
        return KD_OK;
    });
    // The transfer's rows are gone, so the remembered one is dropped too; saveChunkProgress then
    // returns KD_RECORD_NOT_FOUND until another transfer is loaded or saved.
    if (r == KD_OK) {
        std::lock_guard<std::mutex> lock(m_runningMutex);
        m_hasRunning = false;
    }
    return r;
}

}  // namespace kddb
