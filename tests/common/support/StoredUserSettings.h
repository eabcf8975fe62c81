#pragma once

// The settings of a user of the built client, changed in its database as the preferences store
// them (the core's settings records), while that client is not running. Header only: its users
// link kddb and kdsync.

#include <QString>
#include <functional>

#include "kdcodec/DbFileLocation.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdsync/core/settings/CoreSettings.h"

namespace kdtest {

// Applies |edit| to the stored settings of |userId| in the database of a client whose data folder
// (TERVIO_DATA_DIR) is |dataDir| and stores them. False when the user has no settings there yet (no
// login so far) or they cannot be written.
inline bool editStoredUserSettings(const QString& dataDir, qint64 userId,
                                   const std::function<void(UserSettingInfo&)>& edit) {
    kddb::DbOptions options;
    options.path = dataDir + QStringLiteral("/tervio/Kedvault.db");
    options.passPhrase = kddb::kDefaultPassPhrase;
    kddb::SqliteDbAccessor db(options);
    db.openUser(userId);
    kdsettings::CoreSettings settings(&db);
    UserSettingInfo user;
    user.userID = userId;
    if (settings.loadUserSettingInfo(user) != 0 || user.rootDir.isEmpty()) {
        return false;
    }
    edit(user);
    return settings.saveUserSettingInfo(user) == 0;
}

}  // namespace kdtest
