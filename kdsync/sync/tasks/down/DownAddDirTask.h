#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"
#include "kdutils/FileMetaInfo.h"

struct DownloadTaskDesc;

// Creates the local folder of a new server folder and records it. A local file that stands in the
// way is renamed aside as a conflict copy, unless a delete still has to remove it (then the task
// waits in the to-do queue).
class KDSYNC_EXPORT DownAddDirTask : public ITask {
public:
    DownAddDirTask(qint64 groupId, const FolderMetaInfo& record);
    explicit DownAddDirTask(const DownloadTaskDesc& desc);

    int preprocessTask() override;
    int processTask() override;
    int processTodoTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    void OnCancel() override;
    void OnCancelTodo() override;
    std::wstring getBriefName() const override;
    const std::wstring& getAddPartPath() const override { return record.absPath; }

    const FolderMetaInfo& folder() const { return record; }

private:
    FolderMetaInfo record;
};
