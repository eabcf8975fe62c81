#pragma once

// RAII over SQLite: one connection with its cache of prepared statements, a scoped use of one
// statement, and a scoped write transaction that nests as a savepoint.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <sqlite3.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace kddb {

struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
struct DbDeleter {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// One open database connection, used by one thread at a time.
class Connection {
public:
    // Opens |path| through the VFS |vfsName| (null: SQLite's default); the file is created when
    // |create|. On failure returns null and sets |rc| and |error|.
    static std::unique_ptr<Connection> open(const QString& path, const char* vfsName, bool create, int& rc,
                                            QString& error);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return m_db.get(); }
    // The cached statement for |sql| (prepared on first use); null on a prepare failure.
    sqlite3_stmt* statement(const char* sql);
    // Runs SQL text without parameters (pragmas, schema).
    bool exec(const char* sql);
    // Runs one statement without parameters that comes again and again (transaction control)
    // through the statement cache, parsed once.
    bool execCached(const char* sql);
    // Rows changed by the last statement.
    int changes() const { return sqlite3_changes(m_db.get()); }
    bool inTransaction() const { return sqlite3_get_autocommit(m_db.get()) == 0; }
    // Logs the connection's last error with |what| (never bound values).
    void logError(const char* what) const;

    // Depth of beginTransaction calls of the owning thread.
    int handOverDepth = 0;
    // A nested rollbackTransaction gave the transaction up: the outermost end rolls it back.
    bool handOverAbandoned = false;

private:
    Connection() = default;
    std::unique_ptr<sqlite3, DbDeleter> m_db;
    std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, StmtDeleter>> m_cache;
};

// One use of a cached statement: binds, steps, reads columns; resets it when it goes.
class Stmt {
public:
    Stmt(Connection& conn, const char* sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return m_stmt != nullptr && !m_failed; }

    Stmt& bind(int i, qint64 v);
    Stmt& bind(int i, int v) { return bind(i, qint64(v)); }
    Stmt& bind(int i, bool v) { return bind(i, qint64(v ? 1 : 0)); }
    Stmt& bind(int i, double v);
    Stmt& bind(int i, const std::wstring& text);  // as UTF-8 text
    Stmt& bind(int i, const QString& text);       // as UTF-8 text
    Stmt& bind(int i, const std::string& text);   // as text, bytes as given
    Stmt& bindBlob(int i, const QByteArray& data);
    Stmt& bindNull(int i);
    // Binds the arguments to ?1, ?2, ...
    template <class... A>
    Stmt& args(const A&... a) {
        int i = 0;
        (bind(++i, a), ...);
        return *this;
    }

    // Next row: true while a row is there; false at the end or on an error (see ok()).
    bool next();
    // Runs the statement to its end; true when it succeeded.
    bool exec();

    qint64 i64(int col) const { return sqlite3_column_int64(m_stmt, col); }
    int i32(int col) const { return sqlite3_column_int(m_stmt, col); }
    double real(int col) const { return sqlite3_column_double(m_stmt, col); }
    bool isNull(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
    int type(int col) const { return sqlite3_column_type(m_stmt, col); }
    int columns() const { return sqlite3_column_count(m_stmt); }
    QByteArray bytes(int col) const;
    // The bytes of a text or blob column without a copy (null for NULL), valid until the next
    // step; |length| receives their number.
    const char* rawText(int col, size_t& length) const {
        const char* p = static_cast<const char*>(sqlite3_column_blob(m_stmt, col));
        length = p ? size_t(sqlite3_column_bytes(m_stmt, col)) : 0;
        return p;
    }
    // The whole text with its length: QString::fromUtf8(QByteArray) would stop at a NUL inside.
    QString qstr(int col) const {
        const QByteArray b = bytes(col);
        return QString::fromUtf8(b.constData(), b.size());
    }
    std::wstring wstr(int col) const { return qstr(col).toStdWString(); }
    std::string str(int col) const { return bytes(col).toStdString(); }

private:
    Connection& m_conn;
    sqlite3_stmt* m_stmt;
    bool m_failed = false;
};

// A write transaction of one operation. On a connection outside a transaction it is
// BEGIN IMMEDIATE ... COMMIT; inside one (a caller's hand-over) a savepoint. Rolled back when it
// goes without commit().
class WriteTxn {
public:
    explicit WriteTxn(Connection& conn);
    ~WriteTxn();
    WriteTxn(const WriteTxn&) = delete;
    WriteTxn& operator=(const WriteTxn&) = delete;

    bool ok() const { return m_open; }
    bool commit();

private:
    Connection& m_conn;
    bool m_savepoint = false;
    bool m_open = false;
};

}  // namespace kddb
