#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"

// Deletes on the server a recorded folder (with everything in it) that is gone locally.
//
// When the server removed it and the database then failed, the records stay and the task answers
// the database's code; the next pass finds the same recorded folder missing and sends the removal
// again, which the service answers for an id it no longer has as done, and the records go then.
class KDSYNC_EXPORT UpDelDirTask : public ITask {
public:
    UpDelDirTask(qint64 groupId, qint64 dirId, const std::wstring& path);
    ~UpDelDirTask() override;

    qint64 getDirID() const { return m_dirId; }

    // KD_TASK_IGNORED (-28) without a request when a folder is at the path again or the
    // space's root folder is missing.
    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    const std::wstring& getRemovePartPath() const override { return m_path; }

private:
    qint64 m_dirId;
    std::wstring m_path;
};
