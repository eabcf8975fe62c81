#pragma once

#include <QString>
#include <QVariant>
#include <QtGlobal>

#include "kddb/IDBAccessor.h"

namespace kdtest {

// Opens |db| for alice (|userId|) as the current user, with her sync folder at |root|, as the
// client leaves it after a login. Header only: the suites that use it link kddb.
inline void openSyncUser(IDBAccessor& db, qint64 userId, const QString& root) {
    db.openUser(userId);
    db.setValue(QStringLiteral("curUserID"), QVariant(userId));
    UserSettingInfo user;
    user.userID = userId;
    user.account = QStringLiteral("alice");
    user.rootDir = root;
    db.saveUserSetting(user);
}

}  // namespace kdtest
