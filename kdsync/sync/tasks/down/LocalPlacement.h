#pragma once

// The local-disk work of the download tasks: the cache file a download is written into, the
// placement of a finished download (with conflict copies of what the user changed), the removal
// of a file the server deleted (keeping a dated copy in the cache folder), the removal of a folder
// that became empty, and the shell refresh of a changed path.
//
// Nothing the user may have changed since the last sync is destroyed: a file is removed only while
// it is still the recorded one, replaced only while it is still the recorded old version (size,
// modification time, the inode's change time and the file's identity as compareStamp compares
// them, or MD5 when those cannot tell), and a removed
// file is moved or copied into the cache folder first. Every path is reached without following a
// link below the sync root (platform/base/SafePath.h), and no rename replaces an existing target.
// The answers are task result codes (kdsync/sync/model/TaskResult.h); every change goes through
// the gate of FolderWrites.h, and placing, removing a file and removing a folder answer
// KD_SYNC_ROOT_LOST, having done nothing, while the sync folder is not the recorded one.
//
// Paths are absolute with '/' separators; folder paths end in '/'. Dates and times in the names
// are local and come from the process clock (platform/base/clock.h).

#include <QString>
#include <QtGlobal>

#include <string>

#include "kdsync/kdsync_global.h"
#include "kdutils/FileMetaInfo.h"
#include "kdutils/PathTransHelper.h"

// out := |cacheDir| + the 32 lower-case hex digits of the MD5 of the record's absPath, lower-cased
// per UTF-16 unit and taken as UTF-16LE bytes, followed by the bytes of its md5 text. The same
// record (in any letter case of its path) always names the same cache file.
KDSYNC_EXPORT void getCacheFilePath(const FileMetaInfo& record, const std::wstring& cacheDir,
                                    std::wstring& out);

// True when the record's cache file in the cache folder of SyncSourcerManager is a regular file.
KDSYNC_EXPORT bool isInCache(const FileMetaInfo& record);

// Moves the finished download |source| to target.absPath. A file already there is the old version
// |old| when |pendingDelete| is true: it is deleted while it is still that version, kept when it
// holds the new content already, and renamed aside as a conflict copy otherwise; when
// |pendingDelete| is false it is kept when it equals the target and renamed aside otherwise. A
// folder there (one the user put in the place of a file) is renamed aside as a conflict copy.
// Missing folders are created. When the target holds the new content in the end, the source is
// removed if it lies in a cache folder.
// 0 placed or already there; -19 the source is missing; -3 blocked (logged); -28 the space root
// (empty for an unknown space) is gone.
KDSYNC_EXPORT int placeDownloadedFile(const std::wstring& source, const FileMetaInfo& target,
                                      const std::wstring& spaceRoot, bool pendingDelete,
                                      const FileMetaInfo& old);

// |base| + |tag| + "." + |extension| (without the dot part when |extension| is empty), with |base|
// shortened, whole characters off its end, so that the name takes at most kMaxNameBytes; an
// extension too long to leave room for the tag is shortened the same way.
KDSYNC_EXPORT std::wstring nameWithin(const std::wstring& base, const std::wstring& tag,
                                      const std::wstring& extension);

// The name of a conflict copy: nameWithin(|baseName|, "(冲突yyyy-MM-dd hh-mm-ss)", |extension|);
// the time is now.
KDSYNC_EXPORT std::wstring conflictName(const std::wstring& baseName, const std::wstring& extension);

// Renames |path| within its folder to conflictName(|baseName|, |extension|). 0 renamed; -3 not
// renamed (target exists, rename refused, or a name part that holds '/' or NUL).
KDSYNC_EXPORT int renameAsConflict(const QString& path, const std::wstring& baseName,
                                   const std::wstring& extension);
// The same for an item whose name is split at its last '.', as a file's record splits it (a
// trailing '/' of a folder path is ignored).
KDSYNC_EXPORT int renameAsConflict(const std::wstring& path);

// Removes the file |path| that the server deleted, while its modification time is still |mtime|
// and, when the inode's change time is not |changeTime| or the file is not |identity| (either not
// known), its MD5 still |tag|.
// With |moveAside| it first goes to |backupDir| + "yyyy-MM-dd/" + nameWithin(the name up to its
// last '.', "(deleted " + |tag| + ")", the text after it); when it cannot be moved there
// it is copied there and then deleted. |rel| := the kept copy's path below |backupDir|.
// 0 removed (without |moveAside|) or already gone; -4 changed since the last sync, kept; -18 moved
// into the backup folder (or copied and deleted); -20 copied into the backup folder, the file itself
// still there; -3 nothing possible, the file kept.
KDSYNC_EXPORT int removeLocalFile(const std::wstring& path, const std::string& tag, qint64 mtime,
                                  const std::wstring& backupDir, bool moveAside, std::wstring& rel,
                                  qint64 changeTime = 0, const FileIdentity& identity = FileIdentity());

// Empties the cache folder |cacheDir| of what downloads left behind, but keeps the dated folders
// ("yyyy-MM-dd") that hold the kept copies of removed files: those are the user's data, and the
// sync root's mark (see SyncRootIdentity). Links are
// removed as links, never followed. 0, or the errno of the first failure (the rest is still tried).
KDSYNC_EXPORT int emptyCacheFolderKeepingCopies(const std::wstring& cacheDir);

// What keeps a folder that removeEmptyLocalFolder did not remove.
enum class FolderKeptFor {
    Unknown,      // an entry inside could not be looked at, or the removal failed
    NeverSynced,  // only what the client never syncs and never destroys: programs' work files
                  // (kdfs::isWorkFileName) and links, also in subfolders that hold nothing else
    UsersItems,   // a file or folder of the user's that the local pass takes up (an empty
                  // subfolder too)
};

// Removes the folder |path| when it holds nothing but the folder's own settings files that never
// take part in syncing (isExceptFile: desktop.ini, .DS_Store, the team marker, ...); those are
// deleted with it. A program's work file (kdfs::isWorkFileName) keeps the folder, as any other
// file does. 0 removed or already gone; -3 not removed (a subfolder, another file or an
// unreadable entry inside, or a failure), and then |keptFor| (when given) says what kept it.
KDSYNC_EXPORT int removeEmptyLocalFolder(const std::wstring& path, FolderKeptFor* keptFor = nullptr);

// Raises the shell's action stamp and asks the file manager to show |path| again when it lies
// under |syncRoot|. True when the file manager was told.
KDSYNC_EXPORT bool refreshShellItem(const std::wstring& path, const std::wstring& syncRoot);
