#pragma once

#include <memory>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"

class FolderRemovalListing;

// Deletes on the server a recorded folder that is gone locally. What the service holds there is
// compared first with the records at and under the folder: the folder goes as a whole only when
// the service holds nothing in it that the records do not hold as it is now. Otherwise only the
// recorded files and folders the service still holds unchanged go, and the folders holding what
// this client never had (a file added or changed by another client) stay with it; the records of
// the folder go in both cases, and the next server pass brings what stayed down again. A listing
// that fails or is no tree fails the task and removes nothing. The folder removes of one pass read
// the service through one FolderRemovalListing; a task without one reads the whole space's listing.
//
// When the server removed it and the database then failed, the records stay and the task answers
// the database's code; the next pass finds the same recorded folder missing and sends the removal
// again, which the service answers for an id it no longer has as done, and the records go then.
class KDSYNC_EXPORT UpDelDirTask : public ITask {
public:
    UpDelDirTask(qint64 groupId, qint64 dirId, const std::wstring& path);
    ~UpDelDirTask() override;

    qint64 getDirID() const { return m_dirId; }
    // The listing this task shares with the other folder removes of its pass.
    void shareListing(std::shared_ptr<FolderRemovalListing> listing) { m_listing = std::move(listing); }

    // KD_TASK_IGNORED (-28) without a request when a folder is at the path again or the
    // space's root folder is missing; the listing's or the database's code when either fails.
    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    const std::wstring& getRemovePartPath() const override { return m_path; }

private:
    qint64 m_dirId;
    std::wstring m_path;
    std::shared_ptr<FolderRemovalListing> m_listing;
};
