// Data kept relative to the sync root (exclusions, recent files, cached copies) and the folder
// states of the file-manager overlays.

#include "kddb/SqliteDbAccessor.h"
#include "kddb/internal/DbRows.h"

namespace kddb {

namespace {
// The cache folder inside the sync root.
const QString kCacheFolder = QStringLiteral(".tervio.cache/");
}  // namespace

// ---- exclusions ----

int SqliteDbAccessor::addExcludedPath(const QString& relPath) {
    // An empty row would exclude the whole sync root for every reader.
    if (relPath.isEmpty() || relPath.startsWith('/'))
        return KD_DB_FAILED;
    const qint64 u = user();
    return write([&](Connection& c) {
        // A path that is already excluded is left as it is and counts as success.
        Stmt s(c, "INSERT OR IGNORE INTO kd_exclude_dir(user_id, exclude_dir_path) VALUES(?1, ?2)");
        return s.args(u, relPath).exec() ? KD_OK : KD_DB_FAILED;
    });
}

int SqliteDbAccessor::addAutoExcludedPath(const QString& relPath) {
    if (relPath.isEmpty() || relPath.startsWith('/'))
        return KD_DB_FAILED;
    const qint64 u = user();
    return write([&](Connection& c) {
        // The path goes into both tables: kd_exclude_dir makes it an exclusion like the others,
        // kd_exclude_auto remembers that it was added automatically. saveExcludedPaths relies on
        // this mark.
        for (const char* sql :
             {"INSERT OR IGNORE INTO kd_exclude_dir(user_id, exclude_dir_path) VALUES(?1, ?2)",
              "INSERT OR IGNORE INTO kd_exclude_auto(user_id, exclude_dir_path) VALUES(?1, ?2)"}) {
            Stmt s(c, sql);
            if (!s.args(u, relPath).exec())
                return KD_DB_FAILED;
        }
        return KD_OK;
    });
}

// Replaces the user's whole exclusion list with the given absolute paths. Automatic marks are kept
// only for folders that the new list still covers.
int SqliteDbAccessor::saveExcludedPaths(const QStringList& absPaths) {
    QStringList rels;
    for (const QString& abs : absPaths) {
        QString rel;
        // Paths that toRelative refuses are left out without an error.
        if (toRelative(abs, rel))
            rels << rel;
    }
    // A plain comparison of text: docs/ covers docs/ itself and docs/old/. An automatic folder
    // thus keeps its mark when the user excludes a parent of it.
    const auto covered = [&rels](const QString& automatic) {
        for (const QString& rel : rels) {
            if (automatic.startsWith(rel))
                return true;
        }
        return false;
    };
    const qint64 u = user();
    return write([&](Connection& c) {
        // All rows go first, so an empty list clears the exclusions.
        Stmt del(c, "DELETE FROM kd_exclude_dir WHERE user_id = ?1");
        if (!del.args(u).exec())
            return KD_DB_FAILED;
        for (const QString& rel : rels) {
            Stmt s(c, "INSERT OR IGNORE INTO kd_exclude_dir(user_id, exclude_dir_path) VALUES(?1, ?2)");
            if (!s.args(u, rel).exec())
                return KD_DB_FAILED;
        }
        // A folder left out automatically that the list no longer covers was taken back into the
        // sync (ticked again): from now on it is an ordinary folder.
        QStringList dropped;
        Stmt autos(c, "SELECT exclude_dir_path FROM kd_exclude_auto WHERE user_id = ?1");
        autos.args(u);
        // Paths are collected first and deleted after the loop, so the table is not changed while
        // this SELECT is still reading it.
        while (autos.next()) {
            if (!covered(autos.qstr(0)))
                dropped << autos.qstr(0);
        }
        if (!autos.ok())
            return KD_DB_FAILED;
        for (const QString& rel : dropped) {
            Stmt s(c, "DELETE FROM kd_exclude_auto WHERE user_id = ?1 AND exclude_dir_path = ?2");
            if (!s.args(u, rel).exec())
                return KD_DB_FAILED;
        }
        return KD_OK;
    });
}

// Shared by the two readers below. |sql| must take the user as ?1 and give the relative path in
// its first column.
int SqliteDbAccessor::readExcludedPaths(const char* sql, std::vector<std::wstring>& out) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c, sql);
        std::vector<std::wstring> list;
        s.args(u);
        while (s.next()) {
            const QString rel = s.qstr(0);
            // An empty path would turn into the sync root itself and exclude everything, so such a
            // row is skipped.
            if (!rel.isEmpty())
                list.push_back(toAbsolute(rel).toStdWString());
        }
        if (!s.ok())
            return KD_DB_FAILED;
        // Callers get the list in the order of kd::PathLess; the SQL text asks for no order.
        std::sort(list.begin(), list.end(), kd::PathLess());
        out.swap(list);
        return KD_OK;
    });
}

// The two unnamed numbers have no influence on the result.
int SqliteDbAccessor::getExcludedPaths(std::vector<std::wstring>& out, int, int) {
    return readExcludedPaths("SELECT exclude_dir_path FROM kd_exclude_dir WHERE user_id = ?1", out);
}

int SqliteDbAccessor::getAutoExcludedPaths(std::vector<std::wstring>& out) {
    return readExcludedPaths("SELECT exclude_dir_path FROM kd_exclude_auto WHERE user_id = ?1", out);
}

