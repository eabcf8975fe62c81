#pragma once

// IDBAccessor over SQLite: one connection per calling thread on the database file, optionally
// through the page codec (CodecVfs) so that every page on disk is encrypted.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kddb/IDBAccessor.h"
#include "kddb/WriteGate.h"
#include "kddb/kddb_global.h"

namespace kddb {

class Connection;
class CodecVfs;

// How the database file is written: a write-ahead log synced at checkpoints only
// (synchronous=NORMAL). A commit survives a crash of the process as soon as it returns; a power
// loss can take the commits since the log was last synced, never leave a damaged file. The log is
// copied into the file (and synced) by a passive checkpoint once it holds this many page frames,
// cut back to the size limit when it starts over, and checkpointed and removed when the last
// connection closes.
constexpr int kWalCheckpointFrames = 1000;
constexpr qint64 kWalSizeLimit = 4 * 1024 * 1024;

// Tests: what the log holds after a commit of one of the process's connections.
struct WalCommit {
    QString path;           // the database file
    int frames = 0;         // page frames in the log after the commit
    int checkpointed = -1;  // frames copied into the file by the checkpoint this commit started; -1: none
};
// Tests: |hook| (null: none) is called after every commit of the connections opened from now on,
// on the committing thread. The automatic checkpoint runs as without it.
KDDB_EXPORT void setWalCommitHookForTests(std::function<void(const WalCommit&)> hook);

struct DbOptions {
    QString path;              // the database file
    bool encrypted = true;     // pages encrypted with the page codec
    QByteArray passPhrase;     // the codec's pass phrase
    int busyTimeoutMs = 5000;  // against other processes
    int writeWaitMs = 120000;  // for another thread's write or hand-over transaction
    // The write-ahead log (above); false: a rollback journal synced at every commit, as files were
    // written before the log (the tests of the journal's form).
    bool writeAheadLog = true;
};

class KDDB_EXPORT SqliteDbAccessor : public IDBAccessor {
    Q_OBJECT
public:
    explicit SqliteDbAccessor(const DbOptions& options);
    ~SqliteDbAccessor() override;

    // 0 when the file opened and reads with the configured pass phrase; KD_DB_UNREADABLE otherwise.
    int openResult() const { return m_openResult; }

