#include "kdsync/sync/analyze/SaveByRename.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "kdutils/PathRules.h"
#include "platform/base/clock.h"

namespace {

using SpacePath = std::pair<qint64, std::wstring>;

}  // namespace

bool foldSavesByRename(UploadTaskList& descs, const std::vector<SentRename>& sent, qint64 nowMs) {
    // The latest rename of each file that still counts, by the path it left.
    std::map<std::pair<qint64, qint64>, const SentRename*> latest;
    for (const SentRename& r : sent) {
        if (nowMs - r.atMs < kSaveByRenameWindowMs)
            latest[{r.spaceId, r.fileId}] = &r;
    }
    std::map<SpacePath, const SentRename*> left;
    for (const auto& entry : latest) {
        const SentRename*& slot = left[{entry.second->spaceId, entry.second->from}];
        if (!slot || slot->atMs <= entry.second->atMs)
            slot = entry.second;
    }
    if (left.empty())
        return false;

    // What this pass removes from a path: file deletes, and renames and moves away from it.
    std::map<SpacePath, size_t> deletes;
    std::set<SpacePath> leaving;
    for (size_t i = 0; i < descs.size(); ++i) {
        const UploadTaskDesc& d = descs[i];
        if (d.type == UpDelFile)
            deletes[{d.groupId, d.file.absPath}] = i;
        else if (d.type == UpRenameFile || d.type == UpMoveFile)
            leaving.insert({d.groupId, d.oldPath});
    }

    bool again = false;
    std::vector<char> drop(descs.size(), 0);
    for (size_t i = 0; i < descs.size(); ++i) {
        const UploadTaskDesc& d = descs[i];
        if (d.type != UpAddFile && d.type != UpRenameFile && d.type != UpMoveFile)
            continue;
        const std::wstring& target = d.type == UpAddFile ? d.file.absPath : d.newPath;
        const auto found = left.find({d.groupId, target});
        if (found == left.end())
            continue;
        const SentRename& r = *found->second;
        const auto removed = deletes.find({d.groupId, r.to});
        if (removed != deletes.end()) {
            // The save ended: the renamed file is gone and a new one has its name. The file goes
            // back to its name; the new content follows as its next version.
            UploadTaskDesc& del = descs[removed->second];
            if (d.type != UpAddFile || drop[removed->second] || del.type != UpDelFile ||
                del.file.id != r.fileId || getDirPath(r.to) != getDirPath(target))
                continue;
            del = UploadTaskDesc::renameFile(del.groupId, del.file.id, del.file.version, r.to,
                                             d.file.fileName, d.file.extension);
            drop[i] = 1;
            again = true;
        } else if (!leaving.count({d.groupId, r.to})) {
            // The renamed file is still there: the save may not have ended yet.
            drop[i] = 1;
            again = true;
        }
    }
    if (again) {
        UploadTaskList kept;
        kept.reserve(descs.size());
        for (size_t i = 0; i < descs.size(); ++i) {
            if (!drop[i])
                kept.push_back(std::move(descs[i]));
        }
        descs.swap(kept);
    }
    return again;
}

std::vector<MovedToWorkName> holdMovesToWorkNames(UploadTaskList& descs,
                                                  const std::vector<FileMetaInfo>& workFiles) {
    std::vector<MovedToWorkName> held;
    if (workFiles.empty())
        return held;
    // The work files by folder, size and times; among those, the deleted file is one whose identity
    // is its record's or cannot tell (files written within one clock tick share size and times).
    std::multimap<std::tuple<std::wstring, qint64, qint64, qint64>, const FileMetaInfo*> byStamp;
    for (const FileMetaInfo& f : workFiles)
        byStamp.emplace(std::make_tuple(getDirPath(f.absPath), f.size, f.ctime, f.mtime), &f);
    UploadTaskList kept;
    kept.reserve(descs.size());
    for (UploadTaskDesc& d : descs) {
        if (d.type == UpDelFile) {
            const auto range = byStamp.equal_range(
                std::make_tuple(getDirPath(d.file.absPath), d.file.size, d.file.ctime, d.file.mtime));
            const auto found = std::find_if(range.first, range.second, [&](const auto& entry) {
                return matchIdentity(entry.second->identity, d.file.identity) != IdentityMatch::Other;
            });
            if (found != range.second) {
                held.push_back({d.file.absPath, found->second->absPath});
                continue;
            }
        }
        kept.push_back(std::move(d));
    }
    descs.swap(kept);
    return held;
}

SentRenames& SentRenames::instance() {
    static SentRenames renames;
    return renames;
}

void SentRenames::note(qint64 spaceId, qint64 fileId, const std::wstring& from, const std::wstring& to) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.push_back({spaceId, fileId, from, to, kdclock::monotonicMs()});
}

std::vector<SentRename> SentRenames::recent(qint64 nowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t stale = 0;
    while (stale < m_sent.size() && nowMs - m_sent[stale].atMs >= kSaveByRenameWindowMs)
        ++stale;
    m_sent.erase(m_sent.begin(), m_sent.begin() + long(stale));
    return m_sent;
}

void SentRenames::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.clear();
}
