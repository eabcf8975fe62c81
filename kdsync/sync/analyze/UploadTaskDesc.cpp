/*
 * Builds the descriptions of uploads and turns lists of them into tasks. The static builders fill
 * in what each kind of operation needs, and the two path getters reduce any kind to the name it
 * takes and the name it leaves, which is what orderRenames works with. createUploadTasks then asks
 * the factory for one task per description, in list order.
 */
#include "kdsync/sync/analyze/UploadTaskDesc.h"

#include "kdutils/PathRules.h"

namespace {

// Sets what all kinds share; fields that a builder does not fill keep their defaults.
UploadTaskDesc make(TaskType type, qint64 groupId) {
    UploadTaskDesc desc;
    desc.type = type;
    desc.groupId = groupId;
    return desc;
}

}  // namespace

// The path that the operation fills, or the empty path for a delete. The result is a reference
// into the description, so it holds only while that lives unchanged.
const std::wstring& UploadTaskDesc::getAddPartPath() const {
    switch (type) {
        case UpAddDir:
            return folder.absPath;
        case UpAddFile:
        case UpModifyFile:
            return file.absPath;
        case UpMoveDir:
        case UpRenameDir:
        case UpMoveFile:
        case UpRenameFile:
            return newPath;
        default:
            return ITask::emptyPath();
    }
}

// The path that the operation leaves free. A modify has none, since its file stays where it is;
// moves and renames have both parts, which is how one can wait for another.
const std::wstring& UploadTaskDesc::getRemovePartPath() const {
    switch (type) {
        case UpDelDir:
            return folder.absPath;
        case UpDelFile:
            return file.absPath;
        case UpMoveDir:
        case UpRenameDir:
        case UpMoveFile:
        case UpRenameFile:
            return oldPath;
        default:
            return ITask::emptyPath();
    }
}

UploadTaskDesc UploadTaskDesc::addDir(qint64 groupId, const FolderMetaInfo& local) {
    UploadTaskDesc desc = make(UpAddDir, groupId);
    desc.folder = local;
    return desc;
}

UploadTaskDesc UploadTaskDesc::delDir(qint64 groupId, const FolderMetaInfo& recorded) {
    UploadTaskDesc desc = make(UpDelDir, groupId);
    desc.folder = recorded;
    desc.id = recorded.id;
    return desc;
}

UploadTaskDesc UploadTaskDesc::addFile(qint64 groupId, const FileMetaInfo& local) {
    UploadTaskDesc desc = make(UpAddFile, groupId);
    desc.file = local;
    return desc;
}

UploadTaskDesc UploadTaskDesc::modifyFile(qint64 groupId, const FileMetaInfo& local,
                                          const FileMetaInfo& recorded) {
    UploadTaskDesc desc = make(UpModifyFile, groupId);
    desc.file = local;
    // The file's other fields come from the listing, while id, folder, version and MD5 come from
    // the record: they tell which file on the service is meant and which content the local one is
    // compared with.
    desc.file.id = recorded.id;
    desc.file.dirId = recorded.dirId;
    desc.file.version = recorded.version;
    desc.file.md5 = recorded.md5;
    desc.id = recorded.id;
    desc.version = recorded.version;
    return desc;
}

UploadTaskDesc UploadTaskDesc::delFile(qint64 groupId, const FileMetaInfo& recorded) {
    UploadTaskDesc desc = make(UpDelFile, groupId);
    desc.file = recorded;
    desc.id = recorded.id;
    desc.version = recorded.version;
    return desc;
}

UploadTaskDesc UploadTaskDesc::renameDir(qint64 groupId, qint64 dirId, const std::wstring& oldPath,
                                         const std::wstring& newName) {
    UploadTaskDesc desc = make(UpRenameDir, groupId);
    desc.id = dirId;
    desc.oldPath = oldPath;
    desc.newName = newName;
    // The '/' is added here, so |newName| comes without one.
    desc.newPath = getDirPath(oldPath) + newName + L"/";
    return desc;
}

UploadTaskDesc UploadTaskDesc::moveDir(qint64 groupId, const std::wstring& oldPath, qint64 dirId,
                                       const std::wstring& newPath) {
    UploadTaskDesc desc = make(UpMoveDir, groupId);
    desc.id = dirId;
    desc.oldPath = oldPath;
    // The target is a full path and newName stays empty, so what handles a move has to read
    // newPath.
    desc.newPath = newPath;
    return desc;
}

// The ids and the version are all qint64, so arguments in the wrong order still compile.
UploadTaskDesc UploadTaskDesc::renameFile(qint64 groupId, qint64 fileId, qint64 version,
                                          const std::wstring& oldPath, const std::wstring& newName,
                                          const std::wstring& newExtension) {
    UploadTaskDesc desc = make(UpRenameFile, groupId);
    desc.id = fileId;
    desc.version = version;
    desc.oldPath = oldPath;
    desc.newName = newName;
    desc.newExtension = newExtension;
    desc.newPath = getDirPath(oldPath) + newName;
    // Name "b" with extension "txt" gives "b.txt". With an empty extension |newName| is the whole
    // file name, as orderRenames passes its free name.
    if (!newExtension.empty())
        desc.newPath += L"." + newExtension;
    return desc;
}

UploadTaskDesc UploadTaskDesc::moveFile(qint64 groupId, const std::wstring& oldPath, qint64 fileId,
                                        qint64 version, const std::wstring& newPath) {
    UploadTaskDesc desc = make(UpMoveFile, groupId);
    desc.id = fileId;
    desc.version = version;
    desc.oldPath = oldPath;
    desc.newPath = newPath;
    return desc;
}

UploadTaskFactory::~UploadTaskFactory() = default;

// Appends to |out| and leaves the descriptions as they are for further use by the caller.
int createUploadTasks(const UploadTaskList& descs, UploadTaskFactory& factory,
                      std::vector<std::unique_ptr<ITask>>& out) {
    out.reserve(out.size() + descs.size());
    for (const UploadTaskDesc& desc : descs)
        out.push_back(factory.create(desc));
    return int(descs.size());
}

// Uses up the descriptions, so that a long list and its tasks are not both held in full.
int createUploadTasks(UploadTaskList&& descs, UploadTaskFactory& factory,
                      std::vector<std::unique_ptr<ITask>>& out) {
    out.reserve(out.size() + descs.size());
    for (UploadTaskDesc& desc : descs) {
        out.push_back(factory.create(desc));
        // Frees this description's data before the next task is made. Whatever the task needs must
        // have been taken by the time create returns; a reference to |desc| would now see an empty
        // one.
        desc = UploadTaskDesc();
    }
    // Counted before the swap, which leaves |descs| empty.
    const int made = int(descs.size());
    // Swapping with an empty list also gives back the list's own memory, which clear() would keep.
    UploadTaskList().swap(descs);
    return made;
}
