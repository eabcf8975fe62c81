#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/tasks/up/UpPathChangeTask.h"

// Renames a recorded folder on the server as it was renamed locally (a change of letter case
// only is a rename too); the records at and under it follow.
//
// When the server renamed it and the database then failed, the records keep the old path and the
// task answers the database's code; the next pass detects the same rename and sends it again,
// which changes nothing on the service, and the records follow then.
class KDSYNC_EXPORT UpRenameDirTask : public UpPathChangeTask {
public:
    // The new path is the old path's parent folder, |newName| and '/'.
    UpRenameDirTask(qint64 groupId, qint64 dirId, const std::wstring& oldPath, const std::wstring& newName);
    ~UpRenameDirTask() override;

    qint64 getDirID() const { return m_dirId; }

    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;

private:
    qint64 m_dirId;
    std::wstring m_newName;
};