    int resetSyncState() override;
    void openUser(qint64 userId) override;
    qint64 getCurrentUserId() override;
    int getValue(const QString& key, QVariant& value) override;
    int setValue(const QString& key, const QVariant& value) override;
    int addExcludedPath(const QString& relPath) override;
    int saveExcludedPaths(const QStringList& absPaths) override;
    int getExcludedPaths(std::vector<std::wstring>& out, int unused1, int unused2) override;
    int addAutoExcludedPath(const QString& relPath) override;
    int getAutoExcludedPaths(std::vector<std::wstring>& out) override;
    int getRecordedTree(qint64 spaceId, DbFolderList& folders, DbFileList& files) override;
    int getRecordedPaths(qint64 spaceId, kd::RecordedTree& tree) override;
    int getRecordsAtPaths(qint64 spaceId, const std::vector<std::string>& folderPaths,
                          const std::vector<std::string>& filePaths, DbFolderList& folders,
                          DbFileList& files) override;
    int getCachedServerTree(qint64 spaceId, DbFolderList& folders, DbFileList& files) override;
    int saveCachedServerTree(qint64 spaceId, const DbFolderList& folders, const DbFileList& files) override;
    int openServerPassNote(qint64 spaceId) override;
    int confirmServerPassNote(qint64 spaceId, qint64 stamp, const QByteArray& inputs,
                              bool& confirmed) override;
    int findServerPassNote(qint64 spaceId, qint64 stamp, const QByteArray& inputs, bool& found) override;
    int getRecordsUnderPath(const std::wstring& path, DbFolderList& folders, DbFileList& files) override;
    int findPathRecord(const std::wstring& path, FileMetaInfo& out) override;
    int loadRecentFiles(std::list<std::wstring>& out) override;
    int saveRecentFiles(const std::wstring& text) override;
    void setRootDir(const QString& root) override;
    int saveSpaceTimestamp(qint64 spaceId, qint64 timestamp) override;
    int changeRootDir(const QString& oldRoot, const QString& newRoot, qint64 userId) override;
    int beginTransaction() override;
    int commitTransaction() override;
    int rollbackTransaction() override;
    int getUnfinishedDeletes(DbFileList& files, std::vector<qint64>& fileSpaces, DbFolderList& folders,
                             std::vector<qint64>& folderSpaces) override;
    int clearTaskRecords(qint64 userId) override;
    int getGroups(qint64 userId, std::map<qint64, SyncSourcer*>& out) override;
    int addGroup(SyncSourcer* space) override;
    int saveGroupInfo(SyncSourcer& space) override;
    int disableGroup(qint64 spaceId) override;
    int renameGroup(qint64 spaceId, const QString& root, const std::wstring& newName,
                    const std::wstring& oldPath, const std::wstring& newPath) override;
    bool isGroupFolderNameUsed(const std::wstring& name) override;
    int findGroupByPath(const QString& teamFolderName, qint64& spaceId) override;
    int getLocalFolders(DbFolderList& folders) override;
    int saveTokenTimestamp(qint64 timeMs, qint64 userId) override;
    int loadUserRecord(LoginUserRecord& record) override;
    int saveUserInfo(LoginUserRecord& record) override;
    int loadAllUserSettings(std::vector<UserSettingInfo>& out) override;
    int loadUserSetting(UserSettingInfo& settings) override;
    int saveUserSetting(UserSettingInfo& settings) override;
    int initUserData(qint64 userId, int keep) override;
    int forgetSyncedState(qint64 userId) override;
    int hasSyncedEntries(qint64 userId, bool& any) override;
    int getSyncedFileSample(qint64 userId, const std::wstring& path, int limit, DbFileList& files) override;
    int removeSpaceRecords(qint64 spaceId) override;
    int savePluginValue(PlugInfo& info) override;
    int savePluginInfo(PlugInfo& info) override;
    int addPendingFileRecord(qint64 spaceId, FileMetaInfo* record) override;
    int replaceFileRecord(qint64 keyId, FileMetaInfo* record) override;
    int moveFileRecord(qint64 id, qint64 version, const std::wstring& oldPath, qint64 newDirId,
                       const std::wstring& newPath) override;
    int updateFileRecordTodo(qint64 id, int unused, qint64 version, const std::wstring& path,
                             int flag) override;
    int deleteFileRecord(qint64 id, int unused, qint64 version, const std::wstring& path, int flag) override;
    int renameFileRecord(qint64 id, qint64 version, const QString& oldPath, const QString& newName,
                         const QString& newExt, const QString& newPath) override;
    int restoreFileRecord(qint64 id, qint64* recordedVersion) override;
    int getUnfinishedTransfers(DbFileList& files, std::vector<qint64>& spaces) override;
    int getFileRecordByPath(qint64 id, const std::wstring& path, int* kind) override;
    int setFileState(qint64 id, const std::wstring& path, int state) override;
    int updateModifiedFileRecord(qint64 id, const std::wstring& path, qint64 ctime, qint64 mtime,
                                 qint64 atime, qint64 changeTime = 0,
                                 const FileIdentity& identity = FileIdentity()) override;
    int adoptFileStamps(qint64 spaceId, const std::vector<FileSighting>& sightings) override;
    int updateDeletedFileRecord(qint64 id, qint64 version, const std::wstring& path) override;
    int loadChunkProgress(qint64 id, qint64 version, ChunkStatusList& out) override;
    int saveChunkProgress(qint64 chunkId) override;
    int getTransferRecord(qint64 id, qint64 version, qint64* outVersion) override;
    qint64 newLocalId() override;
    int completeDownloadRecord(qint64 id, const std::wstring& path, qint64* mtime, qint64* ctime,
                               qint64* atime, qint64* changeTime = nullptr,
                               const FileIdentity* identity = nullptr) override;
    int updateFileVersion(qint64 id, qint64 version) override;
    int checkModifiedFile(qint64 id, const std::wstring& path, qint64* recordedSize) override;
    int loadFileRecord(qint64 id, const std::wstring& path, FileMetaInfo& out) override;
    int saveDownloadRecord(qint64 id, qint64 version, const std::wstring& path, int state, int flag) override;
    int saveTransferRecord(qint64 spaceId, FileMetaInfo* record, int kind, const ChunkStatusList& chunks,
                           int flag) override;
    int dropTodoFileRecord(const std::wstring& path) override;
    int removeTransferRecord(FileMetaInfo* record, int taskType) override;
    int checkTodoRecord(const std::wstring& path) override;
    int findPendingDeleteRecord(const std::wstring& path, FileMetaInfo& out) override;
    int checkCacheRecord(const std::wstring& path) override;
    int addPendingFolderRecord(qint64 spaceId, FolderMetaInfo* record) override;
    int saveFolderRecords(qint64 spaceId, const DbFolderList& folders, const std::vector<qint64>& ids,
                          const std::vector<qint64>& parentIds) override;
    int moveFolderRecord(qint64 id, qint64 newPid, const std::wstring& oldPath,
                         const std::wstring& newPath) override;
    int removeFolderRecord(qint64 id, const std::wstring& path) override;
    int dropFolderRecord(qint64 id, const std::wstring& path) override;
    int removeRecordsUnderPath(const std::wstring& path) override;
    int deleteFolderRecord(qint64 id, const std::wstring& path) override;
    int renameFolderRecord(qint64 id, const std::wstring& newName, const std::wstring& oldPath,
                           const std::wstring& newPath) override;
    int getFolderIdByPath(const std::wstring& path, FolderMetaInfo& out) override;
    int deleteFolderTree(qint64 id, const std::wstring& path) override;
    int checkTodoFolder(const std::wstring& path) override;
    int saveFolderRecord(qint64 spaceId, qint64 keyId, const std::wstring& path,
                         FolderMetaInfo* record) override;
    int dropTodoFolderRecord(const std::wstring& path) override;
    int getTodoFolders(std::vector<std::wstring>& paths) override;
    int markPathPending(const std::wstring& path) override;
    int checkFolderDeletable(const std::wstring& path) override;
    int addCachedCopy(const std::wstring& relPath, qint64 size, const std::string& md5, qint64 mtime,
                      int flag) override;
    int dropCachedCopy(const std::wstring& nameOrPath) override;
    int clearCacheRecords() override;
    int findCachedCopy(qint64 size, const std::string& md5, qint64* mtime, std::wstring& name) override;
    int loadWaitingItems(std::vector<WaitingItemRow>& out) override;
    int saveWaitingItem(const WaitingItemRow& row) override;
    int dropWaitingItem(const std::wstring& item) override;
    int endWaitingItemWaits() override;
    int setShellStatus(const std::wstring& folderPath, int status) override;
    int countPendingShellUpdates(int& out) override;

private:
    // The calling thread's connection (opened on first use); null when the database is unusable.
    Connection* conn();
    // Runs |op| on the calling thread's connection.
    int read(const std::function<int(Connection&)>& op);
    // Runs |op| inside a write transaction; committed unless |op| returns KD_DB_FAILED.
    int write(const std::function<int(Connection&)>& op);
    int unusable();
    // The end of a beginTransaction level: commitTransaction (|commit|) or rollbackTransaction.
    int endTransaction(bool commit);
    int waitedTooLong();
    std::unique_ptr<Connection> openConnection(int& rc, QString& error);
    int createSchema(Connection& c);
    static bool quickCheck(Connection& c, QString& error);

