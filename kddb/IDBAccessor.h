#pragma once

// The local database: the recorded state of the last sync, the settings, the tokens and the
// unfinished work, reached through the one process-wide IDBAccessor:
//
//     IDBAccessor* db = kdlib_wrapper<IDBAccessor, IDBAcsConstructor>::getInstance();
//
// Threads: the GUI, sync, task-processor and network-disk threads call it at the same time
// without locks of their own. Every thread works on a connection of its own; a transaction
// opened with beginTransaction belongs to the calling thread's connection.
//
// Conventions:
// - "the user" is the local user selected with openUser; every record operation works on that
//   user's rows. A "space" is the personal space (id = the user id) or a team area.
// - Paths are absolute with '/' separators; folder paths end with '/'. "At or under a path" is a
//   prefix test on the whole stored text: "a_b/" never matches "a%b/" or "axb/".
// - Every list handed out is sorted by absPath in UTF-16 code-unit order (kd::pathLess) unless the
//   operation says otherwise.
// - Record status: 0 in sync; -1 pending add (pending uploads carry a temporary negative id from
//   newLocalId); -3 the local file is being replaced by a download; -4 a local change is being
//   uploaded; -5 deleted on the server, the local file still waits for removal; 1 to 4 a transfer
//   of that kind is unfinished (see TransferKind).
// - Results: 0 done; -63 the key or record does not exist; -66 the answer of the two checks of a
//   waiting download (checkTodoRecord, checkCacheRecord); -3 from checkFolderDeletable; -64 the
//   database failed (the caller returns it as its own result); -65 the database file cannot be
//   read with the configured pass phrase or is damaged (reloginSignal carries it too).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtGlobal>

#include <boost/shared_ptr.hpp>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "kddb/DbRecords.h"
#include "kddb/kddb_global.h"
#include "kdtransfer/SyncSourcer.h"
#include "kdtvsdk/TvRecords.h"
#include "kdutils/FileMetaInfo.h"
#include "kdutils/LeanTrees.h"
#include "kdutils/kdErrorCode.h"
#include "kdutils/kdlib_wrapper.h"

namespace kddb {

// Record statuses.
enum RecordStatus : int {
    kSynced = 0,
    kPendingAdd = -1,
    kReplacing = -3,
    kUploadingChange = -4,
    kWaitingDelete = -5,
};

// An item that waits to be tried again (the task processor's WaitingItems), kept across starts:
// the item's key, its own failures so far, the to-do reason, when its wait ends (ms since 1970
// UTC) and the room on the disk it waits for.
struct WaitingItemRow {
    std::wstring item;
    int failures = 0;
    int reason = 0;
    qint64 dueMs = 0;
    qint64 requiredBytes = 0;
};

// Kinds of unfinished transfers.
enum TransferKind : int {
    kNoTransfer = -1,
    kNewUpload = 1,
    kNewDownload = 2,
    kReplaceDownload = 3,
    kModifyUpload = 4,
};

}  // namespace kddb

typedef std::vector<boost::shared_ptr<FolderMetaInfo>> DbFolderList;
typedef std::vector<boost::shared_ptr<FileMetaInfo>> DbFileList;

class KDDB_EXPORT IDBAccessor : public QObject {
    Q_OBJECT
public:
    IDBAccessor() : QObject(nullptr) {}
    ~IDBAccessor() override = default;

    // ---- current user ----
    // After a sync restart: forgets the shell folder states; drops pending adds (-1) that have
    // no transfer; sets -3/-4 rows without a transfer back to 0. Transfers (1-4), waiting deletes
    // (-5), waiting folder removals and cached copies stay for the resume pass.
    virtual int resetSyncState() = 0;
    // Selects the user for every later call; creates nothing.
    virtual void openUser(qint64 userId) = 0;
    // The user of openUser (0 before).
    virtual qint64 getCurrentUserId() = 0;

    // ---- settings (global key/value entries) ----
    // The value stored under |key| with the type it was stored with; -63 when missing.
    virtual int getValue(const QString& key, QVariant& value) = 0;
    // Stores |value| under |key|, replacing an older value. Text values are stored as UTF-8 text.
    virtual int setValue(const QString& key, const QVariant& value) = 0;

