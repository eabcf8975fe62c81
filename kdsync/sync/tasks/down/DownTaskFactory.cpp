#include "kdsync/sync/tasks/down/DownTaskFactory.h"

#include "kdsync/sync/model/TaskLog.h"
#include "kdsync/sync/tasks/down/DownAddDirTask.h"
#include "kdsync/sync/tasks/down/DownAddFileTask.h"
#include "kdsync/sync/tasks/down/DownDelDirTask.h"
#include "kdsync/sync/tasks/down/DownDelFileTask.h"
#include "kdsync/sync/tasks/down/DownModifyFileTask.h"
#include "kdsync/sync/tasks/down/DownMoveDirTask.h"
#include "kdsync/sync/tasks/down/DownMoveFileTask.h"
#include "kdsync/sync/tasks/down/DownRenameDirTask.h"
#include "kdsync/sync/tasks/down/DownRenameFileTask.h"

namespace {

// A kind the analysis never makes: the task does nothing and is dropped with a logged code, so
// that nothing on the disk changes on its behalf.
class UnavailableDownTask : public ITask {
public:
    UnavailableDownTask(TaskType type, qint64 groupId, std::wstring path)
        : ITask(type, groupId), m_path(std::move(path)) {}

    int processTask() override {
        kdLog::sLog("kdsync", kdLog::KD_ERROR,
                    QStringLiteral("下载任务类型%1尚不可用，跳过：%2")
                        .arg(int(getType()))
                        .arg(kdLog::escapeControls(QString::fromStdWString(m_path)))
                        .toStdString());
        return KD_TASK_IGNORED;
    }
    void OnSucceed() override {}
    void OnFailed() override {}

private:
    std::wstring m_path;
};

}  // namespace

std::unique_ptr<ITask> DownTaskFactory::create(const DownloadTaskDesc& desc) {
    switch (desc.type) {
        case DownAddFile:
            return std::make_unique<DownAddFileTask>(desc.groupId, desc.serverFile);
        case DownModifyFile: {
            // The task works at the server path: a folder above the file that moves in the same pass
            // has moved before it runs, its records with it.
            FileMetaInfo local = desc.recordedFile;
            FileMetaInfo server = desc.serverFile;
            if (server.absPath.empty())
                server.absPath = local.absPath;
            local.absPath = server.absPath;
            return std::make_unique<DownModifyFileTask>(desc.groupId, local, server);
        }
        case DownAddDir:
            return std::make_unique<DownAddDirTask>(desc);
        case DownDelDir:
            return std::make_unique<DownDelDirTask>(desc);
        case DownMoveDir:
            return std::make_unique<DownMoveDirTask>(desc);
        case DownRenameDir:
            return std::make_unique<DownRenameDirTask>(desc);
        case DownDelFile:
            return std::make_unique<DownDelFileTask>(desc);
        case DownMoveFile:
            return std::make_unique<DownMoveFileTask>(desc);
        case DownRenameFile:
            return std::make_unique<DownRenameFileTask>(desc);
        default: {
            const std::wstring& path =
                desc.getAddPartPath().empty() ? desc.getRemovePartPath() : desc.getAddPartPath();
            return std::make_unique<UnavailableDownTask>(desc.type, desc.groupId, path);
        }
    }
}
