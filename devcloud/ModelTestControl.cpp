// The test-control side of the model: teams, quotas, seeded files, messages, descriptions.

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

namespace {

// The parts of a planted file name: split at the last '.', except a name of dots only, which
// stays whole (split, ".." would read back as ".").
void splitPlantedName(const std::string& full, std::string& name, std::string& extension) {
    // An empty name takes this branch too, as it holds no character other than a dot.
    if (full.find_first_not_of('.') == std::string::npos) {
        name = full;
        extension.clear();
        return;
    }
    splitFileName(full, name, extension);
}

}  // namespace

// ---- test control --------------------------------------------------------------------------------

Status Model::createTeam(int64_t id, const std::string& name, const std::map<int64_t, Role>& members) {
    // Creates the team or, if |id| is one already, replaces its name and its whole member list
    // while its stamp and quota stay. A refused call also ends the Txn, which then finds nothing
    // new to save.
    Txn t(*this);
    if (id <= 0)
        return Status::fail(kErrBadRequest, "a team area id is positive");
    if (!isValidName(name))
        return Status::fail(kErrBadRequest, "invalid team area name");
    Space* s = spaceLocked(id);
    if (s && !s->team)
        return Status::fail(kErrBadRequest, "space " + idText(id) + " is a personal space");
    // Collected before the members are overwritten, so that teamsChangedLocked() also learns of
    // those who drop out. Going from users 1 and 2 to users 2 and 3 passes on {1, 2} beside a
    // space that already lists 2 and 3.
    std::set<int64_t> before;
    if (!s) {
        s = &m_spaces[id];
        s->id = id;
        s->team = true;
        s->stamp = nowMs();
        s->maxQuotaKb = m_config.defaultMaxQuotaKb;
    } else {
        for (const auto& m : s->members)
            before.insert(m.first);
    }
    s->name = name;
    s->members = members;
    teamsChangedLocked(*s, before);
    return Status();
}

// Adds the user or changes the role; nullopt removes the user. Removing someone who is not a
// member succeeds as well.
Status Model::setMember(int64_t team, int64_t userId, std::optional<Role> role) {
    Txn t(*this);
    Space* s = spaceLocked(team);
    if (!s || !s->team)
        return Status::fail(kErrNoSuchSpace, "no team area " + idText(team));
    if (role)
        s->members[userId] = *role;
    else
        s->members.erase(userId);
    // The user is named explicitly because after a removal the space no longer lists them.
    teamsChangedLocked(*s, {userId});
    return Status();
}

// Amounts are in KB, and one that is not given keeps its value. An id without a space gets a
// personal one through personalLocked().
Status Model::setQuota(int64_t space, std::optional<int64_t> maxKb, std::optional<int64_t> recycleKb) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        s = &personalLocked(space);
    if (maxKb)
        s->maxQuotaKb = *maxKb;
    if (recycleKb)
        s->recycleKb = *recycleKb;
    return Status();
}

// Replaces both lists at once. Anything but an array is stored as an empty array, so describe()
// and the state file have arrays to show.
Status Model::setExtraEntries(int64_t space, const Json::Value& dirs, const Json::Value& files) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        s = &personalLocked(space);
    s->extraDirs = dirs.isArray() ? dirs : Json::Value(Json::arrayValue);
    s->extraFiles = files.isArray() ? files : Json::Value(Json::arrayValue);
    touchLocked(*s);
    return Status();
}

// Walks down from the root, 0, and creates the parts that are missing. With "a" present, "/a//b/"
// has the parts "a" and "b" and adds just "b". |id| is set on success to the last folder, which
// for an empty path is the root itself.
Status Model::makeFolders(int64_t space, const std::string& path, int64_t& id) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        s = &personalLocked(space);
    int64_t current = 0;
    bool changed = false;
    for (const std::string& part : pathComponents(path)) {
        if (!isValidName(part))
            return Status::fail(kErrBadRequest, "invalid folder name " + part);
        int64_t found = 0;
        for (const auto& f : s->folders)
            if (f.second.pid == current && sameNameLocked(f.second.name, part))
                found = f.first;
        if (!found) {
            // No folder matched above, so a name that is taken here belongs to a file.
            if (nameTakenLocked(*s, current, part, 0, 0))
                return Status::fail(kErrBadRequest, "a file is named " + part);
            found = newIdLocked();
            s->folders[found] = FolderNode{found, current, part};
            changed = true;
        }
        // The folder found or made becomes the parent for the next part.
        current = found;
    }
    // One touch covers the whole path, and a path that existed already causes none.
    if (changed)
        touchLocked(*s);
    id = current;
    return Status();
}

