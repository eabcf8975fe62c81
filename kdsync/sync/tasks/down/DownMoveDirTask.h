#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"

struct DownloadTaskDesc;

// Moves a local folder to where the server moved it: into its new parent, under the server's name
// (a folder moved and renamed on the server moves once and takes its new name). A move that
// cannot be done on the disk splits into removals of the old tree and creations of the new one.
class KDSYNC_EXPORT DownMoveDirTask : public ITask {
public:
    DownMoveDirTask(qint64 groupId, qint64 id, const std::wstring& oldPath, qint64 newParentId,
                    const std::wstring& newPath);
    explicit DownMoveDirTask(const DownloadTaskDesc& desc);

    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    int degradeTask(std::deque<ITask*>& front, std::deque<ITask*>& back) override;
    const std::wstring& getAddPartPath() const override { return newPath; }
    const std::wstring& getRemovePartPath() const override { return oldPath; }

private:
    qint64 id;
    qint64 newParentId;
    std::wstring oldPath;
    std::wstring newParentPath;
    std::wstring newPath;
};
