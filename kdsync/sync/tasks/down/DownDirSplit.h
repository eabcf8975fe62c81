#pragma once

// The split of a folder move or rename that could not be done on the disk into removals of the
// old tree and a fresh creation of the new one.

#include <QtGlobal>

#include <deque>
#include <string>

#include "kdsync/kdsync_global.h"

class ITask;

// From the records at and under |oldPath|: |front| gets the removals, files first, then the
// folders from the deepest up, so that every folder is empty when its turn comes (each file is
// kept in the cache folder by its delete); |back| gets the creations at |newPath|, folders
// parents first, then the files, which find their kept copies again instead of downloading.
// The folder itself takes the name of |newPath| and, when |newParentId| is not null, that parent.
// Only records in sync take part: unfinished local work stays where it is. New paths longer than
// the path limit get no creation. Returns 0, or the database's result when the records cannot be
// read (nothing is split then).
KDSYNC_EXPORT int splitFolderRelocation(qint64 groupId, const std::wstring& oldPath,
                                        const std::wstring& newPath, const qint64* newParentId,
                                        std::deque<ITask*>& front, std::deque<ITask*>& back);
