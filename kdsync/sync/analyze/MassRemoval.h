#pragma once

// The last check before a local pass removes anything on the service: a delete that would remove
// every synced file of a space, or nearly every one, is not carried out unasked (a delete spread
// over several passes is judged as one: see judgeRemovals). Whatever emptied
// the folder (a folder that is no longer the synced one, a disk gone, a slip of the user), a pass
// like that costs the user the whole space on the service; an ordinary delete (a few files, a
// whole subfolder, everything of a space that holds only a handful) goes on as before.
//
// Pure: the pass's upload descriptions and the spaces' recorded files go in, the spaces whose
// removes are held come out.

#include <QtGlobal>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"

struct KDSYNC_EXPORT MassRemovalRule {
    // A space with fewer recorded files is never held: removing all of a handful is ordinary.
    int minRecordedFiles = 10;
    // Held when the pass's removes cover at least this share (percent) of the recorded files.
    int percent = 90;

    // Whether removing |removed| of a space's |recorded| files in one pass is held.
    bool holds(qint64 recorded, qint64 removed) const;
};

struct KDSYNC_EXPORT SpaceRemovals {
    qint64 spaceId = 0;
    // The space's recorded files, and those of them that the pass's removes cover (a folder
    // remove covers every recorded file below it), each with the files that earlier removes of
    // the same run covered (judgeRemovals). -1: the records could not be read. recordedFiles 0:
    // not read, as the removes are too few to be held.
    qint64 recordedFiles = 0;
    qint64 removedFiles = 0;
    // The recorded files that this pass's removes cover, and their paths (for a space judged
    // without its records: the paths of its file removes).
    qint64 passFiles = 0;
    std::vector<std::string> passPaths;
    // Whether the removes are held under the rule (always when the records could not be read).
    bool held = true;
};

// Gives the recorded files of a space as absolute UTF-8 paths (any order); false when they cannot
// be read.
using RecordedFilesOf = std::function<bool(qint64 spaceId, std::vector<std::string>& files)>;

// The spaces whose removes in |descs| (UpDelFile, UpDelDir) are held under |rule|, in order of
// their ids. |recordedFilesOf| is asked only for spaces whose removes could reach the rule's
// floor (a folder remove, or enough file removes); a space whose records cannot be read is held
// with recordedFiles -1 (what cannot be counted is not removed).
KDSYNC_EXPORT std::vector<SpaceRemovals> findMassRemovals(const UploadTaskList& descs,
                                                          const RecordedFilesOf& recordedFilesOf,
                                                          const MassRemovalRule& rule = MassRemovalRule());

// By space, the recorded files (absolute UTF-8 paths) that earlier removes of a run covered.
using EarlierRemovals = std::map<qint64, std::set<std::string>>;

// Every space with removes in |descs|, in order of their ids, judged as one delete with the
// removes that went earlier in the same run: the files of |earlier| count both as removed and as
// recorded, once each, whether the records lost them since or a remove that failed is made
// again. A file that |descs| moves or renames, itself or with its folder, is not removed with
// the folder it leaves. |recordedFilesOf| is asked as findMassRemovals asks it.
KDSYNC_EXPORT std::vector<SpaceRemovals> judgeRemovals(const UploadTaskList& descs,
                                                       const RecordedFilesOf& recordedFilesOf,
                                                       const MassRemovalRule& rule,
                                                       const EarlierRemovals& earlier);

// Whether |desc| removes something on the service (a file or folder delete).
KDSYNC_EXPORT bool isRemoval(const UploadTaskDesc& desc);
