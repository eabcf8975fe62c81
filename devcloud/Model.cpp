/*
 * Keeps the state of storage spaces in memory: folders, files whose versions are chains of chunks,
 * quotas, team areas and messages. Content goes in by steps: addFile or newContent has
 * registerLocked check a chunk list and store a pending version, then a Commit entry in fileOps
 * makes that version current, or abandon drops it. Changes run under a Txn, plain reads such as
 * fileById under a lock on m_mutex, and the helpers ending in Locked count on the caller holding
 * that lock. Expected failures come back as a Status with a code and a reason, and batch requests
 * take effect as a whole or not at all.
 */
#include "Model.h"
#include "ModelInternal.h"

#include "Checksum.h"
#include "Envelope.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

namespace devcloud {

using namespace modelinternal;

// Codes for the first argument of Status::fail. They travel on their own beside the reason, so
// fileOps can put an entry number before a nested reason and still pass the code through
// unchanged.
const char* const kErrBadRequest = "1";
const char* const kErrQuota = "-80";
const char* const kErrNotAllowed = "-500";
const char* const kErrNoSuchSpace = "-600";

// Gives the spelling that parseRole reads back, so the two must change together.
const char* roleName(Role role) {
    switch (role) {
        case Role::Owner:
            return "owner";
        case Role::Member:
            return "member";
        case Role::Reader:
            return "reader";
    }
    // Reached just for a value outside the three enumerators; the switch has no default.
    return "member";
}

// Matches the exact lower-case spelling. On any other text it returns false and leaves role as the
// caller set it.
bool parseRole(const std::string& text, Role& role) {
    if (text == "owner")
        role = Role::Owner;
    else if (text == "member")
        role = Role::Member;
    else if (text == "reader")
        role = Role::Reader;
    else
        return false;
    return true;
}

// Cuts at the last dot, which belongs to neither part: "a.tar.gz" gives "a.tar" and "gz",
// ".profile" gives an empty name and "profile". name must not be the same string as full, because
// extension is cut from full after name has been written.
void splitFileName(const std::string& full, std::string& name, std::string& extension) {
    size_t dot = full.rfind('.');
    if (dot == std::string::npos) {
        name = full;
        extension.clear();
    } else {
        name = full.substr(0, dot);
        extension = full.substr(dot + 1);
    }
}

// Accepts what can stand as a single path component. Folders, full file names and team area names
// all pass through here, so a stored name cannot contain a separator that a path lookup would
// split on.
bool isValidName(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0')
            return false;
    return true;
}

// Null for a file that was registered but never committed. The pointer leads into versions, so it
// must not be used after that entry is erased.
const Version* FileNode::currentVersion() const {
    // 0 stands for "nothing committed yet"; version numbers are handed out by incrementing
    // lastVersion.
    if (!current)
        return nullptr;
    auto it = versions.find(current);
    return it == versions.end() ? nullptr : &it->second;
}

Model::Model(std::string dataDir) : m_store(std::move(dataDir)) {}

Model::~Model() = default;

// ---- commands ------------------------------------------------------------------------------------

int64_t Model::stamp(int64_t space) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Space* s = spaceLocked(space);
    // An unknown space reads as stamp 0 rather than as an error.
    return s ? s->stamp : 0;
}

