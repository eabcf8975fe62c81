#pragma once

// A sync folder taken without its history is merged with the service, never compared with the
// records: a folder taken without a usable recorded identity (by its files or by a mark of this
// client), and an older copy of the recorded folder put back in its place (SyncRootIdentity).
// Comparing such a folder would remove on the service whatever it lacks and upload its older
// files over newer versions. The merge is noted with the records before the folder is taken, so
// that a merge cut short by the end of the client goes on at the next start, and the note goes
// after one local pass that merged the whole folder; ordinary comparing resumes then.
//
// What a merging local pass does with what it finds (FolderMerge.h carries it out):
// - a recorded file or folder missing in the folder: its records are forgotten, and the server
//   pass brings it back into the folder; nothing is removed on the service;
// - a file that differs from its record: its record is forgotten, and the server pass places the
//   service's version beside it, the folder's file renamed aside as a conflict copy (which is then
//   uploaded as a file of its own). In a folder taken without a usable identity a file written
//   after it was last synced is the user's edit and is uploaded as such; in an older copy every
//   such file is older than what was synced after the copy was made;
// - files and folders the records do not know, moves and renames: uploaded as usual.

#include <QtGlobal>

#include "kdsync/kdsync_global.h"

class IDBAccessor;
enum class SyncRootStanding;

enum class SyncRootMerge {
    None = 0,
    NoIdentity = 1,  // taken without a usable recorded identity
    OlderCopy = 2,   // an older copy of the recorded folder
};

namespace kdrootid {

// The merge noted for |userId|; a note that cannot be read counts as a merge without identity.
KDSYNC_EXPORT SyncRootMerge pendingMerge(IDBAccessor* db, qint64 userId);
// Notes a merge (an older copy outweighs a merge without identity noted before); None clears the
// note. 0, or the database's error.
KDSYNC_EXPORT int noteMerge(IDBAccessor* db, qint64 userId, SyncRootMerge merge);
// Notes the merge a folder of that standing is taken with, before it is taken: an older copy, or
// a folder taken without a usable identity while synced files are recorded. 0 when none is due.
KDSYNC_EXPORT int noteMergeFor(IDBAccessor* db, qint64 userId, SyncRootStanding standing);

}  // namespace kdrootid
