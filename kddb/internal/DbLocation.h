#pragma once

// The database file of the process-wide accessor and its pass phrase.

#include <QByteArray>
#include <QString>

#include "kddb/kddb_global.h"

namespace kddb {

// The pass phrase used when the configuration names none (section "Database", key "PassPhrase"
// of config.ini).
constexpr const char* kDefaultPassPhrase = "kedv5t";

// $XDG_DATA_HOME/tervio (~/.local/share/tervio when unset).
KDDB_EXPORT QString defaultDatabaseFolder();
// The folder above + "/Kedvault.db".
KDDB_EXPORT QString defaultDatabasePath();
// The configured pass phrase, or kDefaultPassPhrase.
KDDB_EXPORT QByteArray configuredPassPhrase();
// Makes the file's folder (mode 0700) and the file itself (mode 0600) when missing; false when
// either cannot be made private.
KDDB_EXPORT bool preparePrivateFile(const QString& path);

}  // namespace kddb
