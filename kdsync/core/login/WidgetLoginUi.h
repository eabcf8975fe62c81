#pragma once

// The login windows for a person at the desktop: the password re-check dialog and the login
// wizard.

#include <QPointer>

#include "kdsync/core/login/ILoginUi.h"

class LoginWizard;
class UiPrompter;

class KDSYNC_EXPORT WidgetLoginUi : public ILoginUi {
public:
    // Questions go through |prompter| (Qt's boxes when null); not owned.
    explicit WidgetLoginUi(UiPrompter* prompter = nullptr);
    ~WidgetLoginUi() override;

    ExamResult examUserIdentity(qint64 userId, const QString& account, LoginAccount& out) override;
    WizardResult runWizard(const std::vector<UserSettingInfo>& stored, const QString& defaultRoot) override;
    bool isWizardRunning() const override;
    void raiseWizard() override;

private:
    UiPrompter* m_prompter;
    QPointer<LoginWizard> m_wizard;
};
