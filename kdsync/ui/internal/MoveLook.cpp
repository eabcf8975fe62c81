/*
 * Lists a folder tree and judges whether a file still matches the look taken at it earlier. The
 * caller takes currentTick first and the file's fstat after it, and stampOf joins the two; compare
 * later sets that stamp against a fresh Entry. Where size and times cannot settle the matter,
 * compare answers ContentDecides, and sameContent or sameFileContent can then compare the bytes.
 */
#include "kdsync/ui/internal/MoveLook.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace kdmove {

namespace {

constexpr size_t kCompareBlock = 1 << 20;

bool operator==(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Nanoseconds count only when the seconds are equal: 5 s 900 ns is before 6 s 0 ns, and equal
// times give true.
bool notBefore(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// Closes a descriptor when it goes.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

Entry entryOf(const QString& rel, const struct stat& st) {
    Entry e;
    e.rel = rel;
    e.mode = st.st_mode;
    e.size = st.st_size;
    e.atime = st.st_atim;
    e.mtime = st.st_mtim;
    e.ctime = st.st_ctim;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    return e;
}

// The paths are joined as they stand, so |root| has to end in '/', and |rel| is empty or ends in
// '/'. On an error, the entries found so far remain in |out|.
int listTree(const QString& root, const QString& rel, std::vector<Entry>& out) {
    const QByteArray dirPath = QFile::encodeName(root + rel);
    DIR* dir = ::opendir(dirPath.constData());
    if (!dir)
        return errno;
    // All names are read and the directory is closed before going deeper, so the recursion holds
    // no descriptors open, however deep the tree is.
    std::vector<QString> names;
    while (dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
            continue;
        names.push_back(QFile::decodeName(d->d_name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const QString& name : names) {
        struct stat st;
        const QString path = rel + name;
        if (::lstat(QFile::encodeName(root + path).constData(), &st) != 0) {
            if (errno == ENOENT)
                continue;  // gone meanwhile
            return errno;
        }
        out.push_back(entryOf(S_ISDIR(st.st_mode) ? path + QLatin1Char('/') : path, st));
        if (S_ISDIR(st.st_mode)) {
            const QString folder = out.back().rel;  // |out| grows below
            const int err = listTree(root, folder, out);
            // A folder that vanished after its lstat is no error; its own entry stays in the list.
            if (err != 0 && err != ENOENT)
                return err;
        }
    }
    return 0;
}

struct timespec currentTick() {
    // The file systems take a write's times from the coarse clock.
    struct timespec tick {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &tick) != 0)
        tick.tv_sec = std::numeric_limits<time_t>::min();  // every stamp is then in doubt
    return tick;
}

Stamp stampOf(const struct stat& st, const struct timespec& before) {
    Stamp s;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    // A file written in the tick in which it was looked at may be written again in that tick
    // without any of its times moving.
    s.racy = notBefore(s.ctime, before) || notBefore(s.mtime, before);
    return s;
}

Look compare(const Stamp& taken, const Entry& now) {
    if (!S_ISREG(now.mode) || now.size != taken.size)
        return Look::Changed;
    // A ctime also moves on a chmod or a rename, so a difference here does not prove that the
    // bytes changed.
    const bool same =
        now.mtime == taken.mtime && now.ctime == taken.ctime && now.dev == taken.dev && now.ino == taken.ino;
    return same && !taken.racy ? Look::Same : Look::ContentDecides;
}

bool sameContent(int a, int b, qint64 size) {
    std::vector<char> x(kCompareBlock), y(kCompareBlock);
    for (qint64 at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<qint64>(kCompareBlock, size - at));
        const ssize_t ra = ::pread(a, x.data(), want, at);
        const ssize_t rb = ::pread(b, y.data(), want, at);
        // A read error, an early end of file and reads of unequal length all count as different.
        // Equal short reads are fine: |at| moves on by what was read, and the next round continues
        // there.
        if (ra <= 0 || ra != rb || std::memcmp(x.data(), y.data(), static_cast<size_t>(ra)) != 0)
            return false;
        at += ra;
    }
    return true;
}

bool sameFileContent(const QString& a, const QString& b) {
    Fd fa{::open(QFile::encodeName(a).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    Fd fb{::open(QFile::encodeName(b).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat sa, sb;
    if (fa.fd < 0 || fb.fd < 0 || ::fstat(fa.fd, &sa) != 0 || ::fstat(fb.fd, &sb) != 0)
        return false;
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
        return false;
    // One byte more than the size shows a file that grew meanwhile.
    char extra;
    return sameContent(fa.fd, fb.fd, sa.st_size) && ::pread(fa.fd, &extra, 1, sa.st_size) == 0 &&
           ::pread(fb.fd, &extra, 1, sb.st_size) == 0;
}

bool linkTarget(const QString& path, QByteArray& target) {
    const QByteArray native = QFile::encodeName(path);
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink(native.constData(), buffer.data(), buffer.size());
        if (n < 0)
            return false;
        // readlink cuts a long target without an error, so a full buffer may hold only part of it.
        // A result of 4096 bytes is therefore read again with 8192.
        if (static_cast<size_t>(n) < buffer.size()) {
            target = QByteArray(buffer.data(), static_cast<int>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace kdmove
