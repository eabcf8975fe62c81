#pragma once

#include <boost/shared_ptr.hpp>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"
#include "kdutils/FileMetaInfo.h"

// What a task that creates one folder on the server gives the processor, which folds such tasks
// into batches: its folder record as preprocessTask left it (temporary id, name, path).
class KDSYNC_EXPORT IFolderBatchSource {
public:
    virtual ~IFolderBatchSource();
    virtual FolderMetaInfo batchRecord() const = 0;
};

// Creates up to 100 new local folders of one space on the server with one request (command 10):
// the folders are sent with their temporary ids, a parent made earlier in the same batch named by
// its temporary id, and the records then take the server's ids.
class KDSYNC_EXPORT UpAddDirsTask : public ITask {
public:
    static constexpr size_t kMaxFolders = 100;

    UpAddDirsTask(qint64 groupId, const std::vector<boost::shared_ptr<FolderMetaInfo>>& folders);

    int processTask() override;
    void OnSucceed() override;
    void OnFailed() override;
    // The pending records of folders that were not created go: a later pass finds them anew.
    void OnCancel() override;

    const std::vector<boost::shared_ptr<FolderMetaInfo>>& folders() const { return m_folders; }

    // Releases the shell marks of |folders| (deferred, in one database transaction of the shell
    // database), flushing at the end unless |deferFlush|; the number of levels released.
    static int notifyShellForFolders(const std::vector<boost::shared_ptr<FolderMetaInfo>>& folders,
                                     const std::wstring& root, bool deferFlush);

private:
    std::vector<boost::shared_ptr<FolderMetaInfo>> m_folders;
};
