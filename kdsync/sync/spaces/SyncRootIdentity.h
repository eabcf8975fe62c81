#pragma once

// Which folder the records of the last sync describe. A path alone does not say it: a disk not
// mounted at its mount point, or a sync folder deleted and made again, leaves an empty folder of
// the same name, and comparing that folder with the records would delete everything on the service.
//
// The identity recorded with the database for a user:
// - the file system's type (statfs), its device and the folder's inode number;
// - a mark: a token written when the identity is recorded (a new one each time), kept in two
//   places so that every file system can hold it: the extended attribute "user.tervio.root" of
//   the folder, and the file ".root-mark" in the folder's cache folder ".tervio.cache" (which the
//   engine keeps out of sync). FAT and exFAT disks, FUSE mounts and NFS keep only the file. The
//   mark is random but for its last digits, which tie it to the account it was written for (see
//   markOwner): another account's client on this computer, which has no records of this folder,
//   still knows it for a folder it must not take.
// A folder is the recorded one when
// - the mark was recorded: the folder carries the same mark in either place. Device numbers change
//   between boots (disks enumerated in another order; btrfs and network mounts get theirs at mount
//   time), a folder made again after a delete is often given the freed inode number (ext4), and
//   the folder copied onto another file system at the same path (a tmpfs, a FUSE mount of it)
//   carries its mark along, so none of these is compared where a mark is kept. A mark travels
//   with a rename of the folder and with a copy of it.
// - no mark could be kept: the file system type is the same, and device and inode, when the file
//   system keeps inode numbers (the local disk file systems and tmpfs); on the others nothing is
//   compared while the sync runs, and at the start the folder is only taken as below.
//
// At the start of the sync, a folder without a usable recorded identity (none recorded by an
// earlier version, an unreadable value, or one without a mark that no inode number can confirm)
// is taken only when it shows that it is the synced one: it carries a mark as this client writes
// them (attribute or mark file), or most of a sample of the synced files (the first few hundred
// in path order) are there with their recorded sizes. A cache folder alone, an empty or foreign
// mark file, a few files or folders of recorded names do not count. With nothing synced to compare
// it with, any folder is taken. Otherwise it counts as replaced: it is not compared with the
// records, and the user is told. A folder whose mark was written for another account is never
// taken: it is another client's sync folder.
//
// The identity is recorded by a new login (the folder chosen in the login wizard), by a move of
// the sync folder in the preferences, and at a start that takes the folder found.
//
// A copy of the folder carries its mark, so a mark alone does not tell an older copy put back in
// the folder's place from the folder the records describe. Both carriers of the mark also hold a
// generation ("<mark>:<generation>"), recorded with the identity too, which moves on whenever the
// synced state does: when the sync starts work after a quiet time, and again when it is quiet
// after work (once after each start). The folder is written first, then the records, and the
// records move on only when every carrier of the mark took the new generation (a full disk may
// take the attribute but not the mark file), so the folder never shows an older generation than
// the records but for a copy. At the start of the sync a folder with the recorded mark whose
// generation (the highest of the carriers: a carrier that lags behind is one a write did not
// reach, as an earlier version left the mark file on a full disk) is below the recorded one is an
// older copy: it is not compared with the records but merged with the service (see
// SyncRootMerge.h). A folder marked by an earlier version carries no generation; so does every
// folder on a disk where no mark can be kept, which is never judged an older copy.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "kdsync/kdsync_global.h"

class IDBAccessor;

struct KDSYNC_EXPORT SyncRootIdentity {
    qint64 fsType = 0;
    quint64 device = 0;
    quint64 inode = 0;
    // The file system keeps inode numbers across mounts.
    bool inodesKept = false;
    // The mark; empty when the file system keeps no extended attributes.
    QByteArray mark;
    // The generation the folder was last given (0: none, recorded by an earlier version).
    qint64 generation = 0;

    QString toText() const;
    static bool fromText(const QString& text, SyncRootIdentity& out);
};

// What a folder shows now; nothing is written.
struct KDSYNC_EXPORT SyncRootLook {
    bool exists = false;
    qint64 fsType = 0;
    quint64 device = 0;
    quint64 inode = 0;
    bool inodesKept = false;
    // The file system keeps extended attributes; |mark| is the folder's (empty: none).
    bool marksKept = false;
    QByteArray mark;
    // The mark file in the cache folder (empty: none), and whether the cache folder is there.
    QByteArray fileMark;
    bool cacheFolder = false;
    // The generations the attribute and the mark file carry with their marks (0: none).
    qint64 markGeneration = 0;
    qint64 fileMarkGeneration = 0;
};

// How the folder at the sync root's path stands to the records of the last sync.
enum class SyncRootStanding {
    Missing,    // no folder there
    Recorded,   // the recorded folder
    Adoptable,  // may be taken: no usable identity recorded but the folder shows it is the synced one,
                // or nothing synced (a folder marked for another account never is)
    Replaced,   // another folder: it is not compared with the records
    OlderCopy,  // the recorded folder's mark with an older generation: merged, not compared
};

