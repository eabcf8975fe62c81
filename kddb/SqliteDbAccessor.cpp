#include "kddb/SqliteDbAccessor.h"

#include <cerrno>

#include "kdcodec/CodecVfs.h"
#include "kddb/internal/SqliteConn.h"
#include "platform/base/OutsideWrites.h"
#include "platform/log/kdLog.h"

namespace kddb {

namespace {

constexpr const char* kLogCategory = "kddb";

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS kd_meta(key TEXT PRIMARY KEY, value INTEGER)",
    "CREATE TABLE IF NOT EXISTS kd_global_setting(key TEXT PRIMARY KEY, value, vtype INTEGER)",
    "CREATE TABLE IF NOT EXISTS kd_user(user_id INTEGER PRIMARY KEY, features TEXT, login_time INTEGER,"
    " token_time INTEGER)",
    "CREATE TABLE IF NOT EXISTS kd_user_settingInfo(user_id INTEGER PRIMARY KEY, root_dir TEXT, account TEXT,"
    " is_proxy INTEGER, proxy_type INTEGER, proxy_host TEXT, proxy_port INTEGER, proxy_user TEXT,"
    " proxy_password TEXT, is_limit_speed INTEGER, max_download_speed INTEGER, max_upload_speed INTEGER)",
    "CREATE TABLE IF NOT EXISTS kd_files(file_id INTEGER, user_id INTEGER, target_user_id INTEGER,"
    " dir_id INTEGER, file_name TEXT, extension TEXT, abs_path TEXT, size INTEGER, md5 TEXT,"
    " version INTEGER, ctime INTEGER, mtime INTEGER, atime INTEGER, status INTEGER,"
    " change_time INTEGER NOT NULL DEFAULT 0, device INTEGER NOT NULL DEFAULT 0,"
    " inode INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS kd_files_id ON kd_files(user_id, file_id)",
    "CREATE INDEX IF NOT EXISTS kd_files_path ON kd_files(user_id, abs_path)",
    "CREATE INDEX IF NOT EXISTS kd_files_dir ON kd_files(dir_id)",
    "CREATE TABLE IF NOT EXISTS kd_directories(directory_id INTEGER, user_id INTEGER, target_user_id INTEGER,"
    " pid INTEGER, name TEXT, abs_path TEXT, ctime INTEGER, mtime INTEGER, status INTEGER)",
    "CREATE INDEX IF NOT EXISTS kd_directories_id ON kd_directories(user_id, directory_id)",
    "CREATE INDEX IF NOT EXISTS kd_directories_path ON kd_directories(user_id, abs_path)",
    "CREATE INDEX IF NOT EXISTS kd_directories_pid ON kd_directories(pid)",
    "CREATE TABLE IF NOT EXISTS kd_shell_status(abs_path TEXT PRIMARY KEY, status INTEGER)",
    "CREATE TABLE IF NOT EXISTS kd_exclude_dir(user_id INTEGER, exclude_dir_path TEXT,"
    " PRIMARY KEY(user_id, exclude_dir_path))",
    // The exclusions the client made by itself (mount points), which nothing may delete under.
    "CREATE TABLE IF NOT EXISTS kd_exclude_auto(user_id INTEGER, exclude_dir_path TEXT,"
    " PRIMARY KEY(user_id, exclude_dir_path))",
    "CREATE TABLE IF NOT EXISTS kd_groups(user_id INTEGER, owner_id INTEGER, user_type INTEGER,"
    " local_group_name TEXT, server_timestamp INTEGER, flag1 INTEGER, flag2 INTEGER, extra TEXT,"
    " PRIMARY KEY(owner_id, user_id))",
    "CREATE TABLE IF NOT EXISTS kd_transfer(user_id INTEGER, file_id INTEGER, space_id INTEGER, kind INTEGER,"
    " version INTEGER, abs_path TEXT, PRIMARY KEY(user_id, file_id))",
    "CREATE TABLE IF NOT EXISTS kd_chunks(user_id INTEGER, file_id INTEGER, version INTEGER, seq INTEGER,"
    " chunk_id INTEGER, pre INTEGER, next INTEGER, offset INTEGER, size INTEGER, checksum INTEGER, md5 TEXT,"
    " state INTEGER, PRIMARY KEY(user_id, file_id, version, seq))",
    "CREATE TABLE IF NOT EXISTS kd_cache(user_id INTEGER, name TEXT, size INTEGER, md5 TEXT, mtime INTEGER,"
    " flag INTEGER, PRIMARY KEY(user_id, name))",
    "CREATE TABLE IF NOT EXISTS kd_todo_dirs(user_id INTEGER, abs_path TEXT, space_id INTEGER,"
    " PRIMARY KEY(user_id, abs_path))",
    "CREATE TABLE IF NOT EXISTS kd_pending_paths(user_id INTEGER, abs_path TEXT, PRIMARY KEY(user_id, "
    "abs_path))",
    "CREATE TABLE IF NOT EXISTS kd_server_dirs(user_id INTEGER, space_id INTEGER, directory_id INTEGER,"
    " pid INTEGER, name TEXT, abs_path TEXT, ctime INTEGER, mtime INTEGER, status INTEGER)",
    "CREATE INDEX IF NOT EXISTS kd_server_dirs_space ON kd_server_dirs(user_id, space_id)",
    "CREATE TABLE IF NOT EXISTS kd_server_files(user_id INTEGER, space_id INTEGER, file_id INTEGER,"
    " dir_id INTEGER, file_name TEXT, extension TEXT, abs_path TEXT, size INTEGER, md5 TEXT, version INTEGER,"
    " ctime INTEGER, mtime INTEGER, atime INTEGER, status INTEGER)",
    "CREATE INDEX IF NOT EXISTS kd_server_files_space ON kd_server_files(user_id, space_id)",
    "CREATE TABLE IF NOT EXISTS kd_recent(user_id INTEGER PRIMARY KEY, text TEXT)",
    "CREATE TABLE IF NOT EXISTS kd_plugin(user_id INTEGER PRIMARY KEY, space_id INTEGER, plugin_type INTEGER,"
    " plugin_name TEXT, create_time INTEGER, modified_time INTEGER, status INTEGER, disk_name TEXT,"
    " max_quota INTEGER)",
    // Notes of server passes that compared a space's whole server tree with its records and found
    // nothing to do. Every write to a file or folder row drops them in the same transaction (the
    // triggers below), so a note that is there vouches for the records as they are.
    "CREATE TABLE IF NOT EXISTS kd_clean_server_pass(user_id INTEGER, space_id INTEGER, stamp INTEGER,"
    " inputs BLOB, confirmed INTEGER, PRIMARY KEY(user_id, space_id))",
    "CREATE TRIGGER IF NOT EXISTS kd_files_insert_drops_notes AFTER INSERT ON kd_files"
    " BEGIN DELETE FROM kd_clean_server_pass; END",
    "CREATE TRIGGER IF NOT EXISTS kd_files_update_drops_notes AFTER UPDATE ON kd_files"
    " BEGIN DELETE FROM kd_clean_server_pass; END",
    "CREATE TRIGGER IF NOT EXISTS kd_files_delete_drops_notes AFTER DELETE ON kd_files"
    " BEGIN DELETE FROM kd_clean_server_pass; END",
    "CREATE TRIGGER IF NOT EXISTS kd_directories_insert_drops_notes AFTER INSERT ON kd_directories"
    " BEGIN DELETE FROM kd_clean_server_pass; END",
    "CREATE TRIGGER IF NOT EXISTS kd_directories_update_drops_notes AFTER UPDATE ON kd_directories"
    " BEGIN DELETE FROM kd_clean_server_pass; END",
    "CREATE TRIGGER IF NOT EXISTS kd_directories_delete_drops_notes AFTER DELETE ON kd_directories"
    " BEGIN DELETE FROM kd_clean_server_pass; END",
    // The items that wait to be tried again, with their waits (schema version 4).
    "CREATE TABLE IF NOT EXISTS kd_waiting_items(user_id INTEGER, item TEXT, failures INTEGER,"
    " reason INTEGER, due_ms INTEGER, required_bytes INTEGER, PRIMARY KEY(user_id, item))",
    "INSERT OR IGNORE INTO kd_meta(key, value) VALUES('schema_version', 1)",
    "INSERT OR IGNORE INTO kd_meta(key, value) VALUES('next_local_id', -1)",
};

std::mutex g_walHookMutex;
std::function<void(const WalCommit&)> g_walHook;

std::function<void(const WalCommit&)> walHook() {
    std::lock_guard<std::mutex> lock(g_walHookMutex);
    return g_walHook;
}

// The tests' view of the commits: SQLite's own automatic checkpoint (which a commit hook of the
// log replaces), then the hook.
int onWalCommit(void* arg, sqlite3* db, const char* name, int frames) {
    const auto* path = static_cast<const QString*>(arg);
    WalCommit commit;
    commit.path = *path;
    commit.frames = frames;
    if (frames >= kWalCheckpointFrames) {
        int log = 0;
        int done = 0;
        if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, &done) == SQLITE_OK)
            commit.checkpointed = done;
    }
    if (const auto hook = walHook())
        hook(commit);
    return SQLITE_OK;
}

}  // namespace

