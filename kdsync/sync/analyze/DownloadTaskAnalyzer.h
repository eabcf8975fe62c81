#pragma once

// Turns the differences between the server tree of one space and the tree recorded at the last
// sync into download task descriptions, in an order in which each can run. Pure: it reads the
// lists it is given and nothing else.
//
// Both sides are compared by id in one merge walk: only on the server -> add; only recorded ->
// delete; on both sides -> rename (same parent, other name), move (other parent, to the server
// path under the server name) or, for files, modify (same name, other version). Recorded entries
// with a status other than 0 (unfinished local work) get no task.
//
// Server names become local paths here, through the safe-name check and path translation under
// the space's root; a server record whose path cannot be formed safely inside the root gets no
// task, and its recorded counterpart is neither changed nor deleted.
//
// Deletes are decided against the recorded tree only, and only from a complete server tree: a
// tree that failed or was cut short, or that names a parent folder it does not hold, deletes
// nothing. A complete tree that came back empty while records exist removes the local items like
// any other complete tree; the delete tasks keep every removed file in the cache folder.

#include <QtGlobal>

#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/PathRanges.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"

// How the server tree of a space was obtained.
enum class ServerTreeState {
    Complete,   // the whole tree
    Failed,     // no answer or an error: nothing is known
    Truncated,  // an answer that stopped short: what is missing is unknown
};

class KDSYNC_EXPORT DownloadTaskAnalyzer {
public:
    // Keeps references only: the lists must outlive the analyzer. The analyzer sorts all four by
    // id, folds duplicate ids, and fills the server records' absPath under |root| (the space's
    // local root folder, ending in '/'); the caller sees them changed. One analyzer serves one
    // space.
    DownloadTaskAnalyzer(FolderList& serverFolders, FileList& serverFiles, FolderList& recordedFolders,
                         FileList& recordedFiles, qint64 groupId, const std::wstring& root);

    void setServerTreeState(ServerTreeState state) { m_state = state; }
    // Selectively excluded paths, sorted with kd::pathLess (folders ending in '/'). Kept by
    // reference; nothing at or below them is added, changed or deleted.
    void setExclusions(const std::vector<std::wstring>* excluded) { m_excluded = excluded; }

    // Appends the space's tasks to |out| in dependency order and returns how many it appended.
    int getTask(DownloadTaskList& out);
    // True when a difference was found that this pass leaves for a later one (the caller then
    // compares the server again on its next turn). Meaningful after getTask.
    bool isAnyDiffUnfinished() const { return m_anyDiffUnfinished; }

    // The folder walk and the file walk; both return the size of |tasks|.
    int getFolderTask(FolderList& server, FolderList& recorded, DownloadTaskList& tasks);
    int getFileTask(FileList& server, FileList& recorded, DownloadTaskList& tasks);
    // Appends |in| to |out| in dependency order; the size of |out|, or 0 (nothing appended) when
    // there is nothing to order.
    // Paths below a folder that is moved or renamed in the same list are rewritten to where they
    // lie once that move has run.
    int analyze(const DownloadTaskList& in, DownloadTaskList& out);

private:
    bool deletesAllowed() const;
    bool isExcluded(const std::wstring& path) const;
    bool isPlaceable(const std::wstring& path) const;

    FolderList& m_serverFolders;
    FileList& m_serverFiles;
    FolderList& m_recordedFolders;
    FileList& m_recordedFiles;
    const qint64 m_groupId;
    std::wstring m_root;
    ServerTreeState m_state = ServerTreeState::Complete;
    const std::vector<std::wstring>* m_excluded = nullptr;
    bool m_anyDiffUnfinished = false;
    bool m_translated = false;
    bool m_danglingParent = false;  // a server record names a parent folder the tree lacks
};
