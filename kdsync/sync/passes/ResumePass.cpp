// Restoring the unfinished transfers and pending deletions that the database holds at start.

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"
#include "kdsync/sync/passes/SyncDiffPasses.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/PathRules.h"

// Rebuilds transfer and delete tasks from the database's records and hands them to the task
// processor. Each transfer record is either turned back into a task, dropped because it no longer
// applies, or reset so that a later pass finds the change again. The transfers are collected first
// and handed over as one batch; the deletes are queued one by one after them. A failed server
// lookup ends the run with its error code before either is queued. Otherwise the result is 0 while
// the processor has work and -1 when it is idle.
int SyncDiffPasses::resumeUnfinishedTasks() {
    IDBAccessor* database = db();
    if (!database) {
        return processor().isIdle() ? -1 : 0;
    }
    DbFileList transfers;
    std::vector<qint64> transferSpaces;
    database->getUnfinishedTransfers(transfers, transferSpaces);
    std::vector<std::wstring> excluded;
    database->getExcludedPaths(excluded, 0, 0);
    leaveOutMountsMet(excluded);

    std::vector<std::unique_ptr<ITask>> restored;
    // The two lists are parallel: entry i of one belongs to entry i of the other. A record without
    // a matching space is passed over.
    for (size_t i = 0; i < transfers.size() && i < transferSpaces.size(); ++i) {
        FileMetaInfo record = *transfers[i];
        const qint64 space = transferSpaces[i];
        const bool isExcluded = isPathExcluded(record.absPath, excluded);
        switch (record.status) {
            case kddb::kNewUpload:
                if (isExcluded) {
                    database->removeTransferRecord(&record, UpAddFile);
                } else {
                    restored.push_back(m_upFactory.create(UploadTaskDesc::addFile(space, record)));
                }
                break;
            case kddb::kModifyUpload: {
                if (isExcluded) {
                    database->removeTransferRecord(&record, UpModifyFile);
                    break;
                }
                qint64 target = 0;
                if (database->getTransferRecord(record.id, record.version, &target) == 0) {
                    // The lookup needs the recorded version, so the target replaces it only
                    // afterwards: a record at version 4 with target 5 is looked up by 4, and the
                    // task carries 5.
                    record.version = target;
                    restored.push_back(m_upFactory.create(UploadTaskDesc::modifyFile(space, record, record)));
                } else {
                    // The next local pass sees the change again.
                    database->setFileState(record.id, record.absPath, 0);
                    // The target was not copied in on this branch, so this is still the version
                    // the record was loaded with.
                    database->updateFileVersion(record.id, record.version);
                }
                break;
            }
            case kddb::kNewDownload:
            case kddb::kReplaceDownload: {
                const bool replace = record.status == kddb::kReplaceDownload;
                // For a new download the target stays the record's own version. If that is 3 and
                // the server now holds 4, the check below fails and the transfer record is
                // removed.
                qint64 target = record.version;
                // A replacing download without its transfer record has no known target version:
                // it is given up, and the next server pass finds the difference again.
                const bool known =
                    !replace || database->getTransferRecord(record.id, record.version, &target) == 0;
                FileMetaInfo server;
                const int r = TervioAPI::getInstance().getFileInfoByID(space, record.id, server);
                if (r != 0) {
                    return r;  // the tasks built so far go with |restored|
                }
                // A call that returns 0 is not enough: the file counts as present only with status
                // 1. This is read before the status is overwritten below.
                const bool found = server.status == 1;
                if (known && found && server.version == target && !isExcluded) {
                    if (replace) {
                        server.status = kddb::kReplaceDownload;
                        // The version comes from the server's answer, but path, name and folder
                        // come from the record, so the download replaces the file where it was
                        // recorded, even if the server has since renamed it.
                        server.absPath = record.absPath;
                        server.fileName = record.fileName;
                        server.extension = record.extension;
                        server.dirId = record.dirId;
                        restored.push_back(
                            m_downFactory.create(DownloadTaskDesc::modifyFile(space, record, server)));
                    } else {
                        restored.push_back(m_downFactory.create(DownloadTaskDesc::addFile(space, record)));
                    }
                } else {
                    database->removeTransferRecord(&record, replace ? DownModifyFile : DownAddFile);
                }
                break;
            }
            // Records with other statuses are left as they are.
            default:
                break;
        }
    }
    if (!restored.empty()) {
        // Ownership leaves |restored| here; until this point an early return frees the tasks.
        std::vector<ITask*> tasks = release(restored);
        processor().appendRestoredTasks(tasks);
    }

    DbFileList files;
    std::vector<qint64> fileSpaces;
    DbFolderList folders;
    std::vector<qint64> folderSpaces;
    if (database->getUnfinishedDeletes(files, fileSpaces, folders, folderSpaces) == 0) {
        for (size_t i = 0; i < files.size() && i < fileSpaces.size(); ++i) {
            FileMetaInfo record = *files[i];
            // Only the copy loses its id: the delete task is built with the recorded path but
            // without the recorded id.
            record.id = 0;
            processor().addTodoTask(
                m_downFactory.create(DownloadTaskDesc::delFile(fileSpaces[i], record)).release());
        }
        for (size_t i = 0; i < folders.size() && i < folderSpaces.size(); ++i) {
            processor().addTodoTask(
                m_downFactory.create(DownloadTaskDesc::delDir(folderSpaces[i], 0, folders[i]->absPath))
                    .release());
        }
    }
    processor().refreshTodoTooltip();
    return processor().isIdle() ? -1 : 0;
}
