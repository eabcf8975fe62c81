#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"

struct DownloadTaskDesc;

// Moves a local file into the folder the server moved it to (under the server's name when that
// changed too). A move that cannot be done on the disk splits into a delete of the old path and an
// add of the new one, which reuses the kept copy instead of downloading.
class KDSYNC_EXPORT DownMoveFileTask : public ITask {
public:
    DownMoveFileTask(qint64 groupId, qint64 id, qint64 version, const std::wstring& oldPath, qint64 newDirId,
                     const std::wstring& newPath);
    explicit DownMoveFileTask(const DownloadTaskDesc& desc);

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
    qint64 newDirId;
    std::wstring newFolderPath;
    std::wstring newPath;
};