// Runs the entries in order, each one seeing the effect of those before it, and adds one result
// per entry. After a failure results may still hold the entries that had passed, although their
// changes were thrown away, so the caller must go by the Status.
Status Model::folderOps(int64_t space, const std::vector<FolderOp>& ops, std::vector<FolderResult>& results) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
    // The whole request applies or nothing does: a request of several entries works on a copy. One
    // entry fails before it changes anything, so it works on the space itself (a copy of a large
    // space would cost each folder remove as much as a listing of it).
    std::optional<Space> copy;
    if (ops.size() > 1)
        copy = *s;
    // The cases below must read and write through work. A change made through s would survive the
    // failure of a later entry.
    Space& work = copy ? *copy : *s;
    std::map<int64_t, int64_t> indexes;  // batch "index" -> new folder id (0: given twice)
    // Chunks live in m_chunks, outside the copied Space, so dropping the copy could not bring them
    // back. The ids of removed files are gathered here and their chunks are released once every
    // entry has passed.
    std::vector<int64_t> removedFiles;
    bool changed = false;
    results.clear();
    for (size_t i = 0; i < ops.size(); ++i) {
        const FolderOp& op = ops[i];
        const std::string at = "entry " + std::to_string(i) + ": ";
        FolderResult r;
        switch (op.operation) {
            case 1: {
                if (!op.name || !isValidName(*op.name))
                    return Status::fail(kErrBadRequest, at + "invalid folder name");
                // 0 is the root, which has no FolderNode of its own.
                int64_t parent = 0;
                if (op.pid && *op.pid != 0) {
                    // A parent may be named by the batch index of an earlier entry or by the id of
                    // an existing folder, and the index wins. With {index 5, name "a"} followed by
                    // {pid 5, name "b"}, "b" lands in the folder just made for "a", even if a
                    // folder with id 5 exists.
                    auto idx = indexes.find(*op.pid);
                    if (idx != indexes.end() && idx->second == 0)
                        return Status::fail(kErrBadRequest, at + "parent index " + idText(*op.pid) +
                                                                " names several entries");
                    if (idx != indexes.end())
                        parent = idx->second;
                    else if (work.folders.count(*op.pid))
                        parent = *op.pid;
                    else
                        return Status::fail(kErrBadRequest, at + "unknown parent folder " + idText(*op.pid));
                }
                r.pid = parent;
                r.suc = true;
                // Creating a folder that is already there succeeds and answers with its id, so a
                // repeated request makes no second folder and leaves changed as it was.
                for (const auto& f : work.folders)
                    if (f.second.pid == parent && sameNameLocked(f.second.name, *op.name))
                        r.id = f.first;
                if (!r.id) {
                    // The loop above found no folder of this name, so a clash here can be with a
                    // file only. The two trailing ids name a folder and a file to leave out of the
                    // comparison; a new folder has neither.
                    if (nameTakenLocked(work, parent, *op.name, 0, 0))
                        return Status::fail(kErrBadRequest, at + "a file is named " + *op.name);
                    r.id = newIdLocked();
                    work.folders[r.id] = FolderNode{r.id, parent, *op.name};
                    changed = true;
                }
                if (op.index) {
                    // An index given twice cannot name a parent (0 marks it).
                    auto idx = indexes.find(*op.index);
                    if (idx == indexes.end())
                        indexes[*op.index] = r.id;
                    else
                        idx->second = 0;
                }
                break;
            }
            case 2: {
                if (!op.id || !work.folders.count(*op.id))
                    return Status::fail(kErrBadRequest, at + "no folder to move");
                // A move without a target goes to the root.
                int64_t parent = op.pid.value_or(0);
                if (parent != 0 && !work.folders.count(parent))
                    return Status::fail(kErrBadRequest, at + "unknown target folder " + idText(parent));
                // Climbs from the target to the root. Moving 7 into 9, where 9 lies in 7, visits 9
                // and then 7 and is refused; allowing it would cut both off from the root and make
                // this very loop endless. It relies on each pid being 0 or an existing folder,
                // which the subtree removal in case 4 preserves.
                for (int64_t p = parent; p != 0; p = work.folders[p].pid)
                    if (p == *op.id)
                        return Status::fail(kErrBadRequest, at + "a folder cannot move into itself");
                FolderNode& node = work.folders[*op.id];
                // Moving a folder to where it already is succeeds without marking the space as
                // changed.
                if (node.pid != parent) {
                    if (nameTakenLocked(work, parent, node.name, node.id, 0))
                        return Status::fail(kErrBadRequest, at + "target holds " + node.name + " already");
                    node.pid = parent;
                    changed = true;
                }
                r.id = node.id;
                r.pid = parent;
                r.suc = true;
                break;
            }
            case 3: {
                if (!op.id || !work.folders.count(*op.id))
                    return Status::fail(kErrBadRequest, at + "no folder to rename");
                if (!op.name || !isValidName(*op.name))
                    return Status::fail(kErrBadRequest, at + "invalid folder name");
                FolderNode& node = work.folders[*op.id];
                if (node.name != *op.name) {
                    // The folder's own id is left out, so a new spelling that sameNameLocked takes
                    // for equal to the old one does not collide with the folder itself.
                    if (nameTakenLocked(work, node.pid, *op.name, node.id, 0))
                        return Status::fail(kErrBadRequest, at + "name taken: " + *op.name);
                    node.name = *op.name;
                    changed = true;
                }
                r.id = node.id;
                r.pid = node.pid;
                r.suc = true;
                break;
            }
            case 4: {
                if (!op.id)
                    return Status::fail(kErrBadRequest, at + "no folder to remove");
                r.id = *op.id;
                r.suc = true;
                if (!work.folders.count(*op.id))
                    break;  // already gone
                // Collects the folder and everything below it by repeated passes, since a child
                // may be visited before its parent. Removing 5 with 8 in 5 and 3 in 8: if 3 is
                // visited first, the first pass adds just 8, the second adds 3, and the third adds
                // nothing and ends the loop.
                std::set<int64_t> doomed{*op.id};
                for (bool grew = true; grew;) {
                    grew = false;
                    for (const auto& f : work.folders)
                        if (!doomed.count(f.first) && doomed.count(f.second.pid))
                            grew = doomed.insert(f.first).second || grew;
                }
                for (int64_t id : doomed) {
                    work.folders.erase(id);
                    const auto inFolder = work.filesByDir.find(id);
                    if (inFolder == work.filesByDir.end())
                        continue;
                    // A copy, because unindexFile changes the index while the loop is running.
                    const std::set<int64_t> fileIds = inFolder->second;
                    for (int64_t fileId : fileIds) {
                        const auto it = work.files.find(fileId);
                        if (it == work.files.end())
                            continue;
                        removedFiles.push_back(fileId);
                        // used counts committed content, so a file that has just a pending version
                        // gives nothing back.
                        if (const Version* v = it->second.currentVersion())
                            work.used -= v->size;
                        work.unindexFile(fileId, id);
                        work.files.erase(it);
                    }
                }
                changed = true;
                break;
            }
            case 5: {
                if (!op.name)
                    return Status::fail(kErrBadRequest, at + "no path to look up");
                // A path that leads nowhere is an answer and not a failure: suc stays false and
                // the batch goes on. The root, id 0, is reported the same way.
                std::optional<int64_t> id = folderByPathLocked(work, *op.name);
                r.id = id.value_or(0);
                r.suc = id && *id != 0;
                if (r.suc)
                    r.pid = work.folders[r.id].pid;
                break;
            }
            default:
                return Status::fail(kErrBadRequest, at + "unknown operation " + std::to_string(op.operation));
        }
        results.push_back(r);
    }
    // Assigns into the existing Space object, so s stays valid for the touch below.
    if (copy)
        *s = std::move(*copy);
    // Nothing can fail any more, so the chunks of the removed files may go now.
    for (int64_t id : removedFiles)
        collectChunksLocked(id, nullptr);
    // One touch for the whole request, however many entries changed something; a request of
    // lookups and repeats causes none.
    if (changed)
        touchLocked(*s);
    return Status();
}