// Adds a committed version to the file of that name, or creates the file. The caller holds the
// lock. |anyName| skips the name check, which plantEntry() uses to place names that isValidName()
// would refuse. |fileId| and |version| are set only on success.
Status Model::seedLocked(Space& space, int64_t dirId, const std::string& name, const std::string& data,
                         int64_t& fileId, int64_t& version, bool anyName) {
    if (!anyName && !isValidName(name))
        return Status::fail(kErrBadRequest, "invalid file name");
    FileNode* file = nullptr;
    for (int64_t id : filesNamedLocked(space, dirId, name))
        file = &space.files.at(id);
    if (!file) {
        // A file may not share its name with a folder beside it; this is checked before an id is
        // drawn for the new file.
        for (const auto& f : space.folders)
            if (f.second.pid == dirId && sameNameLocked(f.second.name, name))
                return Status::fail(kErrBadRequest, "a folder is named " + name);
        const int64_t id = newIdLocked();
        file = &space.files[id];
        file->id = id;
        file->dirId = dirId;
        // A new file has to be entered in the index by folder as well as in the map, as
        // loadLocked() does too.
        space.indexFile(id, dirId);
        splitFileName(name, file->fileName, file->extension);
    }
    Version v;
    // Counts on from the last number given out, not from the current version: after 2 comes 3.
    v.number = ++file->lastVersion;
    v.size = static_cast<int64_t>(data.size());
    v.md5 = md5Hex(data.data(), data.size());
    v.committed = true;
    // Each entry of the table gives the offset and size of one piece of |data|. The ids are
    // collected in the same order, so the version lists its chunks from start to end.
    for (const ChunkDigest& d : devcloud::chunkTable(data.data(), data.size())) {
        Chunk c;
        c.id = newIdLocked();
        c.fileId = file->id;
        c.size = d.size;
        c.md5 = d.md5;
        c.checkSum = d.checkSum;
        // The bytes are written before the chunk is registered, so its flag reflects the outcome
        // of the write.
        c.hasData = writeChunkLocked(c.id, data.data() + d.offset, static_cast<size_t>(d.size));
        // To undo a failed write, the failing chunk and the unfinished version are entered first,
        // so that dropVersionLocked() and collectChunksLocked() find them. The current version and
        // the used bytes have not been changed yet.
        if (!c.hasData) {
            putChunkLocked(c);
            file->versions[v.number] = v;
            dropVersionLocked(space, *file, v.number);
            collectChunksLocked(file->id, file);
            return Status::fail(kErrBadRequest, "cannot store the chunk bytes");
        }
        putChunkLocked(c);
        v.chunks.push_back(c.id);
    }
    file->versions[v.number] = v;
    // file->current still names the previous version here, so its size can be taken off before the
    // new one is added: with 5000 used, replacing 2000 bytes by 3500 gives 6500. This must stay
    // ahead of the assignment to current.
    if (const Version* old = file->currentVersion())
        space.used -= old->size;
    space.used += v.size;
    file->current = v.number;
    fileId = file->id;
    version = v.number;
    touchLocked(space);
    return Status();
}

// Splits the path into folders and a name: "docs/old/a.txt" makes or finds "/docs/old" and seeds
// "a.txt" in it.
Status Model::seedFile(int64_t space, const std::string& path, const std::string& data, int64_t& fileId,
                       int64_t& version) {
    std::vector<std::string> parts = pathComponents(path);
    // An empty path or one of slashes only has no parts.
    if (parts.empty())
        return Status::fail(kErrBadRequest, "no file name");
    std::string name = parts.back();
    parts.pop_back();
    std::string parent;
    for (const std::string& p : parts)
        parent += "/" + p;
    int64_t dirId = 0;
    Status st = makeFolders(space, parent, dirId);
    if (!st.ok())
        return st;
    // Taken only now because makeFolders() has its own Txn, and std::mutex cannot be locked twice
    // by one thread.
    Txn t(*this);
    // The lock was free for a moment after makeFolders(), so the space is looked up again rather
    // than assumed to be there.
    Space* s = spaceLocked(space);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
    return seedLocked(*s, dirId, name, data, fileId, version);
}

