#pragma once

// The sync engine's record of the spaces of the logged-in user (the personal space, whose id is
// the user id, and one space per team area), as far as the push channel needs it.

#include <QtGlobal>
#include <string>
#include <vector>

#include "kdtransfer/kdtransfer_global.h"

// One space.
struct KDTRANSFER_EXPORT SyncSourcer {
    qint64 id = 0;
    // Push time of the last server pass of this space; zeroed when the passes start again and
    // raised by CPushChannelBase::isModified when it lists the space as changed.
    qint64 timestamp = 0;
    // Server timestamp of the space's tree as last fetched; -1 until known.
    qint64 serverTimestamp = -1;
    // The team folder's name inside the team-area folder; empty for the personal space.
    std::wstring folderName;
    // 1 the personal space; team spaces carry the role their creator gives (2 for team areas).
    int role = 1;
    // Carried to and from the local database only.
    bool flag1 = true;
    bool flag2 = true;
    std::vector<std::wstring> list;

    std::wstring getFolderName() const { return folderName; }
};

// The register of the spaces (SyncSourcerManager) belongs to the sync engine (kdsync).