// Builds the chunk chain of a new version from the base version and the request's entries, checks
// it, and stores it as the file's pending version. All checks come before the first id is
// allocated, so a failure leaves the space, the file and the chunks as they were. base is null for
// a new file. file need not be in the space yet: addFile passes a local node.
Status Model::registerLocked(Space& space, FileNode& file, const Version* base, int64_t size,
                             const std::string& md5, const std::vector<ChunkEntry>& entries, bool echoAll,
                             Registration& out) {
    if (!isMd5Hex(md5))
        return Status::fail(kErrBadRequest, "file md5 is not 32 lower-case hex digits");
    if (size < 0)
        return Status::fail(kErrBadRequest, "negative size");

    // Nodes of the new chain: the base chunks that are not dropped, then the new chunks.
    struct Node {
        bool isNew = false;
        int64_t serviceId = 0;  // base chunk
        int64_t index = 0;      // new chunk
        int64_t size = 0;
        int entry = -1;  // request entry that names the node
        int next = -2;   // node index; -1 end
    };
    // The maps hold positions in nodes rather than pointers, as the vector may reallocate while it
    // grows.
    std::vector<Node> nodes;
    std::map<int64_t, int> byService;
    std::map<int64_t, int> byIndex;
    std::map<int64_t, size_t> basePos;
    if (base)
        for (size_t i = 0; i < base->chunks.size(); ++i)
            basePos[base->chunks[i]] = i;
    std::map<int64_t, int> mentioned;  // service id -> entry
    std::set<int64_t> dropped;
    // First pass: judges each entry by itself. Links are resolved later, because an entry may
    // point to one that comes after it.
    for (size_t i = 0; i < entries.size(); ++i) {
        const ChunkEntry& e = entries[i];
        const std::string at = "chunk entry " + std::to_string(i) + ": ";
        if (e.operation == 1) {
            if (e.size <= 0 || e.size > kChunkSize)
                return Status::fail(kErrBadRequest, at + "size out of range");
            if (!isMd5Hex(e.md5))
                return Status::fail(kErrBadRequest, at + "md5 is not 32 lower-case hex digits");
            if (byIndex.count(e.index))
                return Status::fail(kErrBadRequest, at + "index used twice");
            // Reserves the index so that a second use is noticed; the node's position replaces the
            // -1 once the node exists.
            byIndex[e.index] = -1;
        } else if (e.operation == 2 || e.operation == 3) {
            // Operation 2 drops a base chunk and 3 keeps it with a new link. Without a base
            // basePos is empty, so both fail here and a new file can consist of new chunks only.
            if (!basePos.count(e.id))
                return Status::fail(kErrBadRequest, at + "chunk " + idText(e.id) + " is not in the version");
            if (mentioned.count(e.id))
                return Status::fail(kErrBadRequest, at + "chunk " + idText(e.id) + " named twice");
            mentioned[e.id] = static_cast<int>(i);
            if (e.operation == 2)
                dropped.insert(e.id);
        } else {
            return Status::fail(kErrBadRequest, at + "unknown operation " + std::to_string(e.operation));
        }
    }
    if (base) {
        for (int64_t id : base->chunks) {
            if (dropped.count(id))
                continue;
            Node n;
            n.serviceId = id;
            // The count comes first because operator[] would insert an empty chunk. A base chunk
            // without a record counts as 0 bytes and so shows up in the size check.
            n.size = m_chunks.count(id) ? m_chunks[id].size : 0;
            auto m = mentioned.find(id);
            n.entry = m == mentioned.end() ? -1 : m->second;
            byService[id] = static_cast<int>(nodes.size());
            nodes.push_back(n);
        }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].operation != 1)
            continue;
        Node n;
        n.isNew = true;
        n.index = entries[i].index;
        n.size = entries[i].size;
        n.entry = static_cast<int>(i);
        byIndex[n.index] = static_cast<int>(nodes.size());
        nodes.push_back(n);
    }

    // Links: a node named by an entry takes the entry's "next"; any other keeps its link in the base.
    auto resolve = [&](int64_t link, bool gener, int& target) -> bool {
        // -1 ends the chain in either numbering. Any other link is a batch index of a new chunk
        // when gener is set, else the service id of a kept base chunk; dropped chunks are not in
        // byService and so cannot be linked to.
        if (link == -1) {
            target = -1;
            return true;
        }
        const std::map<int64_t, int>& table = gener ? byIndex : byService;
        auto it = table.find(link);
        if (it == table.end())
            return false;
        target = it->second;
        return true;
    };
    // Appending to base 10, 11 takes two entries: operation 3 for 11 with a next that names index
    // 1, and operation 1 with index 1 and next -1. 10 is not named and keeps its link to 11, 11
    // now leads to the new chunk, and the chain becomes 10, 11, new.
    for (Node& n : nodes) {
        if (n.entry < 0) {
            size_t pos = basePos[n.serviceId];
            // The last chunk of the base stays an end unless an entry links it onward. Dropping 11
            // from 10, 11 therefore needs an entry for 10 with next -1 as well, else 10 still
            // points at 11 and the request fails.
            if (pos + 1 == base->chunks.size()) {
                n.next = -1;
            } else if (!resolve(base->chunks[pos + 1], false, n.next)) {
                return Status::fail(kErrBadRequest,
                                    "chunk " + idText(n.serviceId) + " still follows a dropped chunk");
            }
        } else {
            const ChunkEntry& e = entries[static_cast<size_t>(n.entry)];
            if (!resolve(e.next, e.generNext, n.next))
                return Status::fail(kErrBadRequest, "chunk entry " + std::to_string(n.entry) + ": next " +
                                                        idText(e.next) + " names no chunk of the version");
        }
    }
    int head = -1;
    int heads = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Node& n = nodes[i];
        // Of the pre values only -1 is looked at here; the order of the chain comes from the next
        // links alone.
        if (n.entry >= 0 && entries[static_cast<size_t>(n.entry)].pre == -1) {
            head = static_cast<int>(i);
            ++heads;
        }
    }
    if (heads > 1)
        return Status::fail(kErrBadRequest, "more than one first chunk");
    // With no first chunk named, the base's first chunk keeps its place if it was not dropped.
    // With no nodes at all head stays -1, the walk below is skipped, and the version is valid as
    // empty content of size 0.
    if (heads == 0 && !nodes.empty()) {
        if (base && !base->chunks.empty() && byService.count(base->chunks.front()))
            head = byService[base->chunks.front()];
        else
            return Status::fail(kErrBadRequest, "no first chunk");
    }
    std::vector<int> order;
    std::vector<bool> seen(nodes.size(), false);
    int64_t total = 0;
    // Follows the links from the head. seen stops a loop such as A to B to A, which would
    // otherwise never reach -1.
    for (int at = head; at != -1; at = nodes[static_cast<size_t>(at)].next) {
        if (seen[static_cast<size_t>(at)])
            return Status::fail(kErrBadRequest, "the chunk links form a cycle");
        seen[static_cast<size_t>(at)] = true;
        order.push_back(at);
        total += nodes[static_cast<size_t>(at)].size;
    }
    // Nodes the walk did not reach hang outside the chain. If A ends the chain and B also links to
    // A, starting at A visits one node of two and the request is refused.
    if (order.size() != nodes.size())
        return Status::fail(kErrBadRequest, "the chunk links do not form one chain");
    if (total != size)
        return Status::fail(kErrBadRequest, "chunk sizes add up to " + std::to_string(total) + ", not " +
                                                std::to_string(size));

    // Valid: allocate service ids for the new chunks in request order.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].operation != 1)
            continue;
        // From here on nothing fails, so ids and chunk records can be created without a way back.
        Node& n = nodes[static_cast<size_t>(byIndex[entries[i].index])];
        n.serviceId = newIdLocked();
        Chunk c;
        c.id = n.serviceId;
        c.fileId = file.id;
        c.size = entries[i].size;
        c.md5 = entries[i].md5;
        c.checkSum = entries[i].checkSum;
        // With deduplication on, a chunk whose bytes the space already holds starts out as present
        // and checked, and the reply will not ask for its upload.
        if (m_config.dedupChunks)
            c.md5Checked = c.hasData = copyHeldBytesLocked(space, c);
        putChunkLocked(c);
    }
    Version v;
    // Counts on from the last number given out and not from current, so a pending version never
    // shares a number with the committed one.
    v.number = ++file.lastVersion;
    v.size = size;
    v.md5 = md5;
    std::map<int, size_t> position;  // node -> place in the chain
    for (int at : order) {
        position[at] = v.chunks.size();
        v.chunks.push_back(nodes[static_cast<size_t>(at)].serviceId);
    }
    // A file has one pending version at most: a new registration takes the place of an earlier one
    // that was not committed.
    if (file.pending)
        dropVersionLocked(space, file, file.pending);
    file.versions[v.number] = v;
    file.pending = v.number;
    // Must follow the insertion of v. Before it no version names the new chunks, and the
    // collection would treat them as leftovers along with those of the dropped pending version.
    collectChunksLocked(file.id, &file);

    out.fileId = file.id;
    out.version = v.number;
    out.chunks.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        const ChunkEntry& e = entries[i];
        // Without echoAll the reply covers just the new chunks, whose service ids the sender does
        // not know yet.
        if (e.operation != 1 && !echoAll)
            continue;
        ChunkReply r;
        r.operation = e.operation;
        if (e.operation == 2) {
            // The record is still there: the base stays the file's current version until the
            // commit and keeps naming this chunk. A dropped chunk has no place in the new chain,
            // so pre and next are not filled in.
            const Chunk& c = m_chunks[e.id];
            r.id = e.id;
            r.size = c.size;
            r.md5 = c.md5;
            r.checkSum = c.checkSum;
            out.chunks.push_back(r);
            continue;
        }
        int node = e.operation == 1 ? byIndex[e.index] : byService[e.id];
        const Chunk& c = m_chunks[nodes[static_cast<size_t>(node)].serviceId];
        size_t pos = position[node];
        r.id = c.id;
        r.size = c.size;
        r.md5 = c.md5;
        r.checkSum = c.checkSum;
        r.needUpload = e.operation == 1 && !c.hasData;
        // Neighbours are given as service ids, whichever numbering the request used, with -1 at
        // both ends. In the chain 10, 11, 12 the entry for 12 gets pre 11 and next -1.
        r.pre = pos == 0 ? -1 : v.chunks[pos - 1];
        r.next = pos + 1 == v.chunks.size() ? -1 : v.chunks[pos + 1];
        out.chunks.push_back(r);
    }
    return Status();
}

