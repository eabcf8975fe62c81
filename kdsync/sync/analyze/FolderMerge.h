#pragma once

// The upload analysis of a folder taken without its history (SyncRootMerge.h), which is merged
// with the service instead of compared with the records. Pure: it reads the list it is given.

#include <functional>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"

// Takes out of |descs| what would undo the service's side from the folder's older or partial
// view, and returns it: every file and folder remove, and every edit for which |editIsTheUsers|
// is false. The records of what is returned are to be forgotten, so that the server pass brings
// those files back (an edited file is kept beside the service's version as a conflict copy).
// Adds, moves, renames and the remaining edits stay.
KDSYNC_EXPORT UploadTaskList
takeOutForMerge(UploadTaskList& descs, const std::function<bool(const UploadTaskDesc&)>& editIsTheUsers);