namespace kdrootid {

KDSYNC_EXPORT SyncRootLook look(const QString& folder);
// Whether |now| is still the folder |recorded| describes.
KDSYNC_EXPORT bool isSameFolder(const SyncRootIdentity& recorded, const SyncRootLook& now);
// Whether the file system of that type keeps inode numbers across mounts.
KDSYNC_EXPORT bool keepsInodes(qint64 fsType);

// The generation |now| shows for the mark of |recorded|: the highest of the carriers that hold
// that mark (one behind the other is a write the disk did not take; a copy shows its age in every
// carrier it kept); 0 when none does.
KDSYNC_EXPORT qint64 folderGeneration(const SyncRootIdentity& recorded, const SyncRootLook& now);

// Gives |folder| a new mark for the account |userId| (attribute and mark file, creating the cache
// folder) at generation 1 and returns its identity; false when it is not a folder. A folder where
// neither can be written keeps no mark.
KDSYNC_EXPORT bool stamp(const QString& folder, qint64 userId, SyncRootIdentity& out);
// Moves the generation of the recorded folder |folder| on: written into its marks first, then
// recorded. 0; -3 when the folder is not the recorded one or a carrier of its mark did not take
// the new generation (the records keep the one the folder still shows); nothing is done for an
// identity without a mark.
KDSYNC_EXPORT int advance(IDBAccessor* db, qint64 userId, const QString& folder);

// The identity recorded for |userId|: 0, -63 when none is recorded, -64 when the database failed.
KDSYNC_EXPORT int load(IDBAccessor* db, qint64 userId, SyncRootIdentity& out);
KDSYNC_EXPORT int save(IDBAccessor* db, qint64 userId, const SyncRootIdentity& identity);
// Stamps |folder| and records its identity for |userId|: 0, -3 when it is not a folder.
KDSYNC_EXPORT int record(IDBAccessor* db, qint64 userId, const QString& folder);

// How |folder| stands to the records of |userId| (see above); nothing is written.
KDSYNC_EXPORT SyncRootStanding judge(IDBAccessor* db, qint64 userId, const QString& folder);

// Whose sync folder a mark says it is.
enum class MarkOwner {
    None,     // not a mark this client writes (empty, or foreign)
    Unknown,  // one of this client's, written by an earlier version, which tied marks to no account
    This,     // written for the account asked about
    Another,  // written for another account
};
KDSYNC_EXPORT MarkOwner markOwner(const QByteArray& mark, qint64 userId);
// Whether |now| carries, in either place, a mark written for another account than |userId|.
KDSYNC_EXPORT bool markedForAnotherAccount(const SyncRootLook& now, qint64 userId);

// A login chose |folder| as the sync folder. When the login kept the records of the last sync and
// they describe another folder than this one (judged on the folder as found, before anything of
// the client is made in it), what was synced is forgotten (the settings stay): the folder is
// filled from the service and its own files are added, nothing is deleted for what the folder
// lacks. Then the folder is made where missing, with its cache folder, and its identity recorded.
// A folder marked for another account is left as it is (the login refuses it first; see
// otherAccountsFolderProblem). True when the records were forgotten.
KDSYNC_EXPORT bool adoptAtLogin(IDBAccessor* db, qint64 userId, const QString& folder, bool recordsKept);

// A sync folder may not lie inside another client's sync folder nor hold one: each client would
// upload the other's files into its own account, and a remove on one account's service would
// reach the other's through the files they share. Another client's folder is one that carries a
// mark as stamp writes them (the attribute or the mark file).
struct KDSYNC_EXPORT NestedSyncFolder {
    QString path;         // the other client's folder (ending in '/'); empty: none found
    bool around = false;  // it lies inside the folder looked at (else above it)
};
// Limits of the look inside a folder: its subfolders down to this depth, at most this many.
constexpr int kNestedSearchDepth = 4;
constexpr int kNestedSearchFolders = 5000;
// Another client's sync folder above |folder| (which need not exist; links resolved), or inside
// it within the limits above (links not followed). |folder| itself is not looked at: it may be
// this client's own folder, chosen again (otherAccountsFolderProblem tells whose it is).
KDSYNC_EXPORT NestedSyncFolder findNestedSyncFolder(const QString& folder);
// Why |folder| cannot be a sync folder, for the user; empty when it can (|english|: for stderr).
KDSYNC_EXPORT QString nestedSyncFolderProblem(const QString& folder, bool english = false);
// Why |folder| cannot be the sync folder of the account |userId| that just logged in: it is
// another client's, marked for another account. Each client would upload the other's files into
// its own account and write its own mark over the other's, which then stops syncing. Empty when
// it can (a folder of this account's, chosen again, or one without a mark).
KDSYNC_EXPORT QString otherAccountsFolderProblem(const QString& folder, qint64 userId, bool english = false);

}  // namespace kdrootid
