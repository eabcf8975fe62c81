// The bytes of chunks and whole contents.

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

// ---- chunk bytes ---------------------------------------------------------------------------------

Status Model::putChunkData(int64_t space, int64_t fileId, int64_t chunkId, const std::string& data) {
    // The digest and the disk write run outside the model's lock, so that parallel uploads do not wait
    // for each other; the registration is looked at before and again after.
    auto registered = [&](Chunk& out) {
        // Reads the model's maps, so it must run while they are protected: the first call is under
        // the lock_guard, the second after Txn is constructed.
        const Space* s = spaceLocked(space);
        auto c = m_chunks.find(chunkId);
        // The chunk id alone is not enough. The file must be in this space and the chunk must
        // belong to this file, so the id of another file's chunk is answered like an unknown one.
        if (!s || !s->files.count(fileId) || c == m_chunks.end() || c->second.fileId != fileId)
            return false;
        // A copy, because size and md5 are compared after the lock is released, when the map entry
        // may already be gone.
        out = c->second;
        return true;
    };
    Chunk chunk;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!registered(chunk))
            return Status::fail(kErrBadRequest,
                                "chunk " + idText(chunkId) + " is not registered for file " + idText(fileId));
    }
    // The length is compared first, so a wrong length is refused without computing the digest.
    // Nothing has been stored yet at this point.
    if (static_cast<int64_t>(data.size()) != chunk.size || md5Hex(data.data(), data.size()) != chunk.md5)
        return Status::fail(kErrChunk, "chunk " + idText(chunkId) + " differs from its registration");
    std::string err;
    if (!m_store.put(chunkId, data, err))
        return Status::fail(kErrBadRequest, "cannot store chunk " + idText(chunkId) + ": " + err);
    Txn t(*this);
    if (!registered(chunk)) {
        // Without this the store would keep bytes that no registered chunk refers to.
        m_store.remove(chunkId);  // dropped meanwhile
        return Status::fail(kErrBadRequest,
                            "chunk " + idText(chunkId) + " is not registered for file " + idText(fileId));
    }
    // The entry exists, as registered() has just found it, so operator[] does not create one.
    // hasData is set after the bytes are stored, because chunkData() takes it as leave to read
    // them.
    Chunk& held = m_chunks[chunkId];
    held.hasData = true;
    held.md5Checked = true;
    return Status();
}

bool Model::oneCheckedChunkLocked(const Version& v) const {
    if (v.chunks.size() != 1)
        return false;
    auto it = m_chunks.find(v.chunks.front());
    if (it == m_chunks.end())
        return false;
    const Chunk& c = it->second;
    // With a single chunk the version and the chunk cover the same bytes, so equal size and md5
    // let the digest checked at upload stand for the whole content.
    if (!c.hasData || !c.md5Checked || c.size != v.size || c.md5 != v.md5)
        return false;
    // The flags are only the model's memory of the upload. The store is asked as well, so a chunk
    // of 4096 bytes stored as 4000 gives false.
    const std::optional<int64_t> stored = m_store.size(c.id);
    return stored && *stored == c.size;
}

Status Model::chunkData(int64_t space, int64_t fileId, int64_t chunkId, std::string& data) const {
    int64_t size = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Space* s = spaceLocked(space);
        auto c = m_chunks.find(chunkId);
        if (!s || !s->files.count(fileId) || c == m_chunks.end() || c->second.fileId != fileId)
            return Status::fail(kErrBadRequest, "no chunk " + idText(chunkId) + " in file " + idText(fileId));
        if (!c->second.hasData)
            return Status::fail(kErrBadRequest, "the bytes of chunk " + idText(chunkId) + " are not here");
        size = c->second.size;
    }
    // The read runs after the lock is released, so the chunk may vanish in between; a failed read
    // or another length then gives the same answer as missing bytes.
    if (!m_store.get(chunkId, data) || static_cast<int64_t>(data.size()) != size)
        return Status::fail(kErrBadRequest, "the bytes of chunk " + idText(chunkId) + " are not here");
    return Status();
}

bool Model::content(int64_t space, int64_t fileId, int64_t version, std::string& data) const {
    // Held through all the reads, unlike in chunkData(), so the version and its chunk list stay in
    // place while the pieces are joined.
    std::lock_guard<std::mutex> lock(m_mutex);
    data.clear();
    const FileNode* file = fileLocked(space, fileId);
    if (!file)
        return false;
    auto v = file->versions.find(version);
    if (v == file->versions.end())
        return false;
    std::string piece;
    // The list order is the byte order of the content. An empty list gives true with empty data; a
    // failed read gives false and leaves the earlier pieces in data.
    for (int64_t id : v->second.chunks) {
        if (!readChunkLocked(id, piece))
            return false;
        data += piece;
    }
    return true;
}

}  // namespace devcloud
