#pragma once

#include <string>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"
#include "kdutils/FileMetaInfo.h"

struct DownloadTaskDesc;

// Removes a local file that is gone from the server. The file is touched only while it is still
// the recorded one (its modification time, and its content when the inode's change time is not
// the recorded |changeTime| or the file is not the recorded |identity|, either not known); it then
// goes into the cache folder as a kept copy (found again by size and MD5 when the same content
// comes back) and is never deleted without a copy there. A file changed since the last sync stays
// and loses its record, so that it goes to the server again. A file that cannot be removed waits
// in the to-do queue, its record marked as deleted.
class KDSYNC_EXPORT DownDelFileTask : public ITask {
public:
    DownDelFileTask(qint64 groupId, qint64 id, qint64 version, const std::wstring& path, qint64 size,
                    const std::string& md5, qint64 mtime, qint64 changeTime = 0,
                    const FileIdentity& identity = FileIdentity());
    explicit DownDelFileTask(const DownloadTaskDesc& desc);

    int processTask() override;
    int processTodoTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    void OnCancelTodo() override;
    std::wstring getBriefName() const override;
    const std::wstring& getRemovePartPath() const override { return path; }

    // 0 once the delete only waits for the local file (its record is marked as deleted).
    qint64 fileId() const { return id; }

private:
    // The removal of a waiting delete: the file goes without a new copy only when a kept copy of
    // its content is already in the cache folder; 0 when it is gone (the waiting entry then goes).
    int retryRemoveLocalFile();
    // True when the cache folder holds a kept copy of size and md5 (recorded and present).
    bool hasKeptCopy() const;

    qint64 id;
    qint64 version;
    std::wstring path;
    qint64 size;
    std::string md5;
    qint64 mtime;
    qint64 changeTime;
    FileIdentity identity;
    // The file was changed since the last sync and stays (its record went).
    bool kept = false;
};
