/*
 * Turns a described upload change into a runnable task, chosen by the description's type. Adding
 * or deleting a folder reads the folder record, deleting a file the file record, and moves and
 * renames the separate id, path and name fields; adding or modifying a file takes the whole
 * description. A type without its own case still yields a task, never null, whose run fails.
 */
#include "kdsync/sync/tasks/up/UpTaskFactory.h"

#include "kdsync/sync/tasks/up/UpAddDirTask.h"
#include "kdsync/sync/tasks/up/UpAddFileTask.h"
#include "kdsync/sync/tasks/up/UpDelDirTask.h"
#include "kdsync/sync/tasks/up/UpDelFileTask.h"
#include "kdsync/sync/tasks/up/UpModifyFileTask.h"
#include "kdsync/sync/tasks/up/UpMoveDirTask.h"
#include "kdsync/sync/tasks/up/UpMoveFileTask.h"
#include "kdsync/sync/tasks/up/UpRenameDirTask.h"
#include "kdsync/sync/tasks/up/UpRenameFileTask.h"
#include "kdsync/sync/tasks/up/UpTaskSupport.h"
#include "kdutils/Conversions.h"
#include "platform/log/kdLog.h"

namespace {

// Stands for a kind of upload task that this build cannot carry out: it changes nothing, logs
// why and answers KD_TASK_NOT_IMPLEMENTED, which stops the processor with that code.
class UnavailableUpTask : public ITask {
public:
    UnavailableUpTask(TaskType type, qint64 groupId, const std::wstring& path)
        : ITask(type, groupId), m_path(path) {}

    int processTask() override {
        // The path is filled in last, so a "%1" within a file name is not taken for a placeholder
        // by a later arg().
        kdLog::logText("kdsync", kdLog::KD_ERROR,
                       QStringLiteral("上传任务（类型 %1）不可用，未处理：%2")
                           .arg(int(type))
                           .arg(kdLog::escapeControls(ToQstr(m_path))));
        return KD_TASK_NOT_IMPLEMENTED;
    }
    void OnSucceed() override {}
    void OnFailed() override {}
    const std::wstring& getAddPartPath() const override { return m_path; }

private:
    // An own copy, since getAddPartPath() hands out a reference to it and the task may outlive the
    // description.
    std::wstring m_path;
};

}  // namespace

std::unique_ptr<ITask> UpTaskFactory::create(const UploadTaskDesc& d) {
    switch (d.type) {
        case UpAddDir:
            return std::make_unique<UpAddDirTask>(d.groupId, d.folder);
        case UpDelDir:
            return std::make_unique<UpDelDirTask>(d.groupId, d.folder.id, d.folder.absPath);
        case UpMoveDir:
            return std::make_unique<UpMoveDirTask>(d.groupId, d.oldPath, d.id, d.newPath);
        case UpRenameDir:
            return std::make_unique<UpRenameDirTask>(d.groupId, d.id, d.oldPath, d.newName);
        case UpDelFile:
            return std::make_unique<UpDelFileTask>(d.groupId, d.file.id, d.file.version, d.file.size,
                                                   d.file.mtime, d.file.ctime, d.file.absPath);
        case UpMoveFile:
            // Id and version are neighbouring qint64 parameters: swapped, they would still
            // compile. The same holds for the file rename below.
            return std::make_unique<UpMoveFileTask>(d.groupId, d.oldPath, d.id, d.version, d.newPath);
        case UpRenameFile:
            return std::make_unique<UpRenameFileTask>(d.groupId, d.id, d.version, d.oldPath, d.newName,
                                                      d.newExtension);
        case UpAddFile:
            return std::make_unique<UpAddFileTask>(d);
        case UpModifyFile:
            return std::make_unique<UpModifyFileTask>(d);
        default:
            // The analysis makes no other kind.
            return std::make_unique<UnavailableUpTask>(d.type, d.groupId, d.getAddPartPath());
    }
}
