/*
 * Derives the database path from Qt's per-user data location and takes the pass phrase from the
 * INI file, with a built-in fallback for each.
 */
#include "kdcodec/DbFileLocation.h"

#include <QDir>
#include <QStandardPaths>

#include "platform/base/IniFile.h"

namespace kddb {

QString defaultDatabaseFolder() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Qt returns an empty string when it cannot determine the location.
    if (base.isEmpty())
        base = QDir::homePath() + "/.local/share";
    return base + "/tervio";
}

QString defaultDatabasePath() {
    return defaultDatabaseFolder() + "/Kedvault.db";
}

QByteArray passPhraseFromConfig(const QString& configFile) {
    const QString value =
        kdfs::IniFile::read(configFile, QStringLiteral("Database"), QStringLiteral("PassPhrase"));
    if (value.isEmpty())
        return QByteArray(kDefaultPassPhrase);
    return value.toUtf8();
}

}  // namespace kddb
