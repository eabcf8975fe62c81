#pragma once

// The removes of local passes that would empty a space (MassRemovalRule), held back until the
// user answers: removed on the service too, once, for the removes the user was told of; or kept
// there, the records of the held removes whose files are still missing forgotten so that the
// server pass brings those files back into the folder (nothing is deleted on either side, and a
// file written again at a held path stays as it was written).
//
// A delete is judged as a whole, however many passes it spans: the removes that went earlier in
// the same run of deletes (passes with removes no more than kRunGapMs apart, for at most
// kRunMaxMs) count with those of the pass, against the space's records as they stood before the
// run began. The run is kept in the local database as its removes go, so that a restart within
// the run judges the next removes with it. A pass taken while the folder still changes (a delete
// may be under way) sends none of the removes it would judge: they wait for a pass of the quiet
// folder, or for the next such pass when that finds no remove the one before it had not (the
// deletes have ended, the folder changes for other reasons), but no longer than the longest wait
// (TERVIO_REMOVE_MAX_WAIT_MS, else kMaxRemoveWaitMs) from the first pass that found them: then
// they go, judged with every remove found so far in their run, so that a program that keeps
// deleting files in the folder holds no other delete back for long. The files a pass moves or
// renames are not removed with their folder. Once a space is held, every remove of it stays held,
// pass after pass, until the user answers or nothing is missing any more: a file put back leaves
// the held set, one still missing stays in it, and a restore that stops half-way removes nothing.
// The user is told again whenever the held removes cover more files than before, and once more
// when nothing is held any more. The held spaces are kept in the local database, so a restart
// holds them still (and tells the user again).
//
// Lives on the sync thread.

#include <QtGlobal>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/MassRemoval.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"

class IDBAccessor;

class KDSYNC_EXPORT HeldRemovals {
public:
    // Removes of passes closer than this belong to one run of deletes...
    static constexpr qint64 kRunGapMs = 60000;
    // ...which lasts at most this long from its first remove: a program that deletes a synced
    // file now and then, all day long, never makes a run that empties the space.
    static constexpr qint64 kRunMaxMs = 600000;
    // The longest a remove waits for the folder to go quiet. An `rm -rf` of 300,000 files takes a
    // few seconds on a local disk: a delete many times slower still ends within it.
    static constexpr qint64 kMaxRemoveWaitMs = 120000;

    // |clock|: milliseconds of a monotonic clock (null: the process's, kdclock::monotonicMs). The
    // run kept in the database is dated by the wall clock (kdclock::systemMs).
    explicit HeldRemovals(const MassRemovalRule& rule = MassRemovalRule(),
                          std::function<qint64()> clock = {});

    // Takes the held removes out of |descs| (adds, edits, moves and renames stay, and so do the
    // removes the user allowed), and of a pass taken while the folder still changes (|settled|
    // false) the removes that wait. Carries out the answers "keep" with what this pass found
    // missing (call it while no task runs). The spaces held now of which the user is to be told:
    // newly held, held still after a restart, or held with removes that now cover more files.
    std::vector<SpaceRemovals> hold(UploadTaskList& descs, IDBAccessor* db, bool settled = true);
    // The last hold took out removes that wait for a pass of the quiet folder, or left an answer
    // "keep" for one.
    bool removesWait() const { return m_removesWait; }
    // The spaces the last hold no longer holds: their files are back, or "keep" was carried out.
    const std::vector<qint64>& released() const { return m_released; }
    // The last hold forgot records ("keep"): the server pass is to look at the spaces again.
    bool restored() const { return m_restored; }
    // The user's answer for the space's held removes; one for a space that holds nothing now
    // changes nothing. "remove" allows the removes the user was last told of.
    void answer(qint64 spaceId, bool removeOnService, IDBAccessor* db);
    bool isHeld(qint64 spaceId) const { return m_held.count(spaceId) != 0; }

    // The database keys of a user's held spaces and of the runs of deletes going on.
    static QString storeKey(qint64 userId);
    static QString runKey(qint64 userId);

private:
    struct Held {
        UploadTaskList latest;  // the removes held by the latest pass
        // What the user was last told: the space's recorded files and the removed ones, both with
        // the files that removes of the run sent before it was held (earlierFiles).
        qint64 recordedFiles = 0;
        qint64 removedFiles = 0;
        qint64 earlierFiles = 0;
        bool told = false;  // the user was told in this run of the client
        // The paths of the removes the user was last told of (folders ending in '/', sorted).
        std::vector<std::wstring> toldPaths;
    };
    // The held spaces of the database's current user, read once per user.
    void load(IDBAccessor* db);
    void save(IDBAccessor* db);
    void loadRun(IDBAccessor* db);
    void saveRun(IDBAccessor* db);
    // Ends the runs whose latest removes came longer than kRunGapMs before |now|, or that began
    // longer than kRunMaxMs before it; whether any ended.
    bool endRuns(qint64 now);
    // Which of |removes| wait, by index: of a pass taken while the folder still changes, those
    // found less than the longest wait ago, unless the deletes have ended (see above).
    std::vector<bool> waitForQuiet(const UploadTaskList& removes, bool settled, qint64 now);
    bool isAllowed(const UploadTaskDesc& d) const;
    // Counts the files that the held removes of |held| (those of the latest pass) cover, and the
    // space's recorded files, as the user is told them; whether the numbers changed (unchanged
    // when the records cannot be read).
    bool recount(qint64 spaceId, Held& held, IDBAccessor* db);
    // Carries out the answer "keep" for |removes|, the space's removes this pass found: their
    // records go.
    void restore(qint64 spaceId, const UploadTaskList& removes, IDBAccessor* db);

    MassRemovalRule m_rule;
    std::function<qint64()> m_clock;
    qint64 m_maxWaitMs = kMaxRemoveWaitMs;
    qint64 m_user = -1;
    std::map<qint64, Held> m_held;
    // The runs of deletes going on: by space, the recorded files their removes covered so far,
    // when the latest of them came and when the first.
    EarlierRemovals m_runRemoved;
    std::map<qint64, qint64> m_runLastAt;
    std::map<qint64, qint64> m_runStartAt;
    // The removes (space, path) that the last pass taken while the folder changed left waiting,
    // with the time a pass first found each.
    std::map<std::pair<qint64, std::wstring>, qint64> m_waiting;
    bool m_removesWait = false;
    std::vector<qint64> m_released;
    bool m_restored = false;
    // Answered "remove": these removes (by path, folders ending in '/', sorted) go with the next pass.
    std::map<qint64, std::vector<std::wstring>> m_allowed;
    // Answered "keep": by space, when; carried out by the next pass of the quiet folder (or the
    // first pass after the longest wait).
    std::map<qint64, qint64> m_restore;
};
