#pragma once

// Chunk bytes on disk, one file per chunk id, for devcloud's chunk commands and its seeded files.
//
// A chunk is written to a temporary file and renamed into place, so a reader sees either the old bytes
// or the new ones, never a half-written chunk; a reader that has opened a chunk keeps reading the bytes
// it opened, whatever happens to the chunk afterwards. Reads are streamed (pread from an open file),
// so a large reply never needs the whole chunk in memory.
//
// Without a folder the store makes a private one under the temp folder on first use and removes it
// when it is destroyed; a folder given to the constructor (or setDir) is kept, with its chunks, so
// that they survive a restart of devcloud. All members are thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace devcloud {

// One chunk opened for reading.
class ChunkReader {
public:
    ChunkReader(int fd, int64_t size) : m_fd(fd), m_size(size) {}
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
};

class ChunkStore {
public:
    explicit ChunkStore(std::string dir = std::string());
    ~ChunkStore();
    ChunkStore(const ChunkStore&) = delete;
    ChunkStore& operator=(const ChunkStore&) = delete;

    // Uses |dir| (made when missing, kept at destruction); only before the first chunk is stored.
    // False when chunks are stored already or the folder cannot be made.
    bool setDir(const std::string& dir, std::string& err);
    // The folder in use; made on first use.
    std::string dir();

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

    mutable std::mutex m_mutex;
    std::string m_dir;
    bool m_ownDir = false;  // a private temp folder, removed at destruction
    bool m_used = false;
    uint64_t m_tempCounter = 0;
    int64_t m_pid = 0;  // in the names of temporary files (devcloud never forks)
};

}  // namespace devcloud
