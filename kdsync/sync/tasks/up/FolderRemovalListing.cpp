/*
 * Reads what the service holds below a folder that is about to be removed, and keeps whole-space
 * listings for reuse. readFolder walks the subtree with one request per folder and falls back to
 * read, which serves or renews the held listing of the space. After a remove, removed prunes that
 * held listing, so that later reads from it no longer show what is gone. The mutex guards the held
 * listings; the walk touches no shared state and runs without it.
 */
#include "kdsync/sync/tasks/up/FolderRemovalListing.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "kdsync/sync/model/ITask.h"
#include "kdsync/sync/tasks/up/UpDelDirTask.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/clock.h"

// The listing is made at the first folder remove found, so a batch without one allocates nothing.
void FolderRemovalListing::shareAmong(const std::vector<std::unique_ptr<ITask>>& tasks) {
    std::shared_ptr<FolderRemovalListing> shared;
    for (const auto& task : tasks) {
        if (auto* removal = dynamic_cast<UpDelDirTask*>(task.get())) {
            if (!shared) {
                shared = std::make_shared<FolderRemovalListing>();
            }
            removal->shareListing(shared);
        }
    }
}

namespace {

// The subtree of the folder |dirId| on the service, one request per folder; false when a request
// fails or more than |maxReads| folders would be read.
bool readSubtree(qint64 spaceId, qint64 dirId, int maxReads, FolderInfoVector& folders,
                 FileInfoVector& files) {
    TervioAPI& api = TervioAPI::getInstance();
    // The result list doubles as the queue of the walk. Its first entry is a bare record with only
    // the id filled in here, so callers must not rely on its name or parent.
    folders.assign(1, boost::make_shared<FolderMetaInfo>());
    folders.front()->id = dirId;
    files.clear();
    // Goes by index because the insert below may reallocate the vector, which would invalidate
    // iterators.
    for (size_t next = 0; next < folders.size(); ++next) {
        // With a limit of 64, a folder with 63 folders below it is read completely; with 64 below
        // it, the walk gives up when it reaches the 65th entry.
        if (int(next) >= maxReads)
            return false;
        FolderInfoVector inside;
        FileInfoVector inFolder;
        if (api.getFolderContent(spaceId, folders[next]->id, inside, inFolder) != KD_OK)
            return false;
        folders.insert(folders.end(), inside.begin(), inside.end());
        files.insert(files.end(), inFolder.begin(), inFolder.end());
    }
    return true;
}

}  // namespace

int FolderRemovalListing::readFolder(qint64 spaceId, qint64 dirId, FolderInfoVector& folders,
                                     FileInfoVector& files) {
    if (readSubtree(spaceId, dirId, kMaxFolderReads, folders, files))
        return KD_OK;
    // On success this replaces the partial lists of the walk with those of the whole space, so the
    // caller has to pick out the subtree itself.
    return read(spaceId, folders, files);
}

int FolderRemovalListing::read(qint64 spaceId, FolderInfoVector& folders, FileInfoVector& files) {
    // Held during the request too: a second caller waits and can then use the listing just read.
    std::lock_guard<std::mutex> lock(m_mutex);
    const qint64 now = kdclock::monotonicMs();
    const auto held = m_spaces.find(spaceId);
    // A read that took 5000 ms serves for 5000 ms after its end, one that took 200 ms for
    // kMinReuseMs, 1000 ms.
    if (held != m_spaces.end() && now - held->second.readAt <= std::max(held->second.readMs, kMinReuseMs)) {
        folders = held->second.folders;
        files = held->second.files;
        return KD_OK;
    }
    if (held != m_spaces.end()) {
        // Dropped before the request, so that a failed read leaves no outdated listing behind.
        m_spaces.erase(held);
    }
    Space space;
    const int r = TervioAPI::getInstance().getServerDir(spaceId, space.folders, space.files);
    if (r != KD_OK) {
        return r;
    }
    space.readAt = kdclock::monotonicMs();
    space.readMs = space.readAt - now;
    folders = space.folders;
    files = space.files;
    m_spaces[spaceId] = std::move(space);
    return KD_OK;
}

void FolderRemovalListing::removed(qint64 spaceId, const std::vector<qint64>& folders,
                                   const std::vector<qint64>& files) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto held = m_spaces.find(spaceId);
    if (held == m_spaces.end()) {
        return;
    }
    Space& space = held->second;
    // The removed folders and every folder below them.
    std::multimap<qint64, qint64> children;
    // The listing links folders only upwards through pid; this index turns the links round for the
    // descent.
    for (const auto& f : space.folders) {
        children.emplace(f->pid, f->id);
    }
    std::set<qint64> gone;
    std::vector<qint64> next(folders);
    while (!next.empty()) {
        const qint64 id = next.back();
        next.pop_back();
        // An id met before is not expanded again, so duplicates or a loop of parent ids cannot
        // keep the descent going.
        if (!gone.insert(id).second) {
            continue;
        }
        const auto below = children.equal_range(id);
        for (auto it = below.first; it != below.second; ++it) {
            next.push_back(it->second);
        }
    }
    const std::set<qint64> goneFiles(files.begin(), files.end());
    space.folders.erase(std::remove_if(space.folders.begin(), space.folders.end(),
                                       [&](const auto& f) { return gone.count(f->id) != 0; }),
                        space.folders.end());
    // A file goes when its folder is gone, even if the caller did not name the file itself.
    space.files.erase(std::remove_if(space.files.begin(), space.files.end(),
                                     [&](const auto& f) {
                                         return gone.count(f->dirId) != 0 || goneFiles.count(f->id) != 0;
                                     }),
                      space.files.end());
}
