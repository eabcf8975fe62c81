#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/tasks/up/UpPathChangeTask.h"

// Moves a recorded file on the server into another folder, as it was moved locally, without
// sending its content.
//
// When the server moved it and the database then failed, the record keeps the old path and the
// task answers the database's code; the next pass detects the same move (size and times are
// unchanged) and sends it again, which changes nothing on the service, and the record follows then.
class KDSYNC_EXPORT UpMoveFileTask : public UpPathChangeTask {
public:
    UpMoveFileTask(qint64 groupId, const std::wstring& oldPath, qint64 fileId, qint64 version,
                   const std::wstring& newPath);
    ~UpMoveFileTask() override;

    qint64 getFileID() const { return m_fileId; }
    qint64 getFileVersion() const { return m_version; }
    qint64 getNewDirId() const { return m_newDirId; }

    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    void OnCancel() override;

private:
    qint64 m_fileId;
    qint64 m_version;
    std::wstring m_newParentPath;
    qint64 m_newDirId = -1;
};
