#pragma once

// Replaces a local file by the server's newer version: downloaded into the cache file named from
// the recorded version (incrementally, reusing what the local copy already holds, and resumed from
// the stored progress after an interruption), checked for size and MD5, then placed over the old
// version. A local file edited since the last sync is kept as a conflict copy beside the new one.

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"
#include "kdutils/FileMetaInfo.h"

class KDSYNC_EXPORT DownModifyFileTask : public ITask {
public:
    // |localRecord|: the file as recorded at the last sync. |serverRecord|: the newer version on
    // the service, its absPath set to localRecord.absPath.
    DownModifyFileTask(qint64 groupId, const FileMetaInfo& localRecord, const FileMetaInfo& serverRecord);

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

    // Places the finished download over the local file (see placeDownloadedFile).
    virtual int replaceLocalFile();

    const FileMetaInfo& localFileRecord() const { return localRecord; }
    const FileMetaInfo& serverFileRecord() const { return serverRecord; }

private:
    // Places the download after checking its content and records the new version.
    int placeAndRecord();
    // When the user put a folder in the file's place, or a file in the place of one of its folders,
    // the server's version gives way: it is renamed on the service to a conflict name (and moved
    // into the nearest folder that is still there) and comes down under that name. 0 when the way
    // is free, else a task result.
    int giveWayToLocalItem();
    int retryReplaceLocalFile();
    std::wstring cacheFile() const;

    FileMetaInfo localRecord;
    FileMetaInfo serverRecord;
};
