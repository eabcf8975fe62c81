#pragma once

// The settings and login records that the application keeps in the local database.

#include <QString>
#include <QtGlobal>

// The settings of one local user; all fields 0, false or empty by default.
struct UserSettingInfo {
    qint64 userID = 0;
    QString account;
    QString rootDir;  // the sync folder; empty = unusable record
    bool isProxy = false;
    int proxyType = 0;  // 0 the browser's settings, 1 HTTP proxy, 2 SOCKS5 proxy
    QString proxyHost;
    int proxyPort = 0;
    QString proxyUser;
    QString proxyPassword;
    bool isLimitSpeed = false;
    int maxDownloadSpeed = 0;  // KB/s
    int maxUploadSpeed = 0;    // KB/s
};

// The logged-in user.
struct LoginUserRecord {
    qint64 userId = 0;
    QString features;
    qint64 loginTime = 0;  // ms since 1970 UTC
};
