#include "kdsync/sync/spaces/SyncSourcerManager.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariant>
#include <mutex>

#include "kddb/IDBAccessor.h"
#include "kdfilemanage/FileManage.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/analyze/PathRanges.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "kdsync/sync/spaces/SyncRootIdentity.h"
#include "kdsync/sync/spaces/SyncRootMerge.h"
#include "kdsync/sync/tasks/down/FolderWrites.h"
#include "kdsync/sync/tasks/down/LocalPlacement.h"
#include "kdtransfer/CNginXPushHandler.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/FileFinder.h"
#include "kdutils/FolderOps.h"
#include "kdutils/PathRules.h"
#include "kdutils/SyncRootFolders.h"
#include "platform/base/DirLister.h"
#include "platform/base/FileHandle.h"
#include "platform/base/IniFile.h"
#include "platform/base/SafePath.h"
#include "platform/log/kdLog.h"

namespace {

constexpr const char* kCategory = "SyncSourcerManager";

QString q(const std::wstring& s) {
    return QString::fromStdWString(s);
}

std::wstring teamAreaName() {
    return kdsyncroot::kTeamFolderName;
}

// Whether anything (a file, folder or link) has that name.
bool entryExists(const std::wstring& path) {
    std::wstring p = path;
    if (p.size() > 1 && p.back() == L'/') {
        p.pop_back();
    }
    struct stat st;
    return lstat(QFile::encodeName(q(p)).constData(), &st) == 0;
}

}  // namespace

SyncSourcerManager& SyncSourcerManager::instance() {
    static SyncSourcerManager manager;
    return manager;
}

SyncSourcerManager::SyncSourcerManager() = default;

SyncSourcerManager::~SyncSourcerManager() = default;

void SyncSourcerManager::setPushChannel(CPushChannelBase* push) {
    m_push = push;
}

void SyncSourcerManager::setWatcher(FileManage* watcher) {
    m_watcher = watcher;
}

CPushChannelBase& SyncSourcerManager::push() {
    return m_push ? *m_push : CNginXPushHandler::getInstance();
}

IDBAccessor* SyncSourcerManager::db() const {
    return syncDB();
}

// ---- paths and stamps -----------------------------------------------------------------------

std::wstring SyncSourcerManager::teamAreaPath() const {
    return m_root + teamAreaName() + L"/";
}

std::wstring SyncSourcerManager::albumPath() const {
    return m_root + kdsyncroot::kAlbumFolderName + L"/";
}

std::wstring SyncSourcerManager::getSpaceRootPath(qint64 spaceId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (spaceId == m_userId || spaceId == 0) {
        return m_root;
    }
    auto found = m_spaces.find(spaceId);
    if (found == m_spaces.end()) {
        return std::wstring();
    }
    return teamAreaPath() + found->second->folderName + L"/";
}

std::wstring SyncSourcerManager::getCacheDir() const {
    return getSpaceRootPath(m_userId) + kdsyncroot::kCacheFolderName + L"/";
}

qint64 SyncSourcerManager::getSpaceTimestamp(qint64 spaceId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_spaces.find(spaceId);
    return found == m_spaces.end() ? 0 : found->second->serverTimestamp;
}

int SyncSourcerManager::setSpaceTimestamp(qint64 spaceId, qint64 stamp, bool save) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_spaces.find(spaceId);
        if (found == m_spaces.end()) {
            return -5;
        }
        found->second->serverTimestamp = stamp;
    }
    if (save && db()) {
        db()->saveSpaceTimestamp(spaceId, stamp);
    }
    return 0;
}

void SyncSourcerManager::clearPushStamps() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_spaces) {
        entry.second->timestamp = 0;
    }
}

bool SyncSourcerManager::isRootDirExist() const {
    return !m_root.empty() && isFolderExist(q(m_root));
}

bool SyncSourcerManager::isRootDirReplaced() const {
    return rootState() == RootState::Replaced;
}

std::shared_ptr<const SyncRootIdentity> SyncSourcerManager::recordedIdentity() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rootIdentity;
}

bool SyncSourcerManager::isRootDirRecorded() const {
    const RootState state = rootState();
    return state == RootState::Recorded || state == RootState::OlderCopy;
}

bool SyncSourcerManager::mayWriteInRoot() const {
    return m_root.empty() || isRootDirRecorded();
}

bool SyncSourcerManager::isRootDirOlderCopy() const {
    return rootState() == RootState::OlderCopy;
}

