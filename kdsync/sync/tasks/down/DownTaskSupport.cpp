/*
 * Helpers that decide whether a download task may touch a local path, and that turn paths and
 * names into the forms tasks need. The path checks build on each other: mayRelocate and
 * serverPathOf rely on isInsideSpace, which starts from spaceRoot. Roots are asked from
 * SyncSourcerManager on every call, so nothing here caches them. The only state kept here is the
 * split factory pointer.
 */
#include "kdsync/sync/tasks/down/DownTaskSupport.h"

#include <sys/stat.h>

#include <atomic>

#include <QFile>
#include <QFileInfo>

#include "kdsync/sync/analyze/PathRanges.h"
#include "kdsync/sync/model/ITask.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdutils/PathTransHelper.h"
#include "platform/base/SafePath.h"
#include "platform/log/kdLog.h"

namespace downtask {

namespace {

std::atomic<DownloadTaskFactory*> g_splitFactory{nullptr};

}  // namespace

void setSplitTaskFactory(DownloadTaskFactory* factory) {
    g_splitFactory.store(factory);
}

DownloadTaskFactory* splitTaskFactory() {
    return g_splitFactory.load();
}

QString statusText() {
    return QStringLiteral("正在下载服务器变动...");
}

std::wstring briefName(const std::wstring& name) {
    constexpr int kMaxUnits = 40;
    const QString text = QString::fromStdWString(name);
    if (text.size() <= kMaxUnits)
        return name;
    // If unit 39, counted from 0, opens a surrogate pair, its other half would be unit 40 and fall
    // off; 39 units are then kept and the result is 42 long instead of 43.
    int cut = kMaxUnits;
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return (text.left(cut) + QStringLiteral("...")).toStdWString();
}

std::wstring spaceRoot(qint64 groupId) {
    if (SyncSourcerManager::instance().rootPath().empty())
        return std::wstring();
    return SyncSourcerManager::instance().getSpaceRootPath(groupId);
}

std::wstring syncRoot() {
    return SyncSourcerManager::instance().rootPath();
}

std::wstring cacheDir() {
    if (SyncSourcerManager::instance().rootPath().empty())
        return std::wstring();
    return SyncSourcerManager::instance().getCacheDir();
}

Entry entryAt(const std::wstring& path) {
    struct stat st;
    // The trailing slash has to go first: with it, lstat would follow a link to a folder and
    // report Folder instead of Other. Any lstat failure, not just a missing entry, gives None.
    if (::lstat(QFile::encodeName(QString::fromStdWString(withoutSlash(path))).constData(), &st) != 0)
        return Entry::None;
    if (S_ISDIR(st.st_mode))
        return Entry::Folder;
    return S_ISREG(st.st_mode) ? Entry::File : Entry::Other;
}

bool spaceRootExists(const std::wstring& root) {
    return !root.empty() && QFileInfo(QString::fromStdWString(root)).isDir();
}

bool isInsideSpace(const std::wstring& path, qint64 groupId) {
    const std::wstring root = spaceRoot(groupId);
    if (!isInsideRoot(path, root) || !kdfs::isPlainAbsolutePath(QString::fromStdWString(path)))
        return false;
    // The exclusions below apply only to the space rooted at the sync root; a space whose own
    // folder lies in the team area would have its own paths refused by them.
    if (root != syncRoot())
        return true;
    const std::wstring teamArea = SyncSourcerManager::instance().teamAreaPath();
    return !isSubPath(path, withoutSlash(teamArea)) && !isSubPath(path, withoutSlash(cacheDir()));
}

bool mayRelocate(const std::wstring& oldPath, const std::wstring& newPath, const std::wstring& newName,
                 qint64 groupId) {
    if (isInsideSpace(oldPath, groupId) && isInsideSpace(newPath, groupId) && isSafeServerName(newName))
        return true;
    // Both paths go into one arg call, so a "%2" inside the first path is not taken for a
    // placeholder.
    log(kdLog::KD_WARN, QStringLiteral("%1 不能移到 %2：超出所属空间的目录或名称不合法")
                            .arg(logPath(oldPath), logPath(newPath)));
    return false;
}

bool serverPathOf(const std::wstring& path, qint64 groupId, std::wstring& out) {
    if (!isInsideSpace(path, groupId))
        return false;
    // The root's closing slash is kept as the first character: with root "/s/T/" (5 long),
    // "/s/T/a.txt" is cut at 4 and gives "/a.txt".
    out = path.substr(spaceRoot(groupId).size() - 1);
    return true;
}

std::wstring withoutSlash(const std::wstring& path) {
    // The length test keeps "/" itself from becoming empty.
    if (path.size() > 1 && path.back() == L'/')
        return path.substr(0, path.size() - 1);
    return path;
}

std::wstring fullFileName(const std::wstring& fileName, const std::wstring& extension) {
    return extension.empty() ? fileName : fileName + L"." + extension;
}

void splitFileName(const std::wstring& fullName, std::wstring& fileName, std::wstring& extension) {
    // "a.tar.gz" gives "a.tar" and "gz"; ".profile" gives an empty name and "profile".
    const size_t dot = fullName.rfind(L'.');
    if (dot == std::wstring::npos) {
        fileName = fullName;
        extension.clear();
    } else {
        fileName = fullName.substr(0, dot);
        extension = fullName.substr(dot + 1);
    }
}

void appendTask(std::deque<ITask*>& queue, std::unique_ptr<ITask> task) {
    // Released only after the push: if push_back throws, the unique_ptr still owns the task and
    // frees it.
    queue.push_back(task.get());
    task.release();
}

void log(int priority, const QString& text) {
    kdLog::logText("kdsync", priority, text);
}

QString logPath(const std::wstring& path) {
    return kdLog::escapeControls(QString::fromStdWString(path));
}

}  // namespace downtask
