#pragma once

// What the file-manager extension reads from the running client, and nothing else: the shared
// block the client publishes (sync root, logged-in user, two stamps) and the client's database
// file, opened read-only through the database layer's page codec. Also the host gate (the
// extension is active only inside the configured file-manager programs) and the one lock of the
// module, which guards the caches and every database open, statement and close.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <map>
#include <mutex>
#include <set>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace kdshellext {

// Fixed names under the sync root.
extern const QString kTeamRootName;     // "我的团队协作区"
extern const QString kCacheFolderName;  // ".tervio.cache"
extern const QString kAlbumName;        // "我的相册"

// Settings of the module, read once when it loads from the client's config.ini.
struct ShellSettings {
    // File names of the programs in which the extension is active ([Shell] Hosts, comma-separated;
    // default "nautilus").
    QStringList hostPrograms;
    // The database file ([Shell] Database; default the database layer's per-user file).
    QString databasePath;
    // Its pass phrase ([Database] PassPhrase, as the database layer reads it).
    QByteArray passPhrase;
    // Name of the shared block ([Shell] BlockName; default the client's per-user name).
    std::string blockName;
    // The service's web and API hosts, "host" or "host:port" ([Service] WebHost, ApiHost), and an
    // extra trusted CA file ([Service] CaFile).
    QString webHost;
    QString apiHost;
    QString caFile;
};

// $XDG_CONFIG_HOME/tervio/config.ini read into settings (defaults where a key is missing).
ShellSettings loadShellSettings();

// The settings in force (read at module load).
ShellSettings shellSettings();
// Replaces the settings and decides the host gate again (module load; tests).
void applyShellSettings(const ShellSettings& settings);

// The host gate: true when the hosting program is one of the settings' host programs; then the
// database path is the settings' path, else empty.
void initHostAndDatabasePath();
// The hosting program is a file manager we serve.
bool isHostActive();
// The hosting program is a file manager we serve and the client's block can be opened.
bool isExtensionActive();
// The database path fixed by the host gate (empty outside a served host).
QString databasePath();

// The module lock.
std::mutex& moduleMutex();
class CriticalSectionLock {
public:
    CriticalSectionLock() : m_lock(moduleMutex()) {}

private:
    std::lock_guard<std::mutex> m_lock;
};

// ---- the shared block ----

// Layout (written by the client, little-endian): root UTF-16 at 0 (264 units, NUL-terminated
// unless cut), user id int64 at 528, action stamp at 536, group stamp at 544.
constexpr size_t kBlockSize = 552;
constexpr size_t kRootUnits = 264;

// One copy of the whole block, read in one mapping.
struct ShellBlock {
    QString root;  // up to its terminator, at most kRootBufferUnits - 1 units
    qint64 userId = 0;
    qint64 actionStamp = 0;
    qint64 groupStamp = 0;
};

// Root buffers hold this many units (the root and its terminator).
constexpr size_t kRootBufferUnits = 261;

// How long the kept block object is trusted before it is checked again (still this user's with
// no access for others, of the block's size, and still under its name).
constexpr int kBlockRecheckMs = 100;

// Reads the block. The client's object stays open and mapped between reads, so every read copies
// the client's current bytes (a raised stamp is seen by the very next read) without a system
// call; whether the object is still the one under the block's name is checked again when
// kBlockRecheckMs have passed since the last check, so a client that logged off (its name
// removed) or was replaced is noticed within that time. False when the block is absent or cannot
// be read.
bool readShellBlock(ShellBlock& out);
// Lets go of the kept object (module unload, other settings).
void releaseShellBlock();

// The field readers of the block's bytes (kBlockSize of them, as mapped or copied): each copies
// its one field; false without bytes. The root stops at its terminator and at
// kRootBufferUnits - 1 units, so that a root written without a terminator is cut, never overrun.
bool readRootDir(const unsigned char* block, QString& root);
bool readUserId(const unsigned char* block, qint64& userId);
bool readActionStamp(const unsigned char* block, qint64& stamp);
bool readGroupStamp(const unsigned char* block, qint64& stamp);