SyncSourcerManager::RootState SyncSourcerManager::rootState() const {
    if (!isRootDirExist()) {
        return RootState::Missing;
    }
    if (m_rootReplaced) {
        return RootState::Replaced;
    }
    const std::shared_ptr<const SyncRootIdentity> recorded = recordedIdentity();
    if (!recorded) {
        return RootState::Recorded;
    }
    const SyncRootLook now = kdrootid::look(q(m_root));
    if (!kdrootid::isSameFolder(*recorded, now)) {
        return RootState::Replaced;
    }
    return kdrootid::folderGeneration(*recorded, now) < recorded->generation ? RootState::OlderCopy
                                                                             : RootState::Recorded;
}

void SyncSourcerManager::judgeRootAgain() {
    if (isRootDirExist() && (m_rootReplaced || isRootDirOlderCopy())) {
        loadRootIdentity();
    }
}

bool SyncSourcerManager::isFolderExist(const QString& path) {
    QString p = path;
    if (p.size() > 1 && p.endsWith(QLatin1Char('/'))) {
        p.chop(1);
    }
    return QFileInfo(p).isDir();
}

// ---- login ----------------------------------------------------------------------------------

void SyncSourcerManager::initAtLogin() {
    IDBAccessor* database = db();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_userId = 0;
        m_root.clear();
        m_spaces.clear();
        m_records.clear();
    }
    QVariant value;
    if (database && database->getValue(QStringLiteral("curUserID"), value) == 0) {
        m_userId = value.toLongLong();
    }
    UserSettingInfo settings;
    settings.userID = m_userId;
    if (database && database->loadUserSetting(settings) == 0) {
        QString root = settings.rootDir;
        if (!root.isEmpty() && !root.endsWith(QLatin1Char('/'))) {
            root += QLatin1Char('/');
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_root = root.toStdWString();
    }
    // Every write of the transfer layer must stay below this folder, reached without links.
    kdfs::setSyncRoot(q(m_root));
    loadRootIdentity();
    if (database) {
        database->setRootDir(q(m_root));
        std::map<qint64, SyncSourcer*> loaded;
        database->getGroups(m_userId, loaded);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : loaded) {
            m_records[entry.first].reset(entry.second);
            m_spaces[entry.first] = entry.second;
        }
    }
    if (m_userId != 0 && m_spaces.count(m_userId) == 0) {
        // The personal space is always one of the spaces, recorded or not yet.
        auto personal = std::make_unique<SyncSourcer>();
        personal->id = m_userId;
        personal->role = 1;
        if (database) {
            database->addGroup(personal.get());
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_spaces[m_userId] = personal.get();
        m_records[m_userId] = std::move(personal);
    }
    FileManage* watcher =
        m_watcher ? m_watcher : kdlib_wrapper<FileManage, defaultCons<FileManage>>::getInstance();
    if (watcher && !m_root.empty()) {
        watcher->InitFolderPath(m_root);
        watcher->StartWatch();
    }
    CPushChannelBase& channel = push();
    channel.init(m_userId);
    for (const auto& entry : m_spaces) {
        channel.addConn(entry.first, false);
    }
    channel.startListen();
    RecordFileHelper::instance().init(m_root);
}

