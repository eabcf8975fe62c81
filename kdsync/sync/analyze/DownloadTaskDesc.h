#pragma once

// What the download analysis decides, as plain values: one description per download task,
// carrying what that task's constructor needs. A factory turns the descriptions into ITask
// objects when they are handed to the task processor.

#include <QtGlobal>

#include <memory>
#include <string>
#include <vector>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/model/ITask.h"
#include "kdsync/sync/model/TaskType.h"
#include "kdutils/FileMetaInfo.h"

struct KDSYNC_EXPORT DownloadTaskDesc {
    TaskType type = DownAddDir;
    qint64 groupId = 0;
    // DownAddDir: a copy of the server folder (absPath is its local path).
    FolderMetaInfo serverFolder;
    // DownAddFile: a copy of the server file. DownModifyFile: the server file; its absPath is the
    // recorded path, unless a folder above it moves in the same pass: then the path after that
    // move.
    FileMetaInfo serverFile;
    // DownModifyFile and DownDelFile: the recorded file (id, version, absPath, size, md5, mtime:
    // what the task compares the local file with before it replaces or removes it).
    FileMetaInfo recordedFile;
    // Deletes, moves and renames: the id on the service and the recorded version (files).
    qint64 id = 0;
    qint64 version = 0;
    // Moves: the id of the new parent folder on the service.
    qint64 newParentId = 0;
    // Deletes, moves and renames: the recorded path. Adds, modifies, moves and renames: the path
    // the task creates.
    std::wstring oldPath;
    std::wstring newPath;
    // Renames, and moves whose name changed too: the new name (a file's without its extension)
    // and extension. A move carries the full new path and takes the new name in the same step.
    std::wstring newName;
    std::wstring newExtension;

    // The path the task creates (adds, modifies, moves and renames); empty for deletes.
    const std::wstring& getAddPartPath() const;
    // The path the task removes (deletes, moves and renames); empty for adds and modifies.
    const std::wstring& getRemovePartPath() const;

    static DownloadTaskDesc addDir(qint64 groupId, const FolderMetaInfo& server);
    static DownloadTaskDesc delDir(qint64 groupId, qint64 dirId, const std::wstring& oldPath);
    // New path: the old path's folder, the new name and '/'.
    static DownloadTaskDesc renameDir(qint64 groupId, qint64 dirId, const std::wstring& oldPath,
                                      const std::wstring& newName);
    static DownloadTaskDesc moveDir(qint64 groupId, qint64 dirId, const std::wstring& oldPath,
                                    qint64 newParentId, const std::wstring& newPath,
                                    const std::wstring& newName);
    static DownloadTaskDesc addFile(qint64 groupId, const FileMetaInfo& server);
    static DownloadTaskDesc delFile(qint64 groupId, const FileMetaInfo& recorded);
    // |server| placed over the recorded file, at the server path (the recorded path when that
    // is empty).
    static DownloadTaskDesc modifyFile(qint64 groupId, const FileMetaInfo& recorded,
                                       const FileMetaInfo& server);
    // New path: the old path's folder and the new name, followed by "." and the extension when
    // that is not empty.
    static DownloadTaskDesc renameFile(qint64 groupId, qint64 fileId, qint64 version,
                                       const std::wstring& oldPath, const std::wstring& newName,
                                       const std::wstring& newExtension);
    static DownloadTaskDesc moveFile(qint64 groupId, qint64 fileId, qint64 version,
                                     const std::wstring& oldPath, qint64 newDirId,
                                     const std::wstring& newPath);
};

using DownloadTaskList = std::vector<DownloadTaskDesc>;

// Builds the task object of a description (the download task classes implement it).
class KDSYNC_EXPORT DownloadTaskFactory {
public:
    virtual ~DownloadTaskFactory();
    // The task for |desc|; never null.
    virtual std::unique_ptr<ITask> create(const DownloadTaskDesc& desc) = 0;
};

// Appends one task per description to |out|, in order, and returns how many it appended.
KDSYNC_EXPORT int createDownloadTasks(const DownloadTaskList& descs, DownloadTaskFactory& factory,
                                      std::vector<std::unique_ptr<ITask>>& out);
