// Where the process-wide database lives and how it is opened.

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kddb/SqliteDbAccessor.h"
#include "kddb/internal/DbLocation.h"
#include "kdutils/Config.h"

namespace kddb {

QByteArray configuredPassPhrase() {
    return passPhraseFromConfig(defaultConfigFilePath());
}

bool preparePrivateFile(const QString& path) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        return false;
    const QByteArray d = QFile::encodeName(dir);
    // The folder is narrowed to its owner even when it was there before, since mkpath succeeds on
    // an existing folder and leaves its mode alone.
    if (::chmod(d.constData(), S_IRWXU) != 0)
        return false;
    const QByteArray f = QFile::encodeName(path);
    // The mode given here counts only for a newly created file, and O_NOFOLLOW makes the open fail
    // when the last part of the path is a symbolic link.
    const int fd = ::open(f.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    // An existing file keeps its old mode through open(), so the mode is set again on the
    // descriptor.
    const bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    ::close(fd);
    return ok;
}

}  // namespace kddb

IDBAccessor* IDBAcsConstructor::operator()() const {
    kddb::DbOptions options;
    options.path = kddb::defaultDatabasePath();
    options.passPhrase = kddb::configuredPassPhrase();
    kddb::preparePrivateFile(options.path);
    return new kddb::SqliteDbAccessor(options);
}

// The one instantiation of the process-wide holder of the database accessor.
template class kdlib_wrapper<IDBAccessor, IDBAcsConstructor>;
