// Spaces (personal and team areas), their timestamps, and moving the sync root.

#include <QJsonArray>
#include <QJsonDocument>

#include "kddb/SqliteDbAccessor.h"
#include "kddb/internal/DbRows.h"

namespace kddb {

namespace {

// Packs the list into one text column as a compact JSON array: the names a and b become ["a","b"],
// and an empty list becomes []. textToList reverses it.
QString listToText(const std::vector<std::wstring>& list) {
    QJsonArray a;
    for (const std::wstring& s : list)
        a.append(QString::fromStdWString(s));
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

// Text that is not a JSON array, empty text included, gives an empty list rather than an error; an
// element that is not a string becomes an empty string.
std::vector<std::wstring> textToList(const QString& text) {
    std::vector<std::wstring> out;
    for (const QJsonValue& v : QJsonDocument::fromJson(text.toUtf8()).array())
        out.push_back(v.toString().toStdWString());
    return out;
}

// A row that conflicts on a unique key is replaced whole, not merged, so the caller must pass a
// fully filled record; a field left at its default overwrites the stored value.
int saveSpace(Connection& c, qint64 owner, const SyncSourcer& s) {
    Stmt st(
        c,
        "INSERT OR REPLACE INTO kd_groups(user_id, owner_id, user_type, local_group_name, server_timestamp,"
        " flag1, flag2, extra) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    st.args(s.id, owner, s.role, s.folderName, s.serverTimestamp, s.flag1, s.flag2, listToText(s.list));
    return st.exec() ? KD_OK : KD_DB_FAILED;
}

}  // namespace

// Merges the spaces into the caller's map: ids found in the database replace their entries, and
// entries for other ids stay. The records are collected in a local list first, so a failed read
// leaves the map untouched and frees what was built.
int SqliteDbAccessor::getGroups(qint64 userId, std::map<qint64, SyncSourcer*>& out) {
    std::vector<std::unique_ptr<SyncSourcer>> found;
    const int r = read([&](Connection& c) {
        Stmt s(c,
               "SELECT user_id, user_type, local_group_name, server_timestamp, flag1, flag2, extra FROM "
               "kd_groups"
               " WHERE owner_id = ?1 ORDER BY user_id");
        s.args(userId);
        while (s.next()) {
            std::unique_ptr<SyncSourcer> g(new SyncSourcer());
            g->id = s.i64(0);
            g->role = s.i32(1);
            g->folderName = s.wstr(2);
            // A timestamp never stored (NULL) is told apart from a stored 0 by becoming -1.
            g->serverTimestamp = s.isNull(3) ? -1 : s.i64(3);
            g->flag1 = s.i64(4) != 0;
            g->flag2 = s.i64(5) != 0;
            g->list = textToList(s.qstr(6));
            found.push_back(std::move(g));
        }
        // next() returns false both after the last row and on an error; only ok() tells the two
        // apart.
        return s.ok() ? KD_OK : KD_DB_FAILED;
    });
    if (r != KD_OK)
        return r;
    for (std::unique_ptr<SyncSourcer>& g : found) {
        // For a new id, operator[] creates a null slot, and deleting null does nothing.
        SyncSourcer*& slot = out[g->id];
        delete slot;  // the caller owns the map's records; a replaced one would leak
        slot = g.release();
    }
    return KD_OK;
}

int SqliteDbAccessor::addGroup(SyncSourcer* space) {
    if (!space)
        return KD_DB_FAILED;
    return saveGroupInfo(*space);
}

int SqliteDbAccessor::saveGroupInfo(SyncSourcer& space) {
    const qint64 u = user();
    return write([&](Connection& c) { return saveSpace(c, u, space); });
}

// Removes the space's row outright, but leaves its file and folder records alone. A space without
// a row also gives KD_OK.
int SqliteDbAccessor::disableGroup(qint64 spaceId) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "DELETE FROM kd_groups WHERE owner_id = ?1 AND user_id = ?2");
        return s.args(u, spaceId).exec() ? KD_OK : KD_DB_FAILED;
    });
}

// Changes the folder name in the space's row and then the recorded paths below it. The space is
// found by its id alone.
int SqliteDbAccessor::renameGroup(qint64 spaceId, const QString&, const std::wstring& newName,
                                  const std::wstring& oldPath, const std::wstring& newPath) {
    const qint64 u = user();
    return write([&](Connection& c) {
        Stmt s(c, "UPDATE kd_groups SET local_group_name = ?3 WHERE owner_id = ?1 AND user_id = ?2");
        if (!s.args(u, spaceId, newName).exec())
            return KD_DB_FAILED;
        // SQLite counts the rows an UPDATE matches, even if the value stays the same, so 0 means
        // that the space has no row. The paths are then not rewritten.
        if (c.changes() == 0)
            return KD_RECORD_NOT_FOUND;
        return rewritePrefix(c, u, oldPath, newPath) ? KD_OK : KD_DB_FAILED;
    });
}