// Registers a new file with its first version pending. The file takes its place in the folder at
// once but has no current version, so fileById does not report it before the commit.
Status Model::addFile(int64_t space, const NewFile& file, Registration& out) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
    if (file.dirId != 0 && !s->folders.count(file.dirId))
        return Status::fail(kErrBadRequest, "unknown folder " + idText(file.dirId));
    FileNode node;
    node.dirId = file.dirId;
    node.fileName = file.fileName;
    node.extension = file.extension;
    const std::string name = node.fullName();
    if (!isValidName(name))
        return Status::fail(kErrBadRequest, "invalid file name");
    int64_t replaced = 0;  // a file of that name that was registered but never committed
    // Folders are compared here instead of through nameTakenLocked, because a file of the same
    // name is not always a conflict: the next loop lets an uncommitted one be replaced.
    for (const auto& f : s->folders)
        if (f.second.pid == file.dirId && sameNameLocked(f.second.name, name))
            return Status::fail(kErrBadRequest, "a folder is named " + name);
    for (int64_t id : filesNamedLocked(*s, file.dirId, name)) {
        if (s->files.at(id).current)
            return Status::fail(kErrBadRequest, "a file is named " + name);
        replaced = id;
    }
    // The limit is kept in KB and compared in bytes, and filling it exactly is allowed: with a 1
    // KB quota and 1000 bytes used, 24 more fit and 25 do not.
    if (usedBytesLocked(*s) + file.size > s->maxQuotaKb * 1024)
        return Status::fail(kErrQuota, "space " + idText(space) + " is full");
    node.id = newIdLocked();
    Status st = registerLocked(*s, node, nullptr, file.size, file.md5, file.chunks, false, out);
    if (!st.ok()) {
        // The node never entered the space, so there is no file to keep chunks for and any stored
        // under its id go.
        collectChunksLocked(node.id, nullptr);
        return st;
    }
    // Done after the new registration has succeeded, so a refused request leaves the earlier
    // registration in place.
    if (replaced)
        dropFileLocked(*s, replaced);
    // Reads node before it is moved into the map on the next line.
    s->indexFile(node.id, node.dirId);
    s->files[node.id] = std::move(node);
    return Status();
}

