#include "platform/base/SafePath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace kdfs {

namespace {

std::mutex g_rootMutex;
QString g_root;
std::atomic<ChangeCheck> g_changeCheck{nullptr};

// The components of |path| without empty ones.
QList<QByteArray> componentsOf(const QByteArray& native) {
    QList<QByteArray> out;
    for (const QByteArray& part : native.split('/')) {
        if (!part.isEmpty())
            out.append(part);
    }
    return out;
}

bool hasDotComponent(const QList<QByteArray>& parts) {
    for (const QByteArray& part : parts) {
        if (part == "." || part == "..")
            return true;
    }
    return false;
}

// A folder on the way, opened only as a place to start from (O_PATH): that needs the right to pass
// through it, not to read it, so a folder above the sync folder that its user may pass but not
// list (mode 0711 and another owner) does not stop the walk. Without |follow| a link there fails
// with ENOTDIR (O_DIRECTORY with O_NOFOLLOW never opens a link as itself).
int openDirAt(int parentFd, const char* name, bool follow) {
    int fd;
    do {
        fd = ::openat(parentFd, name, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the first |dirs| folders of |parts| as openParentNoFollow walks them, in two calls: the
// components shared with the sync root's path followed as one path, the rest in one openat2 that
// refuses any link on the way. ENOSYS when the kernel (or a filter) refuses openat2: the caller
// walks component by component.
int openFoldersDirect(const QList<QByteArray>& parts, int dirs, bool absolute, int trusted, UniqueFd& out) {
#ifdef SYS_openat2
    const int followed = std::min(trusted, dirs);
    QByteArray head = absolute ? QByteArray("/") : QByteArray(".");
    for (int i = 0; i < followed; ++i) {
        if (i > 0)
            head += '/';
        head += parts[i];
    }
    UniqueFd dir(openDirAt(AT_FDCWD, head.constData(), true));
    if (!dir.isValid())
        return errno;
    if (followed == dirs) {
        out = std::move(dir);
        return 0;
    }
    QByteArray rest = parts[followed];
    for (int i = followed + 1; i < dirs; ++i)
        rest += '/' + parts[i];
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dir.get(), rest.constData(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG ? ENOSYS : errno;
    out.reset(int(fd));
    return 0;
#else
    (void)parts;
    (void)dirs;
    (void)absolute;
    (void)trusted;
    (void)out;
    return ENOSYS;
#endif
}

// Opens the first |dirs| folders of |path|'s components |parts| (see openParentNoFollow).
int openFolders(const QByteArray& native, const QList<QByteArray>& parts, int dirs, bool createFolders,
                UniqueFd& out) {
    const bool absolute = native.startsWith('/');
    // The leading components that the sync root's own path shares are followed like the root.
    int trusted = 0;
    const QString root = syncRoot();
    if (absolute && !root.isEmpty()) {
        const QList<QByteArray> rootParts = componentsOf(QFile::encodeName(root));
        if (!hasDotComponent(rootParts)) {
            while (trusted < rootParts.size() && trusted < parts.size() &&
                   parts[trusted] == rootParts[trusted])
                ++trusted;
        }
    }
    if (!createFolders) {
        const int err = openFoldersDirect(parts, dirs, absolute, trusted, out);
        if (err != ENOSYS)
            return err;
    }
    UniqueFd dir(openDirAt(AT_FDCWD, absolute ? "/" : ".", true));
    if (!dir.isValid())
        return errno;
    for (int i = 0; i < dirs; ++i) {
        const char* name = parts[i].constData();
        const bool follow = i < trusted;
        UniqueFd next(openDirAt(dir.get(), name, follow));
        // Only a missing folder is made: the folders above the sync folder are not the client's
        // to write, nor always to look into.
        if (!next.isValid() && errno == ENOENT && createFolders) {
            if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST)
                return errno;
            next.reset(openDirAt(dir.get(), name, follow));
        }
        if (!next.isValid())
            return errno;
        dir = std::move(next);
    }
    out = std::move(dir);
    return 0;
}

}  // namespace

void setSyncRoot(const QString& root) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_root = root;
}

QString syncRoot() {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    return g_root;
}

void setChangeCheck(ChangeCheck check) {
    g_changeCheck.store(check);
}

bool mayChangeBelowRoot(const QString& path) {
    const ChangeCheck check = g_changeCheck.load();
    return !check || check(path);
}

bool isPlainAbsolutePath(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (!p.startsWith(QLatin1Char('/')) || p.contains(QChar(0)))
        return false;
    if (p.size() == 1)
        return true;
    const QStringList parts = p.mid(1).split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool isUnderSyncRoot(const QString& path) {
    const QString root = syncRoot();
    if (root.isEmpty() || !isPlainAbsolutePath(path))
        return false;
    const QList<QByteArray> rootParts = componentsOf(QFile::encodeName(root));
    const QList<QByteArray> parts = componentsOf(QFile::encodeName(path));
    if (hasDotComponent(rootParts) || parts.size() <= rootParts.size())
        return false;
    for (int i = 0; i < rootParts.size(); ++i) {
        if (parts[i] != rootParts[i])
            return false;
    }
    return true;
}

UniqueFd::~UniqueFd() {
    reset();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

int openParentNoFollow(const QString& path, UniqueFd& parent, QByteArray& leaf, bool createFolders) {
    const QByteArray native = QFile::encodeName(path);
    const QList<QByteArray> parts = componentsOf(native);
    if (native.contains('\0') || parts.isEmpty() || hasDotComponent(parts))
        return EINVAL;
    if (const int err = openFolders(native, parts, parts.size() - 1, createFolders, parent))
        return err;
    leaf = parts.last();
    return 0;
}

int openFolderNoFollow(const QString& path, UniqueFd& folder) {
    const QByteArray native = QFile::encodeName(path);
    const QList<QByteArray> parts = componentsOf(native);
    if (native.isEmpty() || native.contains('\0') || hasDotComponent(parts))
        return EINVAL;
    return openFolders(native, parts, parts.size(), false, folder);
}

bool isFolderNoFollow(const QString& path) {
    UniqueFd folder;
    return openFolderNoFollow(path, folder) == 0;
}

int openNoFollow(const QString& path, int oflags, mode_t mode) {
    UniqueFd parent;
    QByteArray leaf;
    const int err = openParentNoFollow(path, parent, leaf);
    if (err != 0) {
        errno = err;
        return -1;
    }
    int fd;
    do {
        fd = ::openat(parent.get(), leaf.constData(), oflags | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace kdfs
