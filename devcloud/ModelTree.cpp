// The space tree: spaces, folders and files by id and path, and the chunks they hold.

#include "ModelInternal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include "Checksum.h"
#include "Envelope.h"

namespace devcloud {

using namespace modelinternal;

// ---- internals -----------------------------------------------------------------------------------

Space* Model::spaceLocked(int64_t id) {
    auto it = m_spaces.find(id);
    return it == m_spaces.end() ? nullptr : &it->second;
}

const Space* Model::spaceLocked(int64_t id) const {
    auto it = m_spaces.find(id);
    return it == m_spaces.end() ? nullptr : &it->second;
}

const FileNode* Model::fileLocked(int64_t space, int64_t fileId) const {
    const Space* s = spaceLocked(space);
    if (!s)
        return nullptr;
    auto it = s->files.find(fileId);
    return it == s->files.end() ? nullptr : &it->second;
}

// Creates the user's own space on first use, so the call cannot fail; that space's id is the user
// id itself.
Space& Model::personalLocked(int64_t userId) {
    auto it = m_spaces.find(userId);
    if (it != m_spaces.end())
        return it->second;
    Space& s = m_spaces[userId];
    s.id = userId;
    s.stamp = nowMs();
    s.maxQuotaKb = m_config.defaultMaxQuotaKb;
    return s;
}

void Model::touchLocked(Space& space) {
    // The stamp must rise on every touch, even within one millisecond or after the clock steps
    // back: with stamp 1000 and the clock at 1000 it becomes 1001.
    space.stamp = std::max(nowMs(), space.stamp + 1);
    Json::Value item(Json::objectValue);
    item["type"] = 2;
    item["cid"] = static_cast<Json::Int64>(space.id);
    // One queued notice covers any number of changes to the space, so an equal broadcast still in
    // m_events is not added again. The stamp has already moved by then.
    for (const Event& e : m_events)
        if (e.target == 0 && e.item == item)
            return;
    m_events.push_back(Event{item, 0});
}

// Queues one notice for each member and each user in alsoNotify, which lets a caller reach people
// who are not in team.members. The set keeps a user named in both from being handled twice.
void Model::teamsChangedLocked(const Space& team, const std::set<int64_t>& alsoNotify) {
    std::set<int64_t> users = alsoNotify;
    for (const auto& m : team.members)
        users.insert(m.first);
    Json::Value item(Json::objectValue);
    item["type"] = 4;
    for (int64_t user : users) {
        bool known = false;
        for (const Event& e : m_events)
            known = known || (e.target == user && e.item == item);
        if (!known)
            m_events.push_back(Event{item, user});
    }
}

// dirId must be the folder the file is indexed under, or nothing is removed. A folder's entry goes
// with its last file, so filesByDir keeps no set emptied here.
void Space::unindexFile(int64_t fileId, int64_t dirId) {
    auto it = filesByDir.find(dirId);
    if (it == filesByDir.end())
        return;
    it->second.erase(fileId);
    if (it->second.empty())
        filesByDir.erase(it);
}

// Counts current versions only; a file without one adds nothing. The drop methods below subtract
// by the same rule, which keeps space.used in step with this sum.
int64_t Model::recountUsed(const Space& space) {
    int64_t used = 0;
    for (const auto& f : space.files)
        if (const Version* v = f.second.currentVersion())
            used += v->size;
    return used;
}

// Walks down from the root, id 0, matching one component per round by parent id and name. "/a/b"
// finds a under 0, then b under a's id; a path without components gives 0, the root itself.
std::optional<int64_t> Model::folderByPathLocked(const Space& space, const std::string& path) const {
    int64_t current = 0;
    for (const std::string& part : pathComponents(path)) {
        bool found = false;
        for (const auto& f : space.folders) {
            if (f.second.pid == current && sameNameLocked(f.second.name, part)) {
                current = f.first;
                found = true;
                // current has just changed, so scanning on could also match a child of the same
                // name and turn "/a" into "/a/a".
                break;
            }
        }
        if (!found)
            return std::nullopt;
    }
    return current;
}

const FileNode* Model::fileByPathLocked(const Space& space, const std::string& path) const {
    std::vector<std::string> parts = pathComponents(path);
    if (parts.empty())
        return nullptr;
    std::string name = parts.back();
    parts.pop_back();
    int64_t dirId = 0;
    if (!parts.empty()) {
        std::string parent;
        for (const std::string& p : parts)
            parent += "/" + p;
        std::optional<int64_t> folder = folderByPathLocked(space, parent);
        if (!folder)
            return nullptr;
        dirId = *folder;
    }
    // Several files in a folder can carry the same name. Those without a current version are
    // passed over, so the path leads to the first one that has content.
    for (int64_t id : filesNamedLocked(space, dirId, name)) {
        const FileNode& f = space.files.at(id);
        if (f.current)
            return &f;
    }
    return nullptr;
}

// Compares a full name with the separately stored name and extension without joining them: "a" and
// "txt" match "a.txt", since 5 = 1 + 1 + 3 and full[1] is the dot. The length test must come
// first, as it keeps full[n] in range.
bool Model::sameFileNameLocked(const FileNode& file, std::string_view full) const {
    if (file.extension.empty())
        return sameNameLocked(file.fileName, full);
    const size_t n = file.fileName.size();
    return full.size() == n + 1 + file.extension.size() && full[n] == '.' &&
           sameNameLocked(file.fileName, full.substr(0, n)) &&
           sameNameLocked(file.extension, full.substr(n + 1));
}

std::vector<int64_t> Model::filesNamedLocked(const Space& space, int64_t dirId, std::string_view full) const {
    std::vector<int64_t> ids;
    auto dir = space.filesByDir.find(dirId);
    if (dir == space.filesByDir.end())
        return ids;
    for (int64_t id : dir->second) {
        auto f = space.files.find(id);
        if (f != space.files.end() && sameFileNameLocked(f->second, full))
            ids.push_back(id);
    }
    return ids;
}

bool Model::sameNameLocked(std::string_view a, std::string_view b) const {
    if (!m_config.caseInsensitiveNames)
        return a == b;
    // Only ASCII letters are folded; other bytes must be equal. The sizes are compared first
    // because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Folders and files share one set of names within a folder. The two except ids let an item being
// renamed or moved ignore itself. Files without a current version also block a name, unlike in
// fileByPathLocked.
bool Model::nameTakenLocked(const Space& space, int64_t dirId, const std::string& name, int64_t exceptFolder,
                            int64_t exceptFile) const {
    for (const auto& f : space.folders)
        if (f.first != exceptFolder && f.second.pid == dirId && sameNameLocked(f.second.name, name))
            return true;
    for (int64_t id : filesNamedLocked(space, dirId, name))
        if (id != exceptFile)
            return true;
    return false;
}

bool Model::writeChunkLocked(int64_t chunkId, const char* data, size_t size) {
    std::string err;
    return m_store.put(chunkId, data, size, err);
}

bool Model::readChunkLocked(int64_t chunkId, std::string& data) const {
    auto it = m_chunks.find(chunkId);
    if (it == m_chunks.end() || !it->second.hasData)
        return false;
    // Bytes whose length differs from the recorded chunk size count as unreadable.
    return m_store.get(chunkId, data) && static_cast<int64_t>(data.size()) == it->second.size;
}

// Fills a chunk from equal bytes already held by a file of the same space. The chunk's record is
// not changed here, so marking it as filled is left to the caller.
bool Model::copyHeldBytesLocked(const Space& space, const Chunk& chunk) {
    for (const auto& c : m_chunks) {
        if (!c.second.hasData || c.second.size != chunk.size || c.second.md5 != chunk.md5 ||
            !space.files.count(c.second.fileId))
            continue;
        std::string data;
        // The stored bytes are hashed again before they are copied, so a damaged source is skipped
        // and the next candidate is tried.
        if (readChunkLocked(c.first, data) && md5Hex(data.data(), data.size()) == chunk.md5)
            return writeChunkLocked(chunk.id, data.data(), data.size());
    }
    return false;
}

// The size is taken off space.used while the version can still be looked up, before current is
// cleared and the entry erased. Chunks stay behind until collectChunksLocked runs.
void Model::dropVersionLocked(Space& space, FileNode& file, int64_t number) {
    if (file.current == number) {
        space.used -= file.currentVersion() ? file.currentVersion()->size : 0;
        file.current = 0;
    }
    file.versions.erase(number);
    if (file.pending == number)
        file.pending = 0;
}

// Both maps must be written together: collectChunksLocked finds a file's chunks only through
// m_fileChunks.
void Model::putChunkLocked(const Chunk& chunk) {
    m_chunks[chunk.id] = chunk;
    m_fileChunks[chunk.fileId].insert(chunk.id);
}

// Removes the file's chunks that none of its versions lists; a null file means all of them go. If
// a file owns 1, 2 and 3 and its versions list 2 and 3, only chunk 1 is removed.
void Model::collectChunksLocked(int64_t fileId, const FileNode* file) {
    auto owned = m_fileChunks.find(fileId);
    if (owned == m_fileChunks.end())
        return;
    std::set<int64_t> used;
    if (file)
        for (const auto& v : file->versions)
            used.insert(v.second.chunks.begin(), v.second.chunks.end());
    for (auto id = owned->second.begin(); id != owned->second.end();) {
        if (used.count(*id)) {
            ++id;
            continue;
        }
        auto chunk = m_chunks.find(*id);
        if (chunk != m_chunks.end()) {
            if (chunk->second.hasData)
                m_store.remove(*id);
            m_chunks.erase(chunk);
        }
        id = owned->second.erase(id);
    }
    if (owned->second.empty())
        m_fileChunks.erase(owned);
}

void Model::dropFileLocked(Space& space, int64_t fileId) {
    auto it = space.files.find(fileId);
    if (it != space.files.end()) {
        if (const Version* v = it->second.currentVersion())
            space.used -= v->size;
        // The index entry goes first, because the folder id is read from the node that the next
        // line destroys.
        space.unindexFile(fileId, it->second.dirId);
        space.files.erase(it);
    }
    // Runs even when the space has no such file, so chunks registered under the id are still
    // cleared away.
    collectChunksLocked(fileId, nullptr);
}

}  // namespace devcloud
