#pragma once

// A login without windows, for a host that runs without a person at the desktop (a headless
// start, the demo, the end-to-end tests): the account and the sync folder come from the host's
// settings, the password from a file or from standard input, never from a command line.

#include <QString>

#include "kdsync/core/login/ILoginUi.h"
#include "platform/log/kdSecrets.h"

class KDSYNC_EXPORT PlainLoginUi : public ILoginUi {
public:
    struct Settings {
        QString account;
        // A file that holds the password (its first line); "-" reads one line of standard input.
        // A file that other users may read is refused.
        QString passwordFile;
        QString rootDir;
    };

    explicit PlainLoginUi(const Settings& settings);
    ~PlainLoginUi() override;

    ExamResult examUserIdentity(qint64 userId, const QString& account, LoginAccount& out) override;
    WizardResult runWizard(const std::vector<UserSettingInfo>& stored, const QString& defaultRoot) override;
    // An account given at the start that is not the stored one is not used: stderr says so.
    void storedLoginUsed(const QString& account) override;

    // Why the last login failed, as one line for the person at the terminal (no secret in it);
    // empty when it succeeded or none was tried.
    QString lastFailure() const { return m_lastFailure; }

private:
    // The password, read once; false when there is none.
    bool password(QString& out);
    // Logs in as |account|; 0 or the API client's result.
    int logIn(const QString& account, LoginAccount& out);

    Settings m_settings;
    bool m_passwordRead = false;
    QString m_password;
    QString m_passwordProblem;
    QString m_lastFailure;
    // Keeps the password out of the log and the feedback while it is kept here.
    kdLog::SecretHolder m_heldPassword;
};
