#include "platform/base/DirLister.h"
#include "platform/base/internal/StatFault.h"
#include "platform/base/testing/DirListerTesting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kdplatform {

namespace {

std::atomic<DirOpenHook> g_openHook{nullptr};
std::atomic<EntryStatHook> g_statHook{nullptr};
// Cleared when the kernel refuses statx (old kernels, seccomp filters); fstatat is used then.
std::atomic<bool> g_haveStatx{true};

struct EntryStat {
    mode_t mode = 0;
    int64_t size = 0;
    struct timespec atime {};
    struct timespec mtime {};
    struct timespec ctime {};
    struct timespec btime {};
    bool hasBtime = false;
    dev_t device = 0;
    ino_t inode = 0;
    // The kernel says whether the entry is the root of a mount (STATX_ATTR_MOUNT_ROOT).
    bool mountKnown = false;
    bool mountRoot = false;
};

// Attributes of |name| relative to |dirFd| (or an absolute/relative path with AT_FDCWD), without
// following a link. 0 or errno.
int statEntry(int dirFd, const char* name, EntryStat& out, int extraFlags = 0) {
    if (g_haveStatx.load(std::memory_order_relaxed)) {
        struct statx stx;
        if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | extraFlags,
                    STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME |
                        STATX_BTIME | STATX_INO,
                    &stx) == 0) {
            out.mode = stx.stx_mode;
            out.size = int64_t(stx.stx_size);
            out.atime.tv_sec = stx.stx_atime.tv_sec;
            out.atime.tv_nsec = stx.stx_atime.tv_nsec;
            out.mtime.tv_sec = stx.stx_mtime.tv_sec;
            out.mtime.tv_nsec = stx.stx_mtime.tv_nsec;
            out.ctime.tv_sec = stx.stx_ctime.tv_sec;
            out.ctime.tv_nsec = stx.stx_ctime.tv_nsec;
            out.hasBtime = (stx.stx_mask & STATX_BTIME) != 0;
            out.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
            out.inode = ino_t(stx.stx_ino);
            out.mountKnown = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
            out.mountRoot = (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
            if (out.hasBtime) {
                out.btime.tv_sec = stx.stx_btime.tv_sec;
                out.btime.tv_nsec = stx.stx_btime.tv_nsec;
            }
            return 0;
        }
        if (errno != ENOSYS && errno != EPERM)
            return errno;
        g_haveStatx.store(false, std::memory_order_relaxed);
    }
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW | extraFlags) != 0)
        return errno;
    out.mode = st.st_mode;
    out.size = int64_t(st.st_size);
    out.atime = st.st_atim;
    out.mtime = st.st_mtim;
    out.ctime = st.st_ctim;
    out.hasBtime = false;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    return 0;
}

// Whether the file system of the open file |fd| keeps inode numbers; false when it cannot be told.
bool inodesKeptAt(int fd) {
    struct statfs fs;
    return ::fstatfs(fd, &fs) == 0 && keepsInodeNumbers(int64_t(fs.f_type));
}

// Fills the find data from the attributes; false for entries that are neither file, folder nor
// link. A regular file gets its identity when |inodesKept|.
bool fillFindData(const EntryStat& st, const char* name, WIN32_FIND_DATAW& entry, bool inodesKept) {
    DWORD attrs = 0;
    uint64_t size = 0;
    if (S_ISDIR(st.mode)) {
        attrs |= FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISLNK(st.mode)) {
        attrs |= FILE_ATTRIBUTE_REPARSE_POINT;
        size = uint64_t(st.size);
    } else if (S_ISREG(st.mode)) {
        size = uint64_t(st.size);
    } else {
        return false;
    }
    if (name[0] == '.')
        attrs |= FILE_ATTRIBUTE_HIDDEN;
    if (!(st.mode & S_IWUSR))
        attrs |= FILE_ATTRIBUTE_READONLY;
    if (attrs == 0)
        attrs = FILE_ATTRIBUTE_NORMAL;
    entry.dwFileAttributes = attrs;
    entry.ftLastWriteTime = winshim::timespecToFileTime(st.mtime);
    entry.ftLastAccessTime = winshim::timespecToFileTime(st.atime);
    entry.ftChangeTime = winshim::timespecToFileTime(st.ctime);
    entry.ftCreationTime = st.hasBtime ? winshim::timespecToFileTime(st.btime) : entry.ftLastWriteTime;
    entry.birthTime = st.hasBtime;
    entry.nFileSizeHigh = DWORD(size >> 32);
    entry.nFileSizeLow = DWORD(size & 0xffffffffu);
    const bool identified = inodesKept && S_ISREG(st.mode);
    entry.device = identified ? uint64_t(st.device) : 0;
    entry.inode = identified ? uint64_t(st.inode) : 0;
    return true;
}