// Puts a file or folder directly under a known parent without checking that the name is valid; a
// name in use is still refused for a folder. Folders get version 0, and |data| matters for files
// alone.
Status Model::plantEntry(int64_t space, int64_t dirId, const std::string& name, bool folder,
                         const std::string& data, int64_t& id, int64_t& version) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        s = &personalLocked(space);
    // 0 is the root, which has no entry in the folder map.
    if (dirId != 0 && s->folders.count(dirId) == 0)
        return Status::fail(kErrBadRequest, "no folder " + idText(dirId));
    if (!folder) {
        Status st = seedLocked(*s, dirId, name, data, id, version, true);
        // seedLocked() splits new names with splitFileName(), so the parts are set again to keep
        // names of dots only whole. It has set |id| to the file by then.
        if (st.ok())
            splitPlantedName(name, s->files[id].fileName, s->files[id].extension);
        return st;
    }
    if (nameTakenLocked(*s, dirId, name, 0, 0))
        return Status::fail(kErrBadRequest, "the name is in use");
    id = newIdLocked();
    version = 0;
    s->folders[id] = FolderNode{id, dirId, name};
    touchLocked(*s);
    return Status();
}

// Renames by id and, like plantEntry(), skips the check for a valid name.
Status Model::plantName(int64_t space, int64_t id, const std::string& name) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
    const auto folder = s->folders.find(id);
    const auto file = s->files.find(id);
    // Serves as the existence test as well: -1 means that |id| is neither a folder nor a file,
    // while 0 is the root and a proper parent.
    const int64_t parent = folder != s->folders.end() ? folder->second.pid
                           : file != s->files.end()   ? file->second.dirId
                                                      : -1;
    if (parent < 0)
        return Status::fail(kErrBadRequest, "no folder or file " + idText(id));
    if (nameTakenLocked(*s, parent, name, id, id))
        return Status::fail(kErrBadRequest, "the name is in use");
    if (folder != s->folders.end())
        folder->second.name = name;
    else
        splitPlantedName(name, file->second.fileName, file->second.extension);
    touchLocked(*s);
    return Status();
}

// Works in two steps: the paths are turned into ids under the lock, then the change goes through
// folderOps() or fileOps() after the lock is released. Ids are carried over rather than pointers,
// which another operation could invalidate in between.
Status Model::changePath(int64_t space, const std::string& op, const std::string& path,
                         const std::string& to) {
    std::optional<int64_t> folder;
    std::optional<int64_t> file;
    std::optional<int64_t> target;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Space* s = spaceLocked(space);
        if (!s)
            return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
        folder = folderByPathLocked(*s, path);
        // The root itself cannot be moved, renamed or removed, so it counts as not found.
        if (folder && *folder == 0)
            folder.reset();
        // A file is looked for only where no folder was found.
        if (!folder)
            if (const FileNode* f = fileByPathLocked(*s, path))
                file = f->id;
        // Here the root is allowed: a target of 0 moves the entry to the top.
        if (op == "move")
            target = folderByPathLocked(*s, to);
    }
    // The path is judged before the operation, so an unknown operation on a missing path reports
    // the path.
    if (!folder && !file)
        return Status::fail(kErrBadRequest, "nothing at " + path);
    if (op == "move" && !target)
        return Status::fail(kErrBadRequest, "no folder at " + to);
    if (op != "move" && op != "rename" && op != "remove")
        return Status::fail(kErrBadRequest, "unknown change " + op);
    if (folder) {
        FolderOp f;
        // Other operations were refused above, so the last case can only be "remove", code 4. The
        // file branch below relies on the same check.
        f.operation = op == "move" ? 2 : op == "rename" ? 3 : 4;
        f.id = *folder;
        if (op == "move")
            f.pid = *target;
        if (op == "rename")
            f.name = to;
        // Filled by folderOps() but not passed on; the caller gets the overall status.
        std::vector<FolderResult> results;
        return folderOps(space, {f}, results);
    }
    FileOp f;
    f.kind = op == "move" ? FileOp::Kind::Move : op == "rename" ? FileOp::Kind::Rename : FileOp::Kind::Remove;
    f.id = *file;
    if (op == "move")
        f.dirId = *target;
    // |to| is the full new name, which a file keeps in two parts.
    if (op == "rename")
        splitFileName(to, f.fileName, f.extension);
    return fileOps(space, {f});
}

