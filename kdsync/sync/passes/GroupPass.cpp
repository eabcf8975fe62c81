// The team-area pass: the server's list of the user's team areas against the local team spaces.

#include <algorithm>
#include <set>

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/passes/SyncDiffPasses.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/PathRules.h"
#include "platform/log/kdLog.h"

namespace {

constexpr const char* kCategory = "kdsync";

// Ascending ids are what the paired walk in renameChangedGroups relies on.
void sortById(std::vector<TVGroupInfo>& groups) {
    std::sort(groups.begin(), groups.end(),
              [](const TVGroupInfo& a, const TVGroupInfo& b) { return a.groupUserId < b.groupUserId; });
}

// A team area's name from the server becomes a folder name only when it is a plain name that
// stays inside the team-area folder.
bool isUsableName(const TVGroupInfo& group) {
    if (SyncSourcerManager::isSafeTeamFolderName(group.userNick)) {
        return true;
    }
    kdLog::logText(kCategory, kdLog::KD_WARN,
                   QStringLiteral("团队协作区%1的名称不能用作目录名，跳过").arg(group.groupUserId));
    return false;
}

}  // namespace

// Walks both lists side by side, so both must be sorted by groupUserId. The list with the smaller
// id moves on, and equal ids are compared by name. With server ids 3, 5, 9 and local ids 5, 7, it
// skips 3, compares 5, skips 7 and ends. Ids on one side only are left to pullSrvGroupDiff.
void SyncDiffPasses::renameChangedGroups(const std::vector<TVGroupInfo>& serverGroups,
                                         const std::vector<TVGroupInfo>& localGroups) {
    size_t i = 0;
    size_t j = 0;
    while (i < serverGroups.size() && j < localGroups.size()) {
        const TVGroupInfo& server = serverGroups[i];
        const TVGroupInfo& local = localGroups[j];
        if (server.groupUserId < local.groupUserId) {
            ++i;
        } else if (server.groupUserId > local.groupUserId) {
            ++j;
        } else {
            // A new name that cannot be a folder name leaves the local folder under its old one.
            if (server.userNick != local.userNick && isUsableName(server)) {
                const int r = spaces().renameGroupFolder(server.groupUserId, server.userNick, false);
                if (r != 0) {
                    showBalloon(QStringLiteral("团队协作区“%1”更名为“%"
                                               "2”失败，请确认该协作区目录未被占用，然后选择“立即同步一次”")
                                    .arg(QString::fromStdWString(local.userNick),
                                         QString::fromStdWString(server.userNick)),
                                QStringLiteral("更名团队协作区"));
                }
            }
            ++i;
            ++j;
        }
    }
}

// Returns the error of a failed list request, else -1, both when the team area is excluded and
// when the pass has run through.
int SyncDiffPasses::pullSrvGroupDiff() {
    std::vector<std::wstring> excluded;
    // Without a database the exclusion list stays empty and no area is held back by it.
    if (IDBAccessor* database = db()) {
        database->getExcludedPaths(excluded, 0, 0);
    }
    const std::wstring teamArea = spaces().teamAreaPath();
    // The team-area folder alone is put through the exclusion filter; if nothing is left, the
    // folder is excluded and the server is not asked.
    std::vector<std::wstring> probe{teamArea};
    filterString(probe, excluded);
    if (probe.empty()) {
        return -1;
    }
    std::vector<TVGroupInfo> serverGroups;
    // Team areas left out of the list for their names are unknown: neither joined nor left.
    std::vector<qint64> leftOut;
    const int r = TervioAPI::getInstance().getAllGroup(spaces().getUserId(), serverGroups, &leftOut);
    // Must return before the comparison: an empty list from a failed request would make every
    // local team space look left, and they would be removed.
    if (r != 0) {
        kdLog::logText(kCategory, kdLog::KD_ERROR,
                       QStringLiteral("pullSrvGroupDiff()::getAllGroup失败，错误值：%1").arg(r));
        return r;
    }
    std::vector<TVGroupInfo> localGroups;
    spaces().getTeamSpaces(localGroups);
    sortById(serverGroups);
    sortById(localGroups);

    // Starting with the left-out ids keeps their local spaces from counting as left. With server
    // ids 3 and 5, left-out id 7 and local ids 5, 7 and 9, area 3 is joined, 9 is left, and 7
    // stays untouched.
    std::set<qint64> serverIds(leftOut.begin(), leftOut.end());
    std::set<qint64> localIds;
    for (const TVGroupInfo& g : serverGroups) {
        serverIds.insert(g.groupUserId);
    }
    for (const TVGroupInfo& g : localGroups) {
        localIds.insert(g.groupUserId);
    }
    std::vector<TVGroupInfo> joined;
    std::vector<TVGroupInfo> left;
    for (const TVGroupInfo& g : serverGroups) {
        if (localIds.count(g.groupUserId) == 0) {
            joined.push_back(g);
        }
    }
    for (const TVGroupInfo& g : localGroups) {
        if (serverIds.count(g.groupUserId) == 0) {
            left.push_back(g);
        }
    }

    renameChangedGroups(serverGroups, localGroups);
    if (!joined.empty() || !left.empty()) {
        kdLog::logText(kCategory, kdLog::KD_INFO, QStringLiteral("服务器群组变动，开始同步"));
    }
    for (const TVGroupInfo& g : joined) {
        // The name is checked before a path is built from it. The trailing slash gives the folder
        // form of the path that the exclusion test gets.
        if (!isUsableName(g) || isPathExcluded(teamArea + g.userNick + L"/", excluded)) {
            continue;
        }
        // An area that could not be added gets no message, and the others still go on.
        if (spaces().addGroupFolder(g.groupUserId, g.userNick, 2) != 0) {
            continue;
        }
        const QString name = QString::fromStdWString(g.userNick);
        // Read back from the space, since the folder may have been given another name than the
        // area's when that one was taken; the message then tells the user both.
        const QString folder = QString::fromStdWString(getFileName(spaces().getSpaceRootPath(g.groupUserId)));
        if (folder == name) {
            showBalloon(QStringLiteral("“%1”团队协作区目录现已在您的同步目录下").arg(name),
                        QStringLiteral("加入团队协作区"));
        } else {
            showBalloon(
                QStringLiteral("“%1”团队协作区目录现已在您的同步目录下，由于您已经有同名群组，您所加入的“%"
                               "2”已经被更名为“%3”")
                    .arg(name, name, folder),
                QStringLiteral("加入团队协作区"));
        }
    }
    // These entries come from the local list, so the name shown is the one known here; the server
    // no longer lists the area.
    for (const TVGroupInfo& g : left) {
        spaces().removeGroup(g.groupUserId, 2);
        showBalloon(QStringLiteral("您已离开“%1”团队协作区...").arg(QString::fromStdWString(g.userNick)),
                    QStringLiteral("离开团队协作区"));
    }
    return -1;
}
