#pragma once

// The spaces of the logged-in user: the personal space (the sync root itself) and one team space
// per team area, each a folder inside the team-area folder "我的团队协作区" directly under the root.
// Loaded at every start of the sync thread; changed only on the sync thread. Other threads read
// paths and timestamps under the manager's lock.

#include <QObject>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdtransfer/SyncSourcer.h"
#include "kdtvsdk/TvRecords.h"

class CPushChannelBase;
class FileManage;
class IDBAccessor;
struct SyncRootIdentity;

class KDSYNC_EXPORT SyncSourcerManager : public QObject {
    Q_OBJECT
public:
    static SyncSourcerManager& instance();
    SyncSourcerManager();
    ~SyncSourcerManager() override;

    // The collaborators (not owned; null: the process-wide ones). For tests.
    void setPushChannel(CPushChannelBase* push);
    void setWatcher(FileManage* watcher);

    const std::wstring& rootPath() const { return m_root; }
    qint64 getUserId() const { return m_userId; }
    // The root for the user id and 0; root + team-area folder + folder name + "/" for a team
    // space of the map; "" for an unknown id.
    std::wstring getSpaceRootPath(qint64 spaceId) const;
    std::wstring getCacheDir() const;
    std::wstring teamAreaPath() const;
    std::wstring albumPath() const;
    // The map (sync thread only).
    const std::map<qint64, SyncSourcer*>& spaces() const { return m_spaces; }
    qint64 getSpaceTimestamp(qint64 spaceId) const;
    // -5 for an unknown id.
    int setSpaceTimestamp(qint64 spaceId, qint64 stamp, bool save);
    void clearPushStamps();
    bool isRootDirExist() const;
    // The folder at the root's path is there and is not the one the records describe (a disk not
    // mounted at its mount point, the folder deleted and made again); see SyncRootIdentity.
    bool isRootDirReplaced() const;
    // The folder at the root's path is there and is the recorded one (an older copy of it too): a
    // few system calls, cheap enough for every pass and every change a task makes in the folder.
    // Any thread.
    bool isRootDirRecorded() const;
    // Changes below the sync root may be made: no root is set (nothing lies below it), or the
    // folder at its path is the recorded one. The gate every task step and every change a task
    // makes in the sync folder passes first. Any thread.
    bool mayWriteInRoot() const;
    // The folder at the root's path carries the recorded mark at an older generation: a copy of
    // an earlier state put back in its place (SyncRootIdentity). Cheap, as isRootDirRecorded.
    bool isRootDirOlderCopy() const;
    // The three questions above at once, with one look at the folder: each turn of the sync asks
    // them all.
    enum class RootState { Missing, Replaced, OlderCopy, Recorded };
    RootState rootState() const;
    // The folder found at the start was not the recorded one, or may have been replaced since (it
    // went and came back, or is an older copy now): it is judged again as at a start (the recorded
    // folder may be back, a disk mounted late, a link pointed back), and taken when it is the
    // synced one now; an older copy is merged with the service. Sync thread.
    void judgeRootAgain();
    static bool isFolderExist(const QString& path);
    // The root's generation (SyncRootIdentity) moves on: when the sync starts work after a quiet
    // time, and when it is quiet again after work (once after each start). Sync thread only.
    void syncedStateMoving();
    void syncedStateSettled();
    // Moves the generation of the recorded root on now.
    void advanceRootGeneration();

    // User id, root and spaces from the database; watcher and push channel started on them;
    // recent files loaded.
    void initAtLogin();
    // A desktop.ini of ours that no longer marks a team folder loses its customisation.
    void removeStaleFolderIcons();
    void getTeamSpaces(std::vector<TVGroupInfo>& out) const;
    // A team area was joined: its folder (a free, safe name; renamed on the server when the name
    // had to change), marker, record and push connection.
    int addGroupFolder(qint64 groupId, const std::wstring& name, int role);
    // mode 1: leave on the server first; otherwise local only (the folder stays, unmarked).
    int removeGroup(qint64 groupId, int mode);
    // -5 unknown id; the server's code when the server rename fails; -3 when the local one does.
    int renameGroupFolder(qint64 groupId, const std::wstring& newName, bool onServer);
    void deselectGroup(qint64 groupId);
    // After the user changed the selective sync: the local copies of the folders the user left out
    // go where they are still what was synced (see deleteNonSyncedFolder). The folders the client
    // left out by itself (mount points) are not the user's choice: nothing below them goes.
    void applyExclusions();
    // Removes below |folder| the files recorded as synced that are still what was synced (the
    // re-check of removeLocalFile, through the write gate), never below a folder left out
    // automatically nor on a mount, then the folder when nothing is left in it, and the records
    // below it. Hidden files, files the records do not know and changed files stay.
    int deleteNonSyncedFolder(const QString& folder);

    // Name rules for team folders: a name from the server becomes a folder name only when it is a
    // plain, visible name that every client can store.
    static bool isSafeTeamFolderName(const std::wstring& name);
    // |name| made safe (offending characters replaced, leading dots dropped; a fallback name
    // built from |groupId| when nothing usable is left).
    static std::wstring safeTeamFolderName(const std::wstring& name, qint64 groupId);

private:
    void loadRootIdentity();
    // The recorded identity read again (after the generation moved on).
    void reloadRootIdentity();
    std::shared_ptr<const SyncRootIdentity> recordedIdentity() const;
    // Removes the synced, unchanged files below |folder| (not below |automatic|, nor on a mount);
    // 0, or KD_SYNC_ROOT_LOST when the write gate stopped it.
    int deleteNonSyncedFiles(const QString& folder, const std::vector<std::wstring>& automatic);
    // The folder is removed only when it holds nothing at all.
    void removeFolderIfEmpty(const QString& folder);
    bool writeMarker(const std::wstring& folder, qint64 groupId);
    void decorateTeamArea();
    CPushChannelBase& push();
    IDBAccessor* db() const;
    void removeSpaceLocked(qint64 groupId);

    mutable std::mutex m_mutex;  // guards the root and the records' timestamps for other threads
    qint64 m_userId = 0;
    std::wstring m_root;
    std::map<qint64, SyncSourcer*> m_spaces;
    std::map<qint64, std::unique_ptr<SyncSourcer>> m_records;
    CPushChannelBase* m_push = nullptr;
    FileManage* m_watcher = nullptr;
    // The root's identity as recorded; unset while none is known. Read by the task processor's
    // thread: swapped under the lock.
    std::shared_ptr<const SyncRootIdentity> m_rootIdentity;
    // The folder found at the start (or judged again) is not the recorded one (see
    // SyncRootIdentity), or none was there: nothing is taken until a folder there is judged again.
    std::atomic<bool> m_rootReplaced{false};
    // Work was started since the generation last moved on (or the sync started).
    bool m_syncedStateMoving = true;
};