// Registers new content for a committed file as a change to its current version. The current
// version stays readable until the commit.
Status Model::newContent(int64_t space, const NewContent& content, Registration& out) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
    auto it = s->files.find(content.fileId);
    if (it == s->files.end())
        return Status::fail(kErrBadRequest, "unknown file " + idText(content.fileId));
    FileNode& file = it->second;
    const Version* base = file.currentVersion();
    if (!base)
        return Status::fail(kErrBadRequest, "file " + idText(content.fileId) + " has no committed version");
    // The entries describe a change to one particular chunk list, so applying them to another
    // version would link the wrong chunks.
    if (content.version != file.current)
        return Status::fail(kErrBadRequest, "version " + idText(content.version) + " is not the current " +
                                                idText(file.current));
    // The new content takes the place of the base, whose size is given back first: 900 bytes used,
    // base 300, new 400 makes 1000, which fits into 1 KB.
    if (usedBytesLocked(*s) - base->size + content.size > s->maxQuotaKb * 1024)
        return Status::fail(kErrQuota, "space " + idText(space) + " is full");
    // registerLocked adds to and removes from file.versions, so it gets a copy that does not
    // depend on that map.
    const Version baseCopy = *base;
    return registerLocked(*s, file, &baseCopy, content.size, content.md5, content.chunks,
                          m_config.echoAllDeltas, out);
}