    // ---- exclusions (selective sync) ----
    // Adds one folder given relative to the sync root (ending in '/'). An empty path is refused.
    virtual int addExcludedPath(const QString& relPath) = 0;
    // Replaces the user's list by |absPaths| (absolute folders under the root set by setRootDir,
    // ending in '/'); a path outside the root, or the root itself, is not stored. A folder left out
    // automatically stays known as such while the new list holds it or a folder above it.
    virtual int saveExcludedPaths(const QStringList& absPaths) = 0;
    // The user's list as absolute paths (root + stored relative path), sorted; the two integers
    // are accepted and ignored.
    virtual int getExcludedPaths(std::vector<std::wstring>& out, int unused1, int unused2) = 0;
    // Adds one folder that the client left out by itself (a mount point inside the sync folder),
    // given as addExcludedPath takes it: it is on the list like any other, and also known as left
    // out automatically until a saved list no longer holds it (nor a folder above it).
    virtual int addAutoExcludedPath(const QString& relPath) = 0;
    // The folders the client left out by itself, as absolute paths, sorted.
    virtual int getAutoExcludedPaths(std::vector<std::wstring>& out) = 0;

    // ---- trees ----
    // Every folder and file row of (user, space), any status. Replaces the lists' contents.
    virtual int getRecordedTree(qint64 spaceId, DbFolderList& folders, DbFileList& files) = 0;
    // The same rows in compact form for comparing them with a listing: paths (UTF-8), sizes,
    // modification times, change times, identities and statuses, each list in path order.
    // Replaces |tree|.
    virtual int getRecordedPaths(qint64 spaceId, kd::RecordedTree& tree) = 0;
    // The folder and file rows of (user, space) at the given UTF-8 paths (each list in path
    // order), in that order; a path without a row adds nothing. Replaces the lists' contents.
    virtual int getRecordsAtPaths(qint64 spaceId, const std::vector<std::string>& folderPaths,
                                  const std::vector<std::string>& filePaths, DbFolderList& folders,
                                  DbFileList& files) = 0;
    // The server tree of the space as last saved (ids, parents, names, MD5, version, size).
    virtual int getCachedServerTree(qint64 spaceId, DbFolderList& folders, DbFileList& files) = 0;
    // Replaces the saved server tree of the space.
    virtual int saveCachedServerTree(qint64 spaceId, const DbFolderList& folders,
                                     const DbFileList& files) = 0;
    // Notes of clean server passes. A note says that the whole server tree of the space as of
    // |stamp| was compared with the space's records under the pass's other inputs (|inputs|, a
    // digest the pass makes) and nothing was to be done. Any write to a file or folder row drops
    // every note in the same transaction, also when the process ends right after it.
    // openServerPassNote, before the records are read, replaces the space's note by an open one;
    // confirmServerPassNote, after a clean comparison, confirms the open note (*confirmed true)
    // unless a write to the rows dropped it meanwhile (*confirmed false).
    virtual int openServerPassNote(qint64 spaceId) = 0;
    virtual int confirmServerPassNote(qint64 spaceId, qint64 stamp, const QByteArray& inputs,
                                      bool& confirmed) = 0;
    // *found := a confirmed note of the space holds |stamp| and |inputs|.
    virtual int findServerPassNote(qint64 spaceId, qint64 stamp, const QByteArray& inputs, bool& found) = 0;
    // The folder rows at and under |path| (the folder itself first, then the others in path
    // order) and the file rows under it.
    virtual int getRecordsUnderPath(const std::wstring& path, DbFolderList& folders, DbFileList& files) = 0;

    // ---- records by path ----
    // The file row at |path|; -63 when none.
    virtual int findPathRecord(const std::wstring& path, FileMetaInfo& out) = 0;

    // ---- recent files ----
    // The stored list as full paths (root + relative path), in stored order; empty lines skipped.
    virtual int loadRecentFiles(std::list<std::wstring>& out) = 0;
    // Stores the list text: root-relative paths, each followed by "\n".
    virtual int saveRecentFiles(const std::wstring& text) = 0;

    // ---- root ----
    // Remembers the sync root (ending in '/') for the relative/absolute conversions; memory only.
    virtual void setRootDir(const QString& root) = 0;
    // The server timestamp of the space's cached tree (read back by getGroups).
    virtual int saveSpaceTimestamp(qint64 spaceId, qint64 timestamp) = 0;
    // The sync folder moved: rewrites the prefix |oldRoot| -> |newRoot| of every stored absolute
    // path of |userId| (files, folders, shell states, transfers, cached server trees) and its
    // stored root_dir. Relative data stays as it is.
    virtual int changeRootDir(const QString& oldRoot, const QString& newRoot, qint64 userId) = 0;

