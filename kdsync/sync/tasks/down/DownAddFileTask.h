#pragma once

// Brings a new server file to its local path: recorded as synced when the same content lies there
// already, placed from a copy kept in the cache folder when there is one, downloaded into its cache
// file otherwise (resumed from the stored progress after an interruption). A download is placed
// only once its size and MD5 are those of the server file.

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"
#include "kdutils/FileMetaInfo.h"

class KDSYNC_EXPORT DownAddFileTask : public ITask {
public:
    // |record|: the server file (id, dirId, names, size, md5, version; absPath = the local target).
    DownAddFileTask(qint64 groupId, const FileMetaInfo& record);

    int processTask() override;
    int processTodoTask() override;
    int onFileTransferFinished() override;
    void OnSucceed() override;
    void OnFailed() override;
    void OnCancel() override;
    void OnCancelTodo() override;
    std::wstring getBriefName() const override;
    int preprocessTask() override;
    const std::wstring& getAddPartPath() const override;
    qint64 getRequiredSpace() const override;

    const FileMetaInfo& fileRecord() const { return record; }

private:
    // The same content at the target already: recorded as synced, nothing transferred.
    int recordIdenticalFile();
    // Places the kept copy |name| (below the cache folder) when it still holds the content.
    // 1 when there is no usable copy (the download goes on), else the task's answer.
    int placeKeptCopy(const std::wstring& name, qint64 keptMtime, bool retry);
    int startDownload();
    // Places the download or copy |source| after checking its content; the record is completed
    // when it is in place.
    int placeVerified(const std::wstring& source, bool releaseShell);
    // The work of a retry from the to-do queue.
    int gotoProcessTodo();
    std::wstring cacheFile() const;

    FileMetaInfo record;
};