// Makes the pending version current after checking its size, its content if configured, and the
// quota. Nothing is written before the last check has passed. Marking the space as changed is left
// to fileOps.
Status Model::commitLocked(Space& space, FileNode& file, int64_t version, int64_t size) {
    // Only the low 32 bits are compared, so 4294967298 (2^32 + 2) also matches pending version 2.
    if (!(file.pending && sameLow32(file.pending, version))) {
        // A sender that missed the first answer may repeat its commit. The size has to match too,
        // so a different request that happens to carry the same number is still refused.
        if (file.current && sameLow32(file.current, version) && file.currentVersion()->size == size)
            return Status();  // committed before (a repeated request)
        return Status::fail(kErrBadRequest, "file " + idText(file.id) + " has no pending version " +
                                                std::to_string(static_cast<uint32_t>(version)));
    }
    Version& v = file.versions[file.pending];
    if (v.size != size)
        return Status::fail(kErrBadRequest, "size " + std::to_string(size) + " differs from the registered " +
                                                std::to_string(v.size));
    // Reads the chunks in chain order and hashes them as one stream, since the registered md5 is
    // that of the whole file. This is also where a chunk that has not arrived is noticed.
    // oneCheckedChunkLocked spares a version the second hashing.
    if (m_config.verifyCommit && !oneCheckedChunkLocked(v)) {
        Md5Stream md5;
        std::string data;
        for (int64_t id : v.chunks) {
            if (!readChunkLocked(id, data))
                return Status::fail(kErrBadRequest, "chunk " + idText(id) + " has not arrived");
            md5.update(data.data(), data.size());
        }
        if (md5.hex() != v.md5)
            return Status::fail(kErrBadRequest, "the content's md5 differs from the registered one");
    }
    const Version* old = file.currentVersion();
    // Checked again because a registration reserves no room: two files may each have fitted when
    // registered and not fit together.
    if (usedBytesLocked(space) - (old ? old->size : 0) + v.size > space.maxQuotaKb * 1024)
        return Status::fail(kErrQuota, "space " + idText(space.id) + " is full");
    // Adds just the difference: replacing 300 bytes by 400 adds 100, while a first commit adds the
    // full size.
    space.used += v.size - (old ? old->size : 0);
    v.committed = true;
    file.current = v.number;
    // Clearing pending is what sends a repeated commit into the branch at the top.
    file.pending = 0;
    return Status();
}

