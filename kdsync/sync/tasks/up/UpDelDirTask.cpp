#include "kdsync/sync/tasks/up/UpDelDirTask.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kddb/IDBAccessor.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/model/TaskLog.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "kdsync/sync/tasks/up/FolderRemovalListing.h"
#include "kdsync/sync/tasks/up/UpTaskSupport.h"
#include "kdtvsdk/TervioAPI.h"

namespace {

// What of a folder gone locally may go on the service: the folder as a whole when everything the
// service holds in it is recorded there as it is now; otherwise the recorded items that did not
// change, each on its own (a folder whose whole content is so as a whole), and the folders that
// hold something else stay.
struct FolderRemoval {
    bool whole = false;
    std::vector<qint64> folders;
    std::vector<std::pair<qint64, qint64>> files;  // id, version
};

class FolderRemovalPlanner {
public:
    FolderRemovalPlanner(const FolderInfoVector& serverFolders, const FileInfoVector& serverFiles,
                         const DbFolderList& recordedFolders, const DbFileList& recordedFiles) {
        for (const auto& f : serverFolders)
            m_children[f->pid].push_back(f->id);
        for (const auto& f : serverFiles)
            m_files[f->dirId].push_back({f->id, f->version});
        for (const auto& f : recordedFolders)
            m_knownFolders.insert(f->id);
        // Only what is in sync counts as seen: a file still on its way down was never here.
        for (const auto& f : recordedFiles)
            if (f->status == kddb::kSynced)
                m_knownFiles[f->id] = f->version;
        for (const auto& f : serverFolders)
            m_listed.insert(f->id);
    }

    // False when the listing is no tree below |dirId| (a folder reached twice).
    bool plan(qint64 dirId, FolderRemoval& out) {
        // A folder the service no longer lists holds nothing there: its removal is answered as done.
        out.whole = m_listed.count(dirId) == 0 || isKnown(dirId);
        if (!m_wellFormed)
            return false;
        if (!out.whole)
            collect(dirId, out);
        return m_wellFormed;
    }

private:
    bool isKnown(qint64 dirId) {
        const auto cached = m_known.find(dirId);
        if (cached != m_known.end())
            return cached->second;
        if (!m_visiting.insert(dirId).second) {
            m_wellFormed = false;
            return false;
        }
        bool known = m_knownFolders.count(dirId) != 0;
        for (const auto& file : m_files[dirId])
            known = known && isKnownFile(file);
        for (qint64 child : m_children[dirId])
            known = isKnown(child) && known;
        m_known[dirId] = known;
        return known;
    }
    bool isKnownFile(const std::pair<qint64, qint64>& file) const {
        const auto recorded = m_knownFiles.find(file.first);
        return recorded != m_knownFiles.end() && recorded->second == file.second;
    }
    void collect(qint64 dirId, FolderRemoval& out) {
        for (const auto& file : m_files[dirId])
            if (isKnownFile(file))
                out.files.push_back(file);
        for (qint64 child : m_children[dirId]) {
            if (m_known[child])
                out.folders.push_back(child);
            else
                collect(child, out);
        }
    }

    std::map<qint64, std::vector<qint64>> m_children;
    std::map<qint64, std::vector<std::pair<qint64, qint64>>> m_files;
    std::set<qint64> m_knownFolders;
    std::map<qint64, qint64> m_knownFiles;
    std::set<qint64> m_listed;
    std::map<qint64, bool> m_known;
    std::set<qint64> m_visiting;
    bool m_wellFormed = true;
};

// The plan for the recorded folder |dirId| at |path| of the space |groupId|, from what the service
// holds there now (read through |listing|, or the whole space's listing read for this task alone)
// and the records at and under |path|; no plan when either fails.
int planRemoval(qint64 groupId, qint64 dirId, const std::wstring& path, FolderRemovalListing* listing,
                FolderRemoval& removal) {
    FolderInfoVector serverFolders;
    FileInfoVector serverFiles;
    int r = listing ? listing->readFolder(groupId, dirId, serverFolders, serverFiles)
                    : TervioAPI::getInstance().getServerDir(groupId, serverFolders, serverFiles);
    if (r != KD_OK)
        return r;
    DbFolderList recordedFolders;
    DbFileList recordedFiles;
    r = syncDB()->getRecordsUnderPath(path, recordedFolders, recordedFiles);
    if (r != KD_OK)
        return r;
    FolderRemovalPlanner planner(serverFolders, serverFiles, recordedFolders, recordedFiles);
    return planner.plan(dirId, removal) ? KD_OK : KD_API_PARSE_ERROR;
}

// Removes the unchanged items of |removal| one by one; the ids of what went are added to
// |goneFolders| and |goneFiles|.
int removeKnown(qint64 groupId, const FolderRemoval& removal, std::vector<qint64>& goneFolders,
                std::vector<qint64>& goneFiles) {
    TervioAPI& api = TervioAPI::getInstance();
    for (const auto& file : removal.files) {
        const int r = api.removeFile(groupId, file.first, file.second);
        qint64 current = 0;
        // Changed by another client since the listing: the newer version stays.
        if (r != KD_OK && !UpTask::newerOnServer(groupId, file.first, file.second, current))
            return r;
        goneFiles.push_back(file.first);
    }
    for (qint64 folder : removal.folders) {
        const int r = api.removeDir(groupId, folder);
        if (r != KD_OK)
            return r;
        goneFolders.push_back(folder);
    }
    return KD_OK;
}

}  // namespace

UpDelDirTask::UpDelDirTask(qint64 groupId, qint64 dirId, const std::wstring& path)
    : ITask(UpDelDir, groupId), m_dirId(dirId), m_path(path) {}

UpDelDirTask::~UpDelDirTask() = default;

int UpDelDirTask::processTask() {
    logTask(TaskLogText::UpDelDirStart, m_path, m_dirId);
    setStatusText(UpTask::statusText());
    if (!UpTask::mayDeleteOnServer(groupId, m_path, true)) {
        // Back since the scan, or the space's folder is not there: the next pass decides.
        logTask(UpTaskLogText::DeleteDropped, m_path, m_dirId);
        return KD_TASK_IGNORED;
    }
    FolderRemoval removal;
    int r = planRemoval(groupId, m_dirId, m_path, m_listing.get(), removal);
    if (r != KD_OK)
        return r;
    std::vector<qint64> goneFolders;
    std::vector<qint64> goneFiles;
    if (removal.whole) {
        r = TervioAPI::getInstance().removeDir(groupId, m_dirId);
        goneFolders.push_back(m_dirId);
    } else {
        logTask(UpTaskLogText::DeleteDirKeepsNew, m_path, m_dirId);
        r = removeKnown(groupId, removal, goneFolders, goneFiles);
    }
    if (m_listing)
        m_listing->removed(groupId, goneFolders, goneFiles);
    if (r != KD_OK)
        return r;
    // What stays on the service is unrecorded from now on: the next server pass brings it down.
    const int saved = syncDB()->deleteFolderRecord(m_dirId, m_path);
    SharedMemoryForShell::updateActionStamp();
    return saved;
}

void UpDelDirTask::OnSucceed() {
    RecordFileHelper::instance().addRecentFile(m_path);
    logTask(TaskLogText::UpDelDirSuccess, m_path, m_dirId);
}

void UpDelDirTask::OnFailed() {
    logTask(TaskLogText::UpDelDirFailure, m_path, m_dirId);
}
