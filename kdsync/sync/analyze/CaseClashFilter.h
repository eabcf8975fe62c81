#pragma once

// Names that differ only in letter case. The service's other clients cannot hold two such names
// in one folder, so of each group only the first in path order is uploaded.

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/PathRanges.h"

// Moves every folder or file whose name equals (letter case ignored) that of an earlier entry of
// the same folder from |folders| and |files| into |clashFolders| and |clashFiles| (appended),
// together with everything below such a folder. Folders come before files, so a file never
// displaces a folder. Both lists sorted with kd::pathLess.
//
// The moved entries were seen but are not uploaded: their paths belong to the analyzer's unknown
// paths, so that a recorded entry there is not deleted on the service.
KDSYNC_EXPORT void filtLocalObjWithCaseClash(FolderList& folders, FileList& files, FolderList& clashFolders,
                                             FileList& clashFiles);
