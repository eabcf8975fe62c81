#pragma once

// The interactive part of a login: the password re-check of a stored user whose tokens were
// refused, and the login wizard of a first start. The windows themselves live elsewhere; the core
// only talks to this interface, so a test can script it and a host without a desktop can answer
// it from its settings.

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <vector>

#include "kddb/DbRecords.h"
#include "kdsync/kdsync_global.h"

// An account that logged in: what the wizard or the re-check hands back. Secrets stay in memory.
struct KDSYNC_EXPORT LoginAccount {
    qint64 userId = 0;
    QString account;
    QString features;
    QString accessToken;
    QString refreshToken;
    qint64 loginTime = 0;  // ms since 1970 UTC
};

class KDSYNC_EXPORT ILoginUi {
public:
    enum ExamResult { ExamAccepted = 0, ExamChangeUser = 1, ExamExit = 2 };

    struct WizardResult {
        bool accepted = false;
        LoginAccount login;
        QString rootDir;        // the chosen sync folder (absolute, '/' separators)
        bool fullSetup = true;  // false: the user's previous settings are kept
        QStringList excludedPaths;
    };

    virtual ~ILoginUi();

    // Asks for the password of the stored user |userId| (account |account|) again and logs in
    // with it. Accepted: |out| holds the new tokens of that same user.
    virtual ExamResult examUserIdentity(qint64 userId, const QString& account, LoginAccount& out) = 0;

    // The login and first-run wizard. |stored| lists the users whose settings the database keeps;
    // |defaultRoot| is the suggested sync folder.
    virtual WizardResult runWizard(const std::vector<UserSettingInfo>& stored,
                                   const QString& defaultRoot) = 0;

    // The start logs in with the stored login of |account|, not through the wizard.
    virtual void storedLoginUsed(const QString& account) { Q_UNUSED(account); }

    // True while the wizard runs (a nested event loop may deliver a second login request).
    virtual bool isWizardRunning() const { return false; }
    // Shows and raises the running wizard.
    virtual void raiseWizard() {}
};
