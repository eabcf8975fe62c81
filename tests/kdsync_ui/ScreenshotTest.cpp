// Pictures of the windows and of every wizard page for a person to look at. Runs only when
// KD_UI_SHOTS names a folder to write them to (scripts/screenshots.sh runs it under Xvfb).
#include <QAbstractButton>
#include <QDir>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QTreeView>
#include <atomic>
#include <boost/make_shared.hpp>

#include "UiFixture.h"
#include "kdsync/ui/CKdExcludeDlg.h"
#include "kdsync/ui/CKdSettingDlg.h"
#include "kdsync/ui/CheckableDirModel.h"
#include "kdsync/ui/DecorativeWidgets.h"
#include "kdsync/ui/LoginWizard.h"
#include "kdsync/ui/kdExamPassWordDlg.h"

namespace kdtest {
namespace {

// Drives the real windows into chosen states and writes one PNG per state, so the assertions
// mainly prove that the wanted state was reached and the person judges the look. The tests use the
// Screenshots fixture, which skips them when no folder is set, and save(), which lets a window
// settle before it is grabbed. Input is scripted through the widgets and through the prompter of
// UiTest, and logins and the folder move are waited for before the next step. File names carry the
// page or tab order, so the order of the clicks must match the order of the names.
QString shotsDir() {
    return qEnvironmentVariable("KD_UI_SHOTS");
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper: the
// calling test is marked as failed but goes on to its next picture.
void save(QWidget& w, const QString& name) {
    // The condition never holds, so the call spends its whole timeout instead of returning early.
    waitUntil([] { return false; }, 150);  // let pending paints and layouts settle
    const QPixmap shot = w.grab();
    ASSERT_FALSE(shot.isNull()) << name.toStdString();
    ASSERT_TRUE(shot.save(QDir(shotsDir()).filePath(name))) << name.toStdString();
}

class Screenshots : public UiTest {
protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so save() is not reached
    // with an empty folder name.
    void SetUp() override {
        if (shotsDir().isEmpty())
            GTEST_SKIP() << "KD_UI_SHOTS is not set";
        // Creates missing parents too and accepts an existing folder. The result is not checked
        // here; a folder that could not be made shows up as a failed write in save().
        QDir().mkpath(shotsDir());
    }
};

TEST_F(Screenshots, WizardPages) {
    std::vector<UserSettingInfo> stored;
    UserSettingInfo s;
    s.userID = kAliceId;
    s.account = "alice";
    s.rootDir = dir.path() + "Vantrel/";
    stored.push_back(s);
    std::vector<std::wstring> excluded;
    // The wizard gets pointers to stored and excluded, so both are declared before it and outlive
    // it.
    LoginWizard w(&stored, "/home/alice/Vantrel/", &excluded, &prompter, [](const QString&) { return true; });
    w.show();
    auto* login = qobject_cast<AllLoginPage*>(w.page(LoginWizard::Page_Login));
    save(w, "wizard_0_login.png");
    login->accountEdit()->setText("alice");
    login->passwordEdit()->setText("wrong");
    // Three refused logins bring up the code field. Waiting for Idle after each click keeps the
    // next attempt from starting while the last one is still running.
    for (int i = 0; i < 3; ++i) {
        w.button(QWizard::CommitButton)->click();
        ASSERT_TRUE(waitUntil([&] { return login->loginState() == AllLoginPage::Idle; }));
    }
    ASSERT_TRUE(login->codeShown());
    login->codeEdit()->setText(issuedCode());
    save(w, "wizard_0_login_code.png");
    login->passwordEdit()->setText("pw");
    w.button(QWizard::CommitButton)->click();
    // A successful login moves the wizard on by itself, so the test waits for the page instead of
    // pressing Next.
    ASSERT_TRUE(waitUntil([&] { return w.currentId() == LoginWizard::Page_Setting; }));
    save(w, "wizard_1_settings.png");
    // Chosen before the first Next; from here six clicks have to end on the welcome page.
    qobject_cast<SettingPage*>(w.currentPage())->restartButton()->setChecked(true);
    const char* names[] = {"wizard_2_folder.png",    "wizard_3_selective.png", "wizard_4_tutorial1.png",
                           "wizard_5_tutorial2.png", "wizard_6_tutorial3.png", "wizard_7_welcome.png"};
    for (const char* name : names) {
        // Clicked before saving, so the first name belongs to the page after the settings and each
        // name costs exactly one click.
        w.button(QWizard::NextButton)->click();
        if (w.currentId() == LoginWizard::Page_SelectiveSync)
            qobject_cast<SelectiveSyncPage*>(w.currentPage())->partButton()->setChecked(true);
        save(w, name);
    }
    // A page added to or dropped from this route would leave the wizard elsewhere after six clicks
    // and put pictures under the wrong names; this catches it.
    EXPECT_EQ(w.currentId(), LoginWizard::Page_Welcome);
}

TEST_F(Screenshots, SelectiveSyncDialog) {
    const std::wstring root = L"/home/alice/Vantrel/";
    FolderInfoVector folders;
    for (const wchar_t* rel :
         {L"Docs/", L"Docs/2024 年度报告/", L"Docs/Old/", L"Music/", L"Photos/", L"我的团队协作区/",
          L"我的团队协作区/研发部/", L"我的团队协作区/研发部/设计文档/"}) {
        auto f = boost::make_shared<FolderMetaInfo>();
        // Both parts end in a slash, so plain joining gives a full folder path such as
        // /home/alice/Vantrel/Docs/Old/.
        f->absPath = root + rel;
        folders.push_back(f);
    }
    // Gives the picture all three check states: Old and Music are unchecked, Docs is partial
    // because another child stays in, and Photos is checked.
    std::vector<std::wstring> excluded{root + L"Docs/Old/", root + L"Music/"};
    CKdExcludeDlg dlg(nullptr, root, &folders, &excluded);
    dlg.show();
    save(dlg, "selective_sync.png");
    dlg.showAllButton()->click();
    save(dlg, "selective_sync_expanded.png");
    // With folders excluded the button offers to select everything, so this click checks the whole
    // tree rather than clearing it.
    dlg.selectedButton()->click();
    save(dlg, "selective_sync_all_again.png");
}

TEST_F(Screenshots, PasswordCheck) {
    GlobalSettingInfo global;
    global.curUserID = kAliceId;
    UserSettingInfo user;
    user.userID = kAliceId;
    user.account = "alice@example.com";
    kdExamPassWordDlg dlg(&global, &user, &prompter);
    dlg.show();
    save(dlg, "password_check.png");
    for (int i = 0; i < 3; ++i) {
        // Filled in again for each round, so an attempt does not depend on what the dialog left in
        // the field.
        dlg.passwordEdit()->setText("wrong");
        dlg.okButton()->click();
        ASSERT_TRUE(waitUntil([&] { return !dlg.isLoginRunning(); }));
    }
    ASSERT_TRUE(dlg.codeShown());
    save(dlg, "password_check_code.png");
}

TEST_F(Screenshots, DecorativeWidgets) {
    // Declared before its children on the stack: they are destroyed first and detach themselves,
    // so the parent does not try to delete them.
    QWidget w;
    w.resize(360, 160);
    w.setStyleSheet("background: white");
    MoveFrame frame(&w);
    frame.setGeometry(20, 20, 120, 80);
    kdCustBkgrounLabel label(&w);
    label.setGeometry(160, 20, 180, 36);
    label.setStyleSheet("color: white; background: transparent");
    label.setDisplayText(QStringLiteral("桌面共享：张三的电脑正在演示"));
    kdLineEdit edit(&w);
    edit.setGeometry(160, 80, 180, 24);
    edit.setPlaceholderText(QStringLiteral("请输入验证码"));
    w.show();
    // Keyboard focus takes effect only in the active window, hence activation before setFocus().
    QApplication::setActiveWindow(&w);
    edit.setFocus();
    save(w, "decorative_widgets.png");
}

// The move's progress window, caught while the copy waits for the picture to be taken.
TEST_F(Screenshots, MoveProgress) {
    const QString oldRoot = dir.path() + "a/Vantrel/";
    dir.write("a/Vantrel/one.bin", QByteArray(3 * 1024 * 1024, 'x'));
    QDir().mkpath(dir.path() + "b");
    GlobalSettingInfo global;
    UserSettingInfo user;
    user.userID = kAliceId;
    user.rootDir = oldRoot;
    LoginUserRecord record;
    class NoLimiter : public SpeedLimiter {
        void install(int, int) override {}
        void remove() override {}
    } limiter;
    SettingDlgServices services;
    services.prompter = &prompter;
    services.limiter = &limiter;
    services.computerName = [] { return QStringLiteral("desk-01"); };
    services.fixedDisk = [](const QString&) { return true; };
    CKdSettingDlg dlg(nullptr, &global, &user, &record, services);
    dlg.show();
    // Set by the window callback and read by the copy hook, which may run on different threads.
    std::atomic<bool> shot{false};
    dlg.setMoveHooks({[](const QString&, const QString&) { return false; },
                      [&](const QString&, qint64 offset) {
                          // Halfway through, the copy waits (at most a while) for the picture.
                          for (int i = 0; offset > 0 && !shot.load() && i < 500; ++i)
                              QThread::msleep(10);
                          return 0;
                      },
                      {}});
    prompter.addFolder(dir.path() + "b");
    dlg.moveSyncPathBtn()->click();
    // Registered before the move starts, because the call below returns only when the move is
    // over.
    onNextModal<QProgressDialog>([&](QProgressDialog* progress) {
        waitUntil([&] { return progress->value() > 0; }, 3000);
        save(*progress, "move_progress.png");
        shot.store(true);
    });
    dlg.readyForMovingRootDirSlot();
    // Proves that the callback met the progress window; the path check then shows that the move
    // finished and kept the folder's own name under b.
    EXPECT_TRUE(shot.load());
    EXPECT_EQ(user.rootDir, dir.path() + "b/Vantrel/");
}

TEST_F(Screenshots, Preferences) {
    GlobalSettingInfo global;
    global.VNCHotKey = "Shift+Ctrl+F6";
    UserSettingInfo user;
    user.userID = kAliceId;
    user.account = "alice@example.com";
    user.rootDir = "/home/alice/Vantrel/";
    user.isProxy = true;
    user.proxyType = 1;
    user.proxyHost = "192.168.100.200";
    user.proxyPort = 8080;
    user.proxyUser = "alice";
    user.isLimitSpeed = true;
    // The largest value that still fits an int once turned into bytes: 2097151 * 1024 =
    // 2147482624.
    user.maxUploadSpeed = 2097151;
    user.maxDownloadSpeed = 1024;
    LoginUserRecord record;
    record.features = QStringLiteral("爱丽丝");
    class NoLimiter : public SpeedLimiter {
        void install(int, int) override {}
        void remove() override {}
    } limiter;
    SettingDlgServices services;
    services.prompter = &prompter;
    services.limiter = &limiter;
    services.computerName = [] { return QStringLiteral("desk-01"); };
    CKdSettingDlg dlg(nullptr, &global, &user, &record, services);
    dlg.show();
    const char* names[] = {"preferences_0_general.png", "preferences_1_account.png",
                           "preferences_2_network.png", "preferences_3_sync.png",
                           "preferences_4_advanced.png"};
    // The index picks both the tab and the file name, so the bound and the names must change
    // together with the tabs.
    for (int i = 0; i < 5; ++i) {
        dlg.tabs()->setCurrentIndex(i);
        save(dlg, names[i]);
    }
}

}  // namespace
}  // namespace kdtest
