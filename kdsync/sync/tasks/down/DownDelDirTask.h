#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"

struct DownloadTaskDesc;

// Removes the local folder of a folder removed on the server. Only what the server change covers
// goes: the files and folders inside were removed by their own tasks before (each file kept in
// the cache folder), so the folder is removed only when it is empty but for ignorable system
// files. A folder that still holds the user's items (a new or edited local file, a new folder)
// stays with them on purpose and loses its records, so that it goes to the server again with
// them; nothing waits. A folder kept only for what the client never syncs (a program's work
// file), or that cannot be removed now, loses its records too and waits in the to-do queue, not
// sent to the server again meanwhile; it is removed once it is empty, unless the folder is back
// on the server, and left to the user once their items come into it.
class KDSYNC_EXPORT DownDelDirTask : public ITask {
public:
    DownDelDirTask(qint64 groupId, qint64 id, const std::wstring& path);
    explicit DownDelDirTask(const DownloadTaskDesc& desc);

    int processTask() override;
    int processTodoTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    void OnCancelTodo() override;
    std::wstring getBriefName() const override;
    const std::wstring& getRemovePartPath() const override { return path; }

    qint64 folderId() const { return id; }

private:
    qint64 id;
    std::wstring path;
    bool keptForUsersItems = false;
};
