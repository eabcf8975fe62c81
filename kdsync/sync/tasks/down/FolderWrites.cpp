#include "kdsync/sync/tasks/down/FolderWrites.h"

#include <fcntl.h>
#include <unistd.h>

#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdutils/FolderOps.h"
#include "kdutils/SyncRootFolders.h"
#include "platform/base/FsOps.h"
#include "platform/base/SafePath.h"
#include "platform/log/kdLog.h"

namespace folderwrite {

namespace {

// |path| lies at or below the sync root (whose path ends in '/').
bool belowRoot(const QString& path, const QString& root) {
    return !root.isEmpty() && (path.startsWith(root) || path == root.left(root.size() - 1));
}

}  // namespace

bool mayChange(const QString& path) {
    const SyncSourcerManager& spaces = SyncSourcerManager::instance();
    const QString root = QString::fromStdWString(spaces.rootPath());
    if (!belowRoot(path, root) || spaces.mayWriteInRoot()) {
        return true;
    }
    kdLog::logText("kdsync", kdLog::KD_WARN,
                   QStringLiteral("同步目录已不是记录的目录，不改动 %1").arg(kdLog::escapeControls(path)));
    return false;
}

bool mayChange(const std::wstring& path) {
    return mayChange(QString::fromStdWString(path));
}

int renameNoReplace(const QString& from, const QString& to) {
    return mayChange(from) && mayChange(to) ? kdfs::renameNoReplace(from, to) : kNotRecorded;
}

int removeFile(const QString& path) {
    return mayChange(path) ? kdfs::removeFile(path) : kNotRecorded;
}

int removeTree(const QString& path) {
    return mayChange(path) ? kdfs::removeTree(path) : kNotRecorded;
}

int copyFileNoReplace(const QString& from, const QString& to) {
    return mayChange(to) ? kdfs::copyFileNoReplace(from, to) : kNotRecorded;
}

int removeFolder(const std::wstring& path) {
    if (!mayChange(path)) {
        return kNotRecorded;
    }
    kdfs::UniqueFd parent;
    QByteArray leaf;
    if (const int err = kdfs::openParentNoFollow(QString::fromStdWString(path), parent, leaf)) {
        return err;
    }
    return ::unlinkat(parent.get(), leaf.constData(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

bool makeFolders(const std::wstring& path) {
    return mayChange(path) && ::mkpath(path);
}

bool makeHiddenFolder(const std::wstring& path) {
    return mayChange(path) && createSysHidenFolder(path);
}

int renameItem(const std::wstring& path, const std::wstring& newName) {
    return mayChange(path) ? ::rename(path, newName) : kNotRecorded;
}

int moveFolderTo(const std::wstring& folder, const std::wstring& target) {
    return mayChange(folder) && mayChange(target) ? ::moveFolderTo(folder, target) : kNotRecorded;
}

}  // namespace folderwrite