    // Sync root conversions of the exclusions, recent files and cached copies.
    QString root() const;
    // |abs| relative to the root; false when it does not lie strictly under it.
    bool toRelative(const QString& abs, QString& rel) const;
    // The paths that |sql| selects for the user (bound as ?1), made absolute and sorted.
    int readExcludedPaths(const char* sql, std::vector<std::wstring>& out);
    QString toAbsolute(const QString& rel) const;

    qint64 user() const { return m_userId.load(); }

    DbOptions m_options;
    std::unique_ptr<CodecVfs> m_vfs;
    int m_openResult = 0;
    std::atomic<bool> m_signalled{false};
    std::atomic<qint64> m_userId{0};

    mutable std::mutex m_rootMutex;
    QString m_root;

    std::mutex m_runningMutex;
    qint64 m_runningFile = 0;
    qint64 m_runningVersion = 0;
    bool m_hasRunning = false;

    WriteGate m_gate;

    std::mutex m_connMutex;
    std::map<std::thread::id, std::unique_ptr<Connection>> m_conns;
};

// A database file that cannot be read (an accessor's openResult() is KD_DB_UNREADABLE) is moved aside
// beside itself as "<name>.damaged", "<name>.damaged-2", ... (never over another file), so that a
// new database can start at |path| while the old one is kept for inspection. Nothing is deleted;
// the journal, the write-ahead log and its index of the file go with it (a log left beside a new
// file would be read as part of it). 0 when moved (|keptAs| gets the new path), KD_DB_FAILED when
// the file could not be moved.
KDDB_EXPORT int setAsideUnreadableDatabase(const QString& path, QString* keptAs = nullptr);

}  // namespace kddb
