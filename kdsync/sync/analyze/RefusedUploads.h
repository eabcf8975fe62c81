#pragma once

// Local items that the service refused to take: an upload into a team area where the user may
// only read is answered with -81. Such an item stays on the disk as it is. Until it changes, the
// local pass leaves it out of the comparison (unknown: it is neither sent again on every pass
// nor, through its absence, deleted anywhere). Likewise a delete, move or rename that the service
// refused is not sent again while the item stays away. Filled on the task processor's thread,
// read on the sync thread.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/PathRanges.h"

class KDSYNC_EXPORT RefusedUploads {
public:
    static RefusedUploads& instance();

    // The item at |path| (a folder ends in '/') was refused.
    void add(const std::wstring& path);
    // Moves the refused entries of a listing, and everything below a refused folder, from
    // |folders| and |files| into |outFolders| and |outFiles| (appended). A refused file is
    // remembered with the stamp it has in the first listing that holds it; once it may have
    // changed (mayHaveChanged), or an item is no longer listed, it is forgotten and uploaded again
    // like any other.
    void takeOut(FolderList& folders, FileList& files, FolderList& outFolders, FileList& outFiles);
    // Whether |path| is a refused item or lies below a refused folder.
    bool covers(const std::wstring& path);

    // The service refused to delete, move or rename the recorded item at |path| (a folder ends in
    // '/'): the item is still there on the service and in the records.
    void addRemoval(const std::wstring& path);
    // The refused removals that still hold against a listing, sorted: one whose item is listed
    // again is forgotten. What lies at or below them is unknown to the local pass (no delete is
    // sent again for it).
    std::vector<std::wstring> heldRemovals(const FolderList& folders, const FileList& files);
    void clear();
    // No refused item and no refused removal is remembered.
    bool isEmpty();

private:
    struct Item {
        bool seen = false;
        FileStamp stamp;
    };
    std::mutex m_mutex;
    std::map<std::wstring, Item> m_items;
    std::set<std::wstring> m_removals;
};
