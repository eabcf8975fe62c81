#pragma once

// Server moves that wait for the local pass. A file the service moved or renamed is moved the same
// way here; when it is not at its recorded place, the move falls back to dropping the record and
// downloading the file at its new place. When the file or its folder was renamed or moved here
// (another folder may have taken the folder's name since) and the local pass has not yet compared
// that change, the fallback would leave the file twice: downloaded at the service's place, and
// uploaded again from where it is now, as the fallback dropped its record. So such a move waits:
// the task is given up without touching anything, the loop runs the local pass before the next
// server pass (the move here goes to the service and the records follow it), and the server pass
// after it plans what is left from the file's new place.
//
// A file the user removed here while another device moved it is not found by that local pass: its
// remove is not sent (the service's copy is kept, as without the wait), and the server pass after
// it falls back as before, bringing the file down at its new place.
//
// The wait is bounded: a file's move waits at most once until the loop next finds everything
// synced, and only while the folder has changes no local pass has compared; otherwise the move
// falls back as before.
//
// The loop (sync thread) owns it and installs it for the tasks, which ask from the processor's
// thread; the local pass asks from the loop's thread.

#include <QtGlobal>

#include <mutex>
#include <set>

#include "kdsync/kdsync_global.h"

class FileManage;

class KDSYNC_EXPORT LocalFirst {
public:
    // The loop: the watcher whose changes count (null: none count) and the watcher's stamp of the
    // last local pass (0: changes are not compared yet).
    void setWatcher(FileManage* watcher);
    void setComparedStamp(qint64 stamp);

    // A task: true when the server move of file |id|, missing at its recorded place here, waits
    // for the local pass (then the task gives up and the loop runs the local pass first).
    bool deferMove(qint64 id);
    // The local pass: true when the server move of file |id| waited since the loop was last
    // settled (its remove here is not sent).
    bool moveWaited(qint64 id) const;

    // The loop: a local pass is wanted before the next server pass.
    bool isLocalPassWanted() const;
    // The loop: the wanted local pass has run (or had nothing to compare).
    void localPassDone();
    // The loop found everything synced: every file may wait again.
    void settled();

    // The instance the tasks ask (null: no move waits). Not owned.
    static void install(LocalFirst* instance);
    static void uninstall(LocalFirst* instance);
    static LocalFirst* installed();

private:
    mutable std::mutex m_mutex;
    FileManage* m_watcher = nullptr;
    qint64 m_compared = 0;
    bool m_wanted = false;
    std::set<qint64> m_waited;  // files whose move waited since the loop was last settled
};
