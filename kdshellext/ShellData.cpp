/*
 * Brings the module its outside data: settings from the client's ini file, the block the client
 * shares through shared memory, and rows of the local database. applyShellSettings stores the
 * settings, names the block and lets initHostAndDatabasePath decide whether the hosting program is
 * served; if it is not, the database path stays empty and moduleDatabase returns null. Block reads
 * go through copyBlock under g_viewMutex, while settings, database path and connection belong to
 * the module lock. The query functions work on an open LocalDatabase, run their SQL through Query
 * and return false when a statement fails.
 */
#include "kdshellext/ShellData.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "kdcodec/CodecVfs.h"
#include "kdcodec/DbFileLocation.h"
#include "platform/base/IniFile.h"
#include "platform/base/SharedMemory.h"

namespace kdshellext {

const QString kTeamRootName = QString::fromUtf8("我的团队协作区");
const QString kCacheFolderName = QStringLiteral(".tervio.cache");
const QString kAlbumName = QString::fromUtf8("我的相册");

namespace {

// Guarded by the module lock once the module runs; set while it loads.
ShellSettings g_settings;
QString g_databasePath;
// The host gate: the hosting program is a file manager we serve.
std::atomic<bool> extensionActive{false};
// The codec's VFS, made at the first open and kept until the pass phrase changes.
std::unique_ptr<kddb::CodecVfs> g_vfs;
QByteArray g_vfsPhrase;
// The module's kept connection and the file it was opened on.
LocalDatabase g_moduleDb;
QString g_moduleDbPath;
dev_t g_moduleDbDevice = 0;
ino_t g_moduleDbInode = 0;

// How long a statement waits for the client's write to end before it fails (the caller tries
// again on its next call).
constexpr int kBusyWaitMs = 50;

QString hostProgramName() {
    char buffer[4096];
    // readlink writes no terminator, hence the byte held back from the buffer size. On failure the
    // empty name makes initHostAndDatabasePath treat the host as not served.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return QString();
    buffer[n] = '\0';
    return QFileInfo(QFile::decodeName(buffer)).fileName();
}

// One run of a statement of the connection, reset when it goes, so that no read outlives the
// query.
class Query {
public:
    // statement() gives null when the SQL cannot be prepared or the same SQL is still running on
    // this connection. The query then counts as failed: binds do nothing, next() returns false and
    // ok() tells the caller.
    Query(LocalDatabase& db, const char* sql) : m_db(db), m_stmt(db.statement(sql)) {
        if (!m_stmt)
            fail();
    }
    ~Query() {
        if (m_stmt) {
            sqlite3_reset(m_stmt);
            // A reset keeps the bound values, and the statement is cached for later queries, so
            // they are cleared separately.
            sqlite3_clear_bindings(m_stmt);
        }
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& bind(int i, qint64 v) {
        if (m_stmt && sqlite3_bind_int64(m_stmt, i, v) != SQLITE_OK)
            fail();
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because the QString overload
    // passes a temporary that is gone when the call returns.
    Query& bind(int i, const QByteArray& utf8) {
        if (m_stmt &&
            sqlite3_bind_text(m_stmt, i, utf8.constData(), utf8.size(), SQLITE_TRANSIENT) != SQLITE_OK)
            fail();
        return *this;
    }
    Query& bind(int i, const QString& text) { return bind(i, text.toUtf8()); }

    // Next row: false at the end and on an error (see ok()).
    bool next() {
        // A query whose binding failed is not run: an unbound parameter counts as NULL and would
        // give a wrong answer without an error.
        if (!m_stmt || m_failed)
            return false;
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail();
        return false;
    }
    bool ok() const { return m_stmt && !m_failed; }

    qint64 i64(int col) const { return sqlite3_column_int64(m_stmt, col); }
    bool isNull(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
    // A status column: NULL reads as -1 (not synced).
    int status(int col) const { return isNull(col) ? -1 : sqlite3_column_int(m_stmt, col); }
    // Copies the column, because SQLite's pointer holds only until the next step or reset. NULL
    // and an empty value both come back as an empty array.
    QByteArray bytes(int col) const {
        const void* p = sqlite3_column_blob(m_stmt, col);
        const int n = sqlite3_column_bytes(m_stmt, col);
        return p ? QByteArray(static_cast<const char*>(p), n) : QByteArray();
    }

private:
    void fail() {
        m_failed = true;
        if (m_db.handle())
            m_db.lastError = QString::fromUtf8(sqlite3_errmsg(m_db.handle()));
    }
    LocalDatabase& m_db;
    sqlite3_stmt* m_stmt;
    bool m_failed = false;
};

// The upper bound of the byte range of every text that begins with |folder| (which ends with '/'):
// the folder with its last '/' replaced by '0', the next byte value.
QByteArray prefixUpperBound(const QByteArray& folder) {
    // The folder must not be empty. For /a/b/ the bound is /a/b0: /a/b/c sorts below it and is
    // inside, while /a/bc sorts above it and /a/b.txt sorts before /a/b/, so both fall outside.
    QByteArray upper = folder;
    upper[upper.size() - 1] = char('/' + 1);
    return upper;
}

bool startsWithNoCaseBytes(const QByteArray& text, const QByteArray& prefix) {
    if (prefix.size() > text.size())
        return false;
    for (int i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z')
            a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = char(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

}  // namespace

ShellSettings loadShellSettings() {
    const QString file = kdfs::clientConfigFile();
    kdfs::IniFile ini(file);
    ini.load();
    ShellSettings s;
    const QString hosts = ini.value(QStringLiteral("Shell"), QStringLiteral("Hosts"));
    for (const QString& h : (hosts.isEmpty() ? QStringLiteral("nautilus") : hosts).split(QLatin1Char(','))) {
        if (!h.trimmed().isEmpty())
            s.hostPrograms << h.trimmed();
    }
    s.databasePath = ini.value(QStringLiteral("Shell"), QStringLiteral("Database"));
    if (s.databasePath.isEmpty())
        s.databasePath = kddb::defaultDatabasePath();
    s.passPhrase = kddb::passPhraseFromConfig(file);
    const QString block = ini.value(QStringLiteral("Shell"), QStringLiteral("BlockName"));
    s.blockName =
        block.isEmpty() ? kdshm::userObjectName("TervioShellSharedMemoryObject") : block.toStdString();
    s.webHost = ini.value(QStringLiteral("Service"), QStringLiteral("WebHost"));
    if (s.webHost.isEmpty())
        s.webHost = QStringLiteral("127.0.0.1:18081");
    s.apiHost = ini.value(QStringLiteral("Service"), QStringLiteral("ApiHost"));
    if (s.apiHost.isEmpty())
        s.apiHost = QStringLiteral("127.0.0.1:18080");
    s.caFile = ini.value(QStringLiteral("Service"), QStringLiteral("CaFile"));
    return s;
}

ShellSettings shellSettings() {
    CriticalSectionLock lock;
    return g_settings;
}

namespace {
void setBlockName(const std::string& name);
}  // namespace

void applyShellSettings(const ShellSettings& settings) {
    {
        // The scope ends before initHostAndDatabasePath, which takes the lock itself. The kept
        // connection goes now because it may belong to the former path or pass phrase.
        CriticalSectionLock lock;
        g_settings = settings;
        closeModuleDatabase();
    }
    setBlockName(settings.blockName);
    initHostAndDatabasePath();
}

void initHostAndDatabasePath() {
    const QString host = hostProgramName();
    CriticalSectionLock lock;
    const bool active = !host.isEmpty() && g_settings.hostPrograms.contains(host);
    extensionActive = active;
    g_databasePath = active ? g_settings.databasePath : QString();
    closeModuleDatabase();
}

bool isHostActive() {
    return extensionActive.load();
}

bool isExtensionActive() {
    // The host check comes first, so a program that is not served does not open the shared block.
    return extensionActive.load() && isSharedMemoryPresent();
}

QString databasePath() {
    CriticalSectionLock lock;
    return g_databasePath;
}

std::mutex& moduleMutex() {
    static std::mutex m;
    return m;
}

// ---- the shared block ----

namespace {

// The block's object, kept open and mapped between reads; guarded by g_viewMutex. The bytes are
// copied from the mapping at every read; the object itself is checked again (still this user's
// with no access for others, still of the block's size, and still under its name: a client that
// logged off removed the name, a new client made a new object) once kBlockRecheckMs have passed
// since its last check.
struct BlockView {
    // Survives dropView, so that the next read can open the block again.
    std::string name;
    // fd and map are set together on a successful open and cleared together by dropView.
    int fd = -1;
    const unsigned char* map = nullptr;
    std::chrono::steady_clock::time_point checkedAt;
};
std::mutex g_viewMutex;
BlockView g_view;

bool viewStillValid(int fd) {
    struct stat st;
    // shm_unlink leaves an open descriptor working but brings its link count to 0, which reveals a
    // removed name. The size matters because reading a mapping past the last page of its object
    // raises SIGBUS.
    return kdshm::isPrivateObject(fd) && ::fstat(fd, &st) == 0 && st.st_nlink > 0 &&
           st.st_size >= off_t(kBlockSize);
}

void dropView() {
    if (g_view.map)
        ::munmap(const_cast<unsigned char*>(g_view.map), kBlockSize);
    if (g_view.fd >= 0)
        ::close(g_view.fd);
    g_view.fd = -1;
    g_view.map = nullptr;
}

bool openView() {
    const int fd = ::shm_open(g_view.name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (!viewStillValid(fd)) {
        ::close(fd);
        return false;
    }
    void* map = ::mmap(nullptr, kBlockSize, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    g_view.fd = fd;
    g_view.map = static_cast<const unsigned char*>(map);
    return true;
}

// New settings start afresh: the next read opens the block by its name.
void setBlockName(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_viewMutex);
    dropView();
    g_view.name = name;
}

// Copies the client's current bytes of the block; false when it is absent.
bool copyBlock(unsigned char* raw) {
    std::lock_guard<std::mutex> lock(g_viewMutex);
    if (g_view.name.empty())
        return false;
    const auto now = std::chrono::steady_clock::now();
    // An object that fails the check is dropped, and the next step tries to open the name anew in
    // the same call, so a new client's block is picked up without a failed read in between.
    if (g_view.fd >= 0 && now - g_view.checkedAt >= std::chrono::milliseconds(kBlockRecheckMs)) {
        if (viewStillValid(g_view.fd))
            g_view.checkedAt = now;
        else
            dropView();
    }
    if (g_view.fd < 0) {
        if (!openView())
            return false;
        g_view.checkedAt = now;
    }
    std::memcpy(raw, g_view.map, kBlockSize);
    return true;
}

}  // namespace

bool readRootDir(const unsigned char* block, QString& root) {
    if (!block)
        return false;
    char16_t units[kRootBufferUnits];
    size_t n = 0;
    // Stops at the first zero unit, or after kRootBufferUnits - 1 units if there is none, so text
    // without a terminator cannot overrun the array.
    while (n < kRootBufferUnits - 1) {
        const char16_t u = qFromLittleEndian<quint16>(block + 2 * n);
        if (u == 0)
            break;
        units[n++] = u;
    }
    root = QString::fromUtf16(units, int(n));
    return true;
}

bool readUserId(const unsigned char* block, qint64& userId) {
    if (!block)
        return false;
    // The user id and the two stamps are little-endian 64-bit fields at bytes 528, 536 and 544, so
    // the block must hold at least 552 bytes.
    userId = qFromLittleEndian<qint64>(block + 528);
    return true;
}

bool readActionStamp(const unsigned char* block, qint64& stamp) {
    if (!block)
        return false;
    stamp = qFromLittleEndian<qint64>(block + 536);
    return true;
}

bool readGroupStamp(const unsigned char* block, qint64& stamp) {
    if (!block)
        return false;
    stamp = qFromLittleEndian<qint64>(block + 544);
    return true;
}

bool readShellBlock(ShellBlock& out) {
    unsigned char raw[kBlockSize];
    if (!copyBlock(raw))
        return false;
    return readRootDir(raw, out.root) && readUserId(raw, out.userId) &&
           readActionStamp(raw, out.actionStamp) && readGroupStamp(raw, out.groupStamp);
}

void releaseShellBlock() {
    std::lock_guard<std::mutex> lock(g_viewMutex);
    dropView();
}

bool isSharedMemoryPresent() {
    ShellBlock b;
    return readShellBlock(b);
}

qint64 getSharedUserId() {
    ShellBlock b;
    // 0 stands for an absent block, so the caller cannot tell it from a stored id of 0.
    return readShellBlock(b) ? b.userId : 0;
}

bool getSharedRootDir(char16_t* buffer, size_t size) {
    // size counts char16_t units and must be at least 261. With 261, at most 260 units are copied
    // and the terminator goes to index 260 at the latest.
    if (!buffer || size <= 260)
        return false;
    ShellBlock b;
    if (!readShellBlock(b))
        return false;
    const size_t n = std::min(size - 1, size_t(b.root.size()));
    std::memcpy(buffer, b.root.utf16(), n * sizeof(char16_t));
    buffer[n] = u'\0';
    return true;
}

// ---- the database ----

LocalDatabase::~LocalDatabase() {
    close();
}

void LocalDatabase::close() {
    // Statements go before the connection; sqlite3_close_v2 would otherwise keep it alive until
    // the last of them is finalized.
    for (const auto& s : m_statements)
        sqlite3_finalize(s.second);
    m_statements.clear();
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

sqlite3_stmt* LocalDatabase::statement(const char* sql) {
    if (!m_db)
        return nullptr;
    const auto it = m_statements.find(sql);
    // A statement still being stepped is refused, since two queries sharing it would disturb each
    // other's run. Queries that overlap on one connection must therefore use different SQL.
    if (it != m_statements.end())
        return sqlite3_stmt_busy(it->second) ? nullptr : it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    m_statements.emplace(sql, stmt);
    return stmt;
}

// The module lock must be held: the settings, the VFS and the kept connection are used here
// without taking it.
bool openLocalDatabase(LocalDatabase& db, const QString& path) {
    db.close();
    const QByteArray file = QFile::encodeName(path);
    if (file.isEmpty())
        return false;
    if (!g_vfs || g_vfsPhrase != g_settings.passPhrase) {
        // No connection is open on it: the kept one goes first, every other one lives in one
        // locked operation.
        closeModuleDatabase();
        g_vfs.reset();
        g_vfs.reset(new kddb::CodecVfs(g_settings.passPhrase));
        g_vfsPhrase = g_settings.passPhrase;
    }
    if (!g_vfs->name())
        return false;
    sqlite3* handle = nullptr;
    const int rc =
        sqlite3_open_v2(file.constData(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, g_vfs->name());
    // SQLite can return a handle even when the open fails. Stored before the check, it supplies
    // the message and is then closed with db.
    db.m_db = handle;
    if (rc != SQLITE_OK) {
        db.lastError = handle ? QString::fromUtf8(sqlite3_errmsg(handle)) : QStringLiteral("out of memory");
        db.close();
        return false;
    }
    sqlite3_busy_timeout(handle, kBusyWaitMs);
    return true;
}

// Call with the module lock held. The returned connection is usable until closeModuleDatabase
// runs, which a later call of this function may do, so it must not be kept beyond the locked
// operation.
LocalDatabase* moduleDatabase() {
    struct stat st;
    const QByteArray file = QFile::encodeName(g_databasePath);
    if (file.isEmpty() || ::stat(file.constData(), &st) != 0) {
        closeModuleDatabase();
        return nullptr;
    }
    // The kept connection is reused only if no query on it failed and the path still leads to the
    // same file. After an error, or when the file was replaced under the same name, it is opened
    // afresh.
    if (g_moduleDb.handle() && g_moduleDb.lastError.isEmpty() && g_moduleDbPath == g_databasePath &&
        g_moduleDbDevice == st.st_dev && g_moduleDbInode == st.st_ino)
        return &g_moduleDb;
    closeModuleDatabase();
    if (!openLocalDatabase(g_moduleDb, g_databasePath))
        return nullptr;
    g_moduleDbPath = g_databasePath;
    g_moduleDbDevice = st.st_dev;
    g_moduleDbInode = st.st_ino;
    return &g_moduleDb;
}

void closeModuleDatabase() {
    g_moduleDb.close();
    // Left in place, an old error would make moduleDatabase reopen the connection on each call,
    // because a successful open does not clear it.
    g_moduleDb.lastError.clear();
    g_moduleDbPath.clear();
}

// A failed statement also ends the loop and reads as no match. Folder Docs/Old/ matches a row
// docs/, as ASCII case is ignored and the row need only be a prefix.
bool queryExcludeDirMatch(LocalDatabase& db, const QString& folder, qint64 userId) {
    if (folder.isEmpty())
        return false;
    const QByteArray f = folder.toUtf8();
    Query q(db, "SELECT exclude_dir_path FROM kd_exclude_dir WHERE user_id = ?1");
    q.bind(1, userId);
    while (q.next()) {
        if (q.isNull(0))
            continue;
        const QByteArray row = q.bytes(0);
        // An empty row would exclude the whole sync root: it is no exclusion.
        if (!row.isEmpty() && startsWithNoCaseBytes(f, row))
            return true;
    }
    return false;
}

// Directories are looked up with a trailing '/', so /a/b becomes /a/b/. An item without a row
// leaves id at 0 and gives false, the same result as a failed query.
bool queryItemId(LocalDatabase& db, const QString& path, bool isFile, qint64 userId, qint64& id) {
    QString p = path;
    if (!isFile && !p.endsWith(QLatin1Char('/')))
        p += QLatin1Char('/');
    id = 0;
    Query q(db, isFile ? "SELECT file_id FROM kd_files WHERE user_id = ?1 AND abs_path = ?2"
                       : "SELECT directory_id FROM kd_directories WHERE user_id = ?1 AND abs_path = ?2");
    q.bind(1, userId).bind(2, p);
    while (q.next())
        id = q.i64(0);
    return q.ok() && id != 0;
}

// True means that the query ran, not that a row was found: without one, root keeps the caller's
// value.
bool queryRootDir(LocalDatabase& db, qint64 userId, QString& root) {
    Query q(db, "SELECT root_dir FROM kd_user_settingInfo WHERE user_id = ?1");
    q.bind(1, userId);
    while (q.next())
        root = QString::fromUtf8(q.bytes(0));
    return q.ok();
}

// A missing row leaves type at 0, which like any type but 2 gives isTeamArea false with teamUserId
// untouched.
bool queryGroupUserByName(LocalDatabase& db, const QString& name, bool& isTeamArea, qint64& teamUserId) {
    qint64 type = 0;
    {
        Query q(db, "SELECT user_type FROM kd_groups WHERE local_group_name = ?1");
        q.bind(1, name);
        while (q.next())
            type = q.i64(0);
        if (!q.ok())
            return false;
    }
    if (type != 2) {
        isTeamArea = false;
        return true;
    }
    Query q(db, "SELECT user_id FROM kd_groups WHERE local_group_name = ?1");
    q.bind(1, name);
    while (q.next())
        teamUserId = q.i64(0);
    if (!q.ok())
        return false;
    isTeamArea = true;
    return true;
}

bool queryGroupOwnerOfItem(LocalDatabase& db, qint64 itemId, bool isFile, bool& inTeamArea,
                           qint64& teamUserId) {
    qint64 target = 0;
    {
        Query q(db, isFile ? "SELECT target_user_id FROM kd_files WHERE file_id = ?1"
                           : "SELECT target_user_id FROM kd_directories WHERE directory_id = ?1");
        q.bind(1, itemId);
        while (q.next())
            target = q.i64(0);
        if (!q.ok())
            return false;
    }
    qint64 owner = target;  // no kd_groups row: the personal space
    bool found = false;
    Query q(db, "SELECT owner_id FROM kd_groups WHERE user_id = ?1");
    q.bind(1, target);
    while (q.next()) {
        owner = q.i64(0);
        found = true;
    }
    if (!q.ok())
        return false;
    // An item with target 50 and a kd_groups row of user 50 with owner 7 is in a team area, and
    // teamUserId becomes 50. If the owner is 50 too, or there is no row, it is personal and
    // teamUserId stays untouched.
    if (!found || owner == target) {
        inTeamArea = false;
    } else {
        inTeamArea = true;
        teamUserId = target;
    }
    return true;
}

bool queryAccessToken(LocalDatabase& db, QByteArray& token) {
    Query q(db, "SELECT value FROM kd_global_setting WHERE key = ?1");
    q.bind(1, QByteArray("accessToken"));
    while (q.next())
        token = q.bytes(0);
    return q.ok();
}

// With aggregate the folder is judged by the files below it at any depth: one with a listed status
// gives -1, otherwise the answer is 0, also for a folder without files. Without aggregate the
// folder's own status is read, from kd_shell_status first and from kd_directories only if that
// gave nothing.
bool queryDirectoryStatus(LocalDatabase& db, qint64 userId, const QString& folder, int& status,
                          bool aggregate) {
    QByteArray f = folder.toUtf8();
    if (!f.endsWith('/'))
        f += '/';
    if (aggregate) {
        // Exact prefix by byte range: the folder's own rows only, whatever characters it holds.
        Query q(db,
                "SELECT 1 FROM kd_files WHERE user_id = ?1 AND abs_path >= ?2 AND abs_path < ?3"
                " AND status IN (-1, -5, -4, -3, 1, 2, 3, 4) LIMIT 1");
        q.bind(1, userId).bind(2, f).bind(3, prefixUpperBound(f));
        const bool pending = q.next();
        if (!q.ok())
            return false;
        status = pending ? -1 : 0;
        return true;
    }
    // -6 marks that no row was found; it remains the answer when neither table knows the folder.
    status = -6;
    {
        Query q(db, "SELECT status FROM kd_shell_status WHERE abs_path = ?1");
        q.bind(1, f);
        while (q.next())
            status = q.status(0);
        if (!q.ok())
            return false;
        if (status != -6)
            return true;
    }
    Query q(db, "SELECT status FROM kd_directories WHERE abs_path = ?1 AND user_id = ?2");
    q.bind(1, f).bind(2, userId);
    while (q.next())
        status = q.status(0);
    return q.ok();
}

// Without a row, status keeps the value the caller put in, so it must be set beforehand.
bool queryFileStatus(LocalDatabase& db, qint64 userId, const QString& path, int& status) {
    Query q(db, "SELECT status FROM kd_files WHERE abs_path = ?1 AND user_id = ?2");
    q.bind(1, path).bind(2, userId);
    while (q.next())
        status = q.status(0);
    return q.ok();
}

// Names are added to the set without clearing it first. The IS NULL test is needed because NULL <>
// 1 is not true in SQL, and rows without a type would drop out.
bool queryOwnedGroupNames(LocalDatabase& db, qint64 userId, std::set<QString>& names) {
    Query q(db,
            "SELECT local_group_name FROM kd_groups WHERE owner_id = ?1 AND"
            " (user_type IS NULL OR user_type <> 1)");
    q.bind(1, userId);
    while (q.next()) {
        if (!q.isNull(0))
            names.insert(QString::fromUtf8(q.bytes(0)));
    }
    return q.ok();
}

// Letters outside A to Z stay as they are and the length does not change, so startsWithNoCase can
// cut the text to the prefix's length before folding.
QString lowerAscii(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        if (c.unicode() >= 'A' && c.unicode() <= 'Z')
            c = QChar(c.unicode() - 'A' + 'a');
    }
    return out;
}

bool startsWithNoCase(const QString& text, const QString& prefix) {
    if (prefix.size() > text.size())
        return false;
    return lowerAscii(text.left(prefix.size())) == lowerAscii(prefix);
}

}  // namespace kdshellext
