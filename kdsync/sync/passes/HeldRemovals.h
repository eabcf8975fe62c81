#pragma once

// The removes of local passes that would empty a space (MassRemovalRule), held back until the
// user answers: removed on the service too, once, for the removes held at the answer; or kept
// there, the records of the held removes forgotten so that the server pass brings the files back
// into the folder (nothing is deleted on either side).
//
// A delete is judged as a whole, however many passes it spans: the removes that went earlier in
// the same run of deletes (passes with removes no more than kRunGapMs apart) count with those of
// the pass, against the space's records as they stood before the run began. The run is kept in
// the local database as its removes go, so that a restart within the run judges the next removes
// with it. A pass taken while the folder still changes (a delete may be under way) sends none of
// the removes it would judge: they wait for a pass of the quiet folder, or for the next such
// pass when that finds no remove the one before it had not (the deletes have ended, the folder
// changes for other reasons). The files a pass moves or renames are not removed with their
// folder. Once a space is held, every remove of it stays held, pass after pass, until the user
// answers or nothing is missing any more: a file put back leaves the held set, one still missing
// stays in it, and a restore that stops half-way removes nothing. The held spaces are kept in
// the local database, so a restart holds them still (and tells the user again).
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
    // Removes of passes closer than this belong to one run of deletes.
    static constexpr qint64 kRunGapMs = 60000;

    // |clock|: milliseconds of a monotonic clock (null: the process's, kdclock::monotonicMs). The
    // run kept in the database is dated by the wall clock (kdclock::systemMs).
    explicit HeldRemovals(const MassRemovalRule& rule = MassRemovalRule(),
                          std::function<qint64()> clock = {});

    // Takes the held removes out of |descs| (adds, edits, moves and renames stay, and so do the
    // removes the user allowed), and of a pass taken while the folder still changes (|settled|
    // false) the removes that wait; the spaces held now of which the user was not told yet (newly
    // held, or held still after a restart), of which the user is told once.
    std::vector<SpaceRemovals> hold(UploadTaskList& descs, IDBAccessor* db, bool settled = true);
    // The last hold took out removes that wait for a pass of the quiet folder.
    bool removesWait() const { return m_removesWait; }
    // The user's answer for the space's held removes; one for a space that holds nothing now
    // changes nothing.
    void answer(qint64 spaceId, bool removeOnService, IDBAccessor* db);
    // Carries out the answers "keep": the records of the held removes go. Call it while no task
    // runs; true when records went (the server pass is to look at the spaces again).
    bool applyAnswers(IDBAccessor* db);
    bool isHeld(qint64 spaceId) const { return m_held.count(spaceId) != 0; }

    // The database keys of a user's held spaces and of the runs of deletes going on.
    static QString storeKey(qint64 userId);
    static QString runKey(qint64 userId);

private:
    struct Held {
        UploadTaskList latest;  // the removes held by the latest pass
        qint64 recordedFiles = 0;
        qint64 removedFiles = 0;
        bool told = false;  // the user was told in this run of the client
    };
    // The held spaces of the database's current user, read once per user.
    void load(IDBAccessor* db);
    void save(IDBAccessor* db);
    void loadRun(IDBAccessor* db);
    void saveRun(IDBAccessor* db);
    // Ends the runs whose latest removes came longer than kRunGapMs before |now|; whether any ended.
    bool endRuns(qint64 now);
    // Whether the removes of a pass taken while the folder still changes wait (see above).
    bool waitForQuiet(const UploadTaskList& removes, bool settled);
    bool isAllowed(const UploadTaskDesc& d) const;

    MassRemovalRule m_rule;
    std::function<qint64()> m_clock;
    qint64 m_user = -1;
    std::map<qint64, Held> m_held;
    // The runs of deletes going on: by space, the recorded files their removes covered so far,
    // and when the latest of them came.
    EarlierRemovals m_runRemoved;
    std::map<qint64, qint64> m_runLastAt;
    // The removes (space, path) that the last pass taken while the folder changed left waiting.
    std::set<std::pair<qint64, std::wstring>> m_waiting;
    bool m_removesWait = false;
    // Answered "remove": these removes (by path, folders ending in '/', sorted) go with the next pass.
    std::map<qint64, std::vector<std::wstring>> m_allowed;
    // Answered "keep": the removes whose records go.
    std::map<qint64, UploadTaskList> m_restore;
};
