/*
 * Renames, deletes, copies and inspects entries given by path. The renames and deletes open the
 * parent folder without following links and then act on the leaf name relative to that descriptor,
 * so a folder swapped meanwhile does not redirect them. Recursive deletion goes back and forth
 * between removeAllIn and removeEntryAt, handing descriptors down level by level. Failures come
 * back as errno values, 0 meaning success, except for the lock probe, which answers yes or no from
 * /proc/locks.
 */
#include "platform/base/FsOps.h"
#include "platform/base/gate/FsWrites.h"

#include "platform/base/DirLister.h"
#include "platform/base/SafePath.h"
#include "platform/base/internal/StatFault.h"
#include "platform/base/testing/FsOpsTesting.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <QFile>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kdfs {

namespace {

std::atomic<kdplatform::LockProbeHook> g_lockProbeHook{nullptr};

// "/a/b//" becomes "/a/b". The size check keeps the last character, so "//" ends as "/" and not as
// an empty path.
QString withoutTrailingSlashes(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p;
}

// Keeps the deletes off the whole file system: "/", "///" and an empty path all count.
bool isRootOrEmpty(const QString& path) {
    return path.isEmpty() || withoutTrailingSlashes(path) == QLatin1String("/");
}

// A name with a NUL byte would silently stand for a shorter path in the system calls.
bool badName(const QByteArray& native) {
    return native.contains('\0');
}

// With O_NOFOLLOW and O_DIRECTORY, a link or a file found under this name fails the open instead
// of leading elsewhere.
int openDirNoFollow(int parentFd, const char* name) {
    int fd;
    do {
        fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Declared ahead because removeAllIn and removeEntryAt call each other.
int removeEntryAt(int parentFd, const char* name);

// Deletes every entry of the open folder |dirFd| (takes ownership of the descriptor). The names
// are read first so that deleting does not disturb the listing.
int removeAllIn(int dirFd) {
    // On success the DIR owns dirFd and closedir closes it; only on failure must it be closed by
    // hand, after errno is saved.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        const int err = errno;
        ::close(dirFd);
        return err;
    }
    int firstError = 0;
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            firstError = errno;
            break;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    // One failure does not stop the rest: the remaining names are still tried and the first error
    // is reported.
    for (const std::string& name : names) {
        const int err = removeEntryAt(::dirfd(dir), name.c_str());
        if (err && !firstError)
            firstError = err;
    }
    ::closedir(dir);
    return firstError;
}

// Deletes the entry |name| of the folder |parentFd|; folders recursively, links as links.
int removeEntryAt(int parentFd, const char* name) {
    if (::unlinkat(parentFd, name, 0) == 0)
        return 0;
    if (errno == ENOENT)
        return 0;  // gone meanwhile
    if (errno != EISDIR && errno != EPERM)
        return errno;
    // A folder (unlinkat refuses those): open it without following a link that may have
    // taken its place, empty it, then remove it.
    const int fd = openDirNoFollow(parentFd, name);
    if (fd < 0)
        return errno;
    const int err = removeAllIn(fd);
    // When a child could not be deleted, this fails with ENOTEMPTY; the child's own error says
    // more and is returned instead.
    if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0)
        return err ? err : errno;
    return err;
}

}  // namespace