// Runs commits, moves, renames and removals in order, each entry seeing the changes of those
// before it. Every failure inside the loop must return through undo, or the earlier entries would
// stay applied.
Status Model::fileOps(int64_t space, const std::vector<FileOp>& ops) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
    // The whole request applies or nothing does: each file is kept as it was before its first
    // change and put back when an entry fails (a copy of the whole space would cost a request time
    // in proportion to the space's size).
    std::map<int64_t, FileNode> before;
    // A single saved total is enough, as undo puts back every touched file as well.
    const int64_t usedBefore = s->used;
    auto undo = [&](Status st) {
        // A moved file is indexed under its new folder and has to leave it before it returns to
        // the old one. A removed file is no longer in files and is simply indexed and inserted
        // again.
        for (auto& kept : before) {
            auto now = s->files.find(kept.first);
            if (now != s->files.end())
                s->unindexFile(kept.first, now->second.dirId);
            s->indexFile(kept.first, kept.second.dirId);
            s->files[kept.first] = std::move(kept.second);
        }
        s->used = usedBefore;
        return st;
    };
    Space& work = *s;
    // The chunks of removed files must outlive the loop: undo restores the file nodes but could
    // not restore chunk records.
    std::vector<int64_t> removed;
    bool changed = false;
    for (size_t i = 0; i < ops.size(); ++i) {
        const FileOp& op = ops[i];
        const std::string at = "entry " + std::to_string(i) + ": ";
        auto it = work.files.find(op.id);
        // A change sent for an older version than the current one (another client changed the
        // file meanwhile) is refused like a wrong id: the sender learns of the newer version first.
        if (op.checkVersion && it != work.files.end() && op.version != it->second.current)
            return undo(Status::fail(kErrBadRequest, at + "file " + idText(op.id) + " is at version " +
                                                         idText(it->second.current) + ", not " +
                                                         idText(op.version)));
        // try_emplace keeps the first copy. With a rename and then a move of one file, the second
        // entry does not overwrite the state from before the request.
        if (it != work.files.end())
            before.try_emplace(op.id, it->second);
        if (op.kind == FileOp::Kind::Remove) {
            // Removing an unknown file succeeds without effect, so a repeated removal does no
            // harm.
            if (it != work.files.end()) {
                removed.push_back(op.id);
                if (const Version* v = it->second.currentVersion())
                    work.used -= v->size;
                work.unindexFile(op.id, it->second.dirId);
                work.files.erase(it);
                changed = true;
            }
            // it was erased above and must not be used below.
            continue;
        }
        if (it == work.files.end())
            return undo(Status::fail(kErrBadRequest, at + "unknown file " + idText(op.id)));
        FileNode& file = it->second;
        switch (op.kind) {
            case FileOp::Kind::Commit: {
                const int64_t wasCurrent = file.current;
                Status st = commitLocked(work, file, op.version, op.size);
                if (!st.ok())
                    return undo(Status::fail(st.e, at + st.reason));
                // A repeated commit succeeds with current unchanged and so does not count as a
                // change.
                changed = changed || file.current != wasCurrent;
                break;
            }
            case FileOp::Kind::Move: {
                const int64_t dirId = op.dirId.value_or(0);
                if (dirId != 0 && !work.folders.count(dirId))
                    return undo(Status::fail(kErrBadRequest, at + "unknown folder " + idText(dirId)));
                if (file.dirId != dirId) {
                    // The file's own id is left out of the comparison. Uncommitted changes to its
                    // name are already visible, so a rename earlier in the batch decides which
                    // name is tested here.
                    if (nameTakenLocked(work, dirId, file.fullName(), 0, file.id))
                        return undo(Status::fail(kErrBadRequest,
                                                 at + "target holds " + file.fullName() + " already"));
                    work.unindexFile(file.id, file.dirId);
                    work.indexFile(file.id, dirId);
                    file.dirId = dirId;
                    changed = true;
                }
                break;
            }
            case FileOp::Kind::Rename: {
                // The new name is put together on a copy, so file stays untouched until the name
                // has been checked.
                FileNode renamed = file;
                renamed.fileName = op.fileName;
                renamed.extension = op.extension;
                const std::string name = renamed.fullName();
                if (!isValidName(name))
                    return undo(Status::fail(kErrBadRequest, at + "invalid file name"));
                if (name != file.fullName() && nameTakenLocked(work, file.dirId, name, 0, file.id))
                    return undo(Status::fail(kErrBadRequest, at + "name taken: " + name));
                // Compares the two parts and not the full name: a different split into name and
                // extension is stored even if the full name stays the same.
                if (renamed.fileName != file.fileName || renamed.extension != file.extension) {
                    file.fileName = op.fileName;
                    file.extension = op.extension;
                    changed = true;
                }
                break;
            }
            case FileOp::Kind::Remove:
                break;
        }
    }
    for (int64_t id : removed)
        collectChunksLocked(id, nullptr);
    if (changed)
        touchLocked(*s);
    return Status();
}

// Drops a pending version that will not be committed. An unknown file or a version that is no
// longer pending counts as done, so the call can be repeated; a version that has been committed is
// left alone.
Status Model::abandon(int64_t space, int64_t fileId, int64_t version) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
    auto it = s->files.find(fileId);
    if (it == s->files.end())
        return Status();  // nothing left to abandon
    FileNode& file = it->second;
    if (!file.pending || !sameLow32(file.pending, version))
        return Status();
    dropVersionLocked(*s, file, file.pending);
    // Without a committed version the registration was all there was, so the whole file goes.
    // Otherwise the file stays and just the chunks its remaining versions do not need are
    // collected.
    if (!file.current)
        dropFileLocked(*s, fileId);
    else
        collectChunksLocked(fileId, &file);
    touchLocked(*s);
    return Status();
}

// A missing space, a missing file and a file without a committed version all give the same answer,
// an info without suc set.
FileInfo Model::fileById(int64_t space, int64_t fileId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    FileInfo info;
    const FileNode* file = fileLocked(space, fileId);
    if (!file)
        return info;
    if (const Version* v = file->currentVersion()) {
        info.suc = true;
        info.id = fileId;
        info.version = v->number;
        info.size = v->size;
        info.md5 = v->md5;
    }
    return info;
}

// Unlike the folder lookup in folderOps, this one reports through suc alone; an unknown space and
// an unknown path look the same to the caller.
FileInfo Model::fileByPath(int64_t space, const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    FileInfo info;
    const Space* s = spaceLocked(space);
    if (!s)
        return info;
    const FileNode* f = fileByPathLocked(*s, path);
    if (!f)
        return info;
    const Version* v = f->currentVersion();
    info.suc = true;
    info.id = f->id;
    info.version = v->number;
    info.size = v->size;
    info.md5 = v->md5;
    return info;
}

// version goes in as the wanted number and comes out as the one the table belongs to, so the
// caller must read it back. On failure it is left as it was and chunks is empty.
void Model::chunkTable(int64_t space, int64_t fileId, int64_t& version, bool& suc,
                       std::vector<Chunk>& chunks) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    chunks.clear();
    suc = false;
    const FileNode* found = fileLocked(space, fileId);
    if (!found)
        return;
    const FileNode& file = *found;
    auto v = file.versions.find(version);
    // Falls back to the current version, or to the pending one for a file never committed. Asking
    // for 9 when 3 is current returns the chunks of 3 with version set to 3.
    if (v == file.versions.end())
        v = file.versions.find(file.current ? file.current : file.pending);
    if (v == file.versions.end())
        return;
    suc = true;
    version = v->first;
    for (int64_t id : v->second.chunks) {
        // A chunk without a record is left out, so the table can be shorter than the version's
        // chunk list.
        auto c = m_chunks.find(id);
        if (c != m_chunks.end())
            chunks.push_back(c->second);
    }
}

