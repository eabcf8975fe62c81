#pragma once

// Saves by rename. Many editors save a document by moving the old file aside, writing the new one
// under the old name and deleting the moved one (vim: "d.txt" -> "d.txt~", new "d.txt", "d.txt~"
// removed). A local pass that runs between the steps sees the move as a rename, which goes to the
// service; what follows would be an add of a new file and a delete of the renamed one with its
// versions. The renames this client sent are remembered for a short while, so that the local pass
// can tell such a save and keep the document's history at its name:
// - an add at the name a file was renamed away from, while that file is deleted in the same pass,
//   becomes the rename back (the next pass then sends the new content as a new version);
// - an add at that name, or a rename or move onto it, while the renamed file is still there, waits
//   (the save has not ended yet) until the file goes or the while is over.
// So a name keeps its history whatever the timing of the steps, as when the pass sees only the
// end: two files swapped through a third name each keep their history and get a new version.

#include <QtGlobal>

#include <mutex>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"

struct SentRename {
    qint64 spaceId = 0;
    qint64 fileId = 0;
    std::wstring from;  // the paths before and after
    std::wstring to;
    qint64 atMs = 0;  // monotonic time when it was done
};

// How long a sent rename counts as a possible step of a save.
constexpr qint64 kSaveByRenameWindowMs = 15000;

// Folds the saves by rename in |descs| (one local pass, every space) with the renames sent before
// (|sent|, oldest first); pure. Returns true when something waits or was folded: the pass is to
// run again soon.
KDSYNC_EXPORT bool foldSavesByRename(UploadTaskList& descs, const std::vector<SentRename>& sent,
                                     qint64 nowMs);

// Saves through work names. Office suites save the same way through names that never sync: the
// new content written as "~WRD0009.tmp" (LibreOffice: "lu....tmp"), the document moved aside to
// "~WRL0009.tmp", the new content moved to the document's name, the old file removed. On a slow
// disk a local pass may run while the document's name is empty; the document has then not been
// deleted but moved to a work name of its own folder, where it keeps its size, creation and
// modification time (the identity a rename between visible names is told by).
struct MovedToWorkName {
    std::wstring document;  // the recorded path whose delete waits
    std::wstring workFile;  // where the file lies now
};

// Drops the file deletes of |descs| whose file lies under one of |workFiles| (files of ignored
// names, as listed beside the deleted files) in its own folder; pure. The delete waits for as long
// as the work file is there: the end of the save brings the document's name back (a new version of
// the same file), and a work file removed without that lets the delete go with a later pass.
// Returns what waits.
KDSYNC_EXPORT std::vector<MovedToWorkName> holdMovesToWorkNames(UploadTaskList& descs,
                                                                const std::vector<FileMetaInfo>& workFiles);

// The file renames this client sent, for foldSavesByRename. Filled on the task processor's
// thread, read on the sync thread.
class KDSYNC_EXPORT SentRenames {
public:
    static SentRenames& instance();

    // File |fileId| of the space was renamed from |from| to |to| on the service.
    void note(qint64 spaceId, qint64 fileId, const std::wstring& from, const std::wstring& to);
    // The renames of the last kSaveByRenameWindowMs, oldest first (older ones are forgotten).
    std::vector<SentRename> recent(qint64 nowMs);
    void clear();

private:
    std::mutex m_mutex;
    std::vector<SentRename> m_sent;
};
