#pragma once

// Paths that cannot lead anywhere else: the sync root, below which no symbolic link is followed,
// and the walk that opens a path's folder one component at a time.
//
// The folders on the way to the sync root (the root's own path) are the user's set-up: links
// there are followed. Every other component is opened with O_NOFOLLOW, so a link put into the sync
// folder (by another program or through a hostile name) never leads a create, write, move or
// delete out of it. While no sync root is set, no link is followed anywhere on a path.

#include <sys/types.h>
#include <QByteArray>
#include <QString>

#include "platform/platform_global.h"

namespace kdfs {

// Sets the sync root (an absolute path with '/' separators); "" clears it.
KDPLATFORM_EXPORT void setSyncRoot(const QString& root);
KDPLATFORM_EXPORT QString syncRoot();

// The check that the sync engine's write gate (kdsync/sync/tasks/down/FolderWrites.h) makes right
// before every change below the sync root: the folder at the root's path is still the recorded one
// and no mount lies on the way to |path|. The gate hands it in; the platform's own writers below
// the root (a FileHandle opened for writing with OpenUnderSyncRoot) ask it right before they act.
// While none is set, nothing is refused.
using ChangeCheck = bool (*)(const QString& path);
KDPLATFORM_EXPORT void setChangeCheck(ChangeCheck check);
KDPLATFORM_EXPORT bool mayChangeBelowRoot(const QString& path);

// True when |path| is absolute and none of its components is "", "." or ".." (trailing '/'
// allowed).
KDPLATFORM_EXPORT bool isPlainAbsolutePath(const QString& path);

// True when |path| is plain and lies strictly below the sync root; false while none is set.
KDPLATFORM_EXPORT bool isUnderSyncRoot(const QString& path);

// An owned descriptor.
class KDPLATFORM_EXPORT UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// Opens the folder that holds the last component of |path| as described above and gives that
// component's name in |leaf| (trailing '/' dropped; empty components are skipped). A relative
// path is walked from the working folder. With |createFolders| missing folders on the way are
// created. The folders are opened as places only (O_PATH), which needs the right to pass through
// each, not to read it: |parent| serves as the folder of the *at calls (open, make, rename,
// remove, stat an entry in it), not to list the folder or change the folder itself. 0, or the
// errno of the failure: EINVAL for "", "/", a NUL or a "." or ".." component, ELOOP or ENOTDIR
// for a link or a file in the way.
KDPLATFORM_EXPORT int openParentNoFollow(const QString& path, UniqueFd& parent, QByteArray& leaf,
                                         bool createFolders = false);

// Opens the folder |path| itself the same way, as a place only (a link there below the sync root
// fails with ENOTDIR or ELOOP). "/" opens the root folder. 0 or the errno of the failure.
KDPLATFORM_EXPORT int openFolderNoFollow(const QString& path, UniqueFd& folder);
// Whether openFolderNoFollow reaches a folder at |path|.
KDPLATFORM_EXPORT bool isFolderNoFollow(const QString& path);

// Opens the file |path| with |oflags| (O_NOFOLLOW added) in the folder that openParentNoFollow
// finds. The descriptor, or -1 with errno set.
KDPLATFORM_EXPORT int openNoFollow(const QString& path, int oflags, mode_t mode);

}  // namespace kdfs
