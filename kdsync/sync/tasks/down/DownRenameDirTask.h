#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"

struct DownloadTaskDesc;

// Renames a local folder within its parent as the server did. A rename that cannot be done on the
// disk (the new name taken, the folder in use) splits into removals of the old tree and creations
// of the new one.
class KDSYNC_EXPORT DownRenameDirTask : public ITask {
public:
    DownRenameDirTask(qint64 groupId, qint64 id, const std::wstring& oldPath, const std::wstring& newName);
    explicit DownRenameDirTask(const DownloadTaskDesc& desc);

    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    int degradeTask(std::deque<ITask*>& front, std::deque<ITask*>& back) override;
    const std::wstring& getAddPartPath() const override { return newPath; }
    const std::wstring& getRemovePartPath() const override { return oldPath; }

private:
    std::wstring oldPath;
    qint64 id;
    std::wstring newName;
    std::wstring newPath;
};
