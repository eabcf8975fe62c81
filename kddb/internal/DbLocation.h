#pragma once

// The database file of the process-wide accessor and its pass phrase.

#include <QByteArray>
#include <QString>

#include "kdcodec/DbFileLocation.h"
#include "kddb/kddb_global.h"

namespace kddb {

// The pass phrase of the client's config.ini, or kDefaultPassPhrase.
KDDB_EXPORT QByteArray configuredPassPhrase();
// Makes the file's folder (mode 0700) and the file itself (mode 0600) when missing; false when
// either cannot be made private.
KDDB_EXPORT bool preparePrivateFile(const QString& path);

}  // namespace kddb
