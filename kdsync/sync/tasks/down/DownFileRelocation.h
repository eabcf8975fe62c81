#pragma once

// What the file move and rename tasks share: the move on the disk and the split into a delete
// and an add when the move cannot be done there.

#include <QtGlobal>

#include <deque>
#include <string>

#include "kdsync/kdsync_global.h"

class ITask;

// Moves the file |oldPath| to |newPath| (links on the way not followed, an existing target never
// replaced). Only a plain file is moved: a folder or link that took the file's place is not.
// 0, or -17 (split the task) when the file cannot be moved; -28 (give the task up, nothing
// touched) when the move of file |id| waits for the local pass (LocalFirst.h).
KDSYNC_EXPORT int relocateLocalFile(qint64 id, const std::wstring& oldPath, const std::wstring& newPath);

// The split: a delete of |oldPath| in |front| (the intact file goes into the cache folder as a
// kept copy) and an add of the file at |newPath| in |back| (which finds that copy again instead of
// downloading), with the name of |newPath| and, when |newDirId| is not null, that folder. Built from
// the file's record; when the record cannot be read nothing is split (the file stays where it is
// and the next passes compare it again) and the database's result is returned; else 0.
KDSYNC_EXPORT int splitFileRelocation(qint64 groupId, qint64 id, qint64 version, const std::wstring& oldPath,
                                      const std::wstring& newPath, const qint64* newDirId,
                                      std::deque<ITask*>& front, std::deque<ITask*>& back);
