#pragma once

#include <QtGlobal>

#include <string>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/tasks/up/UpFileTask.h"
#include "kdtvsdk/TvRecords.h"
#include "kdutils/FileMetaInfo.h"

struct UploadTaskDesc;

// Uploads a file that exists only in the local sync folder: queued with a temporary negative id
// and a pending record, then hashed and registered with the service (which gives the file id and
// version), its chunks sent by the transfer assistant and the version committed. A task rebuilt
// after a restart carries the server id and continues the stored transfer.
class KDSYNC_EXPORT UpAddFileTask : public UpFileTask {
public:
    UpAddFileTask(qint64 groupId, FileMetaInfo info);
    explicit UpAddFileTask(const UploadTaskDesc& desc);
    ~UpAddFileTask() override;

    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    void OnCancel() override;
    void OnCancelTodo() override;
    int preprocessTask() override;

    const std::wstring& getFileName() const { return m_info.fileName; }
    const std::wstring& getFileExt() const { return m_info.extension; }
    const qint64& getFileModifyTime() const { return m_info.mtime; }
    const qint64& getFileCreateTime() const { return m_info.ctime; }
    qint64 getFileSize() const { return m_info.size; }

protected:
    qint64 requiredQuota(int& result) const override;

private:
    int uploadNew();
    // Records the service's id (the pending record stored under |tempId| takes it) and the new
    // transfer with |chunks|, both or neither.
    int recordRegistration(qint64 tempId, const ChunkStatusList& chunks);
    int continueUpload();
};
