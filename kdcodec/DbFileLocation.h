#pragma once

// Where the per-user database file lives and which pass phrase opens it. The client's database
// layer writes the file there; the file-manager extension reads it from there.

#include <QByteArray>
#include <QString>

#include "kdcodec/kdcodec_global.h"

namespace kddb {

// The pass phrase used when the configuration names none (section "Database", key "PassPhrase"
// of config.ini).
constexpr const char* kDefaultPassPhrase = "kedv5t";

// $XDG_DATA_HOME/tervio (~/.local/share/tervio when unset).
KDCODEC_EXPORT QString defaultDatabaseFolder();
// The folder above + "/Kedvault.db".
KDCODEC_EXPORT QString defaultDatabasePath();
// The pass phrase of section "Database", key "PassPhrase" of the INI file |configFile|, or
// kDefaultPassPhrase when the file, the section or the key is missing or empty.
KDCODEC_EXPORT QByteArray passPhraseFromConfig(const QString& configFile);

}  // namespace kddb
