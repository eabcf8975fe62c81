/*
 * Wraps one SQLite connection so that callers bind, step and commit without handling raw return
 * codes. A Connection prepares each SQL text once and keeps it; a Stmt borrows that prepared
 * statement, takes bindings, is stepped, and hands it back reset. Bind and step errors collect in
 * the Stmt's failure flag, so a chain of calls can be judged once at the end. A WriteTxn must be
 * committed explicitly, or its destructor undoes the work.
 */
#include "kddb/internal/SqliteConn.h"

#include <QFile>

#include "platform/log/kdLog.h"

namespace kddb {

namespace {
constexpr const char* kLogCategory = "kddb";
}

std::unique_ptr<Connection> Connection::open(const QString& path, const char* vfsName, bool create, int& rc,
                                             QString& error) {
    std::unique_ptr<Connection> c(new Connection());
    sqlite3* raw = nullptr;
    // NOMUTEX turns off SQLite's own locking of the handle, so two threads must not use one
    // Connection at once.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, flags, vfsName);
    // Ownership is taken before rc is checked, because SQLite usually hands back a handle that
    // needs closing even when the open fails.
    c->m_db.reset(raw);
    if (rc != SQLITE_OK) {
        error = raw ? QString::fromUtf8(sqlite3_errmsg(raw)) : QString::fromUtf8(sqlite3_errstr(rc));
        return nullptr;
    }
    sqlite3_extended_result_codes(raw, 1);
    return c;
}

Connection::~Connection() {
    m_cache.clear();  // statements before the connection
}

sqlite3_stmt* Connection::statement(const char* sql) {
    auto it = m_cache.find(sql);
    if (it != m_cache.end())
        return it->second.get();
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(m_db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        // Logged before any further SQLite call, which could replace the connection's error
        // message.
        logError("prepare");
        sqlite3_finalize(s);
        return nullptr;
    }
    m_cache.emplace(sql, std::unique_ptr<sqlite3_stmt, StmtDeleter>(s));
    return s;
}

bool Connection::exec(const char* sql) {
    if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        logError(sql);
        return false;
    }
    return true;
}

bool Connection::execCached(const char* sql) {
    return Stmt(*this, sql).exec();
}

void Connection::logError(const char* what) const {
    kdLog::log(kLogCategory, kdLog::KD_ERROR, "%s%s%-40s", "", "",
               (std::string("database: ") + what + ": " + sqlite3_errmsg(m_db.get()) + " (" +
                std::to_string(sqlite3_extended_errcode(m_db.get())) + ")")
                   .c_str());
}

Stmt::Stmt(Connection& conn, const char* sql) : m_conn(conn), m_stmt(conn.statement(sql)) {}

Stmt::~Stmt() {
    if (m_stmt) {
        // The statement outlives this object in the cache; left unreset it could keep its read
        // transaction open, and old bindings would leak into the next use.
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
}

Stmt& Stmt::bind(int i, qint64 v) {
    if (m_stmt && sqlite3_bind_int64(m_stmt, i, v) != SQLITE_OK)
        m_failed = true;
    return *this;
}

Stmt& Stmt::bind(int i, double v) {
    if (m_stmt && sqlite3_bind_double(m_stmt, i, v) != SQLITE_OK)
        m_failed = true;
    return *this;
}

Stmt& Stmt::bind(int i, const std::wstring& text) {
    return bind(i, QString::fromStdWString(text));
}

Stmt& Stmt::bind(int i, const QString& text) {
    const QByteArray u = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since u dies on return. A null QString is
    // stored as empty text, not NULL; use bindNull for that.
    if (m_stmt && sqlite3_bind_text(m_stmt, i, u.constData(), u.size(), SQLITE_TRANSIENT) != SQLITE_OK)
        m_failed = true;
    return *this;
}

Stmt& Stmt::bind(int i, const std::string& text) {
    if (m_stmt && sqlite3_bind_text(m_stmt, i, text.data(), int(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        m_failed = true;
    return *this;
}

Stmt& Stmt::bindBlob(int i, const QByteArray& data) {
    if (m_stmt && sqlite3_bind_blob(m_stmt, i, data.constData(), data.size(), SQLITE_TRANSIENT) != SQLITE_OK)
        m_failed = true;
    return *this;
}

Stmt& Stmt::bindNull(int i) {
    if (m_stmt && sqlite3_bind_null(m_stmt, i) != SQLITE_OK)
        m_failed = true;
    return *this;
}

// False means either no more rows or an error; only ok() tells them apart afterwards.
bool Stmt::next() {
    if (!ok())
        return false;
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE) {
        m_failed = true;
        m_conn.logError(sqlite3_sql(m_stmt));
    }
    return false;
}

bool Stmt::exec() {
    while (next()) {
    }
    return ok();
}

QByteArray Stmt::bytes(int col) const {
    const void* p = sqlite3_column_blob(m_stmt, col);
    const int n = sqlite3_column_bytes(m_stmt, col);
    return p ? QByteArray(static_cast<const char*>(p), n) : QByteArray();
}

WriteTxn::WriteTxn(Connection& conn) : m_conn(conn) {
    // Inside an open transaction BEGIN would fail, so a nested WriteTxn becomes a savepoint and
    // its work lasts only if the outer transaction commits.
    m_savepoint = conn.inTransaction();
    m_open = conn.execCached(m_savepoint ? "SAVEPOINT kd_op" : "BEGIN IMMEDIATE");
}

WriteTxn::~WriteTxn() {
    if (!m_open)
        return;
    if (m_savepoint) {
        // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; RELEASE then
        // removes it.
        m_conn.execCached("ROLLBACK TO kd_op");
        m_conn.execCached("RELEASE kd_op");
    } else {
        m_conn.execCached("ROLLBACK");
    }
}

bool WriteTxn::commit() {
    if (!m_open)
        return false;
    if (m_conn.execCached(m_savepoint ? "RELEASE kd_op" : "COMMIT")) {
        m_open = false;
        return true;
    }
    return false;  // the destructor rolls back
}

}  // namespace kddb
