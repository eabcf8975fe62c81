#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"

// Deletes on the server a recorded file that is gone locally. Move and rename detection compares
// its size and times with those of new local files.
//
// When the server removed it and the database then failed, the record stays and the task answers
// the database's code; the next pass finds the same recorded file missing and sends the removal
// again, which the service answers for an id it no longer has as done, and the record goes then.
class KDSYNC_EXPORT UpDelFileTask : public ITask {
public:
    UpDelFileTask(qint64 groupId, qint64 fileId, qint64 version, qint64 size, const qint64& mtime,
                  const qint64& ctime, const std::wstring& path);
    ~UpDelFileTask() override;

    qint64 getFileID() const { return m_fileId; }
    qint64 getFileVersion() const { return m_version; }
    qint64 getFileSize() const { return m_size; }
    const qint64& getFileModifyTime() const { return m_mtime; }
    const qint64& getFileCreateTime() const { return m_ctime; }

    // KD_TASK_IGNORED (-28) without a request when a file is at the path again or the
    // space's root folder is missing.
    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    const std::wstring& getRemovePartPath() const override { return m_path; }

private:
    qint64 m_fileId;
    qint64 m_version;
    qint64 m_size;
    qint64 m_mtime;
    qint64 m_ctime;
    std::wstring m_path;
};
