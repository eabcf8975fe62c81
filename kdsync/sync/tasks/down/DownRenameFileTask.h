#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"

struct DownloadTaskDesc;

// Renames a local file within its folder as the server did. A rename that cannot be done on the
// disk (the new name taken, the file in use) splits into a delete of the old path and an add of
// the new one, which reuses the kept copy instead of downloading.
class KDSYNC_EXPORT DownRenameFileTask : public ITask {
public:
    DownRenameFileTask(qint64 groupId, qint64 id, qint64 version, const std::wstring& oldPath,
                       const std::wstring& newFileName, const std::wstring& newExtension);
    explicit DownRenameFileTask(const DownloadTaskDesc& desc);

    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    int degradeTask(std::deque<ITask*>& front, std::deque<ITask*>& back) override;
    const std::wstring& getAddPartPath() const override { return newPath; }
    const std::wstring& getRemovePartPath() const override { return oldPath; }

private:
    qint64 id;
    qint64 version;
    std::wstring oldPath;
    std::wstring newFileName;
    std::wstring newExtension;
    std::wstring newName;
    std::wstring newPath;
};
