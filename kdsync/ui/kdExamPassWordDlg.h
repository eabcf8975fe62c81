#pragma once

#include <QDialog>
#include <memory>

#include "kddb/DbRecords.h"
#include "kdsync/core/settings/CoreSettings.h"
#include "kdsync/kdsync_global.h"
#include "kdsync/ui/LoginRunner.h"

class QGridLayout;
class QLabel;
class QVBoxLayout;
class QLineEdit;
class QPushButton;
class UiPrompter;

// Asks the stored user for the password again. Accepted: the user's new tokens are in the global
// record. Rejected: "更改用户" (isChangeUser) or "退出"/the close button.
class KDSYNC_EXPORT kdExamPassWordDlg : public QDialog {
    Q_OBJECT
public:
    // |settings| is the core's global record (curUserID read, tokens written on success); |user|
    // the stored user's record (its account is shown and sent). Boxes go through |prompter| (Qt's
    // boxes when null).
    kdExamPassWordDlg(GlobalSettingInfo* settings, const UserSettingInfo* user,
                      UiPrompter* prompter = nullptr, QWidget* parent = nullptr);
    ~kdExamPassWordDlg() override;

    bool isChangeUser() const { return m_changeUser; }
    int failCount() const { return m_failCount; }
    bool isLoginRunning() const { return m_loginRunning; }
    QLineEdit* accountEdit() const { return m_accountEdit; }
    QLineEdit* passwordEdit() const { return m_passwordEdit; }
    QLineEdit* variCodeEdit() const { return m_variCodeEdit; }
    QPushButton* okButton() const { return m_okButton; }
    QPushButton* changeUserButton() const { return m_changeUserButton; }
    QPushButton* cancelButton() const { return m_cancelButton; }
    bool codeShown() const;

public slots:
    void onExitSlot();
    void onOkSlot();
    void changeUserToLoginSlot();
    void passwordEditSlot(const QString& text);
    void dealLoginStaff(const LoginOutcome& outcome);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void showVerificode(bool show);
    void updateOk();

    QLabel* m_headline;
    QLabel* m_accountLabel;
    QLineEdit* m_accountEdit;
    QLabel* m_passwordLabel;
    QLineEdit* m_passwordEdit;
    QLabel* m_variCodeLabel;
    QLineEdit* m_variCodeEdit;
    QLabel* m_refreshLabel;
    QLabel* m_imageLabel;
    QPushButton* m_changeUserButton;
    QPushButton* m_okButton;
    QPushButton* m_cancelButton;
    QGridLayout* m_fields;
    QVBoxLayout* m_box;
    GlobalSettingInfo* m_settings;
    const UserSettingInfo* m_user;
    UiPrompter* m_prompter;
    std::unique_ptr<UiPrompter> m_ownPrompter;
    bool m_changeUser = false;
    int m_failCount = 0;
    bool m_loginRunning = false;
};