    // ---- transactions (of the calling thread) ----
    // Opens a write transaction on the calling thread's connection; nested calls are counted.
    virtual int beginTransaction() = 0;
    // Commits it (the outermost call). A failed commit is logged and rolled back; so is a
    // transaction that a nested rollbackTransaction gave up (KD_DB_FAILED).
    virtual int commitTransaction() = 0;
    // Gives the transaction up: the outermost call undoes every write since beginTransaction; a
    // nested call ends its level and leaves the whole transaction to be rolled back by the
    // outermost commitTransaction or rollbackTransaction.
    virtual int rollbackTransaction() = 0;

    // ---- resume ----
    // Files waiting for local deletion (-5) with version, path, size, MD5 and mtime, and waiting
    // folder removals (see deleteFolderTree), each with its space id in the parallel list.
    virtual int getUnfinishedDeletes(DbFileList& files, std::vector<qint64>& fileSpaces,
                                     DbFolderList& folders, std::vector<qint64>& folderSpaces) = 0;
    // Invalid tasks were dropped: forgets every transfer and its progress, deletes pending adds
    // (-1), sets -3/-4/1-4 back to 0, drops the waiting folder removals. Waiting deletes (-5) stay
    // (else a file deleted on the server would be uploaded again).
    virtual int clearTaskRecords(qint64 userId) = 0;

    // ---- spaces ----
    // One new SyncSourcer per space of |userId| (personal and team spaces), keyed by space id;
    // the caller owns the records. Existing entries of |out| are replaced (and deleted).
    virtual int getGroups(qint64 userId, std::map<qint64, SyncSourcer*>& out) = 0;
    // Adds the space under the current user or updates its row (owner = current user, kind =
    // role, folder name, server timestamp, flags and list).
    virtual int addGroup(SyncSourcer* space) = 0;
    virtual int saveGroupInfo(SyncSourcer& space) = 0;
    // Removes the space from the user's list (its row goes).
    virtual int disableGroup(qint64 spaceId) = 0;
    // The team folder was renamed: folder name := |newName| and the prefix |oldPath| -> |newPath|
    // of the space's records. |root| is the sync root (accepted; the paths are absolute).
    virtual int renameGroup(qint64 spaceId, const QString& root, const std::wstring& newName,
                            const std::wstring& oldPath, const std::wstring& newPath) = 0;
    // A team space of the user uses |name| as its folder name.
    virtual bool isGroupFolderNameUsed(const std::wstring& name) = 0;
    // The id of the team space whose folder name is |teamFolderName|; -63 when none.
    virtual int findGroupByPath(const QString& teamFolderName, qint64& spaceId) = 0;
    // The recorded folders of all team spaces of the user.
    virtual int getLocalFolders(DbFolderList& folders) = 0;

    // ---- user ----
    virtual int saveTokenTimestamp(qint64 timeMs, qint64 userId) = 0;
    // The record of record.userId (features, loginTime); -63 when none.
    virtual int loadUserRecord(LoginUserRecord& record) = 0;
    virtual int saveUserInfo(LoginUserRecord& record) = 0;
    // Every stored user settings record, by user id.
    virtual int loadAllUserSettings(std::vector<UserSettingInfo>& out) = 0;
    // The settings of settings.userID; -63 when none.
    virtual int loadUserSetting(UserSettingInfo& settings) = 0;
    virtual int saveUserSetting(UserSettingInfo& settings) = 0;
    // |keep| 0: deletes every record of the user (files, folders, spaces, exclusions, transfers,
    // progress, cached copies, server trees, shell states, recent files); 1 keeps them.
    virtual int initUserData(qint64 userId, int keep) = 0;
    // The sync folder is no longer the one the records describe: forgets what was synced for
    // |userId| (file, folder, transfer, progress, cached-copy, server-tree, waiting and shell rows;
    // every space's server timestamp back to -1). The spaces, exclusions and settings stay.
    virtual int forgetSyncedState(qint64 userId) = 0;
    // *any := |userId| has a file or folder record: something a sync folder would be compared with.
    virtual int hasSyncedEntries(qint64 userId, bool& any) = 0;
    // A sample of what was synced under the folder |path| (ending in '/'): the first |limit| file
    // rows of |userId| in sync (status 0) at or under it, by the stored paths' byte order (any
    // space), then sorted as every list is. Replaces |files|.
    virtual int getSyncedFileSample(qint64 userId, const std::wstring& path, int limit,
                                    DbFileList& files) = 0;
    // Deletes the file, folder, transfer and cached-tree rows of the space and sets its server
    // timestamp back to -1.
    virtual int removeSpaceRecords(qint64 spaceId) = 0;

