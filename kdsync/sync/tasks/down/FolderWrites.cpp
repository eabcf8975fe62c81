#include "kdsync/sync/tasks/down/FolderWrites.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "kdsync/sync/model/LocalFailure.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdutils/FolderOps.h"
#include "kdutils/SyncRootFolders.h"
#include "kdutils/gate/FolderChanges.h"
#include "kdutils/gate/SyncRootChanges.h"
#include "platform/base/DirLister.h"
#include "platform/base/FsOps.h"
#include "platform/base/SafePath.h"
#include "platform/base/gate/FsWrites.h"
#include "platform/log/kdLog.h"

namespace folderwrite {

namespace {

// |path| lies at or below the sync root (whose path ends in '/').
bool belowRoot(const QString& path, const QString& root) {
    return !root.isEmpty() && (path.startsWith(root) || path == root.left(root.size() - 1));
}

// The mounts inside the sync folder that refused a change, until the sync thread takes them.
std::mutex g_metMutex;
std::vector<std::wstring> g_met;
std::atomic<bool> g_anyMet{false};

void noteMount(const std::wstring& mount) {
    std::lock_guard<std::mutex> lock(g_metMutex);
    if (std::find(g_met.begin(), g_met.end(), mount) == g_met.end()) {
        g_met.push_back(mount);
    }
    g_anyMet = true;
}

// |err|, noted as the reason of a failed task step (LocalFailure.h).
int noted(int err) {
    localfailure::note(err);
    return err;
}

// Whether a folder-making call succeeded; a failure's errno is noted (a file where a folder should
// be counts as a folder missing on the way).
bool noted(bool made) {
    if (!made) {
        localfailure::note(errno == EEXIST ? ENOTDIR : errno);
    }
    return made;
}

bool checkForPlatform(const QString& path) {
    return mayChange(path);
}

// The platform layer's writers below the sync root (the transfers' partial files) ask this gate
// from the moment the engine's library is loaded.
struct InstallCheck {
    InstallCheck() { kdfs::setChangeCheck(&checkForPlatform); }
} g_installCheck;

}  // namespace

bool mayChange(const QString& path) {
    const SyncSourcerManager& spaces = SyncSourcerManager::instance();
    const QString root = QString::fromStdWString(spaces.rootPath());
    if (!belowRoot(path, root)) {
        return true;
    }
    if (!spaces.mayWriteInRoot()) {
        kdLog::logText(
            "kdsync", kdLog::KD_WARN,
            QStringLiteral("同步目录已不是记录的目录，不改动 %1").arg(kdLog::escapeControls(path)));
        return false;
    }
    const std::string mount = kdplatform::mountOnTheWay(QFile::encodeName(root).toStdString(),
                                                        QFile::encodeName(path).toStdString());
    if (mount.empty()) {
        return true;
    }
    const QString mountPath = QFile::decodeName(QByteArray::fromStdString(mount));
    noteMount(mountPath.toStdWString());
    kdLog::logText("kdsync", kdLog::KD_WARN,
                   QStringLiteral("%1 是同步目录中另一个文件系统的挂载点，不改动 %2")
                       .arg(kdLog::escapeControls(mountPath), kdLog::escapeControls(path)));
    return false;
}

bool mountsMet() {
    return g_anyMet;
}

std::vector<std::wstring> takeMountsMet() {
    std::lock_guard<std::mutex> lock(g_metMutex);
    g_anyMet = false;
    return std::exchange(g_met, {});
}

bool mayChange(const std::wstring& path) {
    return mayChange(QString::fromStdWString(path));
}

int renameNoReplace(const QString& from, const QString& to) {
    return mayChange(from) && mayChange(to) ? noted(kdfs::renameNoReplace(from, to)) : kNotRecorded;
}

int removeFile(const QString& path) {
    return mayChange(path) ? noted(kdfs::removeFile(path)) : kNotRecorded;
}

int removeTree(const QString& path) {
    return mayChange(path) ? noted(kdfs::removeTree(path)) : kNotRecorded;
}

int copyFileNoReplace(const QString& from, const QString& to) {
    return mayChange(to) ? noted(kdfs::copyFileNoReplace(from, to)) : kNotRecorded;
}

int removeFolder(const std::wstring& path) {
    if (!mayChange(path)) {
        return kNotRecorded;
    }
    kdfs::UniqueFd parent;
    QByteArray leaf;
    if (const int err = kdfs::openParentNoFollow(QString::fromStdWString(path), parent, leaf)) {
        return noted(err);
    }
    if (::unlinkat(parent.get(), leaf.constData(), AT_REMOVEDIR) == 0) {
        return 0;
    }
    // A folder that still holds something is the caller's to judge, not a failure of the disk.
    return errno == ENOTEMPTY ? errno : noted(errno);
}

bool makeFolders(const std::wstring& path) {
    return mayChange(path) && noted(::mkpath(path));
}

bool makeHiddenFolder(const std::wstring& path) {
    return mayChange(path) && noted(createSysHidenFolder(path));
}

int renameItem(const std::wstring& path, const std::wstring& newName) {
    return mayChange(path) ? ::rename(path, newName) : kNotRecorded;
}

int moveFolderTo(const std::wstring& folder, const std::wstring& target) {
    return mayChange(folder) && mayChange(target) ? ::moveFolderTo(folder, target) : kNotRecorded;
}

namespace {

std::wstring inFolder(const std::wstring& folder, const wchar_t* name) {
    return (!folder.empty() && folder.back() == L'/' ? folder : folder + L"/") + name;
}

}  // namespace

bool writeTeamFolderIcon(const std::wstring& folder, const std::wstring& root) {
    return mayChange(inFolder(folder, kdsyncroot::kDesktopIni)) && ::writeTeamFolderIcon(folder, root);
}

bool removeSystemFiles(const std::wstring& folder) {
    if (!mayChange(inFolder(folder, kdsyncroot::kDesktopIni))) {
        return false;
    }
    ::removeSystemFiles(folder);
    return true;
}

bool registerSyncFolder(const std::wstring& root) {
    return mayChange(inFolder(root, kdsyncroot::kDesktopIni)) && mrSysFolderRegister(root);
}

}  // namespace folderwrite
