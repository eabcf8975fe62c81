#pragma once

// What the upload analysis decides, as plain values: one description per upload task, carrying
// what that task's constructor needs. A factory turns the descriptions into ITask objects when
// they are handed to the task processor.

#include <QtGlobal>

#include <memory>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"
#include "kdsync/sync/model/TaskType.h"
#include "kdutils/FileMetaInfo.h"

struct KDSYNC_EXPORT UploadTaskDesc {
    TaskType type = UpAddDir;
    qint64 groupId = 0;
    // UpAddDir: a copy of the local folder record. UpDelDir: the recorded folder (id, absPath).
    FolderMetaInfo folder;
    // UpAddFile: a copy of the local file record. UpModifyFile: the local record carrying the
    // recorded id, dirId, version and md5. UpDelFile: the recorded file (id, version, size,
    // mtime, ctime, absPath).
    FileMetaInfo file;
    // Moves and renames: the id on the service, the recorded version (files), the old and the
    // new path; renames also the new name (a file's without its extension) and extension.
    qint64 id = 0;
    qint64 version = 0;
    std::wstring oldPath;
    std::wstring newPath;
    std::wstring newName;
    std::wstring newExtension;

    // The path the task creates (adds, modifies, moves and renames); empty for deletes.
    const std::wstring& getAddPartPath() const;
    // The path the task removes (deletes, moves and renames); empty for adds and modifies.
    const std::wstring& getRemovePartPath() const;

    static UploadTaskDesc addDir(qint64 groupId, const FolderMetaInfo& local);
    static UploadTaskDesc delDir(qint64 groupId, const FolderMetaInfo& recorded);
    static UploadTaskDesc addFile(qint64 groupId, const FileMetaInfo& local);
    // |local| with id, dirId, version and md5 taken from |recorded|.
    static UploadTaskDesc modifyFile(qint64 groupId, const FileMetaInfo& local, const FileMetaInfo& recorded);
    static UploadTaskDesc delFile(qint64 groupId, const FileMetaInfo& recorded);
    // New path: the old path's folder, the new name and '/'.
    static UploadTaskDesc renameDir(qint64 groupId, qint64 dirId, const std::wstring& oldPath,
                                    const std::wstring& newName);
    static UploadTaskDesc moveDir(qint64 groupId, const std::wstring& oldPath, qint64 dirId,
                                  const std::wstring& newPath);
    // New path: the old path's folder and the new name, followed by "." and the extension when
    // that is not empty.
    static UploadTaskDesc renameFile(qint64 groupId, qint64 fileId, qint64 version,
                                     const std::wstring& oldPath, const std::wstring& newName,
                                     const std::wstring& newExtension);
    static UploadTaskDesc moveFile(qint64 groupId, const std::wstring& oldPath, qint64 fileId, qint64 version,
                                   const std::wstring& newPath);
};

using UploadTaskList = std::vector<UploadTaskDesc>;

// Builds the task object of a description (the upload task classes implement it).
class KDSYNC_EXPORT UploadTaskFactory {
public:
    virtual ~UploadTaskFactory();
    // The task for |desc|; never null.
    virtual std::unique_ptr<ITask> create(const UploadTaskDesc& desc) = 0;
};

// Appends one task per description to |out|, in order, and returns how many it appended.
KDSYNC_EXPORT int createUploadTasks(const UploadTaskList& descs, UploadTaskFactory& factory,
                                    std::vector<std::unique_ptr<ITask>>& out);
// The same, freeing each description once its task is made and the list at the end (|descs| is
// left empty): a pass over a large tree does not hold the plan and its tasks in full at once.
KDSYNC_EXPORT int createUploadTasks(UploadTaskList&& descs, UploadTaskFactory& factory,
                                    std::vector<std::unique_ptr<ITask>>& out);