    // ---- network disk ----
    // Store the user's plug-in record (both write the whole record).
    virtual int savePluginValue(PlugInfo& info) = 0;
    virtual int savePluginInfo(PlugInfo& info) = 0;

    // ---- file records ----
    // Inserts the record with status -1 (a temporary id for an upload, the server id for a
    // download).
    virtual int addPendingFileRecord(qint64 spaceId, FileMetaInfo* record) = 0;
    // Replaces the row stored under |keyId| by |record|, id and status included; its transfer and
    // progress follow the new id. A record stored with status 0 ends its transfer. -63 when no row
    // has that id.
    virtual int replaceFileRecord(qint64 keyId, FileMetaInfo* record) = 0;
    // dir_id := |newDirId|, abs_path := |newPath|, version := |version| for the row (id, oldPath).
    virtual int moveFileRecord(qint64 id, qint64 version, const std::wstring& oldPath, qint64 newDirId,
                               const std::wstring& newPath) = 0;
    // A replacing download was given up: status := 0, its transfer and progress go, record kept.
    virtual int updateFileRecordTodo(qint64 id, int unused, qint64 version, const std::wstring& path,
                                     int flag) = 0;
    // Deletes the row (id, path) with its transfer and progress.
    virtual int deleteFileRecord(qint64 id, int unused, qint64 version, const std::wstring& path,
                                 int flag) = 0;
    // name, extension and abs_path of the row (id, oldPath); version := |version|.
    virtual int renameFileRecord(qint64 id, qint64 version, const QString& oldPath, const QString& newName,
                                 const QString& newExt, const QString& newPath) = 0;
    // A modify upload was cancelled: *recordedVersion := the last synced version, status := 0,
    // the transfer and its progress go.
    virtual int restoreFileRecord(qint64 id, qint64* recordedVersion) = 0;

    // ---- transfers ----
    // One record per unfinished transfer with status = its kind (1-4); version = the synced
    // version for kinds 3 and 4, the transfer's version for 1 and 2; spaces in parallel.
    virtual int getUnfinishedTransfers(DbFileList& files, std::vector<qint64>& spaces) = 0;
    // *kind := the kind of the file's unfinished transfer, -1 when none. 0 unless a query fails.
    virtual int getFileRecordByPath(qint64 id, const std::wstring& path, int* kind) = 0;
    // status := |state| for the row (id, path); -63 when none.
    virtual int setFileState(qint64 id, const std::wstring& path, int state) = 0;
    // New times, content unchanged (argument order ctime, mtime, atime, then the inode's change
    // time, 0 when not known, and the file's identity, unknown when not given).
    virtual int updateModifiedFileRecord(qint64 id, const std::wstring& path, qint64 ctime, qint64 mtime,
                                         qint64 atime, qint64 changeTime = 0,
                                         const FileIdentity& identity = FileIdentity()) = 0;
    // Files of the space that a local pass found as recorded while their records keep no
    // identity or change time to tell (StampMatch::Unproven): each record takes the change time
    // and identity |seen|, where it still holds the stamp |recorded| that was compared and its
    // status is 0. The others are left as they are.
    virtual int adoptFileStamps(qint64 spaceId, const std::vector<FileSighting>& sightings) = 0;
    // Deleted on the server while the local file could not be removed: status := -5 and the row
    // takes a new temporary id (newLocalId), so that a new record of the service's file (a
    // rename that became a removal and a download) is never taken for it; the row stays until
    // dropTodoFileRecord.
    virtual int updateDeletedFileRecord(qint64 id, qint64 version, const std::wstring& path) = 0;
    // The chunk list stored for (file, version) in list order; empty when none. A non-empty list
    // of a file with a transfer makes it the running transfer for saveChunkProgress.
    virtual int loadChunkProgress(qint64 id, qint64 version, ChunkStatusList& out) = 0;
    // Marks chunk |chunkId| of the running transfer done (state 0). The running transfer is the
    // one last written by saveTransferRecord with kind 1-4 (or loaded by loadChunkProgress).
    virtual int saveChunkProgress(qint64 chunkId) = 0;
    // 0 and *outVersion := the transfer's target version when the file has a transfer; -63 else.
    virtual int getTransferRecord(qint64 id, qint64 version, qint64* outVersion) = 0;
    // A new temporary id: negative, below every id in use in the user's records, never handed out
    // twice (also across reopening the database). 0 when the database fails.
    virtual qint64 newLocalId() = 0;