bool isSharedMemoryPresent();
// The user id; 0 when the block is absent.
qint64 getSharedUserId();
// Copies the root into |buffer| of |size| units: at most size - 1 units, always terminated.
// False at once when |size| is 260 or less, and when the block is absent.
bool getSharedRootDir(char16_t* buffer, size_t size);

// ---- the database ----

// One read-only connection; closed when it goes.
class LocalDatabase {
public:
    LocalDatabase() = default;
    ~LocalDatabase();
    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;

    sqlite3* handle() const { return m_db; }
    void close();
    QString lastError;

    // The connection's prepared statement of |sql|, kept for the connection's life; null when it
    // cannot be prepared or is in use. The caller resets it after use, so that no read outlives
    // its query.
    sqlite3_stmt* statement(const char* sql);

private:
    friend bool openLocalDatabase(LocalDatabase& db, const QString& path);
    sqlite3* m_db = nullptr;
    std::map<std::string, sqlite3_stmt*> m_statements;
};

// Opens |path| read-only through the page codec keyed with the settings' pass phrase. A wrong
// pass phrase shows only when the first statement fails. Call under the module lock.
bool openLocalDatabase(LocalDatabase& db, const QString& path);

// The module's connection, kept open between operations: each statement runs in a read
// transaction of its own and so sees every commit of the client made before it. It is opened on
// first use and opened again when the settings' database file is another file than the one it
// holds (replaced or moved aside: checked by device and inode at every call), after a statement
// failed on it, and after it was closed: when the settings change, when the client's block is
// gone, and when the module unloads. Null when the database cannot be opened. Call under the
// module lock.
LocalDatabase* moduleDatabase();
void closeModuleDatabase();

// The queries (paths absolute with '/' separators; folders end with '/'). Each is false exactly
// when SQLite reports an error, unless said otherwise; outputs keep what earlier rows set.

// The root-relative |folder| lies under a stored exclusion of the user (exact byte prefix, ASCII
// letters without case). An empty folder and empty or NULL exclusion rows never match. False on an
// error too.
bool queryExcludeDirMatch(LocalDatabase& db, const QString& folder, qint64 userId);
// The item's id in kd_files (|isFile|) or kd_directories; |id| starts at 0. True when no error
// and the id is not 0.
bool queryItemId(LocalDatabase& db, const QString& path, bool isFile, qint64 userId, qint64& id);
// The user's stored sync root (unchanged without a row).
bool queryRootDir(LocalDatabase& db, qint64 userId, QString& root);
// Classifies a first-level folder of the team root by the kd_groups row of that name.
bool queryGroupUserByName(LocalDatabase& db, const QString& name, bool& isTeamArea, qint64& teamUserId);
// Whether a recorded item belongs to a team area. An item whose space has no kd_groups row
// counts as the personal space.
bool queryGroupOwnerOfItem(LocalDatabase& db, qint64 itemId, bool isFile, bool& inTeamArea,
                           qint64& teamUserId);
// The stored access token (empty without a row).
bool queryAccessToken(LocalDatabase& db, QByteArray& token);
// The folder's status. |aggregate| (team root or a first-level team folder): -1 when a file of
// the user at or under the folder has a pending status (-1, -5, -4, -3, 1, 2, 3, 4), else 0.
// Otherwise kd_shell_status by path, then kd_directories by path and user, else -6. A NULL
// status reads as -1.
bool queryDirectoryStatus(LocalDatabase& db, qint64 userId, const QString& folder, int& status,
                          bool aggregate);
// The file's status in kd_files (unchanged without a row; NULL reads as -1).
bool queryFileStatus(LocalDatabase& db, qint64 userId, const QString& path, int& status);
// Adds every local_group_name of the user's spaces whose kind is not 1.
bool queryOwnedGroupNames(LocalDatabase& db, qint64 userId, std::set<QString>& names);

// ASCII letters lower-cased.
QString lowerAscii(const QString& text);
// |text| begins with |prefix|, ASCII letters compared without case.
bool startsWithNoCase(const QString& text, const QString& prefix);

// |folder| ending in '/'.
inline QString withSlash(const QString& folder) {
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

}  // namespace kdshellext
