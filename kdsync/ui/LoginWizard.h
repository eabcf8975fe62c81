#pragma once

// The login and first-run wizard: account and password (and, after repeated failures, a
// verification code), then either the user's previous settings or the sync folder and the
// folders to sync, a short tutorial and a welcome page.

#include <QWizard>
#include <QWizardPage>
#include <memory>
#include <string>
#include <vector>

#include "kddb/DbRecords.h"
#include "kdsync/kdsync_global.h"
#include "kdsync/ui/LocalDisk.h"
#include "kdsync/ui/LoginRunner.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTextEdit;
class UiPrompter;
class LoginWizard;

// Page 0: account, password, verification code; runs the login. A commit page.
class KDSYNC_EXPORT AllLoginPage : public QWizardPage {
    Q_OBJECT
public:
    enum LoginState { Idle = 0, Running = 1, Failed = 2, Succeeded = 3 };

    explicit AllLoginPage(LoginWizard* wizard);

    void initializePage() override;
    bool validatePage() override;
    bool isComplete() const override;
    int nextId() const override;

    int loginState() const { return m_loginState; }
    int failCount() const { return m_failCount; }
    bool codeShown() const;
    QLineEdit* accountEdit() const { return m_accountEdit; }
    QLineEdit* passwordEdit() const { return m_passwordEdit; }
    QLineEdit* codeEdit() const { return m_codeEdit; }
    // Fetches a new picture of the verification code and shows the code's widgets.
    void refreshVerificode();

signals:
    void imitateClicked();

public slots:
    void dealLoginStaff(const LoginOutcome& outcome);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool checkVerificode();
    void setCodeVisible(bool visible);

    LoginWizard* m_wizard;
    QLabel* m_accountLabel;
    QLabel* m_passwordLabel;
    QLineEdit* m_accountEdit;
    QLineEdit* m_passwordEdit;
    QLineEdit* m_codeEdit;
    QLabel* m_codeLabel;
    QLabel* m_refreshLabel;
    QLabel* m_pictureLabel;
    int m_loginState = Idle;
    int m_failCount = 0;
};

// Page 1: keep this user's previous settings, or start over.
class KDSYNC_EXPORT SettingPage : public QWizardPage {
    Q_OBJECT
public:
    explicit SettingPage(LoginWizard* wizard);
    void initializePage() override;
    int nextId() const override;
    QRadioButton* keepButton() const { return m_keepButton; }
    QRadioButton* restartButton() const { return m_restartButton; }

private:
    LoginWizard* m_wizard;
    QTextEdit* m_text;
    QRadioButton* m_keepButton;
    QRadioButton* m_restartButton;
};

// Page 2: the sync folder.
class KDSYNC_EXPORT DirPage : public QWizardPage {
    Q_OBJECT
public:
    explicit DirPage(LoginWizard* wizard);
    void initializePage() override;
    bool validatePage() override;
    QLineEdit* dirEdit() const { return m_dirEdit; }
    QPushButton* chooseButton() const { return m_chooseButton; }

public slots:
    void chooseDirButtonClicked();

private:
    // Why |path| cannot be the sync folder of the account logged in; empty when it can.
    QString folderProblem(const QString& path) const;

    LoginWizard* m_wizard;
    QLabel* m_label;
    QLineEdit* m_dirEdit;
    QPushButton* m_chooseButton;
    bool m_mergeConfirmed = false;
};

// Page 3: all folders or only chosen ones.
class KDSYNC_EXPORT SelectiveSyncPage : public QWizardPage {
    Q_OBJECT
public:
    explicit SelectiveSyncPage(LoginWizard* wizard);
    void initializePage() override;
    QRadioButton* allButton() const { return m_allButton; }
    QRadioButton* partButton() const { return m_partButton; }
    QPushButton* chooseButton() const { return m_chooseButton; }

public slots:
    void OnSelSyncToggledSlot(bool checked);
    void OnChooseSelSyncClicked(bool checked);

private:
    LoginWizard* m_wizard;
    QRadioButton* m_allButton;
    QRadioButton* m_partButton;
    QPushButton* m_chooseButton;
    bool m_selective = false;
};

// Pages 4 to 7: pictures only.
class KDSYNC_EXPORT LocationPage : public QWizardPage {
    Q_OBJECT
};
class KDSYNC_EXPORT NetPage : public QWizardPage {
    Q_OBJECT
};
class KDSYNC_EXPORT StatusPage : public QWizardPage {
    Q_OBJECT
};
class KDSYNC_EXPORT WelcomePage : public QWizardPage {
    Q_OBJECT
};

class KDSYNC_EXPORT LoginWizard : public QWizard {
    Q_OBJECT
public:
    enum PageId {
        Page_Login = 0,
        Page_Setting,
        Page_Dir,
        Page_SelectiveSync,
        Page_Location,
        Page_Net,
        Page_Status,
        Page_Welcome
    };
    static constexpr int kMaxRootLength = 59;

    // |savedSettings| and |excludedPaths| belong to the caller and outlive the wizard.
    // |defaultSyncDir| is the suggested sync folder. Questions go through |prompter| (Qt's
    // boxes when null), the disk check through |fixedDisk| (isFixedLocalDisk when empty).
    LoginWizard(const std::vector<UserSettingInfo>* savedSettings, const QString& defaultSyncDir,
                std::vector<std::wstring>* excludedPaths, UiPrompter* prompter = nullptr,
                FixedDiskPredicate fixedDisk = FixedDiskPredicate());
    ~LoginWizard() override;

    void getLoginAccount(qint64& userId, QString& accessToken, QString& refreshToken) const;
    void getUserSettingInfo(UserSettingInfo& out) const;
    void getUserInfo(LoginUserRecord& out) const;
    bool isFullSetup() const { return m_fullSetup; }

    void setLoginResult(const QString& userName, const QString& features, qint64 userId,
                        const QString& accessToken, const QString& refreshToken);
    bool hasSavedSetting() const;
    // The stored sync folder of the logged-in user; empty when none.
    QString savedRootDir() const;
    QString getSyncDir() const { return m_syncDir; }
    void setSyncDir(const QString& dir) { m_syncDir = dir; }
    qint64 getLoginUserId() const { return m_loginUserId; }
    std::vector<std::wstring>* getExclusionList() const { return m_excludedPaths; }
    // The sync folder under which the exclusion list was chosen; accept() moves the list to the
    // folder finally chosen.
    void setExclusionRoot(const QString& root) { m_exclusionRoot = root; }
    void setFullSetup(bool full) { m_fullSetup = full; }
    UiPrompter& prompter() const { return *m_prompter; }
    bool isFixedDisk(const QString& path) const { return m_fixedDisk(path); }

    // path + '/' + name, with the separator the path uses ('/' when it holds one, else '\').
    static QString appendPathPart(const QString& path, const QString& name);

    void accept() override;

public slots:
    void pageCustomized(int id);
    void skipClicked(int which);

private:
    const std::vector<UserSettingInfo>* m_savedSettings;
    QString m_userName;
    QString m_features;
    QString m_accessToken;
    QString m_refreshToken;
    qint64 m_loginUserId = 0;
    QString m_syncDir;
    std::vector<std::wstring>* m_excludedPaths;
    QString m_exclusionRoot;
    bool m_fullSetup = true;
    UiPrompter* m_prompter;
    std::unique_ptr<UiPrompter> m_ownPrompter;
    FixedDiskPredicate m_fixedDisk;
    QString m_picture;
};
