#pragma once

// When the local pass runs: a change in the sync folder is acted on once the folder has been
// quiet for the settle time, so that a delete, a copy or a write that takes several seconds is
// compared as a whole (an `rm -rf` over many folders is one delete, a file written slowly goes up
// once, complete). A folder that never goes quiet is still compared at the latest the longest
// wait after the first change the engine noticed; such a pass is forced: it may upload, but the
// removes it finds wait for a pass of the quiet folder (HeldRemovals). A pass asked for without a
// change (after an answer, an error, "sync now", or removes that wait) runs once the folder is
// quiet: at once when it has been for the settle time.
//
// Lives on the sync thread: the loop asks it at every turn. The settle time comes from the
// environment variable TERVIO_LOCAL_SETTLE_MS when set, else kDefaultSettleMs; the longest wait
// from TERVIO_LOCAL_MAX_WAIT_MS, else kMaxWaitMs.

#include <QtGlobal>

#include <functional>

#include "kdsync/kdsync_global.h"

class FileManage;

class KDSYNC_EXPORT LocalSettle {
public:
    static constexpr qint64 kDefaultSettleMs = 3000;
    static constexpr qint64 kMaxWaitMs = 30000;

    // |clock|: milliseconds of a monotonic clock (null: the steady clock).
    explicit LocalSettle(std::function<qint64()> clock = {});

    // The quiet time a change waits for (0: a change is acted on at the next turn); a negative
    // value sets the default back.
    void setSettleMs(qint64 ms);
    qint64 settleMs() const { return m_settleMs; }
    // The longest wait of a change in a folder that does not go quiet; a negative value sets the
    // default back.
    void setMaxWaitMs(qint64 ms);
    qint64 maxWaitMs() const { return m_maxWaitMs; }

    enum class Turn {
        Idle,      // nothing waits for the local pass
        Settling,  // a change waits for the folder to be quiet
        Due,       // the local pass runs now, the folder quiet
        Forced,    // the local pass runs now while the folder still changes: its removes wait
    };
    // One turn of the loop. |changed|: the watcher saw a change since the last turn; |wanted|: a
    // local pass is waiting (a change not yet compared, or a pass asked for).
    Turn turn(bool changed, bool wanted);
    // The same for |watcher|: |passStamp| is the loop's stamp of its last local pass, which takes
    // the watcher's stamp when the pass is due.
    Turn turn(FileManage& watcher, qint64& passStamp);

private:
    std::function<qint64()> m_clock;
    qint64 m_settleMs = kDefaultSettleMs;
    qint64 m_maxWaitMs = kMaxWaitMs;
    qint64 m_seenStamp = 0;   // the watcher's stamp at the last turn (0: not looked yet)
    bool m_changing = false;  // changes were seen since the last pass
    bool m_changed = false;   // a change was ever seen (m_lastChange holds its time)
    qint64 m_firstChange = 0;
    qint64 m_lastChange = 0;
};
