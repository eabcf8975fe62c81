// The password re-check against devcloud.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "UiFixture.h"
#include "kdsync/ui/kdExamPassWordDlg.h"

namespace kdtest {
namespace {

// Starts with alice already logged in: the server has issued her tokens, and both |global| and
// TervioAPI hold them. The dialog is thus a second login on top of a running session, and the
// tests look at what it does to that session.
class ExamPassword : public UiTest {
protected:
    ExamPassword() {
        const QJsonObject tokens = cloud.issueTokens("alice");
        global.curUserID = kAliceId;
        // The second copy stays as it is, so a test can tell whether the dialog replaced the
        // tokens in |global|.
        global.accessToken = storedAccess = tokens.value("accessToken").toString();
        global.refreshToken = storedRefresh = tokens.value("refreshToken").toString();
        TervioAPI::getInstance().backgroundLogin(kAliceId, storedAccess, storedRefresh);
        user.userID = kAliceId;
        user.account = "alice";
    }
    kdExamPassWordDlg& make() {
        // The dialog gets the addresses of |global| and |user|, so a test that needs another
        // account sets it before this call. A second call replaces the dialog and with it the fail
        // count and the flags.
        dlg = std::make_unique<kdExamPassWordDlg>(&global, &user, &prompter);
        dlg->show();
        return *dlg;
    }
    // Types |password| and clicks "确定"; returns once the login has ended.
    void attempt(const QString& password, const QString& code = QString()) {
        dlg->passwordEdit()->setText(password);
        if (dlg->codeShown())
            dlg->variCodeEdit()->setText(code);
        ASSERT_TRUE(dlg->okButton()->isEnabled());
        dlg->okButton()->click();
        // The login may already be over when click() returns, so the locked button is checked only
        // while it runs.
        if (dlg->isLoginRunning()) {
            EXPECT_FALSE(dlg->okButton()->isEnabled());
            dlg->okButton()->click();  // ignored while the login runs
        }
        ASSERT_TRUE(waitUntil([&] { return !dlg->isLoginRunning(); }));
    }

    GlobalSettingInfo global;
    UserSettingInfo user;
    QString storedAccess;
    QString storedRefresh;
    // Declared last, so that it is destroyed before the settings it points to.
    std::unique_ptr<kdExamPassWordDlg> dlg;
};

TEST_F(ExamPassword, FormAndOkButton) {
    make();
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("密码安全验证"));
    EXPECT_EQ(dlg->size(), QSize(370, 158));
    EXPECT_EQ(dlg->accountEdit()->text(), "alice");
    EXPECT_TRUE(dlg->accountEdit()->isReadOnly());
    EXPECT_FALSE(dlg->codeShown());
    EXPECT_FALSE(dlg->okButton()->isEnabled());
    dlg->passwordEdit()->setText("x");
    EXPECT_TRUE(dlg->okButton()->isEnabled());
    dlg->passwordEdit()->clear();
    EXPECT_FALSE(dlg->okButton()->isEnabled());
}

// The account is only shown: what the user types at once goes into the password.
TEST_F(ExamPassword, OpensWithTheFocusOnThePassword) {
    make();
    dlg->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() != nullptr; }));
    EXPECT_EQ(QApplication::focusWidget(), dlg->passwordEdit());
    QTest::keyClicks(QApplication::focusWidget(), "pw");
    EXPECT_EQ(dlg->passwordEdit()->text(), "pw");
    EXPECT_EQ(dlg->accountEdit()->text(), "alice");
    EXPECT_TRUE(dlg->okButton()->isEnabled());
}

TEST_F(ExamPassword, SameUserIsAcceptedWithNewTokens) {
    make();
    attempt("pw");
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    // One request, even if attempt() clicked a second time while the login ran.
    EXPECT_EQ(oauthRequests(), 1);
    EXPECT_EQ(global.accessToken, cloud.tokens("alice").value("accessToken").toString());
    // The check is a real login and brings new tokens; those have to replace the stored ones, or
    // |global| would go on with the old pair.
    EXPECT_NE(global.accessToken, storedAccess);
    EXPECT_TRUE(prompter.prompts().isEmpty());
}

// The stored account now belongs to another user id: refused, nothing of the other login kept.
TEST_F(ExamPassword, OtherUserIsRefusedAndChangesNothing) {
    user.account = "bob";
    make();
    attempt("pw2");
    EXPECT_NE(dlg->result(), QDialog::Accepted);
    ASSERT_EQ(prompter.prompts().size(), 1);
    EXPECT_EQ(prompter.prompts()[0].kind, "warning");
    EXPECT_EQ(prompter.prompts()[0].title, QStringLiteral("验证失败"));
    // Not the text for a wrong password: what is refused here is the user who logged in.
    EXPECT_EQ(prompter.prompts()[0].text, QStringLiteral("账号信息错误"));
    EXPECT_EQ(global.accessToken, storedAccess);
    EXPECT_EQ(global.refreshToken, storedRefresh);
    EXPECT_EQ(TervioAPI::getUserId(), kAliceId);
    // Counts like a wrong password on the way to the verification code.
    EXPECT_EQ(dlg->failCount(), 1);
}

// The third failure brings up the code field, and the window grows from 158 to 200 in height for
// it. From then on a wrong code is caught before the login, so the fourth attempt leaves the
// number of requests at 3.
TEST_F(ExamPassword, ThirdFailureAsksForACode) {
    make();
    for (int i = 1; i <= 3; ++i) {
        attempt("wrong");
        EXPECT_EQ(dlg->codeShown(), i >= 3);
    }
    EXPECT_EQ(oauthRequests(), 3);
    EXPECT_EQ(dlg->size(), QSize(370, 200));
    EXPECT_EQ(prompter.prompts()[0].text, QStringLiteral("用户名或密码错误"));
    // The right code with a letter added is wrong whatever the picture shows.
    attempt("pw", issuedCode() + "X");
    EXPECT_EQ(oauthRequests(), 3);
    EXPECT_EQ(prompter.prompts().last().text, QStringLiteral("验证码不正确"));
    attempt("pw", issuedCode());
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
}

// Both buttons reject the dialog, so result() alone does not tell them apart; a caller has to ask
// isChangeUser() after a rejection.
TEST_F(ExamPassword, ChangeUserAndExitReject) {
    make();
    dlg->changeUserButton()->click();
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    EXPECT_TRUE(dlg->isChangeUser());
    make();
    dlg->cancelButton()->click();
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    EXPECT_FALSE(dlg->isChangeUser());
}

}  // namespace
}  // namespace kdtest
