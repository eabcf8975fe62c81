#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/tasks/up/UpPathChangeTask.h"

// Moves a recorded folder on the server under another parent, as it was moved locally; the
// records at and under it follow.
//
// When the server moved it and the database then failed, the records keep the old path and the
// task answers the database's code; the next pass detects the same move and sends it again, which
// changes nothing on the service, and the records follow then.
class KDSYNC_EXPORT UpMoveDirTask : public UpPathChangeTask {
public:
    UpMoveDirTask(qint64 groupId, const std::wstring& oldPath, qint64 dirId, const std::wstring& newPath);
    ~UpMoveDirTask() override;

    qint64 getDirID() const { return m_dirId; }
    qint64 getNewParentId() const { return m_newParentId; }

    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    void OnCancel() override;

private:
    qint64 m_dirId;
    std::wstring m_newParentPath;
    qint64 m_newParentId = -1;
};
