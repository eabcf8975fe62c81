#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/tasks/up/UpPathChangeTask.h"

// Renames a recorded file on the server as it was renamed locally (a change of letter case only
// is a rename too), without sending its content.
//
// When the server renamed it and the database then failed, the record keeps the old name and the
// task answers the database's code; the next pass detects the same rename and sends it again,
// which changes nothing on the service, and the record follows then.
class KDSYNC_EXPORT UpRenameFileTask : public UpPathChangeTask {
public:
    // The new full name is |newName|, followed by "." and |newExtension| when that is not empty;
    // the new path is the old path's folder and the new full name.
    UpRenameFileTask(qint64 groupId, qint64 fileId, qint64 version, const std::wstring& oldPath,
                     const std::wstring& newName, const std::wstring& newExtension);
    ~UpRenameFileTask() override;

    qint64 getFileID() const { return m_fileId; }
    qint64 getFileVersion() const { return m_version; }

    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;

private:
    qint64 m_fileId;
    qint64 m_version;
    std::wstring m_newName;
    std::wstring m_newExtension;
    std::wstring m_newFullName;
};
