#pragma once

// Why a task step's local work failed, in the system's own words (an errno): the write gate notes
// every change in the sync folder that failed, the uploads note a file they could not read, and
// the task processor takes the note of a step that failed, so that the user is told the true
// reason (todoReasonOf in TaskResult.h). One note per thread: a step runs on one thread.

#include <QString>

#include "kdsync/kdsync_global.h"

namespace localfailure {

// Notes that a local operation of this thread failed with |err|. What caused a failure (no
// permission, a read-only disk, no room, a file in use) is kept over what followed from it (a
// folder that could not be made is missing for the move into it, a move across disks is done as a
// copy): the first cause noted stands, else the first failure. 0 and the write gate's refusal of a
// folder that is not the recorded one (which the processor handles as such) are not noted.
KDSYNC_EXPORT void note(int err);
// The file at |path| was to be read and could not be: notes why it cannot be opened for reading,
// when it cannot.
KDSYNC_EXPORT void noteUnreadable(const QString& path);
// The failure noted on this thread since the last take, forgotten; 0 when none.
KDSYNC_EXPORT int take();

}  // namespace localfailure
