#pragma once

// The removes of local passes that would empty a space (MassRemovalRule), held back until the
// user answers: removed on the service too, once, for the set the user was asked about; or kept
// there, the records of the held removes forgotten so that the server pass brings the files back
// into the folder (nothing is deleted on either side). Without an answer the removes stay held
// at every pass. Lives on the sync thread.

#include <QtGlobal>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/MassRemoval.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"

class IDBAccessor;

class KDSYNC_EXPORT HeldRemovals {
public:
    explicit HeldRemovals(const MassRemovalRule& rule = MassRemovalRule()) : m_rule(rule) {}

    // Takes the held removes out of |descs| (adds, edits, moves and renames stay, and so do the
    // removes the user allowed); the spaces held now that were not held at the pass before, of
    // which the user is told once.
    std::vector<SpaceRemovals> hold(UploadTaskList& descs, IDBAccessor* db);
    // The user's answer for the space's held removes; one for a space that holds nothing now
    // changes nothing.
    void answer(qint64 spaceId, bool removeOnService);
    // Carries out the answers "keep": the records of the held removes go. Call it while no task
    // runs; true when records went (the server pass is to look at the spaces again).
    bool applyAnswers(IDBAccessor* db);
    bool isHeld(qint64 spaceId) const { return m_held.count(spaceId) != 0; }

private:
    struct Held {
        UploadTaskList asked;   // the removes of the pass that asked the user
        UploadTaskList latest;  // the removes held by the latest pass
    };
    MassRemovalRule m_rule;
    std::map<qint64, Held> m_held;
    // Answered "remove": these removes (by path) go with the next pass.
    std::map<qint64, std::set<std::wstring>> m_allowed;
    // Answered "keep": the removes whose records go.
    std::map<qint64, UploadTaskList> m_restore;
};