void SyncSourcerManager::loadRootIdentity() {
    const bool again = m_rootReplaced;
    bool replaced = false;
    bool mergeNoted = false;
    std::shared_ptr<const SyncRootIdentity> identity;
    m_syncedStateMoving = true;
    if (!m_root.empty()) {
        IDBAccessor* database = db();
        const QString root = q(m_root);
        const SyncRootStanding standing = kdrootid::judge(database, m_userId, root);
        // Taken without its history: merged with the service, not compared (SyncRootMerge).
        kdrootid::noteMergeFor(database, m_userId, standing);
        switch (standing) {
            case SyncRootStanding::Adoptable:
                // Nothing recorded tells this folder from another one, and it is known as the
                // client's (or nothing was synced yet): it is taken, and marked from now on.
                kdrootid::record(database, m_userId, root);
                break;
            case SyncRootStanding::OlderCopy:
                kdLog::logText(kCategory, kdLog::KD_WARN,
                               QStringLiteral("同步目录%1是较早的副本，与云端合并，不按记录比较").arg(root));
                // The noted merge carries it from now on: the folder is brought to the recorded
                // generation, so that it is not taken for an older copy again.
                mergeNoted = kdrootid::pendingMerge(database, m_userId) == SyncRootMerge::OlderCopy;
                break;
            case SyncRootStanding::Replaced:
                replaced = true;
                if (!again) {
                    kdLog::logText(kCategory, kdLog::KD_WARN,
                                   QStringLiteral("同步目录%1不是上次同步的目录，不按记录比较").arg(root));
                }
                break;
            case SyncRootStanding::Missing:
                // Judged when a folder is there: one made meanwhile is not taken unseen.
                replaced = true;
                break;
            case SyncRootStanding::Recorded:
                break;
        }
        SyncRootIdentity recorded;
        if (kdrootid::load(database, m_userId, recorded) == 0) {
            identity = std::make_shared<const SyncRootIdentity>(recorded);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rootIdentity = identity;
    }
    m_rootReplaced = replaced;
    if (mergeNoted) {
        advanceRootGeneration();
    } else if (again && !replaced) {
        kdLog::logText(kCategory, kdLog::KD_INFO,
                       QStringLiteral("同步目录%1是上次同步的目录，按记录比较").arg(q(m_root)));
    }
}

void SyncSourcerManager::reloadRootIdentity() {
    SyncRootIdentity recorded;
    if (kdrootid::load(db(), m_userId, recorded) != 0) {
        return;  // the one held stays
    }
    auto identity = std::make_shared<const SyncRootIdentity>(recorded);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rootIdentity = identity;
}

void SyncSourcerManager::syncedStateMoving() {
    if (!m_syncedStateMoving) {
        m_syncedStateMoving = true;
        advanceRootGeneration();
    }
}

void SyncSourcerManager::syncedStateSettled() {
    if (m_syncedStateMoving) {
        m_syncedStateMoving = false;
        advanceRootGeneration();
    }
}

void SyncSourcerManager::advanceRootGeneration() {
    if (m_userId != 0 && isRootDirRecorded() && kdrootid::advance(db(), m_userId, q(m_root)) == 0) {
        // Held for isRootDirOlderCopy: a copy taken since the last start is older than this.
        reloadRootIdentity();
    }
}

void SyncSourcerManager::removeStaleFolderIcons() {
    if (m_root.empty()) {
        return;
    }
    std::vector<FolderMetaInfo*> folders;
    std::vector<FileMetaInfo*> files;
    std::vector<std::wstring> markers;
    FileFinder finder(getCacheDir(), folders, files, markers);
    finder.FindFile(m_root.c_str(), kdsyncroot::kDesktopIni);
    const std::wstring team = teamAreaPath();
    const std::wstring album = albumPath();
    for (FileMetaInfo* file : files) {
        const std::wstring path = file->absPath;
        const std::wstring folder = getDirPath(path);
        const bool keep = path.compare(0, team.size(), team) == 0 ||
                          path.compare(0, album.size(), album) == 0 || folder == m_root;
        // Only a customisation of ours goes: a team marker beside it, or our icon library in it.
        // A desktop.ini that a user keeps in a synced folder stays untouched.
        bool ours = entryExists(folder + kdsyncroot::kMarkerFileName);
        if (!ours) {
            kdfs::IniFile ini(q(path));
            ours = ini.load() && ini.value(QStringLiteral(".ShellClassInfo"), QStringLiteral("IconFile"))
                                     .endsWith(q(kdsyncroot::kFolderIconFile));
        }
        if (!keep && ours) {
            // Through the gate: never in a folder that is not the recorded one, nor on a mount.
            folderwrite::removeSystemFiles(folder);
        }
    }
    for (FolderMetaInfo* folder : folders) {
        delete folder;
    }
    for (FileMetaInfo* file : files) {
        delete file;
    }
}

void SyncSourcerManager::getTeamSpaces(std::vector<TVGroupInfo>& out) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_spaces) {
        if (entry.first == m_userId) {
            continue;
        }
        TVGroupInfo info;
        info.groupUserId = entry.first;
        info.userNick = entry.second->folderName;
        info.folderName = entry.second->folderName;
        out.push_back(info);
    }
}

// ---- names ----------------------------------------------------------------------------------

bool SyncSourcerManager::isSafeTeamFolderName(const std::wstring& name) {
    if (name.empty() || name[0] == L'.' || isIllegalObjName(name)) {
        return false;
    }
    for (wchar_t c : name) {
        if (c < 0x20 || c == 0x7f || c == L'/' || c == L'\\') {
            return false;
        }
    }
    return kd::utf16Length(name) < 200;
}

