#pragma once

#include <QtGlobal>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/tasks/up/UpFileTask.h"
#include "kdutils/FileMetaInfo.h"

struct UploadTaskDesc;

// Uploads a file whose size or modification time differs from its recorded state: the new content
// is hashed and registered as a new version (files of at most 20971430 bytes whole, larger ones
// with only the chunks the service's copy lacks), sent and committed. A file whose content turns
// out unchanged only gets its new times recorded. An unfinished upload is continued after a
// restart.
class KDSYNC_EXPORT UpModifyFileTask : public UpFileTask {
public:
    UpModifyFileTask(qint64 groupId, FileMetaInfo info);
    explicit UpModifyFileTask(const UploadTaskDesc& desc);
    ~UpModifyFileTask() override;

    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    void OnCancel() override;
    void OnCancelTodo() override;
    int preprocessTask() override;

    FileMetaInfo& getFileMetaInfo() { return m_info; }

protected:
    qint64 requiredQuota(int& result) const override;
    void afterCommit() override;

private:
    int uploadChanged();
    int continueUpload();
};
