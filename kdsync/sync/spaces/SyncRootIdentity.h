#pragma once

// Which folder the records of the last sync describe. A path alone does not say it: a disk not
// mounted at its mount point, or a sync folder deleted and made again, leaves an empty folder of
// the same name, and comparing that folder with the records would delete everything on the service.
//
// The identity recorded with the database for a user:
// - the file system's type (statfs), its device and the folder's inode number;
// - a mark: a random token in the extended attribute "user.tervio.root" of the folder, written
//   when the identity is recorded (a new one each time).
// A folder is the recorded one when the file system type is the same and
// - the mark was recorded: the folder carries the same mark. Device numbers change between boots
//   (disks enumerated in another order; btrfs and network mounts get theirs at mount time) and a
//   folder made again after a delete is often given the freed inode number (ext4), so neither is
//   compared where a mark can be kept. A mark travels with a rename of the folder.
// - no mark could be kept (no extended attributes there): device and inode, when the file system
//   keeps inode numbers (the local disk file systems and tmpfs). On the others (FAT, exFAT, FUSE,
//   SMB, NFS and unknown ones) nothing is compared: it can never trip at start, and a folder that
//   disappeared is still found missing.
//
// The identity is recorded by a new login (the folder chosen in the login wizard) and by a move
// of the sync folder in the preferences; a database of an earlier version gets it at the next
// start of the sync, for the folder found then.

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
};

namespace kdrootid {

KDSYNC_EXPORT SyncRootLook look(const QString& folder);
// Whether |now| is still the folder |recorded| describes.
KDSYNC_EXPORT bool isSameFolder(const SyncRootIdentity& recorded, const SyncRootLook& now);
// Whether the file system of that type keeps inode numbers across mounts.
KDSYNC_EXPORT bool keepsInodes(qint64 fsType);

// Gives |folder| a new mark and returns its identity; false when it is not a folder.
KDSYNC_EXPORT bool stamp(const QString& folder, SyncRootIdentity& out);

// The identity recorded for |userId|: 0, -63 when none is recorded, -64 when the database failed.
KDSYNC_EXPORT int load(IDBAccessor* db, qint64 userId, SyncRootIdentity& out);
KDSYNC_EXPORT int save(IDBAccessor* db, qint64 userId, const SyncRootIdentity& identity);
// Stamps |folder| and records its identity for |userId|: 0, -3 when it is not a folder.
KDSYNC_EXPORT int record(IDBAccessor* db, qint64 userId, const QString& folder);

// A login chose |folder| as the sync folder. When the login kept the records of the last sync and
// they describe another folder than this one, what was synced is forgotten (the settings stay): the
// folder is filled from the service and its own files are added, nothing is deleted for what the
// folder lacks. Then the folder's identity is recorded. True when the records were forgotten.
KDSYNC_EXPORT bool adoptAtLogin(IDBAccessor* db, qint64 userId, const QString& folder, bool recordsKept);

}  // namespace kdrootid