std::wstring SyncSourcerManager::safeTeamFolderName(const std::wstring& name, qint64 groupId) {
    if (isSafeTeamFolderName(name)) {
        return name;
    }
    std::wstring safe;
    for (wchar_t c : name) {
        const bool bad = c < 0x20 || c == 0x7f || std::wstring(L"\\/:*?\"<>|").find(c) != std::wstring::npos;
        safe += bad ? L'_' : c;
    }
    while (!safe.empty() && (safe.front() == L'.' || safe.front() == L' ')) {
        safe.erase(0, 1);
    }
    while (!safe.empty() && safe.back() == L' ') {
        safe.pop_back();
    }
    if (kd::utf16Length(safe) >= 200) {
        safe.resize(100);
    }
    if (!safe.empty() && isIllegalObjName(safe)) {
        safe = L"_" + safe;
    }
    if (!isSafeTeamFolderName(safe)) {
        safe = L"团队协作区" + std::to_wstring(groupId);
    }
    return safe;
}

// ---- team areas -----------------------------------------------------------------------------

bool SyncSourcerManager::writeMarker(const std::wstring& folder, qint64 groupId) {
    // The marker lies inside the sync folder: a link planted under its name is never followed, and
    // the open asks the write gate right before (OpenUnderSyncRoot).
    kdfs::FileHandle marker;
    if (!marker.open(q(folder + kdsyncroot::kMarkerFileName), kdfs::AccessWrite,
                     kdfs::Disposition::CreateAlways, kdfs::OpenNoFollow | kdfs::OpenUnderSyncRoot)) {
        return false;
    }
    const QByteArray digits = QByteArray::number(groupId).left(32);
    return marker.writeAt(digits.constData(), size_t(digits.size()), 0).bytes == digits.size();
}

void SyncSourcerManager::decorateTeamArea() {
    const std::wstring team = teamAreaPath();
    // A link in place of the team-area folder is not it: nothing is written where it leads.
    if (kdfs::isFolderNoFollow(q(team))) {
        folderwrite::writeTeamFolderIcon(team, m_root);
    }
}

int SyncSourcerManager::addGroupFolder(qint64 groupId, const std::wstring& name, int role) {
    // The team folder, its marker and the icons go into the recorded sync folder only: while
    // another folder stands at its path the team area is not joined; a later pass joins it.
    if (!mayWriteInRoot()) {
        return KD_SYNC_ROOT_LOST;
    }
    const std::wstring base = safeTeamFolderName(name, groupId);
    const std::wstring team = teamAreaPath();
    IDBAccessor* database = db();
    std::wstring folder = base;
    // A name is free only when no team space uses it and nothing of that name is on the disk: an
    // ordinary folder of the user is never taken over as a team folder.
    for (int n = 1; (database && database->isGroupFolderNameUsed(folder)) || entryExists(team + folder);
         ++n) {
        folder = base + L"(" + std::to_wstring(n) + L")";
    }
    const std::wstring path = team + folder + L"/";
    // Each change in the folder passes the gate right before it is made: the folder may be
    // replaced while the service answers.
    // A team folder that cannot be made (no right to write there, a link or a file in the way) is
    // not joined: nothing of it is recorded and a later team-area pass tries again.
    if (!folderwrite::makeFolders(path)) {
        kdLog::logText(kCategory, kdLog::KD_ERROR, QStringLiteral("创建团队目录%1失败").arg(q(path)));
        return KD_FILEACCESSERR;
    }
    decorateTeamArea();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto record = std::make_unique<SyncSourcer>();
        record->id = groupId;
        record->folderName = folder;
        record->role = role;
        m_spaces[groupId] = record.get();
        m_records[groupId] = std::move(record);
    }
    if (folder != name) {
        const int r = TervioAPI::getInstance().renameGroup(groupId, folder);
        if (r != 0) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                removeSpaceLocked(groupId);
            }
            // The folder made for it goes again while it is still empty.
            folderwrite::removeFolder(path);
            return r;
        }
    }
    SyncSourcer* record = m_spaces[groupId];
    const int r = database ? database->addGroup(record) : 0;
    SharedMemoryForShell::updateGroupStamp();
    folderwrite::writeTeamFolderIcon(path, m_root);
    writeMarker(path, groupId);
    push().addConn(groupId, true);
    return r;
}

