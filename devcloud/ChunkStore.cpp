/*
 * Keeps chunk bytes by id, in memory or as files, and hands out readers that later changes do not
 * disturb. put tries memory first and otherwise writes a temporary file and renames it into place.
 * The look-ups search m_held before the folder, so held bytes hide a file of the same id. One
 * mutex guards the folder settings, the held chunks with their byte count and the set of files;
 * functions with Locked in their names expect the caller to hold it. dir() ends the in-memory mode
 * once every held chunk is on disk.
 */
#include "ChunkStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace devcloud {

namespace {

const char* const kSuffix = ".chunk";

// Must run right after the failed call, before a close or unlink can change errno.
std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool makeDirs(const std::string& dir, std::string& err) {
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Starting at pos + 1 skips a leading slash: "/a/b" gives "/a", then "/a/b" when find
        // returns npos and substr takes the whole string.
        pos = dir.find('/', pos + 1);
        path = dir.substr(0, pos);
        if (path.empty())
            continue;
        // EEXIST also comes back when a plain file has that name, which is why the stat after the
        // loop decides.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            err = errnoText("cannot make " + path);
            return false;
        }
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        err = "not a folder: " + dir;
        return false;
    }
    return true;
}

// Matches the names pathLocked builds, so clear() spares files of other kinds: "12.chunk" and
// "-5.chunk" pass, "a1.chunk" and a bare ".chunk" do not.
bool isChunkFile(const char* name) {
    const size_t n = std::strlen(name);
    const size_t s = std::strlen(kSuffix);
    if (n <= s || std::strcmp(name + n - s, kSuffix) != 0)
        return false;
    for (size_t i = 0; i < n - s; ++i)
        if (!(name[i] >= '0' && name[i] <= '9') && !(i == 0 && name[i] == '-'))
            return false;
    return true;
}

// The prefix must stay the same as in tempPathLocked, or leftovers are no longer found.
bool isTempFile(const char* name) {
    return std::strncmp(name, ".tmp-", 5) == 0;
}

// Writes |data| to the new file |temp|; on a failure the file is removed.
bool writeTemp(const std::string& temp, int64_t id, const char* data, size_t size, std::string& err) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = errnoText("cannot create " + temp);
        return false;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as a failure too, otherwise the loop could spin without progress.
        if (n <= 0) {
            err = errnoText("cannot write chunk " + std::to_string(id));
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // close can report a delayed write error, so the file counts as written only after it
    // succeeds.
    if (::close(fd) != 0) {
        err = errnoText("cannot write chunk " + std::to_string(id));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Removes the chunk files (and leftover temporary files) of |dir|; with |all| every entry.
void removeEntries(const std::string& dir, bool all) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (all || isChunkFile(e->d_name) || isTempFile(e->d_name))
            ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

}  // namespace

ChunkReader::~ChunkReader() {
    if (m_fd >= 0)
        ::close(m_fd);
}

int64_t ChunkReader::read(int64_t offset, char* buf, size_t len) const {
    if (offset < 0)
        return -1;
    if (offset >= m_size)
        return 0;
    // Cuts the request at the end of the chunk: size 100, offset 90 and len 64 leave 10 bytes to
    // copy.
    if (static_cast<uint64_t>(m_size - offset) < len)
        len = static_cast<size_t>(m_size - offset);
    if (m_bytes) {
        std::memcpy(buf, m_bytes->data() + offset, len);
        return static_cast<int64_t>(len);
    }
    size_t done = 0;
    while (done < len) {
        // pread takes its own offset and leaves the file position alone, so several threads can
        // read through one reader.
        ssize_t n = ::pread(m_fd, buf + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;  // an error, or a file shorter than when it was opened
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

bool ChunkReader::readAll(std::string& out) const {
    if (m_bytes) {
        out = *m_bytes;
        return true;
    }
    out.resize(static_cast<size_t>(m_size));
    // For an empty chunk read returns 0, which equals m_size, so the result is true.
    return read(0, &out[0], out.size()) == m_size;
}

// m_holds is computed from the member m_dir, as the parameter has been moved from; this needs
// m_dir declared before m_holds. A given folder is not made here but by ensureDirLocked on first
// use.
ChunkStore::ChunkStore(std::string dir)
    : m_dir(std::move(dir)), m_pid(static_cast<int64_t>(::getpid())), m_holds(m_dir.empty()) {}

ChunkStore::~ChunkStore() {
    if (m_ownDir && !m_dir.empty()) {
        // rmdir removes only an empty folder, so files placed there through sideDir() have to go
        // as well.
        removeEntries(m_dir, true);
        ::rmdir(m_dir.c_str());
    }
}

bool ChunkStore::setDir(const std::string& dir, std::string& err) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set by the first held chunk and also by dir() or sideDir(), so any of these fixes the
    // folder; clear() does not reset it.
    if (m_used) {
        err = "chunks are stored already";
        return false;
    }
    if (dir.empty()) {
        err = "no folder given";
        return false;
    }
    if (!makeDirs(dir, err))
        return false;
    m_dir = dir;
    m_ownDir = false;
    m_holds = false;
    return true;
}

std::string ChunkStore::dir() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string err;
    // If a chunk could not be written, m_holds stays true and the next dir() tries again.
    if (ensureDirLocked(err) && m_holds && spillLocked())
        m_holds = false;
    return m_dir;
}

std::string ChunkStore::sideDir() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string err;
    ensureDirLocked(err);
    return m_dir;
}

bool ChunkStore::spillLocked() {
    // The ids are copied first because placeLocked erases from m_held, which would break a loop
    // running over the map itself.
    std::vector<int64_t> ids;
    ids.reserve(m_held.size());
    for (const auto& held : m_held)
        ids.push_back(held.first);
    bool all = true;
    for (int64_t id : ids) {
        std::string err;
        const std::string temp = tempPathLocked(id);
        const std::string& bytes = *m_held.at(id);
        // A chunk that cannot be written stays held: readers find it in memory.
        if (!writeTemp(temp, id, bytes.data(), bytes.size(), err) || !placeLocked(id, temp, err))
            all = false;
    }
    if (all)
        m_files.clear();  // only needed while chunks are held
    return all;
}

bool ChunkStore::ensureDirLocked(std::string& err) {
    if (!m_dir.empty()) {
        // A folder given to the constructor is made once. After a failure m_used is still false,
        // so the next call tries again.
        if (!m_ownDir && !m_used && !makeDirs(m_dir, err))
            return false;
        m_used = true;
        return true;
    }
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/devcloud-chunks-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    if (!::mkdtemp(&tmpl[0])) {
        err = errnoText("cannot make a temp folder");
        return false;
    }
    m_dir = tmpl;
    m_ownDir = true;
    m_used = true;
    return true;
}

std::string ChunkStore::pathLocked(int64_t id) const {
    return m_dir + "/" + std::to_string(id) + kSuffix;
}

// The counter gives two simultaneous puts of one id different files; the process id separates
// processes that share a folder.
std::string ChunkStore::tempPathLocked(int64_t id) {
    return m_dir + "/.tmp-" + std::to_string(id) + "-" + std::to_string(m_pid) + "-" +
           std::to_string(++m_tempCounter);
}

bool ChunkStore::placeLocked(int64_t id, const std::string& temp, std::string& err) {
    if (::rename(temp.c_str(), pathLocked(id).c_str()) != 0) {
        err = errnoText("cannot store chunk " + std::to_string(id));
        ::unlink(temp.c_str());
        return false;
    }
    // The held copy goes only after the rename succeeded. Left in place, it would hide the newer
    // file from every look-up.
    auto held = m_held.find(id);
    if (held != m_held.end()) {
        m_heldBytes -= held->second->size();
        m_held.erase(held);
    }
    if (m_holds)
        m_files.insert(id);
    return true;
}

bool ChunkStore::holdLocked(int64_t id, const char* data, size_t size) {
    if (!m_holds || size > kHeldChunkMax)
        return false;
    auto it = m_held.find(id);
    const size_t before = it == m_held.end() ? 0 : it->second->size();
    // The chunk's old bytes are taken off first: with exactly 128 MiB held, replacing a 200 KiB
    // chunk by one of 100 KiB still fits.
    if (m_heldBytes - before + size > kHeldBytesMax)
        return false;
    auto bytes = std::make_shared<const std::string>(data, size);
    m_heldBytes = m_heldBytes - before + size;
    if (it == m_held.end())
        m_held.emplace(id, std::move(bytes));
    else
        it->second = std::move(bytes);  // a reader of the old bytes keeps them
    m_used = true;
    // The bytes in memory shadow a file of the chunk at once; the file goes too.
    if (m_files.erase(id))
        ::unlink(pathLocked(id).c_str());
    return true;
}

bool ChunkStore::put(int64_t id, const char* data, size_t size, std::string& err) {
    if (size <= kHeldChunkMax) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (holdLocked(id, data, size))
            return true;
    }
    std::string temp;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // This sets m_used, so setDir cannot change the folder while the file is written without
        // the lock.
        if (!ensureDirLocked(err))
            return false;
        temp = tempPathLocked(id);
    }
    // The bytes are written without the lock; the rename makes them visible at once.
    if (!writeTemp(temp, id, data, size, err))
        return false;
    // When two puts of one id overlap, the one that gets here last decides the stored bytes.
    std::lock_guard<std::mutex> lock(m_mutex);
    return placeLocked(id, temp, err);
}