// Whether the entry |st| is a folder at the root of another mount than its parent folder's (on
// |parentDevice|). Where the kernel cannot say, a folder on another device than its parent is one
// (a btrfs subvolume is taken so too).
bool isMountRootEntry(const EntryStat& st, dev_t parentDevice) {
    return S_ISDIR(st.mode) && (st.mountKnown ? st.mountRoot : st.device != parentDevice);
}

bool isDotOrDotDot(const char* n) {
    return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0));
}

}  // namespace

bool keepsInodeNumbers(int64_t fsType) {
    // The local disk file systems and tmpfs number their inodes on the medium (or for the
    // mount's life); FAT, exFAT, FUSE, SMB and NFS mounts do not promise it.
    static const int64_t kKeeping[] = {
        0xEF53,      // ext2, ext3, ext4
        0x58465342,  // xfs
        0x9123683E,  // btrfs
        0xF2F52010,  // f2fs
        0x01021994,  // tmpfs
        0x52654973,  // reiserfs
        0x3153464A,  // jfs
        0x3434,      // nilfs2
        0x2FC12FC1,  // zfs
        0xCA451A4E,  // bcachefs
    };
    for (int64_t type : kKeeping) {
        if (type == fsType)
            return true;
    }
    return false;
}

bool inodesKeptAtPath(const std::string& path) {
    // The folder that holds the entry: a link at |path| is not followed.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : path.substr(0, slash);
    struct statfs fs;
    return ::statfs(folder.c_str(), &fs) == 0 && keepsInodeNumbers(int64_t(fs.f_type));
}

bool hasEntryStatHook() {
    return g_statHook.load(std::memory_order_relaxed) != nullptr;
}

int entryStatFault(const char* path) {
    const EntryStatHook hook = g_statHook.load(std::memory_order_acquire);
    return hook ? hook(path) : 0;
}

DirLister::DirLister(const std::string& path, bool followLink) : m_path(path) {
    if (DirOpenHook hook = g_openHook.load(std::memory_order_acquire)) {
        if (int err = hook(path.c_str())) {
            m_error = err;
            return;
        }
    }
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!followLink)
        flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        m_error = errno;
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0)
        m_device = st.st_dev;
    m_inodesKept = inodesKeptAt(fd);
    m_dir = ::fdopendir(fd);
    if (!m_dir) {
        m_error = errno;
        ::close(fd);
    }
}

bool DirLister::isMountRoot() const {
    if (!m_dir)
        return false;
    const int fd = ::dirfd(m_dir);
    EntryStat here;
    if (statEntry(fd, "", here, AT_EMPTY_PATH) != 0)
        return false;
    struct stat above;
    if (!here.mountKnown && ::fstatat(fd, "..", &above, 0) != 0)
        return false;
    return isMountRootEntry(here, here.mountKnown ? here.device : above.st_dev);
}

DirLister::~DirLister() {
    if (m_dir)
        ::closedir(m_dir);
}