void SyncSourcerManager::removeSpaceLocked(qint64 groupId) {
    m_spaces.erase(groupId);
    m_records.erase(groupId);
}

int SyncSourcerManager::removeGroup(qint64 groupId, int mode) {
    if (mode == 1) {
        const int r = TervioAPI::getInstance().quitGroup(groupId);
        if (r != 0) {
            return r;
        }
        if (m_spaces.count(groupId) == 0) {
            return 0;
        }
        const int disabled = db() ? db()->disableGroup(groupId) : 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            removeSpaceLocked(groupId);
        }
        SharedMemoryForShell::updateGroupStamp();
        push().removeConn(groupId);
        return disabled;
    }
    if (m_spaces.count(groupId) == 0) {
        return 0;
    }
    // Left on the service: the folder's marker and icons go from the recorded sync folder only;
    // while another folder stands at its path the team area stays until a later pass.
    if (!mayWriteInRoot()) {
        return KD_SYNC_ROOT_LOST;
    }
    const std::wstring folder = getSpaceRootPath(groupId);
    if (db()) {
        db()->disableGroup(groupId);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        removeSpaceLocked(groupId);
    }
    SharedMemoryForShell::updateGroupStamp();
    push().removeConn(groupId);
    folderwrite::removeSystemFiles(folder);
    return 0;
}

int SyncSourcerManager::renameGroupFolder(qint64 groupId, const std::wstring& newName, bool onServer) {
    auto found = m_spaces.find(groupId);
    if (found == m_spaces.end()) {
        return -5;
    }
    const std::wstring team = teamAreaPath();
    const std::wstring oldName = found->second->folderName;
    const std::wstring oldPath = team + oldName + L"/";
    std::wstring localName = newName;
    bool renamedLocally = false;
    if (onServer) {
        const int r = TervioAPI::getInstance().renameGroup(groupId, newName);
        if (r != 0) {
            return r;
        }
    } else {
        // Renamed on the service: the folder is renamed in the recorded sync folder only.
        if (!mayWriteInRoot()) {
            return KD_SYNC_ROOT_LOST;
        }
        localName = safeTeamFolderName(newName, groupId);
        if (localName != oldName) {
            if (entryExists(team + localName) || folderwrite::renameItem(oldPath, localName) != 0) {
                return KD_FILEACCESSERR;
            }
            renamedLocally = true;
        }
        if (localName != newName) {
            TervioAPI::getInstance().renameGroup(groupId, localName);  // the server follows the safe name
        }
    }
    const std::wstring newPath = team + localName + L"/";
    const int r = db() ? db()->renameGroup(groupId, q(m_root), localName, oldPath, newPath) : 0;
    if (r == 0 || onServer) {
        // Memory follows the disk: the folder has the new name now.
        std::lock_guard<std::mutex> lock(m_mutex);
        found->second->folderName = localName;
    } else if (renamedLocally) {
        // The records still name the old folder: the folder goes back to its old name.
        folderwrite::renameItem(newPath, oldName);
    }
    SharedMemoryForShell::updateGroupStamp();
    return r;
}

void SyncSourcerManager::deselectGroup(qint64 groupId) {
    const std::wstring path = getSpaceRootPath(groupId);
    const std::wstring team = teamAreaPath();
    if (path.empty() || path.compare(0, team.size(), team) != 0) {
        return;
    }
    const std::wstring relative = teamAreaName() + L"/" + path.substr(team.size());
    if (IDBAccessor* database = db()) {
        database->addExcludedPath(q(relative));
        database->disableGroup(groupId);
        database->removeRecordsUnderPath(path);
    }
    push().removeConn(groupId);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        removeSpaceLocked(groupId);
    }
    SharedMemoryForShell::updateGroupStamp();
}