bool ChunkStore::has(int64_t id) const {
    return size(id).has_value();
}

// The look-ups open or stat a file under the lock: a chunk that moves from a file into memory (see
// holdLocked) is never missed in between.
std::optional<int64_t> ChunkStore::size(int64_t id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto held = m_held.find(id);
    if (held != m_held.end())
        return static_cast<int64_t>(held->second->size());
    // A private store that has made no folder yet has no files to look for.
    if (m_dir.empty())
        return std::nullopt;
    struct stat st;
    if (::stat(pathLocked(id).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<int64_t>(st.st_size);
}

std::shared_ptr<ChunkReader> ChunkStore::open(int64_t id) const {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto held = m_held.find(id);
        if (held != m_held.end())
            return std::make_shared<ChunkReader>(held->second);
        if (m_dir.empty())
            return nullptr;
        // Only the opening needs the lock: the descriptor keeps referring to the same file even if
        // the name is replaced or unlinked afterwards.
        fd = ::open(pathLocked(id).c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // The reader now owns the descriptor and closes it in its destructor.
    return std::make_shared<ChunkReader>(fd, static_cast<int64_t>(st.st_size));
}

bool ChunkStore::get(int64_t id, std::string& out) const {
    std::shared_ptr<ChunkReader> reader = open(id);
    return reader && reader->readAll(out);
}

bool ChunkStore::remove(int64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto held = m_held.find(id);
    // No file is looked for here, since holdLocked unlinks the file when it takes a chunk into
    // memory.
    if (held != m_held.end()) {
        m_heldBytes -= held->second->size();
        m_held.erase(held);
        return true;
    }
    if (m_dir.empty())
        return false;
    m_files.erase(id);
    return ::unlink(pathLocked(id).c_str()) == 0;
}

void ChunkStore::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.clear();
    m_heldBytes = 0;
    m_files.clear();
    // With false, only names of chunk and temporary files are removed, so files put there through
    // sideDir() stay.
    if (!m_dir.empty())
        removeEntries(m_dir, false);
}

}  // namespace devcloud