void setWalCommitHookForTests(std::function<void(const WalCommit&)> hook) {
    std::lock_guard<std::mutex> lock(g_walHookMutex);
    g_walHook = std::move(hook);
}

SqliteDbAccessor::SqliteDbAccessor(const DbOptions& options) : m_options(options) {
    int rc = 0;
    QString error;
    if (m_options.encrypted) {
        m_vfs.reset(new CodecVfs(m_options.passPhrase));
        if (!m_vfs->name()) {
            m_openResult = KD_DB_UNREADABLE;
            kdLog::sLog(kLogCategory, kdLog::KD_ERROR, "database: the page codec could not be registered");
            return;
        }
    }
    std::unique_ptr<Connection> first = openConnection(rc, error);
    // The whole file is checked once: a damaged file is an error, never a database that reads
    // as holding fewer records.
    if (first && !quickCheck(*first, error))
        first.reset();
    if (!first || createSchema(*first) != KD_OK) {
        m_openResult = KD_DB_UNREADABLE;
        kdLog::logText(kLogCategory, kdLog::KD_ERROR,
                       QString("database: cannot open %1: %2").arg(m_options.path, error));
        return;
    }
    std::lock_guard<std::mutex> lock(m_connMutex);
    m_conns[std::this_thread::get_id()] = std::move(first);
}

