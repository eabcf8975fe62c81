// The login windows as the application core runs them.
#include <QAbstractButton>
#include <QLineEdit>
#include <QPushButton>

#include "UiFixture.h"
#include "kdsync/core/login/WidgetLoginUi.h"
#include "kdsync/ui/LoginWizard.h"
#include "kdsync/ui/kdExamPassWordDlg.h"

namespace kdtest {
namespace {

// Drives the login wizard and the password check through real button clicks against devcloud, then
// checks what WidgetLoginUi returns to its caller. Each test queues its clicks with onNextModal
// before the blocking call, because that call returns only once the window has closed. The clicks
// therefore run inside the window's own event loop, and results are checked after it.
class WidgetLogin : public UiTest {
protected:
    // Borrows the base fixture's prompter, which is constructed before this member and destroyed
    // after it.
    WidgetLoginUi ui{&prompter};
};

TEST_F(WidgetLogin, WizardHandsBackTheLoginAndFolder) {
    const QString root = dir.path() + "Vantrel/";
    bool runningSeen = false;
    onNextModal<LoginWizard>([&](LoginWizard* w) {
        // Sampled here because the flag holds only while runWizard is on the stack; the check
        // after the call expects false.
        runningSeen = ui.isWizardRunning();
        auto* page = qobject_cast<AllLoginPage*>(w->currentPage());
        page->accountEdit()->setText("alice");
        page->passwordEdit()->setText("pw");
        w->button(QWizard::CommitButton)->click();
        // The commit click starts a login against devcloud, so the page changes only after the
        // reply; waitUntil keeps events running meanwhile.
        ASSERT_TRUE(waitUntil([&] { return w->currentId() == LoginWizard::Page_Dir; }));
        // Capped at ten clicks, so a page that refuses to advance fails the test instead of
        // looping forever.
        for (int i = 0; i < 10 && w->currentId() != LoginWizard::Page_Welcome; ++i)
            w->button(QWizard::NextButton)->click();
        w->button(QWizard::FinishButton)->click();
    });
    const ILoginUi::WizardResult r = ui.runWizard({}, root);
    EXPECT_TRUE(runningSeen);
    EXPECT_FALSE(ui.isWizardRunning());
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.login.userId, kAliceId);
    EXPECT_EQ(r.login.account, "alice");
    EXPECT_EQ(r.login.accessToken, cloud.tokens("alice").value("accessToken").toString());
    EXPECT_GT(r.login.loginTime, 0);
    EXPECT_EQ(r.rootDir, root);
    EXPECT_TRUE(r.fullSetup);
    EXPECT_TRUE(r.excludedPaths.isEmpty());
}

TEST_F(WidgetLogin, ClosedWizardKeepsNoLogin) {
    onNextModal<LoginWizard>([&](LoginWizard* w) {
        auto* page = qobject_cast<AllLoginPage*>(w->currentPage());
        page->accountEdit()->setText("alice");
        page->passwordEdit()->setText("pw");
        w->button(QWizard::CommitButton)->click();
        ASSERT_TRUE(waitUntil([&] { return w->currentId() == LoginWizard::Page_Dir; }));
        // Rejected only after the login has succeeded, so the user id of 0 checked below shows
        // that closing undoes a completed login.
        w->reject();
    });
    const ILoginUi::WizardResult r = ui.runWizard({}, dir.path() + "Vantrel/");
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(TervioAPI::getUserId(), 0);
}

TEST_F(WidgetLogin, PasswordCheckAnswers) {
    onNextModal<kdExamPassWordDlg>([&](kdExamPassWordDlg* d) {
        d->passwordEdit()->setText("pw");
        d->okButton()->click();
    });
    LoginAccount out;
    EXPECT_EQ(ui.examUserIdentity(kAliceId, "alice", out), ILoginUi::ExamAccepted);
    EXPECT_EQ(out.userId, kAliceId);
    EXPECT_EQ(out.accessToken, cloud.tokens("alice").value("accessToken").toString());

    // The two remaining answers send no password; out still holds the accepted login, so only the
    // return code is checked.
    onNextModal<kdExamPassWordDlg>([](kdExamPassWordDlg* d) { d->changeUserButton()->click(); });
    EXPECT_EQ(ui.examUserIdentity(kAliceId, "alice", out), ILoginUi::ExamChangeUser);
    onNextModal<kdExamPassWordDlg>([](kdExamPassWordDlg* d) { d->cancelButton()->click(); });
    EXPECT_EQ(ui.examUserIdentity(kAliceId, "alice", out), ILoginUi::ExamExit);
}

}  // namespace
}  // namespace kdtest
