#pragma once

// An item moved from one space into another (the personal space and a team area, or two team
// areas) is seen as a delete in the space it left and an add in the space it went to. The service
// cannot move between spaces, and the deletes of a pass run before its adds: left alone, the old
// copy would be removed before the new one is stored, and for good when the other space refuses
// the add. So the delete waits: it is held back while its item appears as an add, or as a refused
// item, in another space, and goes with a later pass once the new copy is stored there.
// Likewise an item renamed or moved within its space to a name or path the service refuses
// stays on the service as it was while the new name cannot go up.

#include <QtGlobal>

#include <functional>
#include <string>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/PathRanges.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"

struct KDSYNC_EXPORT HeldDeletes {
    int count = 0;             // deletes taken out of the list
    bool waitsForAdd = false;  // one of them waits for an add of this pass (not a refused item)
};

// Takes out of |descs| every file or folder delete whose item lies in another space as an add
// of |descs| or as one of the refused items |refusedFolders| and |refusedFiles|: a folder of the
// same name, or a file of the same name that may be the same (mayBeSameFile: size, creation and
// modification time, and no other identity); or whose item lies in its own space as a refused
// item (a folder in the same parent or of the same name, a file that may be the same). |spaceOf|
// tells the space of a path.
KDSYNC_EXPORT HeldDeletes holdDeletesOfMovedItems(UploadTaskList& descs, const FolderList& refusedFolders,
                                                  const FileList& refusedFiles,
                                                  const std::function<qint64(const std::wstring&)>& spaceOf);
