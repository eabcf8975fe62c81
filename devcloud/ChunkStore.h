#pragma once

// Chunk bytes for devcloud's chunk commands and its seeded files, one file per chunk id in a folder,
// or in memory for small chunks of a private store.
//
// A chunk is written to a temporary file and renamed into place, so a reader sees either the old bytes
// or the new ones, never a half-written chunk; a reader that has opened a chunk keeps reading the bytes
// it opened, whatever happens to the chunk afterwards. Reads of files are streamed (pread from an open
// file), so a large reply never needs the whole chunk in memory.
//
// Without a folder the store is private: nothing of it outlives devcloud. It keeps chunks of up to
// kHeldChunkMax bytes in memory, up to kHeldBytesMax bytes in all (a file create and rename per chunk
// cost more than the rest of a small upload), and larger chunks, or any beyond that bound, in a
// private folder under the temp folder that it makes on first use and removes when it is destroyed.
// Asking for the folder with dir() writes the chunks held in memory out to it, and from then on every
// chunk is kept there. A folder given to the constructor (or setDir) is kept, with its chunks (all of
// them files), so that they survive a restart of devcloud. All members are thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace devcloud {

// One chunk opened for reading: an open file, or bytes held in memory.
class ChunkReader {
public:
    ChunkReader(int fd, int64_t size) : m_fd(fd), m_size(size) {}
    explicit ChunkReader(std::shared_ptr<const std::string> bytes)
        : m_size(static_cast<int64_t>(bytes->size())), m_bytes(std::move(bytes)) {}
    ~ChunkReader();
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    int64_t size() const { return m_size; }
    // Copies up to |len| bytes from |offset| into |buf|; the number of bytes copied (less than |len|
    // only at the end of the chunk), or -1 on a read error.
    int64_t read(int64_t offset, char* buf, size_t len) const;
    // The whole chunk; false on a read error.
    bool readAll(std::string& out) const;

private:
    int m_fd = -1;
    int64_t m_size = 0;
    std::shared_ptr<const std::string> m_bytes;  // held in memory (no file)
};

class ChunkStore {
public:
    // A private store keeps chunks up to this size in memory, as long as all it keeps there stays
    // within kHeldBytesMax.
    static constexpr size_t kHeldChunkMax = 256 * 1024;
    static constexpr size_t kHeldBytesMax = 128 * 1024 * 1024;

    explicit ChunkStore(std::string dir = std::string());
    ~ChunkStore();
    ChunkStore(const ChunkStore&) = delete;
    ChunkStore& operator=(const ChunkStore&) = delete;

    // Uses |dir| (made when missing, kept at destruction); only before the first chunk is stored.
    // False when chunks are stored already or the folder cannot be made.
    bool setDir(const std::string& dir, std::string& err);
    // The folder in use; made on first use. The chunks held in memory are written out to it and
    // every chunk is kept there from then on, so that the folder holds the whole store.
    std::string dir();
    // The folder in use, made on first use, for files of other kinds beside the chunks (never named
    // like one); unlike dir() it leaves the chunks where they are.
    std::string sideDir();

    // Stores the bytes of chunk |id|, replacing any it had. False (and |err|) on an I/O failure; the
    // chunk is then unchanged.
    bool put(int64_t id, const char* data, size_t size, std::string& err);
    bool put(int64_t id, const std::string& data, std::string& err) {
        return put(id, data.data(), data.size(), err);
    }
    bool has(int64_t id) const;
    // The size of the stored chunk; nullopt when it has none.
    std::optional<int64_t> size(int64_t id) const;
    // The chunk opened for reading; null when it has none.
    std::shared_ptr<ChunkReader> open(int64_t id) const;
    // The whole chunk; false when it has none or it cannot be read.
    bool get(int64_t id, std::string& out) const;
    bool remove(int64_t id);
    // Removes every chunk (the folder stays).
    void clear();

private:
    bool ensureDirLocked(std::string& err);
    std::string pathLocked(int64_t id) const;
    std::string tempPathLocked(int64_t id);
    // Puts the temporary file |temp| in place as chunk |id|; it is removed on a failure.
    bool placeLocked(int64_t id, const std::string& temp, std::string& err);
    // Keeps the chunk in memory when the store holds chunks and it fits.
    bool holdLocked(int64_t id, const char* data, size_t size);
    // Writes the chunks held in memory to files; false when one of them stays in memory.
    bool spillLocked();

    mutable std::mutex m_mutex;
    std::string m_dir;
    bool m_ownDir = false;  // a private temp folder, removed at destruction
    bool m_used = false;
    uint64_t m_tempCounter = 0;
    int64_t m_pid = 0;     // in the names of temporary files (devcloud never forks)
    bool m_holds = false;  // a private store whose folder was not asked for: small chunks in memory
    std::unordered_map<int64_t, std::shared_ptr<const std::string>> m_held;
    size_t m_heldBytes = 0;
    std::unordered_set<int64_t> m_files;  // chunks kept in files while m_holds
};

}  // namespace devcloud
