/*
 * Builds the descriptions of download tasks and turns an ordered list of them into runnable tasks.
 * Each builder fills just the fields its kind needs and leaves the others at their defaults. The
 * analysis then reads a description through two paths: the one it fills and the one it gives up.
 * It derives the running order from these, so the type and the paths must agree.
 */
#include "kdsync/sync/analyze/DownloadTaskDesc.h"

#include "kdutils/PathRules.h"

namespace {

// The path getters return references, so "no path" needs an object that outlives the call.
const std::wstring kNoPath;

std::wstring fullName(const std::wstring& name, const std::wstring& extension) {
    return extension.empty() ? name : name + L"." + extension;
}

}  // namespace

const std::wstring& DownloadTaskDesc::getAddPartPath() const {
    switch (type) {
        case DownDelDir:
        case DownDelFile:
            return kNoPath;
        // A modify counts here too, which makes it wait for a folder above it that is created,
        // moved or renamed in the same list.
        default:
            return newPath;
    }
}

const std::wstring& DownloadTaskDesc::getRemovePartPath() const {
    switch (type) {
        case DownDelDir:
        case DownDelFile:
        case DownMoveDir:
        case DownRenameDir:
        case DownMoveFile:
        case DownRenameFile:
            return oldPath;
        // Adds and modifies vacate nothing. Moves and renames have both parts, so they are ordered
        // once by the place they leave and once by the place they take.
        default:
            return kNoPath;
    }
}

DownloadTaskDesc DownloadTaskDesc::addDir(qint64 groupId, const FolderMetaInfo& server) {
    DownloadTaskDesc d;
    d.type = DownAddDir;
    d.groupId = groupId;
    d.serverFolder = server;
    d.id = server.id;
    d.newPath = server.absPath;
    return d;
}

DownloadTaskDesc DownloadTaskDesc::delDir(qint64 groupId, qint64 dirId, const std::wstring& oldPath) {
    DownloadTaskDesc d;
    d.type = DownDelDir;
    d.groupId = groupId;
    d.id = dirId;
    d.oldPath = oldPath;
    return d;
}

DownloadTaskDesc DownloadTaskDesc::renameDir(qint64 groupId, qint64 dirId, const std::wstring& oldPath,
                                             const std::wstring& newName) {
    DownloadTaskDesc d;
    d.type = DownRenameDir;
    d.groupId = groupId;
    d.id = dirId;
    d.oldPath = oldPath;
    d.newName = newName;
    // The closing '/' keeps this a folder path, which the ordering's prefix tests depend on. The
    // analysis computes the path again if a folder above is moved too.
    d.newPath = getDirPath(oldPath) + newName + L"/";
    return d;
}

DownloadTaskDesc DownloadTaskDesc::moveDir(qint64 groupId, qint64 dirId, const std::wstring& oldPath,
                                           qint64 newParentId, const std::wstring& newPath,
                                           const std::wstring& newName) {
    DownloadTaskDesc d;
    d.type = DownMoveDir;
    d.groupId = groupId;
    d.id = dirId;
    d.oldPath = oldPath;
    d.newParentId = newParentId;
    // The target comes ready from the caller rather than from the old path, so one task covers a
    // move that also changes the name.
    d.newPath = newPath;
    d.newName = newName;
    return d;
}

DownloadTaskDesc DownloadTaskDesc::addFile(qint64 groupId, const FileMetaInfo& server) {
    DownloadTaskDesc d;
    d.type = DownAddFile;
    d.groupId = groupId;
    d.serverFile = server;
    d.id = server.id;
    d.version = server.version;
    d.newPath = server.absPath;
    return d;
}

DownloadTaskDesc DownloadTaskDesc::delFile(qint64 groupId, const FileMetaInfo& recorded) {
    DownloadTaskDesc d;
    d.type = DownDelFile;
    d.groupId = groupId;
    // The whole record travels with the task, so its path is held twice, here and in oldPath; a
    // change to one must be made to the other.
    d.recordedFile = recorded;
    d.id = recorded.id;
    d.version = recorded.version;
    d.oldPath = recorded.absPath;
    return d;
}

DownloadTaskDesc DownloadTaskDesc::modifyFile(qint64 groupId, const FileMetaInfo& recorded,
                                              const FileMetaInfo& server) {
    DownloadTaskDesc d;
    d.type = DownModifyFile;
    d.groupId = groupId;
    d.recordedFile = recorded;
    d.serverFile = server;
    d.id = recorded.id;
    // The version is the one to be fetched, while the replaced one stays readable in recordedFile.
    d.version = server.version;
    // Where a folder above the file is renamed or moved in the same pass, the file is replaced
    // at its path after that move (the server path), and the replace waits for the move.
    if (server.absPath.empty())
        d.serverFile.absPath = recorded.absPath;
    // Read from the copy after the fallback above, so that the path is the same in both places.
    d.newPath = d.serverFile.absPath;
    return d;
}

DownloadTaskDesc DownloadTaskDesc::renameFile(qint64 groupId, qint64 fileId, qint64 version,
                                              const std::wstring& oldPath, const std::wstring& newName,
                                              const std::wstring& newExtension) {
    DownloadTaskDesc d;
    d.type = DownRenameFile;
    d.groupId = groupId;
    d.id = fileId;
    d.version = version;
    d.oldPath = oldPath;
    d.newName = newName;
    d.newExtension = newExtension;
    // With "a/x.txt" as the old path, the name "y" and extension "md" give "a/y.md"; an empty
    // extension gives "a/y" without a dot.
    d.newPath = getDirPath(oldPath) + fullName(newName, newExtension);
    return d;
}

DownloadTaskDesc DownloadTaskDesc::moveFile(qint64 groupId, qint64 fileId, qint64 version,
                                            const std::wstring& oldPath, qint64 newDirId,
                                            const std::wstring& newPath) {
    DownloadTaskDesc d;
    d.type = DownMoveFile;
    d.groupId = groupId;
    d.id = fileId;
    d.version = version;
    d.oldPath = oldPath;
    d.newParentId = newDirId;
    // The name at the target is carried by this path alone, as newName stays unset for a file
    // move.
    d.newPath = newPath;
    return d;
}

DownloadTaskFactory::~DownloadTaskFactory() = default;

int createDownloadTasks(const DownloadTaskList& descs, DownloadTaskFactory& factory,
                        std::vector<std::unique_ptr<ITask>>& out) {
    // The list order is kept because it already reflects the dependencies. Tasks are appended
    // behind whatever the output holds, and the result counts just the ones from this call.
    for (const DownloadTaskDesc& d : descs)
        out.push_back(factory.create(d));
    return static_cast<int>(descs.size());
}
