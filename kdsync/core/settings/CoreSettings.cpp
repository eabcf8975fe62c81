/*
 * Reads and writes settings through a database accessor and hands failing results back to the
 * caller. Global settings are separate keys, handled one after another up to the first error,
 * while the user records are stored whole. Loads fill a local record and copy it to the caller's
 * only after success. A missing global key counts as success with the default value. The hot key
 * has a path of its own: hotKeyText reads and normalises it, for the load as well as for the
 * comparison that setGlobalSetting makes before it saves.
 */
#include "kdsync/core/settings/CoreSettings.h"

#include <QDateTime>
#include <QVariant>

#include "kddb/IDBAccessor.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdsync/sync/SyncDatabase.h"
#include "platform/log/kdLog.h"

namespace kdsettings {

const QString kKeyIsAutoRun = QStringLiteral("isAutoRun");
const QString kKeyIsDesktopNotify = QStringLiteral("isDesktopNotify");
const QString kKeyIsHttps = QStringLiteral("isHttps");
const QString kKeyIsLanSync = QStringLiteral("isLanSYNC");
const QString kKeyCurUserId = QStringLiteral("curUserID");
const QString kKeyAccessToken = QStringLiteral("accessToken");
const QString kKeyRefreshToken = QStringLiteral("refreshToken");
const QString kKeySchemaVersion = QStringLiteral("schemaVersion");
const QString kKeyVncHotKey = QStringLiteral("VNCHotKey");
const QString kKeyFixBugListDescription = QStringLiteral("fixBugListDescription");

const QString kDefaultHotKey = QStringLiteral("Ctrl+F6");
const QString kNoHotKeyText = QStringLiteral("无");
const QString kFixBugTitle = QStringLiteral("1.3.3") + QStringLiteral("升级完毕");

namespace {

const char kCategory[] = "kdsync";

void logFailure(const char* what, const QString& key, int result) {
    // Names the key only: the values may be tokens.
    kdLog::logText(kCategory, kdLog::KD_ERROR,
                   QStringLiteral("%1 %2 failed: %3").arg(QLatin1String(what), key).arg(result));
}

// Reads |key|: 0 with |value| set, KD_RECORD_NOT_FOUND, or the database's error (logged).
int readKey(IDBAccessor* db, const QString& key, QVariant& value) {
    const int rc = db->getValue(key, value);
    if (rc != KD_OK && rc != KD_RECORD_NOT_FOUND) {
        logFailure("reading setting", key, rc);
    }
    return rc;
}

int writeKey(IDBAccessor* db, const QString& key, const QVariant& value) {
    const int rc = db->setValue(key, value);
    if (rc != KD_OK) {
        logFailure("writing setting", key, rc);
    }
    return rc;
}

// |result| of a record operation, logged when it is a failure (a missing record is none).
int checked(int result, const char* what, const char* record) {
    if (result != KD_OK && result != KD_RECORD_NOT_FOUND) {
        logFailure(what, QLatin1String(record), result);
    }
    return result;
}

// A record read into |read| replaces |target| only when it was loaded.
template <typename Record>
int loadRecord(Record& target, const Record& read, int result, const char* record) {
    if (checked(result, "reading", record) == KD_OK) {
        target = read;
    }
    return result;
}

// Readers of one key into |field|: a missing key keeps the field, a value that does not convert
// too (with a warning).
int readBool(IDBAccessor* db, const QString& key, bool& field) {
    QVariant v;
    const int rc = readKey(db, key, v);
    if (rc == KD_OK) {
        // toBool has no conversion check: text gives false when it is empty, "0" or "false", and
        // true otherwise.
        field = v.toBool();
    }
    return rc == KD_RECORD_NOT_FOUND ? KD_OK : rc;
}

int readInt64(IDBAccessor* db, const QString& key, qint64& field) {
    QVariant v;
    const int rc = readKey(db, key, v);
    if (rc == KD_OK) {
        bool ok = false;
        // For text such as "abc" toLongLong answers 0. Without ok that 0 would replace the field,
        // and as curUserID it would read as no stored user.
        const qint64 n = v.toLongLong(&ok);
        if (ok) {
            field = n;
        } else {
            // The result stays KD_OK, so one unreadable number does not stop the loading of the
            // other keys.
            logFailure("converting setting", key, KD_OK);
        }
    }
    return rc == KD_RECORD_NOT_FOUND ? KD_OK : rc;
}

int readInt(IDBAccessor* db, const QString& key, int& field) {
    // Starts as the current value, so a missing key passes through unchanged. Reading 64 bits
    // first lets the range be tested: 3000000000 is above INT_MAX and keeps the field instead of
    // being cut.
    qint64 n = field;
    const int rc = readInt64(db, key, n);
    if (rc == KD_OK) {
        if (n >= INT_MIN && n <= INT_MAX) {
            field = int(n);
        } else {
            logFailure("converting setting", key, KD_OK);
        }
    }
    return rc;
}

int readText(IDBAccessor* db, const QString& key, QString& field) {
    QVariant v;
    const int rc = readKey(db, key, v);
    if (rc == KD_OK) {
        field = v.toString();
    }
    return rc == KD_RECORD_NOT_FOUND ? KD_OK : rc;
}

// The hot-key text as it is compared and registered: no white space, empty for "no hot key".
QString normalisedHotKey(const QString& text) {
    QString out;
    for (const QChar c : text) {
        if (!c.isSpace()) {
            out += c;
        }
    }
    // Compared after the white space is gone: "Ctrl + F6" becomes "Ctrl+F6", and the no-key text
    // is recognised with blanks around it too.
    return out == kNoHotKeyText ? QString() : out;
}

}  // namespace

CoreSettings::CoreSettings(IDBAccessor* db) : m_db(db) {}

IDBAccessor* CoreSettings::db() const {
    return m_db ? m_db : syncDB();
}

int CoreSettings::loadGlobalSettingInfo(GlobalSettingInfo& global) {
    IDBAccessor* d = db();
    GlobalSettingInfo read;  // a missing key gives the field's default
    int rc = readBool(d, kKeyIsAutoRun, read.isAutoRun);
    if (rc == KD_OK) {
        rc = readBool(d, kKeyIsDesktopNotify, read.isDesktopNotify);
    }
    if (rc == KD_OK) {
        rc = readBool(d, kKeyIsHttps, read.isHttps);
    }
    if (rc == KD_OK) {
        rc = readBool(d, kKeyIsLanSync, read.isLanSYNC);
    }
    if (rc == KD_OK) {
        rc = readInt64(d, kKeyCurUserId, read.curUserID);
    }
    if (rc == KD_OK) {
        rc = readText(d, kKeyAccessToken, read.accessToken);
    }
    if (rc == KD_OK) {
        rc = readText(d, kKeyRefreshToken, read.refreshToken);
    }
    if (rc == KD_OK) {
        rc = readInt(d, kKeySchemaVersion, read.schemaVersion);
    }
    if (rc == KD_OK) {
        // Can also write: hotKeyText stores the default when the key is missing, and a failure of
        // that write makes this load fail.
        read.VNCHotKey = hotKeyText(&rc);
    }
    if (rc != KD_OK) {
        return rc;
    }
    global = read;
    kdaddr::setServiceHttps(global.isHttps);
    // kNoStoredUser is no failure of the load: the caller's record is already filled and the
    // addresses are switched by then.
    return global.curUserID != 0 ? KD_OK : kNoStoredUser;
}

int CoreSettings::saveGlobalSettingInfo(const GlobalSettingInfo& global) {
    IDBAccessor* d = db();
    // The update notice's key is not among these, so saving settings neither brings a notice back
    // nor clears one.
    const std::pair<const QString*, QVariant> entries[] = {
        {&kKeyIsAutoRun, QVariant(global.isAutoRun)},
        {&kKeyIsDesktopNotify, QVariant(global.isDesktopNotify)},
        {&kKeyIsHttps, QVariant(global.isHttps)},
        {&kKeyIsLanSync, QVariant(global.isLanSYNC)},
        {&kKeyCurUserId, QVariant(qlonglong(global.curUserID))},
        {&kKeyAccessToken, QVariant(global.accessToken)},
        {&kKeyRefreshToken, QVariant(global.refreshToken)},
        {&kKeySchemaVersion, QVariant(global.schemaVersion)},
        {&kKeyVncHotKey, QVariant(global.VNCHotKey)},
    };
    for (const auto& entry : entries) {
        // Nothing takes back earlier entries: if the sixth, the access token, fails, the five
        // before it keep their new values.
        const int rc = writeKey(d, *entry.first, entry.second);
        if (rc != KD_OK) {
            return rc;
        }
    }
    return KD_OK;
}

int CoreSettings::saveNewGlobalTokenInfo(const GlobalSettingInfo& global) {
    IDBAccessor* d = db();
    int rc = writeKey(d, kKeyAccessToken, QVariant(global.accessToken));
    if (rc == KD_OK) {
        rc = writeKey(d, kKeyRefreshToken, QVariant(global.refreshToken));
    }
    return rc;
}

int CoreSettings::updateTokenAssociatedInfoInDB(const GlobalSettingInfo& global, qint64 nowMs) {
    int rc = saveNewGlobalTokenInfo(global);
    // The time is written only after both tokens, so a failed token write leaves the stored time
    // as it was.
    if (rc != KD_OK) {
        return rc;
    }
    if (nowMs < 0) {
        nowMs = QDateTime::currentMSecsSinceEpoch();
    }
    return checked(db()->saveTokenTimestamp(nowMs, global.curUserID), "writing", "token time");
}

int CoreSettings::loadUserSettingInfo(UserSettingInfo& user) {
    UserSettingInfo read;
    // Only the id is carried over, to select the record. Fields the database does not set keep
    // their defaults rather than the caller's old values.
    read.userID = user.userID;
    return loadRecord(user, read, db()->loadUserSetting(read), "user settings");
}

int CoreSettings::saveUserSettingInfo(const UserSettingInfo& user) {
    UserSettingInfo copy = user;
    return checked(db()->saveUserSetting(copy), "writing", "user settings");
}

int CoreSettings::loadUserRecord(LoginUserRecord& record) {
    LoginUserRecord read;
    read.userId = record.userId;
    return loadRecord(record, read, db()->loadUserRecord(read), "login record");
}

int CoreSettings::saveUserRecord(const LoginUserRecord& record) {
    LoginUserRecord copy = record;
    return checked(db()->saveUserInfo(copy), "writing", "login record");
}

QString CoreSettings::hotKeyText(int* result) {
    IDBAccessor* d = db();
    QVariant v;
    int rc = readKey(d, kKeyVncHotKey, v);
    // Preset for both the missing key and a failed read, so the caller gets a usable text together
    // with the error.
    QString text = kDefaultHotKey;
    if (rc == KD_RECORD_NOT_FOUND) {
        // rc now holds the result of the write, so a default that could not be stored is reported
        // as an error.
        rc = writeKey(d, kKeyVncHotKey, QVariant(kDefaultHotKey));
    } else if (rc == KD_OK) {
        text = v.toString();
    }
    if (result) {
        *result = rc;
    }
    return normalisedHotKey(text);
}

int CoreSettings::setGlobalSetting(const GlobalSettingInfo& global,
                                   const std::function<void()>& hotKeyChanged) {
    int readResult = KD_OK;
    // Has to be read before the save, which overwrites it. Both sides are normalised: stored
    // "Ctrl+F6" against an edited "Ctrl + F6" is no change.
    const QString stored = hotKeyText(&readResult);
    // When the stored key cannot be read, registering again is the safe side.
    const bool changed = readResult != KD_OK || stored != normalisedHotKey(global.VNCHotKey);
    const int rc = saveGlobalSettingInfo(global);
    if (rc == KD_OK && changed && hotKeyChanged) {
        hotKeyChanged();
    }
    return rc;
}

int CoreSettings::showFixBugDescriptionIfExist(const BalloonCallback& balloon) {
    IDBAccessor* d = db();
    QString description;
    int rc = readText(d, kKeyFixBugListDescription, description);
    // readText reports a missing key as KD_OK with the text still empty, so that case ends here as
    // success.
    if (rc != KD_OK || description.isEmpty()) {
        return rc;
    }
    // Cleared first: a notice that cannot be cleared is kept for the next login instead of being
    // shown at every one.
    rc = writeKey(d, kKeyFixBugListDescription, QVariant(QString(QLatin1String(""))));
    if (rc != KD_OK) {
        return rc;
    }
    if (balloon) {
        // description is a local copy, so replacing in place affects the shown text only: "a;b"
        // becomes two lines.
        balloon(kFixBugTitle, description.replace(QLatin1Char(';'), QLatin1Char('\n')), kFixBugBalloonMs);
    }
    return KD_OK;
}

}  // namespace kdsettings
