#pragma once

// The settings records of the application and how they are kept in the local database.
//
// Three records: the global settings (GlobalSettingInfo, key/value entries of the database; the
// keys have the fields' names), the per-user settings (UserSettingInfo, a record of its own per
// user) and the record of the logged-in user (LoginUserRecord); the last two are the database
// library's own records (kddb/DbRecords.h). Each operation takes the record it reads or writes
// explicitly.
//
// Failures are never silent: every read and write of the database is checked, and an operation
// reports the first failing result (KD_DB_FAILED, KD_DB_UNREADABLE, ...) rather than losing
// or inventing settings. A key that is missing from the database yields the field's default.
//
// Tokens and passwords are never logged.
//
// Thread: the GUI thread (the database accessor itself serves every thread).

#include <QString>
#include <QtGlobal>
#include <functional>

#include "kddb/DbRecords.h"
#include "kdsync/kdsync_global.h"

class IDBAccessor;

// The settings that do not depend on the user.
struct GlobalSettingInfo {
    bool isAutoRun = true;         // start the client with the desktop session (autostart entry)
    bool isDesktopNotify = false;  // show the all-synced balloon
    bool isHttps = true;           // use the https forms of the service addresses
    bool isLanSYNC = false;        // stored and shown only
    qint64 curUserID = 0;          // the stored user; 0 = none
    QString accessToken;           // OAuth access token of the stored user
    QString refreshToken;          // OAuth refresh token of the stored user
    int schemaVersion = 0;         // stored only
    QString VNCHotKey = QStringLiteral("Ctrl+F6");  // hot key of the screen show, as text
};

namespace kdsettings {

// Keys of the global settings in the database.
extern KDSYNC_EXPORT const QString kKeyIsAutoRun;              // "isAutoRun"
extern KDSYNC_EXPORT const QString kKeyIsDesktopNotify;        // "isDesktopNotify"
extern KDSYNC_EXPORT const QString kKeyIsHttps;                // "isHttps"
extern KDSYNC_EXPORT const QString kKeyIsLanSync;              // "isLanSYNC"
extern KDSYNC_EXPORT const QString kKeyCurUserId;              // "curUserID"
extern KDSYNC_EXPORT const QString kKeyAccessToken;            // "accessToken"
extern KDSYNC_EXPORT const QString kKeyRefreshToken;           // "refreshToken"
extern KDSYNC_EXPORT const QString kKeySchemaVersion;          // "schemaVersion"
extern KDSYNC_EXPORT const QString kKeyVncHotKey;              // "VNCHotKey"
extern KDSYNC_EXPORT const QString kKeyFixBugListDescription;  // "fixBugListDescription"

// loadGlobalSettingInfo: the database holds no user.
constexpr int kNoStoredUser = -23;

// The hot key stored when none is, and the text that stands for "no hot key".
extern KDSYNC_EXPORT const QString kDefaultHotKey;  // "Ctrl+F6"
extern KDSYNC_EXPORT const QString kNoHotKeyText;   // "无"

// Title, display time and line separator of the one-time update notice.
extern KDSYNC_EXPORT const QString kFixBugTitle;  // "1.3.3升级完毕"
constexpr int kFixBugBalloonMs = 10000;

// Shows a balloon with the information icon: title, text, display time in ms.
using BalloonCallback = std::function<void(const QString& title, const QString& text, int msecs)>;

class KDSYNC_EXPORT CoreSettings {
public:
    // |db| is not owned; nullptr uses the process-wide accessor (created on first use).
    explicit CoreSettings(IDBAccessor* db = nullptr);

    IDBAccessor* db() const;

    // Reads the nine global keys into |global| (a missing key gives the field's default) and
    // switches the service addresses to the form |global.isHttps| asks for (the API client's
    // and the client library's, see ServiceAddressTable.h). The hot key comes from hotKeyText().
    // Result: 0 when a user is stored, kNoStoredUser when curUserID is 0, or the database's error
    // (|global| is then left as it was and the addresses are not switched).
    int loadGlobalSettingInfo(GlobalSettingInfo& global);

    // Writes the nine keys. 0, or the result of the first write that failed (the later keys are
    // not written then). Writing the user id and sync root for the file manager is the caller's.
    int saveGlobalSettingInfo(const GlobalSettingInfo& global);

    // Writes "accessToken" and "refreshToken". 0 or the first failing result.
    int saveNewGlobalTokenInfo(const GlobalSettingInfo& global);
    // saveNewGlobalTokenInfo, then the token time (|nowMs|, ms since 1970; a negative value
    // takes the current time) for the record's curUserID. 0 or the first failing result.
    int updateTokenAssociatedInfoInDB(const GlobalSettingInfo& global, qint64 nowMs = -1);

    // The user settings of |user.userID|; 0 = loaded, else the database's answer (-63: none).
    int loadUserSettingInfo(UserSettingInfo& user);
    // Writes |user|; 0 or the database's error.
    int saveUserSettingInfo(const UserSettingInfo& user);

    // The login record of |record.userId|; 0 = loaded, else the database's answer.
    int loadUserRecord(LoginUserRecord& record);
    // Writes |record|; 0 or the database's error.
    int saveUserRecord(const LoginUserRecord& record);

    // The stored hot-key text: "VNCHotKey" without white space, kDefaultHotKey (also stored) when
    // the key is missing, empty for kNoHotKeyText. |result| (optional) gets 0 or the database's
    // error; on an error the default is answered and nothing is stored.
    QString hotKeyText(int* result = nullptr);

    // The preferences were applied: |global| holds the edited values. Compares its hot key with
    // the stored one (hotKeyText, before saving), saves the global settings and, when the hot key
    // changed and the save succeeded, calls |hotKeyChanged| (re-register the key). Returns the
    // save's result.
    int setGlobalSetting(const GlobalSettingInfo& global, const std::function<void()>& hotKeyChanged);

    // The one-time notice of a freshly installed version: when "fixBugListDescription" holds a
    // text, clears the key and, once that succeeded, shows the text (each ';' a line break) with
    // |balloon| under kFixBugTitle for kFixBugBalloonMs. Returns 0 (shown or nothing to show) or
    // the database's error (nothing shown then).
    int showFixBugDescriptionIfExist(const BalloonCallback& balloon);

private:
    IDBAccessor* m_db;
};

}  // namespace kdsettings
