#pragma once

// Files of the user's own that may hold secrets or settings: the user's config folder, folders of
// mode 0700 and files of mode 0600 replaced atomically.

#include <QByteArray>
#include <QString>

#include "platform/platform_global.h"

namespace kdfs {

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
KDPLATFORM_EXPORT QString userConfigDir();

// Creates |dir| (and the folders above it) and gives it mode 0700.
KDPLATFORM_EXPORT bool ensurePrivateFolder(const QString& dir);

// A folder of this user that nobody else can enter, reached without a link.
KDPLATFORM_EXPORT bool isPrivateFolder(const QString& path);

// Replaces |path| with |data| in one step (a temporary file renamed over it), mode 0600.
KDPLATFORM_EXPORT bool writePrivateFile(const QString& path, const QByteArray& data);

}  // namespace kdfs