bool DirLister::next(WIN32_FIND_DATAW& entry) {
    if (!m_dir)
        return false;
    const int fd = ::dirfd(m_dir);
    for (;;) {
        errno = 0;
        const struct dirent* de = ::readdir(m_dir);
        if (!de) {
            if (errno != 0)
                m_error = errno;
            return false;
        }
        const char* name = de->d_name;
        if (isDotOrDotDot(name))
            continue;
        const size_t len = std::strlen(name);
        if (!utf8ToWide(name, len, entry.cFileName)) {
            m_skipped.push_back({DirSkippedEntry::InvalidName, std::string(name, len), 0});
            continue;
        }
        EntryStat st;
        int err = 0;
        if (hasEntryStatHook()) {
            const bool slash = !m_path.empty() && m_path.back() == '/';
            err = entryStatFault((slash ? m_path : m_path + '/').append(name, len).c_str());
        }
        if (err == 0)
            err = statEntry(fd, name, st);
        if (err != 0) {
            // An entry removed since the folder was read is simply gone.
            if (err != ENOENT)
                m_skipped.push_back({DirSkippedEntry::StatFailed, std::string(name, len), err});
            continue;
        }
        if (!fillFindData(st, name, entry, m_inodesKept)) {
            m_skipped.push_back({DirSkippedEntry::SpecialFile, std::string(name, len), 0});
            continue;
        }
        entry.mountRoot = isMountRootEntry(st, m_device);
        return true;
    }
}

int DirLister::statPath(const std::string& path, WIN32_FIND_DATAW& entry) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    if (int err = entryStatFault(trimmed.c_str()))
        return err;
    EntryStat st;
    if (int err = statEntry(AT_FDCWD, trimmed.c_str(), st))
        return err;
    const size_t slash = trimmed.rfind('/');
    const std::string name =
        (slash == std::string::npos || trimmed.size() == 1) ? trimmed : trimmed.substr(slash + 1);
    if (!fillFindData(st, name.c_str(), entry, S_ISREG(st.mode) && inodesKeptAtPath(trimmed)))
        return EINVAL;
    entry.mountRoot = false;
    if (!utf8ToWide(name.data(), name.size(), entry.cFileName))
        entry.cFileName.clear();
    return 0;
}

std::string mountOnTheWay(const std::string& root, const std::string& path) {
    std::string base = root;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base.empty() || path.compare(0, base.size(), base) != 0 ||
        (path.size() > base.size() && path[base.size()] != '/' && base != "/"))
        return std::string();
    // The root itself may be a link of the user's set-up, and the root of a mount of its own.
    struct stat rootStat;
    if (::stat(base.c_str(), &rootStat) != 0)
        return std::string();
    dev_t device = rootStat.st_dev;
    size_t at = base.size();
    while (at < path.size()) {
        const size_t start = path.find_first_not_of('/', at);
        if (start == std::string::npos)
            break;
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(0, end);
        EntryStat st;
        // The way ends where nothing is (what is made there is made in the folder above, looked
        // at already), at a link (never followed below the root) and at a file.
        if (statEntry(AT_FDCWD, part.c_str(), st) != 0 || !S_ISDIR(st.mode))
            break;
        if (isMountRootEntry(st, device))
            return part + '/';
        device = st.device;
        at = end;
    }
    return std::string();
}

bool utf8ToWide(const char* data, size_t length, std::wstring& out) {
    out.clear();
    out.reserve(length);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const end = p + length;
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            out.push_back(wchar_t(c));
            ++p;
            continue;
        }
        unsigned cp;
        int extra;
        unsigned min;
        if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            extra = 1;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            extra = 2;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            extra = 3;
            min = 0x10000;
        } else {
            return false;
        }
        if (end - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i) {
            const unsigned cc = p[i];
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.push_back(wchar_t(cp));
        p += extra + 1;
    }
    return true;
}

std::string wideToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        uint32_t c = uint32_t(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

void setDirOpenHookForTests(DirOpenHook hook) {
    g_openHook.store(hook, std::memory_order_release);
}

void setEntryStatHookForTests(EntryStatHook hook) {
    g_statHook.store(hook, std::memory_order_release);
}

}  // namespace kdplatform
