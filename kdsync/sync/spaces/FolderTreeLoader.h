#pragma once

// The flat list of all folders of a user, personal space and team areas, from the server or from
// the local database, in an order from which a folder tree can be built: every folder follows its
// parent, and the folders below a folder follow it before any folder that is not below it
// (absolute paths ending in '/', sorted with kd::pathLess). The team areas appear under the
// team-area folder of the sync root, one folder per team space.
//
// The selective-sync views show the list as a tree; the sync thread's check of the stored
// exclusions uses the server variant to drop exclusions whose folders are gone.

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdtvsdk/TvRecords.h"
#include "kdutils/FileMetaInfo.h"

class KDSYNC_EXPORT FolderTreeLoader {
public:
    // From the server (one blocking request): false on failure, with the reason in m_errorText.
    // Server names become path components only through the path translation, which refuses
    // unsafe ones; a folder that cannot be placed fails the whole tree.
    bool getServerDirTree(qint64 userId, const std::wstring& syncRoot, FolderInfoVector& out);
    // From the local database: the folders recorded at the last sync, the team spaces' folders
    // and the stored exclusions (which are not recorded, being not synced). Always true.
    bool getLocalDirTree(qint64 userId, const std::wstring& syncRoot, FolderInfoVector& out);
    // Inserts the team-area folder, then per team space (in name order) its folder followed by
    // its folders (each list sorted by path), at the place where the team-area folder sorts among
    // |folders|. Nothing when |teams| is empty. Always true.
    static bool addTeamAreaFolders(qint64 userId, const std::wstring& syncRoot, FolderInfoVector& folders,
                                   GroupFolderMap& teams);

    // The text of the last failure; empty after success.
    std::wstring m_errorText;
};

// Orders two folders by absPath in UTF-16 code-unit order.
KDSYNC_EXPORT bool lessByPath(const boost::shared_ptr<FolderMetaInfo>& a,
                              const boost::shared_ptr<FolderMetaInfo>& b);
