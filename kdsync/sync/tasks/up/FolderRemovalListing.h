#pragma once

// The service's listing of a space for the folder removes that one local pass hands over together
// (UpDelDirTask compares it with the records before each remove). It is read right before the
// first of them needs it and serves the folder removes that follow for as long again as the read
// took, at least kMinReuseMs: a file another client adds meanwhile is missed no longer than the
// read of one listing would miss it, and a pass that removes many folders of a large space reads
// the space a few times instead of once for every folder. After that it is read again. What the
// removes of these tasks took off the service is taken out of it as they go.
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

    // Gives the folder removes among |tasks| one listing to share.
    static void shareAmong(const std::vector<std::unique_ptr<ITask>>& tasks);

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
