// Where the process-wide database lives and how it is opened.

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kddb/SqliteDbAccessor.h"
#include "kddb/internal/DbLocation.h"
#include "kdutils/Config.h"

namespace kddb {

QString defaultDatabaseFolder() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + "/.local/share";
    return base + "/tervio";
}

QString defaultDatabasePath() {
    return defaultDatabaseFolder() + "/Kedvault.db";
}

QByteArray configuredPassPhrase() {
    wchar_t value[256] = {0};
    if (getConfig(L"Database", L"PassPhrase", value, 256) > 0)
        return QString::fromWCharArray(value).toUtf8();
    return QByteArray(kDefaultPassPhrase);
}

bool preparePrivateFile(const QString& path) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        return false;
    const QByteArray d = QFile::encodeName(dir);
    if (::chmod(d.constData(), S_IRWXU) != 0)
        return false;
    const QByteArray f = QFile::encodeName(path);
    const int fd = ::open(f.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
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