// ---- recent files ----

int SqliteDbAccessor::loadRecentFiles(std::list<std::wstring>& out) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c, "SELECT text FROM kd_recent WHERE user_id = ?1");
        // A user with nothing saved is no error: the result is KD_OK and |out| keeps what it held.
        if (!s.args(u).next())
            return s.ok() ? KD_OK : KD_DB_FAILED;
        std::list<std::wstring> list;
        // The paths are stored in one text, one per line and relative to the sync root. Their
        // order is kept and empty lines are dropped: a.txt, an empty line and b/c.txt give two
        // entries.
        for (const QString& rel : s.qstr(0).split('\n', Qt::SkipEmptyParts))
            list.push_back(toAbsolute(rel).toStdWString());
        out.swap(list);
        return KD_OK;
    });
}

// Stores the text unchecked. It must hold relative paths separated by newlines, because
// loadRecentFiles splits it there and makes each part absolute.
int SqliteDbAccessor::saveRecentFiles(const std::wstring& text) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "INSERT OR REPLACE INTO kd_recent(user_id, text) VALUES(?1, ?2)");
        return s.args(u, text).exec() ? KD_OK : KD_DB_FAILED;
    });
}

// ---- cached copies ----

int SqliteDbAccessor::addCachedCopy(const std::wstring& relPath, qint64 size, const std::string& md5,
                                    qint64 mtime, int flag) {
    const qint64 u = user();
    return write([&](Connection& c) {
        // A copy already recorded under the same key is replaced, so size, md5 and time describe
        // the latest one.
        Stmt s(c,
               "INSERT OR REPLACE INTO kd_cache(user_id, name, size, md5, mtime, flag) VALUES(?1, ?2, ?3, "
               "?4, ?5,"
               " ?6)");
        return s.args(u, relPath, size, md5, mtime, flag).exec() ? KD_OK : KD_DB_FAILED;
    });
}

int SqliteDbAccessor::dropCachedCopy(const std::wstring& nameOrPath) {
    QString name = QString::fromStdWString(nameOrPath);
    const QString cacheDir = toAbsolute(kCacheFolder);
    // Records are keyed by the name inside the cache folder. A full path loses that folder's
    // prefix, so a path ending in a.bin directly in it becomes a.bin; a bare name passes
    // unchanged.
    if (name.startsWith(cacheDir))
        name = name.mid(cacheDir.size());
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "DELETE FROM kd_cache WHERE user_id = ?1 AND name = ?2");
        return s.args(u, name).exec() ? KD_OK : KD_DB_FAILED;
    });
}

// Forgets the user's cached copies in the database; no file is deleted here.
int SqliteDbAccessor::clearCacheRecords() {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "DELETE FROM kd_cache WHERE user_id = ?1");
        return s.args(u).exec() ? KD_OK : KD_DB_FAILED;
    });
}

// Finds a copy by content, meaning equal size and md5, whatever its name. Of several matches the
// first by name is taken, so repeated calls agree.
int SqliteDbAccessor::findCachedCopy(qint64 size, const std::string& md5, qint64* mtime, std::wstring& name) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(
            c,
            "SELECT name, mtime FROM kd_cache WHERE user_id = ?1 AND size = ?2 AND md5 = ?3 ORDER BY name");
        if (!s.args(u, size, md5).next())
            return s.ok() ? KD_RECORD_NOT_FOUND : KD_DB_FAILED;
        // This is the name as stored, not an absolute path. |mtime| may be null.
        name = s.wstr(0);
        if (mtime)
            *mtime = s.i64(1);
        return KD_OK;
    });
}

// ---- shell ----

int SqliteDbAccessor::setShellStatus(const std::wstring& folderPath, int status) {
    // The status belongs to the path alone, with no user in the row. Setting it again replaces the
    // earlier value.
    return write([&](Connection& c) {
        Stmt s(c, "INSERT OR REPLACE INTO kd_shell_status(abs_path, status) VALUES(?1, ?2)");
        return s.args(folderPath, status).exec() ? KD_OK : KD_DB_FAILED;
    });
}

// Changes data although its name speaks of counting, hence the write. Folders at status -1 become
// 0 once no file or folder record of this user at or below them is unsynced, and |out| receives
// how many did.
int SqliteDbAccessor::countPendingShellUpdates(int& out) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c,
               "UPDATE kd_shell_status SET status = 0 WHERE status = -1 AND NOT EXISTS (SELECT 1 FROM kd_files f"
               " WHERE f.user_id = ?1 AND f.status <> 0 AND " KD_UNDER("f.abs_path", "kd_shell_status.abs_path")
               ") AND NOT EXISTS (SELECT 1 FROM kd_directories d WHERE d.user_id = ?1 AND d.status <> 0 AND " KD_UNDER(
                   "d.abs_path", "kd_shell_status.abs_path") ")");
        if (!s.args(u).exec())
            return KD_DB_FAILED;
        // If three folders are at -1 and one still has an unsynced file, two are set to 0 and
        // |out| is 2. They no longer match afterwards, so a repeated call does not count them
        // again.
        out = c.changes();
        return KD_OK;
    });
}

}  // namespace kddb