// The space whose id is the user's own is left out, so the personal space's folder name does not
// count as used.
bool SqliteDbAccessor::isGroupFolderNameUsed(const std::wstring& name) {
    const qint64 u = user();
    return read([&](Connection& c) {
               Stmt s(
                   c,
                   "SELECT 1 FROM kd_groups WHERE owner_id = ?1 AND user_id <> ?1 AND local_group_name = ?2");
               return s.args(u, name).next() ? 1 : 0;
           }) == 1;
}

// If several spaces share the name, the lowest id wins. spaceId is written only when a row is
// found.
int SqliteDbAccessor::findGroupByPath(const QString& teamFolderName, qint64& spaceId) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c,
               "SELECT user_id FROM kd_groups WHERE owner_id = ?1 AND user_id <> ?1 AND local_group_name = ?2"
               " ORDER BY user_id");
        if (!s.args(u, teamFolderName).next())
            return s.ok() ? KD_RECORD_NOT_FOUND : KD_DB_FAILED;
        spaceId = s.i64(0);
        return KD_OK;
    });
}

// Lists the recorded folders that belong to spaces other than the user's own. The caller's list is
// swapped only after a complete read, so it keeps its content on failure.
int SqliteDbAccessor::getLocalFolders(DbFolderList& folders) {
    const qint64 u = user();
    return read([&](Connection& c) {
        Stmt s(c,
               "SELECT " KD_FOLDER_COLS " FROM kd_directories WHERE user_id = ?1 AND target_user_id <> ?1");
        DbFolderList dl;
        s.args(u);
        while (s.next()) {
            boost::shared_ptr<FolderMetaInfo> rec(new FolderMetaInfo());
            readFolder(s, *rec);
            dl.push_back(rec);
        }
        if (!s.ok())
            return KD_DB_FAILED;
        sortByPath(dl);
        folders.swap(dl);
        return KD_OK;
    });
}

// Tries an UPDATE first, because saveSpace replaces the whole row and would reset the name, role
// and flags of an existing space.
int SqliteDbAccessor::saveSpaceTimestamp(qint64 spaceId, qint64 timestamp) {
    const qint64 u = user();
    return write([&](Connection& c) -> int {
        Stmt s(c, "UPDATE kd_groups SET server_timestamp = ?3 WHERE owner_id = ?1 AND user_id = ?2");
        if (!s.args(u, spaceId, timestamp).exec())
            return KD_DB_FAILED;
        if (c.changes() > 0)
            return KD_OK;
        // Only the personal space, whose id equals the user's, may get its row here; any other
        // space must have been saved before.
        if (spaceId != u)
            return KD_RECORD_NOT_FOUND;
        SyncSourcer personal;  // the personal space's row is made on first use
        personal.id = u;
        personal.serverTimestamp = timestamp;
        return saveSpace(c, u, personal);
    });
}

int SqliteDbAccessor::changeRootDir(const QString& oldRoot, const QString& newRoot, qint64 userId) {
    // An empty root would turn into "/" below, which is the start of every absolute path.
    if (oldRoot.isEmpty() || newRoot.isEmpty())
        return KD_DB_FAILED;
    // Paths are rewritten as folders (with their '/'), so that "/a/sync" never touches "/a/sync2/".
    const std::wstring from = (oldRoot.endsWith('/') ? oldRoot : oldRoot + '/').toStdWString();
    const std::wstring to = (newRoot.endsWith('/') ? newRoot : newRoot + '/').toStdWString();
    return write([&](Connection& c) {
        if (!rewritePrefix(c, userId, from, to))
            return KD_DB_FAILED;
        // The new root is joined to what follows the old one: moving "/a/sync/" (8 characters) to
        // "/b/" takes "/a/sync/x.txt" from character 9 on, "x.txt", and gives "/b/x.txt".
        static const char* const kMore[] = {
            "UPDATE kd_server_dirs SET abs_path = ?3 || substr(abs_path, length(?2) + 1) WHERE user_id = ?1"
            " AND " KD_UNDER("abs_path", "?2"),
            "UPDATE kd_server_files SET abs_path = ?3 || substr(abs_path, length(?2) + 1) WHERE user_id = ?1"
            " AND " KD_UNDER("abs_path", "?2"),
        };
        if (!execAll(c, kMore, userId, from, to))
            return KD_DB_FAILED;
        // root_dir is compared with the root as the caller wrote it, without the added '/'. If the
        // stored text differs, the setting stays as it is and the result is still KD_OK.
        Stmt r(c, "UPDATE kd_user_settingInfo SET root_dir = ?3 WHERE user_id = ?1 AND root_dir = ?2");
        return r.args(userId, oldRoot, newRoot).exec() ? KD_OK : KD_DB_FAILED;
    });
}

}  // namespace kddb
