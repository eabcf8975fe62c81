/*
 * Finds the user's config folder and makes or checks folders and files that only their owner may
 * use.
 */
#include "platform/base/PrivateFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace kdfs {

QString userConfigDir() {
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && xdg.startsWith('/'))
        return QFile::decodeName(xdg);
    return QDir::homePath() + "/.config";
}

bool ensurePrivateFolder(const QString& dir) {
    if (!QDir().mkpath(dir))
        return false;
    // mkpath also succeeds on an existing folder, so the mode is set here in either case.
    return ::chmod(QFile::encodeName(dir).constData(), 0700) == 0;
}

bool isPrivateFolder(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool writePrivateFile(const QString& path, const QByteArray& data) {
    QSaveFile f(path);
    // The mode is narrowed before any data is written.
    if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    // After a short write commit is skipped and the old file stays.
    return f.write(data) == data.size() && f.commit();
}

}  // namespace kdfs
