#pragma once

// What the service holds in the folders that one local pass removes (UpDelDirTask compares it
// with the records before each remove), shared by the folder removes that pass hands over
// together. A folder is read alone, folder by folder (its content at each level), right before its
// remove: a pass that removes many small folders of a large space never lists the whole space, and
// what another client adds to a folder until then is seen. A folder that holds more than
// kMaxFolderReads folders on the service (or that cannot be read so) is compared with the
// service's listing of the whole space instead: read right before the first remove that needs it,
// it serves those that follow for as long again as the read took, at least kMinReuseMs, and is then
// read again. What the removes of these tasks took off the service is taken out of it as they go.
//
// Made on the sync thread and shared by the tasks, which use it on the processor's thread.

#include <QtGlobal>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdtvsdk/TvRecords.h"

class ITask;

class KDSYNC_EXPORT FolderRemovalListing {
public:
    static constexpr qint64 kMinReuseMs = 1000;
    // The most folders of one removed folder's subtree that are read one by one.
    static constexpr int kMaxFolderReads = 64;

    // Gives the folder removes among |tasks| one listing to share.
    static void shareAmong(const std::vector<std::unique_ptr<ITask>>& tasks);

    // What the service holds at and below the folder |dirId| of the space, read now: the folder
    // itself, then its folders and files, level by level; from the space's listing (read) when it
    // holds more than kMaxFolderReads folders or cannot be read alone. The read's code when that
    // fails too.
    int readFolder(qint64 spaceId, qint64 dirId, FolderInfoVector& folders, FileInfoVector& files);
    // Copies of the space's listing: the one held while it serves, else read now. The read's code
    // when it fails (nothing is held then).
    int read(qint64 spaceId, FolderInfoVector& folders, FileInfoVector& files);
    // The folders (with everything below them) and the files removed on the service since.
    void removed(qint64 spaceId, const std::vector<qint64>& folders, const std::vector<qint64>& files);

private:
    struct Space {
        FolderInfoVector folders;
        FileInfoVector files;
        qint64 readAt = 0;  // when the read ended (monotonic ms)
        qint64 readMs = 0;  // how long it took
    };

    std::mutex m_mutex;
    std::map<qint64, Space> m_spaces;
};
