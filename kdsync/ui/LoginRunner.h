#pragma once

// A login by account and password off the GUI thread, with its own result: the outcome reaches
// only the window that asked for it, once, in the GUI thread.

#include <QObject>
#include <QString>
#include <functional>

#include "kdsync/kdsync_global.h"

struct KDSYNC_EXPORT LoginOutcome {
    int result = -1;
    QString userName;
    QString features;
    qint64 userId = 0;
    QString accessToken;
    QString refreshToken;
    QString errorText;
};

// Asks the service for a login (site "ALL") on Qt's global thread pool; |done| runs later in the
// GUI thread unless |context| is gone by then. The API client's shared login is not touched. A
// login that names no user (id 0) is a failure with the text "账号信息错误".
KDSYNC_EXPORT void startLogin(QObject* context, const QString& account, const QString& password,
                              std::function<void(const LoginOutcome&)> done);