int renameNoReplace(const QString& from, const QString& to) {
    if (badName(QFile::encodeName(from)) || badName(QFile::encodeName(to)))
        return EINVAL;
    UniqueFd srcDir, dstDir;
    QByteArray src, dst;
    int err = openParentNoFollow(from, srcDir, src);
    if (err == 0)
        err = openParentNoFollow(to, dstDir, dst);
    if (err != 0)
        return err;
    if (::renameat2(srcDir.get(), src.constData(), dstDir.get(), dst.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only these two can mean that the flag is not supported. EEXIST, EXDEV and the like are
    // final. EINVAL also stands for moving a folder into itself, which the plain rename below
    // refuses again.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the no-replace flag: check first (the gap is small but exists).
    struct stat st;
    // The link itself is looked at, so even a dangling link counts as a taken name.
    if (::fstatat(dstDir.get(), dst.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (::renameat(srcDir.get(), src.constData(), dstDir.get(), dst.constData()) == 0)
        return 0;
    return errno;
}

int removeTree(const QString& path) {
    if (isRootOrEmpty(path))
        return EINVAL;
    if (badName(QFile::encodeName(path)))
        return EINVAL;
    // The folders on the way are opened without following links (see SafePath.h).
    UniqueFd parent;
    QByteArray leaf;
    const int err = openParentNoFollow(path, parent, leaf);
    if (err != 0)
        return err;
    struct stat st;
    // A missing path is ENOENT here, whereas removeEntryAt reports success for an entry that is
    // gone. Only entries that vanish during the deletion are forgiven.
    if (::fstatat(parent.get(), leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    return removeEntryAt(parent.get(), leaf.constData());
}

int removeContents(const QString& dir) {
    if (isRootOrEmpty(dir))
        return EINVAL;
    if (badName(QFile::encodeName(dir)))
        return EINVAL;
    UniqueFd parent;
    QByteArray leaf;
    const int err = openParentNoFollow(dir, parent, leaf);
    if (err != 0)
        return err;
    // The folder itself stays, since only its entries go through removeAllIn, which also closes
    // fd.
    const int fd = openDirNoFollow(parent.get(), leaf.constData());
    if (fd < 0)
        return errno;
    return removeAllIn(fd);
}

int removeFile(const QString& path) {
    if (isRootOrEmpty(path) || badName(QFile::encodeName(path)))
        return EINVAL;
    UniqueFd parent;
    QByteArray leaf;
    const int err = openParentNoFollow(path, parent, leaf);
    if (err != 0)
        return err;
    // Without AT_REMOVEDIR a folder is refused, even an empty one; a link is removed itself, not
    // its target.
    if (::unlinkat(parent.get(), leaf.constData(), 0) == 0)
        return 0;
    return errno == EPERM ? EISDIR : errno;  // Linux answers EISDIR, POSIX allows EPERM
}

int copyFileNoReplace(const QString& from, const QString& to) {
    if (badName(QFile::encodeName(from)) || badName(QFile::encodeName(to)))
        return EINVAL;
    UniqueFd src(openNoFollow(from, O_RDONLY | O_CLOEXEC, 0));
    if (!src.isValid())
        return errno;
    struct stat st;
    if (::fstat(src.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    // O_EXCL fails with EEXIST when the target is there, so the cleanup at the end concerns a file
    // that this call created. Only the permission bits are passed on, not setuid, setgid or
    // sticky.
    UniqueFd dst(openNoFollow(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
    if (!dst.isValid())
        return errno;
    std::vector<char> buffer(1 << 20);
    int err = 0;
    for (;;) {
        const ssize_t got = ::read(src.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            err = got < 0 ? errno : 0;
            break;
        }
        // A write may take less than asked: if 300000 bytes of a block are written, the next one
        // starts at buffer position 300000.
        for (ssize_t done = 0; done < got && err == 0;) {
            const ssize_t put = ::write(dst.get(), buffer.data() + done, size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                err = errno;
            else
                done += put;
        }
        if (err != 0)
            break;
    }
    // Some write errors show up only when the data goes to disk, so success is not reported before
    // this.
    if (err == 0 && ::fsync(dst.get()) != 0)
        err = errno;
    // release hands the descriptor over, so the UniqueFd does not close it a second time. A close
    // error counts only if nothing failed earlier.
    if (::close(dst.release()) != 0 && err == 0)
        err = errno;
    // No partial copy is left behind. The result of the removal is ignored so that the caller gets
    // the error of the copy.
    if (err != 0)
        removeFile(to);
    return err;
}

int statExact(const QString& path, WIN32_FIND_DATAW& out) {
    const QByteArray native = QFile::encodeName(path);
    if (badName(native))
        return EINVAL;
    // The hook sees the path without trailing slashes, so "/a/b/" and "/a/b" hit the same fault.
    if (kdplatform::hasEntryStatHook()) {
        if (const int fault =
                kdplatform::entryStatFault(QFile::encodeName(withoutTrailingSlashes(path)).constData()))
            return fault;
    }
    struct statx sx;
    if (::statx(AT_FDCWD, native.constData(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return errno;
    }
    WIN32_FIND_DATAW data;
    const QString trimmed = withoutTrailingSlashes(path);
    // "/a/b/" gives "b". Without any slash lastIndexOf is -1 and the whole string is the name; "/"
    // gives an empty name.
    const QString name = trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
    data.cFileName = name.toStdWString();

    DWORD attrs = 0;
    if (S_ISDIR(sx.stx_mode))
        attrs |= FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(sx.stx_mode))
        attrs |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (name.startsWith(QLatin1Char('.')) && name != QLatin1String(".") && name != QLatin1String(".."))
        attrs |= FILE_ATTRIBUTE_HIDDEN;
    if (!(sx.stx_mode & S_IWUSR))
        attrs |= FILE_ATTRIBUTE_READONLY;
    // FILE_ATTRIBUTE_NORMAL stands only alone, when no other bit is set.
    data.dwFileAttributes = attrs ? attrs : FILE_ATTRIBUTE_NORMAL;

    const uint64_t size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
    // A file of 5 GiB (5368709120 bytes) gives high 1 and low 1073741824.
    data.nFileSizeHigh = DWORD(size >> 32);
    data.nFileSizeLow = DWORD(size & 0xffffffffu);

    auto toFt = [](const struct statx_timestamp& t) {
        struct timespec ts;
        ts.tv_sec = time_t(t.tv_sec);
        ts.tv_nsec = long(t.tv_nsec);
        return winshim::timespecToFileTime(ts);
    };
    data.ftLastWriteTime = toFt(sx.stx_mtime);
    data.ftLastAccessTime = toFt(sx.stx_atime);
    data.ftChangeTime = toFt(sx.stx_ctime);
    // Not every file system records a birth time; the returned mask says whether the field was
    // filled.
    data.ftCreationTime = (sx.stx_mask & STATX_BTIME) ? toFt(sx.stx_btime) : data.ftLastWriteTime;
    // Device and inode are filled only for regular files at paths where inodesKeptAtPath agrees;
    // elsewhere they stay as a fresh record has them.
    if (S_ISREG(sx.stx_mode) && kdplatform::inodesKeptAtPath(native.toStdString())) {
        data.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        data.inode = sx.stx_ino;
    }
    // Written only on success, so a failure leaves the caller's record untouched.
    out = data;
    return 0;
}

bool isLockedByOtherProcess(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    if (badName(native))
        return false;
    const kdplatform::LockProbeHook hook = g_lockProbeHook.load(std::memory_order_acquire);
    int err = hook ? hook(native.constData()) : 0;
    struct stat st;
    if (err == 0 && ::lstat(native.constData(), &st) != 0)
        err = errno;
    // ENOENT gives false, while EACCES gives true. An error from the hook is judged the same way
    // and skips the lstat.
    if (err != 0)
        return err != ENOENT && err != ENOTDIR;  // a file that is gone is held by nobody
    if (!S_ISREG(st.st_mode))
        return false;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return true;
    // "7: FLOCK  ADVISORY  WRITE 4711 fd:01:123456 0 EOF"; a request still waiting has "->" after
    // the number and holds nothing.
    char inode[64];
    // The table writes the device numbers in hex with at least two digits and the inode in
    // decimal: device 253:1, inode 123456 is "fd:01:123456".
    std::snprintf(inode, sizeof inode, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const QByteArray self = QByteArray::number(::getpid());
    for (QByteArray line = locks.readLine(); !line.isEmpty(); line = locks.readLine()) {
        // simplified() folds the padding blanks into one, so the positions are fixed: 1 is the
        // kind or "->", 4 the process, 5 the file.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) == "->")
            continue;
        // Locks of this process do not count. An open-file-description lock is listed with process
        // -1, which never equals self, so it counts as another's.
        if (fields.at(5) == inode && fields.at(4) != self)
            return true;
    }
    return false;
}

}  // namespace kdfs

namespace kdplatform {

// A null hook brings back the plain lstat check.
void setLockProbeHookForTests(LockProbeHook hook) {
    kdfs::g_lockProbeHook.store(hook, std::memory_order_release);
}

}  // namespace kdplatform
