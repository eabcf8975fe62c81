/*
 * Carries the login interface over to two modal dialogs and copies their results into plain
 * structs. The re-check passes local records that the dialog fills in; the wizard is asked for its
 * values after exec returns. While the wizard runs its nested event loop, m_wizard lets other
 * calls detect it and raise it.
 */
#include "kdsync/core/login/WidgetLoginUi.h"

#include <QDateTime>

#include "kdsync/core/settings/CoreSettings.h"
#include "kdsync/ui/LoginWizard.h"
#include "kdsync/ui/kdExamPassWordDlg.h"
#include "kdtvsdk/TervioAPI.h"

WidgetLoginUi::WidgetLoginUi(UiPrompter* prompter) : m_prompter(prompter) {}

WidgetLoginUi::~WidgetLoginUi() = default;

ILoginUi::ExamResult WidgetLoginUi::examUserIdentity(qint64 userId, const QString& account,
                                                     LoginAccount& out) {
    GlobalSettingInfo global;
    global.curUserID = userId;
    UserSettingInfo user;
    user.userID = userId;
    user.account = account;
    // The dialog works on these two local records by address, so they are declared first and
    // outlive it.
    kdExamPassWordDlg dlg(&global, &user, m_prompter);
    if (dlg.exec() == QDialog::Accepted) {
        out.userId = userId;
        out.account = account;
        // The new tokens are read back from global. The features are not set here, so out.features
        // keeps what the caller had.
        out.accessToken = global.accessToken;
        out.refreshToken = global.refreshToken;
        out.loginTime = QDateTime::currentMSecsSinceEpoch();
        return ExamAccepted;
    }
    return dlg.isChangeUser() ? ExamChangeUser : ExamExit;
}

ILoginUi::WizardResult WidgetLoginUi::runWizard(const std::vector<UserSettingInfo>& stored,
                                                const QString& defaultRoot) {
    WizardResult result;
    std::vector<std::wstring> excluded;
    // The wizard gets the address of excluded, whose paths are read only after exec.
    LoginWizard* wizard = new LoginWizard(&stored, defaultRoot, &excluded, m_prompter);
    wizard->setWindowModality(Qt::WindowModal);
    // Must be set before exec: a login request delivered by the nested loop then sees
    // isWizardRunning as true and can raise this window.
    m_wizard = wizard;
    const int answer = wizard->exec();
    // Acceptance alone is not enough; without a positive user id the result stays not accepted.
    if (answer == QDialog::Accepted && wizard->getLoginUserId() > 0) {
        result.accepted = true;
        wizard->getLoginAccount(result.login.userId, result.login.accessToken, result.login.refreshToken);
        UserSettingInfo user;
        wizard->getUserSettingInfo(user);
        LoginUserRecord record;
        wizard->getUserInfo(record);
        result.login.account = user.account;
        result.login.features = record.features;
        result.login.loginTime = record.loginTime;
        result.rootDir = user.rootDir;
        result.fullSetup = wizard->isFullSetup();
        for (const std::wstring& path : excluded)
            result.excludedPaths << QString::fromStdWString(path);
    } else if (wizard->getLoginUserId() > 0) {
        // A login that the wizard did not finish is not kept.
        TervioAPI::getInstance().backgroundLogin(0, QString(), QString());
    }
    // Cleared before the deletion, so isWizardRunning is already false while the wizard is being
    // destroyed.
    m_wizard = nullptr;
    delete wizard;
    return result;
}

bool WidgetLoginUi::isWizardRunning() const {
    return !m_wizard.isNull();
}

void WidgetLoginUi::raiseWizard() {
    // Does nothing when no wizard is running.
    if (m_wizard) {
        m_wizard->show();
        m_wizard->raise();
        m_wizard->activateWindow();
    }
}