SqliteDbAccessor::~SqliteDbAccessor() {
    std::lock_guard<std::mutex> lock(m_connMutex);
    m_conns.clear();  // every connection closes before the VFS goes
    m_vfs.reset();
}

std::unique_ptr<Connection> SqliteDbAccessor::openConnection(int& rc, QString& error) {
    std::unique_ptr<Connection> c =
        Connection::open(m_options.path, m_vfs ? m_vfs->name() : nullptr, true, rc, error);
    if (!c)
        return nullptr;
    sqlite3_busy_timeout(c->handle(), m_options.busyTimeoutMs);
    const auto failed = [&]() {
        rc = sqlite3_extended_errcode(c->handle());
        error = QString::fromUtf8(sqlite3_errmsg(c->handle()));
        return nullptr;
    };
    // Switching to the log reads page 1: a wrong pass phrase or a damaged file fails here. A file
    // written with a rollback journal turns into one with a log (its hot journal played back
    // first).
    if (!c->exec("PRAGMA page_size=1024"))
        return failed();
    QString mode;
    {
        Stmt s(*c, m_options.writeAheadLog ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
        if (!s.next())
            return failed();
        mode = s.qstr(0);
    }
    // NORMAL is as safe as FULL only with the log: a file that could not switch (a log that this
    // file system cannot share) keeps its rollback journal synced at every commit.
    const bool wal = mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
    if (!wal && m_options.writeAheadLog)
        kdLog::logText(
            kLogCategory, kdLog::KD_WARN,
            QString("database: no write-ahead log (journal mode %1); every commit is synced").arg(mode));
    const QByteArray tuning = QByteArray("PRAGMA synchronous=") + (wal ? "NORMAL" : "FULL") +
                              "; PRAGMA wal_autocheckpoint=" + QByteArray::number(kWalCheckpointFrames) +
                              "; PRAGMA journal_size_limit=" + QByteArray::number(kWalSizeLimit) +
                              "; PRAGMA temp_store=MEMORY";
    if (!c->exec(tuning.constData()) || !c->exec("SELECT count(*) FROM sqlite_master"))
        return failed();
    if (walHook())
        sqlite3_wal_hook(c->handle(), onWalCommit, &m_options.path);
    return c;
}

bool SqliteDbAccessor::quickCheck(Connection& c, QString& error) {
    Stmt s(c, "PRAGMA quick_check");
    if (!s.next()) {
        error = QString::fromUtf8(sqlite3_errmsg(c.handle()));
        return false;
    }
    if (s.qstr(0) != "ok") {
        error = "damaged: " + s.qstr(0);
        return false;
    }
    return true;
}

// Whether |table| has a column |column|; false also when the question fails (the ALTER that
// follows then fails too, and the database is not opened).
static bool hasColumn(Connection& c, const char* table, const char* column) {
    Stmt s(c, (std::string("PRAGMA table_info(") + table + ")").c_str());
    while (s.next()) {
        if (s.str(1) == column)
            return true;
    }
    return false;
}

int SqliteDbAccessor::createSchema(Connection& c) {
    WriteTxn txn(c);
    if (!txn.ok())
        return KD_DB_FAILED;
    for (const char* sql : kSchema) {
        if (!c.exec(sql))
            return KD_DB_FAILED;
    }
    // Version 2: the file records keep the inode change time at which their content was last
    // known (0 in the rows of older files: not known).
    if (!hasColumn(c, "kd_files", "change_time") &&
        !c.exec("ALTER TABLE kd_files ADD COLUMN change_time INTEGER NOT NULL DEFAULT 0"))
        return KD_DB_FAILED;
    if (!c.exec("UPDATE kd_meta SET value = 2 WHERE key = 'schema_version' AND value < 2"))
        return KD_DB_FAILED;
    // Version 3: the file records keep the file's identity, device and inode number, with its
    // content (0 in the rows of older files: not known, taken at the next look that finds the
    // file unchanged).
    for (const char* column : {"device", "inode"}) {
        if (!hasColumn(c, "kd_files", column) &&
            !c.exec((std::string("ALTER TABLE kd_files ADD COLUMN ") + column + " INTEGER NOT NULL DEFAULT 0")
                        .c_str()))
            return KD_DB_FAILED;
    }
    if (!c.exec("UPDATE kd_meta SET value = 3 WHERE key = 'schema_version' AND value < 3"))
        return KD_DB_FAILED;
    // Version 4: the waits of the items that wait to be tried again are kept (kd_waiting_items,
    // made above; an older file gains it empty: its items start their waits afresh).
    if (!c.exec("UPDATE kd_meta SET value = 4 WHERE key = 'schema_version' AND value < 4"))
        return KD_DB_FAILED;
    return txn.commit() ? KD_OK : KD_DB_FAILED;
}

Connection* SqliteDbAccessor::conn() {
    if (m_openResult != KD_OK)
        return nullptr;
    std::lock_guard<std::mutex> lock(m_connMutex);
    std::unique_ptr<Connection>& slot = m_conns[std::this_thread::get_id()];
    if (!slot) {
        int rc = 0;
        QString error;
        slot = openConnection(rc, error);
        if (!slot) {
            kdLog::logText(kLogCategory, kdLog::KD_ERROR,
                           QString("database: cannot open a connection: %1").arg(error));
            m_conns.erase(std::this_thread::get_id());
            return nullptr;
        }
    }
    return slot.get();
}

int SqliteDbAccessor::unusable() {
    if (m_openResult != KD_OK && !m_signalled.exchange(true))
        emit reloginSignal(KD_DB_UNREADABLE);
    return m_openResult != KD_OK ? KD_DB_UNREADABLE : KD_DB_FAILED;
}

int SqliteDbAccessor::read(const std::function<int(Connection&)>& op) {
    Connection* c = conn();
    if (!c)
        return unusable();
    return op(*c);
}

int SqliteDbAccessor::write(const std::function<int(Connection&)>& op) {
    Connection* c = conn();
    if (!c)
        return unusable();
    GateHold gate(m_gate, std::chrono::milliseconds(m_options.writeWaitMs));
    if (!gate.held())
        return waitedTooLong();
    WriteTxn txn(*c);
    if (!txn.ok())
        return KD_DB_FAILED;
    const int r = op(*c);
    if (r == KD_DB_FAILED)
        return r;  // rolled back
    return txn.commit() ? r : KD_DB_FAILED;
}

QString SqliteDbAccessor::root() const {
    std::lock_guard<std::mutex> lock(m_rootMutex);
    return m_root;
}

void SqliteDbAccessor::setRootDir(const QString& rootDir) {
    QString r = rootDir;
    if (!r.isEmpty() && !r.endsWith('/'))
        r += '/';
    std::lock_guard<std::mutex> lock(m_rootMutex);
    m_root = r;
}

bool SqliteDbAccessor::toRelative(const QString& abs, QString& rel) const {
    const QString r = root();
    if (r.isEmpty() || abs.size() <= r.size() || !abs.startsWith(r))
        return false;
    rel = abs.mid(r.size());
    return true;
}

QString SqliteDbAccessor::toAbsolute(const QString& rel) const {
    return root() + rel;
}

// ---- transactions ----

int SqliteDbAccessor::waitedTooLong() {
    kdLog::sLog(kLogCategory, kdLog::KD_ERROR, "database: another thread kept the database busy too long");
    return KD_DB_FAILED;
}

int SqliteDbAccessor::beginTransaction() {
    Connection* c = conn();
    if (!c)
        return unusable();
    // The gate stays taken until the matching commitTransaction.
    if (!m_gate.acquire(std::chrono::milliseconds(m_options.writeWaitMs)))
        return waitedTooLong();
    if (c->handOverDepth == 0 && !c->execCached("BEGIN IMMEDIATE")) {
        m_gate.release();
        return KD_DB_FAILED;
    }
    ++c->handOverDepth;
    return KD_OK;
}

namespace {

// Ends the transaction of |c| with ROLLBACK, unless SQLite already rolled it back on an error.
bool rollBack(Connection& c) {
    c.handOverAbandoned = false;
    return !c.inTransaction() || c.execCached("ROLLBACK");
}

struct GateRelease {
    WriteGate& gate;
    ~GateRelease() { gate.release(); }
};

}  // namespace

int SqliteDbAccessor::commitTransaction() {
    return endTransaction(true);
}

int SqliteDbAccessor::rollbackTransaction() {
    return endTransaction(false);
}

int SqliteDbAccessor::endTransaction(bool commit) {
    Connection* c = conn();
    if (!c)
        return unusable();
    if (c->handOverDepth == 0)
        return KD_OK;
    GateRelease release{m_gate};
    if (--c->handOverDepth > 0) {
        c->handOverAbandoned = c->handOverAbandoned || !commit;
        return KD_OK;
    }
    if (!commit)
        return rollBack(*c) ? KD_OK : KD_DB_FAILED;
    if (c->handOverAbandoned) {
        rollBack(*c);
        return KD_DB_FAILED;
    }
    if (c->execCached("COMMIT"))
        return KD_OK;
    kdLog::sLog(kLogCategory, kdLog::KD_ERROR,
                "database: the transaction could not be committed; rolled back");
    rollBack(*c);
    return KD_DB_FAILED;
}

int setAsideUnreadableDatabase(const QString& path, QString* keptAs) {
    for (int n = 1; n < 1000; ++n) {
        const QString target =
            path + QStringLiteral(".damaged") + (n > 1 ? QStringLiteral("-%1").arg(n) : QString());
        const int e = kdfs::renameOutsideSyncRoot(path, target);
        if (e == EEXIST) {
            continue;
        }
        if (e != 0) {
            kdLog::logText(kLogCategory, kdLog::KD_ERROR,
                           QString("database: cannot move %1 aside: errno %2").arg(path).arg(e));
            return KD_DB_FAILED;
        }
        // A journal or a log left by an interrupted write belongs to the old file.
        for (const QString& companion :
             {QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm")})
            kdfs::renameOutsideSyncRoot(path + companion, target + companion);
        kdLog::logText(kLogCategory, kdLog::KD_WARN,
                       QString("database: unreadable file moved aside to %1; a new one starts").arg(target));
        if (keptAs) {
            *keptAs = target;
        }
        return KD_OK;
    }
    return KD_DB_FAILED;
}

}  // namespace kddb