    // ---- downloads ----
    // The download is in place: status 0, times set (argument order mtime, ctime, atime; null
    // pointers leave a time as it is; the inode's change time and the identity of the placed
    // file, a null pointer records it as not known), version := the transfer's version, the transfer goes;
    // the chunk list stays as the base of that version.
    virtual int completeDownloadRecord(qint64 id, const std::wstring& path, qint64* mtime, qint64* ctime,
                                       qint64* atime, qint64* changeTime = nullptr,
                                       const FileIdentity* identity = nullptr) = 0;
    // version := |version|, status 0, the transfer goes.
    virtual int updateFileVersion(qint64 id, qint64 version) = 0;
    // 0 and *recordedSize := the recorded size of (id, path); -63 when none.
    virtual int checkModifiedFile(qint64 id, const std::wstring& path, qint64* recordedSize) = 0;
    // The whole row (id, path); -63 when none.
    virtual int loadFileRecord(qint64 id, const std::wstring& path, FileMetaInfo& out) = 0;
    // The cache file of a download vanished: status := |state| (-1 new file, -3 replace); the
    // transfer and progress go so that the next run starts afresh.
    virtual int saveDownloadRecord(qint64 id, qint64 version, const std::wstring& path, int state,
                                   int flag) = 0;
    // Kind 0: the row := |record| with status 0, |chunks| the base list of its version. Kinds 1-4:
    // the transfer (file, kind, target version = record->version) and |chunks| under (file id,
    // record version); the row's status := the kind (the row is created from |record| when
    // missing); for kind 3 the row's synced version stays. |flag| 1: the service's complete list,
    // 0: the list before a transfer (both stored as given).
    virtual int saveTransferRecord(qint64 spaceId, FileMetaInfo* record, int kind,
                                   const ChunkStatusList& chunks, int flag) = 0;
    // Forgets the waiting delete at |path| (the -5 row goes).
    virtual int dropTodoFileRecord(const std::wstring& path) = 0;
    // Task type 8 (new upload) / 18 (new download): the pending row and its transfer go. 9 (modify
    // upload) / 19 (replace download): the transfer goes, status 0, the synced version stays.
    virtual int removeTransferRecord(FileMetaInfo* record, int taskType) = 0;
    // -66 when no row at |path| waits any more (file: pending add -1/2, replace -3/3, delete -5;
    // folder: pending add -1); 0 otherwise.
    virtual int checkTodoRecord(const std::wstring& path) = 0;
    // 0 and the row at |path| waiting for local deletion (-5); -63 when none.
    virtual int findPendingDeleteRecord(const std::wstring& path, FileMetaInfo& out) = 0;
    // -66 when the path is still held by pending work (a row at the path being uploaded: -4, 1,
    // 4; or a waiting folder removal covering it); 0 otherwise.
    virtual int checkCacheRecord(const std::wstring& path) = 0;