// The event goes to this user once the Txn has released the lock. It holds just a type, not the
// text, which stays in m_messages.
void Model::addMessage(int64_t userId, const Message& message) {
    Txn t(*this);
    m_messages[userId].push_back(message);
    Json::Value item(Json::objectValue);
    item["type"] = 1;
    m_events.push_back(Event{item, userId});
}

// Listing a user twice, or removing one who is not listed, changes nothing.
void Model::setWhiteListed(int64_t userId, bool listed) {
    Txn t(*this);
    if (listed)
        m_whiteList.insert(userId);
    else
        m_whiteList.erase(userId);
}

void Model::setPublicLibrary(const std::vector<PublicEntry>& entries) {
    Txn t(*this);
    m_publicLibrary = entries;
}

// Locks the mutex directly, since a Txn needs a model it may change and would save at its end. An
// unknown space gives a null value. Unlike the state file, folders and chunks are written here as
// objects with named fields.
Json::Value Model::describe(int64_t space) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Space* s = spaceLocked(space);
    if (!s)
        return Json::Value();
    Json::Value v(Json::objectValue);
    v["id"] = static_cast<Json::Int64>(s->id);
    v["team"] = s->team;
    v["name"] = s->name;
    v["stamp"] = static_cast<Json::Int64>(s->stamp);
    v["maxQuota"] = static_cast<Json::Int64>(s->maxQuotaKb);
    // Rounded up to whole KB: 1 byte and 1024 bytes both show as 1, and 1025 bytes as 2.
    v["currentQuota"] = static_cast<Json::Int64>(kbOf(usedBytesLocked(*s)));
    v["recyleQuota"] = static_cast<Json::Int64>(s->recycleKb);
    Json::Value members(Json::arrayValue);
    for (const auto& m : s->members) {
        Json::Value jm(Json::objectValue);
        jm["userId"] = static_cast<Json::Int64>(m.first);
        jm["role"] = roleName(m.second);
        members.append(jm);
    }
    v["members"] = members;
    Json::Value folders(Json::arrayValue);
    for (const auto& f : s->folders) {
        Json::Value jf(Json::objectValue);
        jf["id"] = static_cast<Json::Int64>(f.first);
        jf["pid"] = static_cast<Json::Int64>(f.second.pid);
        jf["name"] = f.second.name;
        folders.append(jf);
    }
    v["folders"] = folders;
    Json::Value files(Json::arrayValue);
    for (const auto& f : s->files) {
        Json::Value jf(Json::objectValue);
        jf["id"] = static_cast<Json::Int64>(f.first);
        jf["dirId"] = static_cast<Json::Int64>(f.second.dirId);
        jf["fileName"] = f.second.fileName;
        jf["extension"] = f.second.extension;
        jf["current"] = static_cast<Json::Int64>(f.second.current);
        jf["pending"] = static_cast<Json::Int64>(f.second.pending);
        Json::Value versions(Json::arrayValue);
        for (const auto& ver : f.second.versions) {
            Json::Value jv(Json::objectValue);
            jv["version"] = static_cast<Json::Int64>(ver.first);
            jv["size"] = static_cast<Json::Int64>(ver.second.size);
            jv["md5"] = ver.second.md5;
            jv["committed"] = ver.second.committed;
            Json::Value chunks(Json::arrayValue);
            for (int64_t id : ver.second.chunks) {
                auto c = m_chunks.find(id);
                // Ids without an entry in m_chunks are left out, so the list can be shorter than
                // the version's own.
                if (c == m_chunks.end())
                    continue;
                Json::Value jc(Json::objectValue);
                jc["id"] = static_cast<Json::Int64>(id);
                jc["size"] = static_cast<Json::Int64>(c->second.size);
                jc["md5"] = c->second.md5;
                jc["checkSum"] = static_cast<Json::UInt>(c->second.checkSum);
                // False for a chunk that is registered but whose bytes are not in the store, which
                // lets a test tell the two apart.
                jc["hasData"] = c->second.hasData;
                chunks.append(jc);
            }
            jv["chunks"] = chunks;
            versions.append(jv);
        }
        jf["versions"] = versions;
        files.append(jf);
    }
    v["files"] = files;
    v["extraDirs"] = s->extraDirs;
    v["extraFiles"] = s->extraFiles;
    return v;
}

}  // namespace devcloud
