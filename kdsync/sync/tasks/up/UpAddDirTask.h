#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"
#include "kdsync/sync/run/UpAddDirsTask.h"
#include "kdutils/FileMetaInfo.h"

// Creates one new local folder on the server. When queued it takes a temporary id and a pending
// record; the processor then folds it into a batch (UpAddDirsTask) through batchRecord, so its own
// processTask only runs for a task queued without batching.
class KDSYNC_EXPORT UpAddDirTask : public ITask, public IFolderBatchSource {
public:
    UpAddDirTask(qint64 groupId, const FolderMetaInfo& folder);
    ~UpAddDirTask() override;

    const std::wstring& getDirName() const { return m_folder.name; }
    FolderMetaInfo& getFolderMetaInfo() { return m_folder; }
    FolderMetaInfo batchRecord() const override { return m_folder; }

    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    // The pending record of a folder that was not created goes: a later pass finds it anew.
    void OnCancel() override;
    int preprocessTask() override;
    const std::wstring& getAddPartPath() const override { return m_folder.absPath; }

private:
    FolderMetaInfo m_folder;
};
