/*
 * Builds one flat folder list out of personal folders and team areas, either from a server answer
 * or from the local database. The server path fetches both parts in one call, completes and sorts
 * the paths of each part, then splices the team areas into the personal list as one block. The
 * local path gathers recorded folders, team spaces and exclusions into two lists, sorts each and
 * appends them one after the other. Both add to the caller's list without clearing it and leave
 * the outcome's text in m_errorText.
 */
#include "kdsync/sync/spaces/FolderTreeLoader.h"

#include <QString>

#include <algorithm>
#include <map>
#include <memory>

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/analyze/PathRanges.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/PathRules.h"
#include "kdutils/PathTransHelper.h"
#include "kdutils/SyncRootFolders.h"

namespace {

const char* const kServerTreeFailed = "获取服务器目录失败，请检查网络或者尝试重新登录";

std::wstring withSlash(std::wstring path) {
    if (path.empty() || path.back() != L'/')
        path += L'/';
    return path;
}

std::wstring teamRootOf(const std::wstring& syncRoot) {
    return withSlash(syncRoot) + kdsyncroot::kTeamFolderName + L"/";
}

boost::shared_ptr<FolderMetaInfo> folderRecord(qint64 id, const std::wstring& name,
                                               const std::wstring& path) {
    return boost::shared_ptr<FolderMetaInfo>(new FolderMetaInfo(id, 0, name, 0, 0, 0, 0, path));
}

void sortByPath(FolderInfoVector& folders) {
    std::stable_sort(folders.begin(), folders.end(), lessByPath);
}

// Fills the paths of |folders| under |root|; false with the translation's reason when the tree
// is incomplete. Folders whose names (or those of folders above them) cannot be used here are
// left out.
bool completePaths(const std::wstring& root, FolderInfoVector& folders, std::wstring& error) {
    FileInfoVector noFiles;
    CPathTransHelperEx helper(QString::fromStdWString(root), folders, noFiles);
    // A false result has two meanings: an incomplete tree fails the load, while unusable names
    // only leave some folders without a path, and those are dropped below.
    if (!helper.completePath()) {
        if (helper.isTreeIncomplete()) {
            error = helper.getLastErrMsg().toStdWString();
            return false;
        }
        folders.erase(
            std::remove_if(folders.begin(), folders.end(),
                           [](const boost::shared_ptr<FolderMetaInfo>& f) { return f->absPath.empty(); }),
            folders.end());
    }
    return true;
}

// The team spaces' folder names in the order of their folders' paths.
std::vector<std::wstring> teamNamesInPathOrder(const GroupFolderMap& teams) {
    std::vector<std::wstring> names;
    for (const auto& team : teams)
        names.push_back(team.first);
    std::stable_sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
        // The slash is added because the finished paths carry it and it changes the order: "a"
        // sorts before "a-b", but "a-b/" sorts before "a/", since '-' (0x2D) is less than '/'
        // (0x2F).
        return kd::pathLess(a + L"/", b + L"/");
    });
    return names;
}

}  // namespace

bool lessByPath(const boost::shared_ptr<FolderMetaInfo>& a, const boost::shared_ptr<FolderMetaInfo>& b) {
    // A parent's path is a prefix of its children's, so "/s/A/" comes before "/s/A/B/". The
    // closing slash also keeps "/s/A-1/" from landing between those two.
    return kd::pathLess(a->absPath, b->absPath);
}

bool FolderTreeLoader::getServerDirTree(qint64 userId, const std::wstring& syncRoot, FolderInfoVector& out) {
    FolderInfoVector personal;
    GroupFolderMap teams;
    // Every failure return comes before |out| is touched, so a failed load adds nothing to it.
    if (TervioAPI::getInstance().getServerAllDirs(userId, personal, teams) != 0) {
        m_errorText = QString::fromUtf8(kServerTreeFailed).toStdWString();
        return false;
    }
    const std::wstring root = withSlash(syncRoot);
    if (!completePaths(root, personal, m_errorText))
        return false;
    sortByPath(personal);

    const std::wstring teamRoot = teamRootOf(root);
    for (auto& team : teams) {
        if (!completePaths(teamRoot + team.first + L"/", team.second, m_errorText))
            return false;
        sortByPath(team.second);
    }
    m_errorText.clear();
    out.insert(out.end(), personal.begin(), personal.end());
    // The insertion point is searched in the whole of |out|, so anything the caller already had
    // there must keep the list sorted.
    return addTeamAreaFolders(userId, root, out, teams);
}

bool FolderTreeLoader::addTeamAreaFolders(qint64 /*userId*/, const std::wstring& syncRoot,
                                          FolderInfoVector& folders, GroupFolderMap& teams) {
    if (teams.empty())
        return true;
    const std::wstring teamRoot = teamRootOf(syncRoot);
    FolderInfoVector inserted;
    inserted.push_back(folderRecord(0, kdsyncroot::kTeamFolderName, teamRoot));
    for (const std::wstring& name : teamNamesInPathOrder(teams)) {
        inserted.push_back(folderRecord(0, name, teamRoot + name + L"/"));
        // The names are keys of |teams|, so this lookup never creates an entry.
        const FolderInfoVector& own = teams[name];
        inserted.insert(inserted.end(), own.begin(), own.end());
    }
    // The binary search needs |folders| sorted by lessByPath. With "/s/A/" and "/s/Z/" present, a
    // block starting at "/s/T/" goes between them.
    const auto at = std::lower_bound(folders.begin(), folders.end(), inserted.front(), lessByPath);
    folders.insert(at, inserted.begin(), inserted.end());
    return true;
}

bool FolderTreeLoader::getLocalDirTree(qint64 userId, const std::wstring& syncRoot, FolderInfoVector& out) {
    IDBAccessor* db = syncDB();
    FolderInfoVector personal;
    FileInfoVector files;
    db->getRecordedTree(userId, personal, files);
    FolderInfoVector team;
    db->getLocalFolders(team);

    const std::wstring teamRoot = teamRootOf(syncRoot);
    std::map<qint64, SyncSourcer*> groups;
    db->getGroups(userId, groups);
    for (auto& entry : groups) {
        // Ownership is taken before the name check, so a group that is skipped is freed too.
        std::unique_ptr<SyncSourcer> group(entry.second);  // the map's records are ours
        // A stored name is used as a path component only when it is still a safe one.
        if (group && isSafeServerName(group->folderName))
            team.push_back(folderRecord(group->id, group->folderName, teamRoot + group->folderName + L"/"));
    }

    std::vector<std::wstring> excluded;
    db->getExcludedPaths(excluded, 0, 0);
    for (const std::wstring& path : excluded) {
        // Exclusions carry id 0, so only their path identifies them.
        const auto record = folderRecord(0, getFileName(path), path);
        (isSubPath(path, teamRoot) ? team : personal).push_back(record);
    }

    // Sorting has to wait until here, because groups and exclusions were appended behind the
    // recorded folders, possibly after their own subfolders.
    sortByPath(personal);
    sortByPath(team);
    out.insert(out.end(), personal.begin(), personal.end());
    // The two lists are joined, not merged: each is sorted, but the result as a whole need not be.
    out.insert(out.end(), team.begin(), team.end());
    m_errorText.clear();
    return true;
}
