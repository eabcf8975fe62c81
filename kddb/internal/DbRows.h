#pragma once

// Row helpers shared by the accessor's families: the column lists of the record tables, reading
// and writing records, and the path order of handed-out lists.

#include <QString>

#include <algorithm>
#include <limits>
#include <vector>

#include "kddb/IDBAccessor.h"
#include "kddb/internal/SqliteConn.h"
#include "kdutils/PathRules.h"

namespace kddb {

// "At or under ?1": a prefix test on the stored text (never LIKE); the lower bound lets SQLite
// use the path index.
#define KD_UNDER(col, p) col " >= " p " AND substr(" col ", 1, length(" p ")) = " p

// Reads of a whole space or user in the file and folder tables: a scan of the table in storage
// order. The indexes start with the user, not the space, so they narrow nothing of one user's
// rows and would only add a seek into the table per row.
#define KD_SCAN " NOT INDEXED"

// Columns of a file row in the order readFile expects (a list that stops after status leaves the
// change time 0 and the identity unknown).
#define KD_FILE_COLS                                                                                      \
    "file_id, target_user_id, dir_id, file_name, extension, abs_path, size, md5, version, ctime, mtime, " \
    "atime, status, change_time, device, inode"
// Columns of a folder row in the order readFolder expects.
#define KD_FOLDER_COLS "directory_id, target_user_id, pid, name, abs_path, ctime, mtime, status"

// Reads KD_FILE_COLS starting at column |at|; returns the space id.
inline qint64 readFile(const Stmt& s, FileMetaInfo& f, int at = 0) {
    f.id = s.i64(at);
    f.dirId = s.i64(at + 2);
    f.fileName = s.wstr(at + 3);
    f.extension = s.wstr(at + 4);
    f.absPath = s.wstr(at + 5);
    f.size = s.i64(at + 6);
    f.md5 = s.str(at + 7);
    f.version = s.i64(at + 8);
    f.ctime = s.i64(at + 9);
    f.mtime = s.i64(at + 10);
    f.atime = s.i64(at + 11);
    f.status = s.i32(at + 12);
    f.changeTime = s.columns() > at + 13 ? s.i64(at + 13) : 0;
    f.identity = s.columns() > at + 15 ? FileIdentity{quint64(s.i64(at + 14)), quint64(s.i64(at + 15))}
                                       : FileIdentity();
    return s.i64(at + 1);
}

inline qint64 readFolder(const Stmt& s, FolderMetaInfo& d, int at = 0) {
    d.id = s.i64(at);
    d.pid = s.i64(at + 2);
    d.name = s.wstr(at + 3);
    d.absPath = s.wstr(at + 4);
    d.ctime = s.i64(at + 5);
    d.mtime = s.i64(at + 6);
    d.status = s.i32(at + 7);
    return s.i64(at + 1);
}

// Inserts a file row of |user| in |space| with |status|.
inline bool insertFile(Connection& c, qint64 user, qint64 space, const FileMetaInfo& f, int status) {
    Stmt s(
        c,
        "INSERT INTO kd_files(file_id, user_id, target_user_id, dir_id, file_name, extension, abs_path, size,"
        " md5, version, ctime, mtime, atime, status, change_time, device, inode) VALUES(?1, ?2, ?3, ?4, ?5,"
        " ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
    s.args(f.id, user, space, f.dirId, f.fileName, f.extension, f.absPath, f.size, f.md5, f.version, f.ctime,
           f.mtime, f.atime, status, f.changeTime, qint64(f.identity.device), qint64(f.identity.inode));
    return s.exec();
}

inline bool insertFolder(Connection& c, qint64 user, qint64 space, const FolderMetaInfo& d, int status) {
    Stmt s(
        c,
        "INSERT INTO kd_directories(directory_id, user_id, target_user_id, pid, name, abs_path, ctime, mtime,"
        " status) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    s.args(d.id, user, space, d.pid, d.name, d.absPath, d.ctime, d.mtime, status);
    return s.exec();
}

// Sorts records by absPath in UTF-16 order, keeping a parallel list in step.
template <class Rec>
void sortByPath(std::vector<boost::shared_ptr<Rec>>& recs, std::vector<qint64>* parallel = nullptr) {
    if (!parallel) {
        std::stable_sort(recs.begin(), recs.end(), kd::PathLess());
        return;
    }
    std::vector<size_t> order(recs.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return kd::pathLess(recs[a]->absPath, recs[b]->absPath); });
    std::vector<boost::shared_ptr<Rec>> r;
    std::vector<qint64> p;
    r.reserve(recs.size());
    p.reserve(recs.size());
    for (size_t i : order) {
        r.push_back(recs[i]);
        p.push_back((*parallel)[i]);
    }
    recs.swap(r);
    parallel->swap(p);
}

// Runs every statement of |sqls| with the same arguments; false at the first failure.
template <size_t N, class... A>
bool execAll(Connection& c, const char* const (&sqls)[N], const A&... args) {
    for (const char* sql : sqls) {
        Stmt s(c, sql);
        if (!s.args(args...).exec())
            return false;
    }
    return true;
}

// The folder and file rows of two statements (KD_FOLDER_COLS, KD_FILE_COLS with their arguments
// bound), each list sorted by path; the lists are replaced only on success.
int readTree(Stmt& d, Stmt& f, DbFolderList& folders, DbFileList& files);

// The rowids of the rows of file |fileId| into |out|; false on an error. An UPDATE that finds its
// rows through the id index (not unique) collects them in a temporary table before it writes (the
// table's triggers rule out SQLite's one-pass form): one by rowid writes at once.
bool fileRowids(Connection& c, qint64 user, qint64 fileId, std::vector<qint64>& out);
// Drops the transfer of |fileId| and its progress: the chunk lists of every version but
// |keepVersion| (the recorded version's base list stays).
bool dropTransfer(Connection& c, qint64 user, qint64 fileId, qint64 keepVersion);
// Deletes every file row (with its transfer and chunk lists) and folder row at or under |path|.
bool deleteUnder(Connection& c, qint64 user, const std::wstring& path);
// Rewrites the prefix |from| -> |to| of every stored path of |user| at or under |from|.
bool rewritePrefix(Connection& c, qint64 user, const std::wstring& from, const std::wstring& to);

}  // namespace kddb
