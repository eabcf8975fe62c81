#pragma once

// Local items that the service refused to take: an upload into a team area where the user may
// only read is answered with -81. Such an item stays on the disk as it is. Until it changes, the
// local pass leaves it out of the comparison (unknown: it is neither sent again on every pass
// nor, through its absence, deleted anywhere). Filled on the task processor's thread, read on
// the sync thread.

#include <map>
#include <mutex>
#include <string>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/PathRanges.h"

class KDSYNC_EXPORT RefusedUploads {
public:
    static RefusedUploads& instance();

    // The item at |path| (a folder ends in '/') was refused.
    void add(const std::wstring& path);
    // Moves the refused entries of a listing, and everything below a refused folder, from
    // |folders| and |files| into |outFolders| and |outFiles| (appended). A refused file is
    // remembered with the size and time it has in the first listing that holds it; once it
    // differs, or an item is no longer listed, it is forgotten and uploaded again like any other.
    void takeOut(FolderList& folders, FileList& files, FolderList& outFolders, FileList& outFiles);
    // Whether |path| is a refused item or lies below a refused folder.
    bool covers(const std::wstring& path);
    void clear();

private:
    struct Item {
        bool seen = false;
        qint64 size = 0;
        qint64 mtime = 0;
    };
    std::mutex m_mutex;
    std::map<std::wstring, Item> m_items;
};
