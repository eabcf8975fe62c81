/*
 * Refuses a rename, removal or copy that would change something at or below the sync root, and
 * otherwise passes it on.
 */
#include "platform/base/OutsideWrites.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

#include "platform/base/SafePath.h"
#include "platform/base/gate/FsWrites.h"

namespace kdfs {

namespace {

// Whether |path| is the sync root or lies below it.
bool inSyncRoot(const QString& path) {
    const QString root = syncRoot();
    if (root.isEmpty()) {
        return false;
    }
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // isUnderSyncRoot covers only paths below the root, hence the comparison; with root /a/b,
    // /a/b/../b is cleaned to /a/b and matches.
    return absolute == QDir::cleanPath(root) || isUnderSyncRoot(absolute);
}

}  // namespace

int renameOutsideSyncRoot(const QString& from, const QString& to) {
    return inSyncRoot(from) || inSyncRoot(to) ? EPERM : renameNoReplace(from, to);
}

int removeFileOutsideSyncRoot(const QString& path) {
    return inSyncRoot(path) ? EPERM : removeFile(path);
}

int copyFileOutsideSyncRoot(const QString& from, const QString& to) {
    // The source is only read, so just the target counts.
    return inSyncRoot(to) ? EPERM : copyFileNoReplace(from, to);
}

}  // namespace kdfs
