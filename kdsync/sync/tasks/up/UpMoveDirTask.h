#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"

// Moves a recorded folder on the server under another parent, as it was moved locally; the
// records at and under it follow.
//
// When the server moved it and the database then failed, the records keep the old path and the
// task answers the database's code; the next pass detects the same move and sends it again, which
// changes nothing on the service, and the records follow then.
class KDSYNC_EXPORT UpMoveDirTask : public ITask {
public:
    UpMoveDirTask(qint64 groupId, const std::wstring& oldPath, qint64 dirId, const std::wstring& newPath);
    ~UpMoveDirTask() override;

    qint64 getDirID() const { return m_dirId; }
    qint64 getNewParentId() const { return m_newParentId; }

    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    void OnCancel() override;
    int preprocessTask() override;
    const std::wstring& getAddPartPath() const override { return m_newPath; }
    const std::wstring& getRemovePartPath() const override { return m_oldPath; }

private:
    qint64 m_dirId;
    std::wstring m_oldPath;
    std::wstring m_newPath;
    std::wstring m_newParentPath;
    qint64 m_newParentId = -1;
};
