#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"

// What the move and rename tasks of folders and files share: an item that goes from an old path to
// a new one on the server. The new path is marked as pending in the shell when the task is queued
// and released once the server accepted the change.
class KDSYNC_EXPORT UpPathChangeTask : public ITask {
public:
    int preprocessTask() override;
    const std::wstring& getAddPartPath() const override { return m_newPath; }
    const std::wstring& getRemovePartPath() const override { return m_oldPath; }

protected:
    UpPathChangeTask(TaskType type, qint64 groupId, const std::wstring& oldPath, const std::wstring& newPath);
    ~UpPathChangeTask() override;

    // After the server accepted the change and the database was updated with |dbResult|: the
    // pending mark goes whatever that result; it is answered.
    int changeDone(int dbResult);
    // The old and then the new path become recent files.
    void addRecentFiles();

    const std::wstring m_oldPath;
    const std::wstring m_newPath;
};