    // ---- folder records ----
    // Inserts the folder row with status -1 (its id as given, usually temporary).
    virtual int addPendingFolderRecord(qint64 spaceId, FolderMetaInfo* record) = 0;
    // For each i: the row stored under the temporary id folders[i]->id gets id := ids[i], pid :=
    // parentIds[i], status 0; every pid and dir_id still holding that temporary id follows.
    virtual int saveFolderRecords(qint64 spaceId, const DbFolderList& folders, const std::vector<qint64>& ids,
                                  const std::vector<qint64>& parentIds) = 0;
    // pid := |newPid| for the folder and the prefix |oldPath| -> |newPath| for every record at
    // and under it (files, folders, shell states, transfers).
    virtual int moveFolderRecord(qint64 id, qint64 newPid, const std::wstring& oldPath,
                                 const std::wstring& newPath) = 0;
    // Deletes the folder's own row.
    virtual int removeFolderRecord(qint64 id, const std::wstring& path) = 0;
    // Deletes the pending folder row.
    virtual int dropFolderRecord(qint64 id, const std::wstring& path) = 0;
    // Deletes every file and folder row at and under |path|.
    virtual int removeRecordsUnderPath(const std::wstring& path) = 0;
    // The folder was removed on the server: its row and everything recorded under it go.
    virtual int deleteFolderRecord(qint64 id, const std::wstring& path) = 0;
    // name := |newName| and the prefix |oldPath| -> |newPath| as in moveFolderRecord.
    virtual int renameFolderRecord(qint64 id, const std::wstring& newName, const std::wstring& oldPath,
                                   const std::wstring& newPath) = 0;
    // 0 and the row at |path| when it carries a server id; -63 otherwise (a pending folder with a
    // temporary id counts as missing).
    virtual int getFolderIdByPath(const std::wstring& path, FolderMetaInfo& out) = 0;
    // The rows of the folder and everything under it go, and a waiting folder removal for |path|
    // is recorded (getUnfinishedDeletes, checkTodoFolder, dropTodoFolderRecord).
    virtual int deleteFolderTree(qint64 id, const std::wstring& path) = 0;
    // 0 while the waiting folder removal for |path| exists; -28 (drop the task) otherwise.
    virtual int checkTodoFolder(const std::wstring& path) = 0;
    // Replaces the row stored under |keyId| (at |path|) by |record| with status 0; children's pid
    // and files' dir_id follow from |keyId| to the record's id. Inserts it when missing.
    virtual int saveFolderRecord(qint64 spaceId, qint64 keyId, const std::wstring& path,
                                 FolderMetaInfo* record) = 0;
    // Forgets the waiting folder removal at |path|.
    virtual int dropTodoFolderRecord(const std::wstring& path) = 0;
    // The paths of every waiting folder removal, in any order.
    virtual int getTodoFolders(std::vector<std::wstring>& paths) = 0;
    // Notes |path| as touched by pending work (kept until resetSyncState).
    virtual int markPathPending(const std::wstring& path) = 0;
    // -3 when any row at or under |path| has a status other than 0; 0 otherwise.
    virtual int checkFolderDeletable(const std::wstring& path) = 0;

    // ---- cached copies (files kept in the cache folder) ----
    // Records a copy: |relPath| relative to the cache folder.
    virtual int addCachedCopy(const std::wstring& relPath, qint64 size, const std::string& md5, qint64 mtime,
                              int flag) = 0;
    // Forgets a copy by its name relative to the cache folder or by its full path.
    virtual int dropCachedCopy(const std::wstring& nameOrPath) = 0;
    // Forgets every copy (the cache folder was emptied).
    virtual int clearCacheRecords() = 0;
    // 0, *mtime and |name| of a copy with that size and MD5; -63 when none.
    virtual int findCachedCopy(qint64 size, const std::string& md5, qint64* mtime, std::wstring& name) = 0;

    // ---- items that wait to be tried again ----
    // Every waiting item of the user.
    virtual int loadWaitingItems(std::vector<kddb::WaitingItemRow>& out) = 0;
    // Stores |row| in place of an earlier row of its item.
    virtual int saveWaitingItem(const kddb::WaitingItemRow& row) = 0;
    // Forgets the item |item| (done when it was not stored).
    virtual int dropWaitingItem(const std::wstring& item) = 0;
    // The wait of every item of the user is over.
    virtual int endWaitingItemWaits() = 0;

    // ---- shell ----
    // The folder state for the file-manager overlays: -1 work under it starts, 0 it ended.
    virtual int setShellStatus(const std::wstring& folderPath, int status) = 0;
    // Recomputes the folder states: a folder at -1 whose subtree holds no unfinished record goes
    // to 0. |out| := the number of folders changed.
    virtual int countPendingShellUpdates(int& out) = 0;

signals:
    // The database cannot be used (wrong pass phrase, damaged file): log off with |code|.
    void reloginSignal(int code);
};

// Creation policy of the process-wide accessor: the database file Kedvault.db in the user's data
// folder, with the pass phrase of the configuration.
struct KDDB_EXPORT IDBAcsConstructor {
    IDBAccessor* operator()() const;
};

// The process-wide accessor: kdlib_wrapper<IDBAccessor, IDBAcsConstructor>::getInstance().
// Instantiated once, in kddb; every other library imports this instantiation.
extern template class KDDB_EXPORT kdlib_wrapper<IDBAccessor, IDBAcsConstructor>;