void SyncSourcerManager::applyExclusions() {
    IDBAccessor* database = db();
    if (!database) {
        return;
    }
    std::vector<std::wstring> excluded;
    database->getExcludedPaths(excluded, 0, 0);
    // The folders the client left out by itself (mount points, mounted or not) are not the
    // user's choice: nothing below them is removed, nor is their team area deselected.
    std::vector<std::wstring> automatic;
    if (database->getAutoExcludedPaths(automatic) != 0) {
        return;  // which they are is not known: nothing is removed
    }
    const std::wstring team = teamAreaPath();
    for (const std::wstring& d : excluded) {
        if (isAtOrBelowAny(d, automatic)) {
            continue;
        }
        if (d.compare(0, team.size(), team) != 0) {
            deleteNonSyncedFolder(q(d));
        } else if (d == team) {
            std::map<qint64, SyncSourcer*> groups;
            database->getGroups(m_userId, groups);
            for (auto& entry : groups) {
                if (!entry.second->folderName.empty()) {
                    deleteNonSyncedFolder(q(d));
                    deselectGroup(entry.first);
                }
                delete entry.second;
            }
        } else {
            const std::wstring rest = d.substr(team.size(), d.size() - team.size() - 1);
            if (rest.find(L'/') == std::wstring::npos) {
                qint64 id = 0;
                if (database->findGroupByPath(q(rest), id) == KD_RECORD_NOT_FOUND) {
                    continue;
                }
                deleteNonSyncedFolder(q(d));
                deselectGroup(id);
            } else {
                deleteNonSyncedFolder(q(d));
            }
        }
    }
}

int SyncSourcerManager::deleteNonSyncedFolder(const QString& folder) {
    QString f = folder;
    if (f.endsWith(QLatin1Char('/'))) {
        f.chop(1);
    }
    if (!QFileInfo(f).isDir() || QFileInfo(f).isSymLink()) {
        return 0;
    }
    IDBAccessor* database = db();
    std::vector<std::wstring> automatic;
    if (database && database->getAutoExcludedPaths(automatic) != 0) {
        return KD_DB_FAILED;
    }
    const int r = deleteNonSyncedFiles(f, automatic);
    if (r != 0) {
        return r;  // cut short: the records stay for the next time the exclusions are applied
    }
    return database ? database->removeRecordsUnderPath((f + QLatin1Char('/')).toStdWString()) : 0;
}

int SyncSourcerManager::deleteNonSyncedFiles(const QString& folder,
                                             const std::vector<std::wstring>& automatic) {
    // A folder that another file system is mounted on (or below one) holds nothing that this
    // removes: its files were never synced.
    if (!kdplatform::mountOnTheWay(QFile::encodeName(q(m_root)).toStdString(),
                                   QFile::encodeName(folder).toStdString())
             .empty()) {
        return 0;
    }
    IDBAccessor* database = db();
    // Hidden entries are walked too (they keep their folder alive); links are never followed.
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name | QDir::DirsFirst);
    for (const QFileInfo& entry : entries) {
        const QString path = folder + QLatin1Char('/') + entry.fileName();
        if (entry.isSymLink()) {
            continue;
        }
        if (entry.isDir()) {
            // A folder the client left out by itself is not the user's choice.
            if (isAtOrBelowAny((path + QLatin1Char('/')).toStdWString(), automatic)) {
                continue;
            }
            const int r = deleteNonSyncedFiles(path, automatic);
            if (r != 0) {
                return r;
            }
            continue;
        }
        if (entry.fileName().startsWith(QLatin1Char('.'))) {
            continue;  // a hidden file is never deleted here
        }
        FileMetaInfo record;
        if (!database || database->findPathRecord(path.toStdWString(), record) != 0 || record.status != 0) {
            continue;
        }
        // Removed only while it is still what was synced (the same re-check as before any local
        // file is destroyed), and only through the write gate.
        std::wstring unused;
        const int r = removeLocalFile(path.toStdWString(), record.md5, record.mtime, std::wstring(), false,
                                      unused, record.changeTime, record.identity);
        if (r == KD_SYNC_ROOT_LOST) {
            return r;
        }
        if (r == KD_OK) {
            kdLog::logText(kCategory, kdLog::KD_INFO,
                           QStringLiteral("删除本地非同步文件（%1）成功").arg(path));
        } else if (r != KD_CANCLE) {
            kdLog::logText(kCategory, kdLog::KD_ERROR,
                           QStringLiteral("删除本地非同步文件（%1）失败").arg(path));
        }
    }
    removeFolderIfEmpty(folder);
    return 0;
}

void SyncSourcerManager::removeFolderIfEmpty(const QString& folder) {
    if (!QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        return;
    }
    const int err = folderwrite::removeFolder(folder.toStdWString());
    if (err == 0) {
        kdLog::logText(kCategory, kdLog::KD_INFO, QStringLiteral("删除本地非同步目录（%1）成功").arg(folder));
    } else {
        kdLog::logText(kCategory, kdLog::KD_ERROR,
                       QStringLiteral("删除本地非同步目录（%1）失败，错误字：%2").arg(folder).arg(err));
    }
}