// Finds a chunk through the versions of one file, so an id that belongs to another file is refused
// even though m_chunks knows it. out is written on success only.
bool Model::chunkOfFile(int64_t space, int64_t fileId, int64_t chunkId, Chunk& out, int64_t& version) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const FileNode* found = fileLocked(space, fileId);
    if (!found)
        return false;
    const FileNode& file = *found;
    auto holds = [chunkId](const Version& v) {
        return std::find(v.chunks.begin(), v.chunks.end(), chunkId) != v.chunks.end();
    };
    version = 0;
    auto pending = file.versions.find(file.pending);
    // The pending version comes first: a chunk shared by the old and the new content is reported
    // under the version still being uploaded.
    if (file.pending && pending != file.versions.end() && holds(pending->second)) {
        version = pending->first;
    } else {
        // Then from the highest number down, so the newest version that holds the chunk is the one
        // named.
        for (auto it = file.versions.rbegin(); it != file.versions.rend(); ++it) {
            if (holds(it->second)) {
                version = it->first;
                break;
            }
        }
    }
    auto c = m_chunks.find(chunkId);
    if (!version || c == m_chunks.end())
        return false;
    out = c->second;
    return true;
}

// Lists the spaces that withUserSpaces hands over for the user, type 2 for a team area and 1
// otherwise. The callback uses usedBytesLocked, so it counts on withUserSpaces holding the lock
// during the call.
std::vector<QuotaEntry> Model::quotas(int64_t userId) {
    std::vector<QuotaEntry> out;
    withUserSpaces(userId, [&](const Space& s) {
        QuotaEntry q;
        q.type = s.team ? 2 : 1;
        q.id = s.id;
        q.maxKb = s.maxQuotaKb;
        q.currentKb = kbOf(usedBytesLocked(s));
        q.recycleKb = s.recycleKb;
        // Only team areas carry a name in the answer.
        q.name = s.team ? s.name : std::string();
        out.push_back(q);
    });
    return out;
}

// Lists id and name of the team areas that have the user as a member, whatever the role.
std::vector<std::pair<int64_t, std::string>> Model::groups(int64_t userId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& s : m_spaces)
        if (s.second.team && s.second.members.count(userId))
            out.emplace_back(s.first, s.second.name);
    return out;
}

Status Model::quitGroup(int64_t userId, int64_t team) {
    Txn t(*this);
    Space* s = spaceLocked(team);
    if (!s || !s->team)
        return Status::fail(kErrNoSuchSpace, "no team area " + idText(team));
    // erase returns how many members it removed, so one call both tests the membership and ends
    // it.
    if (!s->members.erase(userId))
        return Status::fail(kErrNotAllowed, "user " + idText(userId) + " is no member of " + idText(team));
    // The user is passed along separately because the erase has already taken them out of members.
    teamsChangedLocked(*s, {userId});
    return Status();
}

// Owners and members may rename a team area, readers may not. The membership is checked before the
// name, so an outsider learns nothing about whether the name would do.
Status Model::renameGroup(int64_t userId, int64_t team, const std::string& name) {
    Txn t(*this);
    Space* s = spaceLocked(team);
    if (!s || !s->team)
        return Status::fail(kErrNoSuchSpace, "no team area " + idText(team));
    auto m = s->members.find(userId);
    if (m == s->members.end())
        return Status::fail(kErrNotAllowed, "user " + idText(userId) + " is no member of " + idText(team));
    if (m->second == Role::Reader)
        return Status::fail(kErrNotAllowed, "a reader may not rename team area " + idText(team));
    if (!isValidName(name))
        return Status::fail(kErrBadRequest, "invalid team area name");
    // Setting the name it already has succeeds without a touch and without telling the members.
    if (s->name != name) {
        s->name = name;
        touchLocked(*s);
        teamsChangedLocked(*s);
    }
    return Status();
}

// Hands over the user's messages and forgets them, so a second call returns nothing until new ones
// arrive.
std::vector<Message> Model::takeMessages(int64_t userId) {
    Txn t(*this);
    std::vector<Message> out;
    auto it = m_messages.find(userId);
    if (it == m_messages.end())
        return out;
    // Copied back to front: messages stored as 1, 2, 3 are returned as 3, 2, 1.
    out.assign(it->second.rbegin(), it->second.rend());
    m_messages.erase(it);
    return out;
}

bool Model::whiteListed(int64_t userId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_whiteList.count(userId) > 0;
}

std::vector<PublicEntry> Model::publicLibrary() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, so the caller can go through it without holding the
    // lock.
    return m_publicLibrary;
}

}  // namespace devcloud
