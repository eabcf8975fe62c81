// Wrong passwords in the wizard: each failure is told in a box; from the third on a verification
// code is asked for and checked before the service sees the next attempt.

#include <QJsonObject>

#include "DesktopFixture.h"

namespace kdtest {
namespace {

const QString kFailedBox = QStringLiteral("^登录失败$");

class LoginLadderTest : public DesktopTest {
protected:
    QJsonObject verificode() { return cloud.control("GET", "/_control/verificode").object(); }

    // Closes the box "登录失败" that a failed attempt opened.
    void closeFailureBox(const QString& name) {
        const XWindowInfo box = waitWindow(kFailedBox);
        ASSERT_NE(box.id, 0u) << name.toStdString();
        screenshot(name, &box);
        ASSERT_TRUE(activate(box));
        key("Return");
        ASSERT_TRUE(waitWindowGone(kFailedBox));
    }
};

TEST_F(LoginLadderTest, WrongPasswordsLeadToTheVerificationCode) {
    cloud.control("POST", "/_control/verificode", QJsonObject{{"code", "K7Q2"}});
    QProcess& client = startClient();
    const XWindowInfo wizard = waitWindow(kWizardTitle);
    ASSERT_NE(wizard.id, 0u) << client.readAll().toStdString();

    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (attempt == 1) {
            enterLogin(wizard, "alice", QStringLiteral("wrong-%1").arg(attempt));
        } else {
            retypePassword(wizard, QStringLiteral("wrong-%1").arg(attempt));
        }
        ASSERT_TRUE(waitUntil([&]() { return counter("passwordGrants") >= attempt; }));
        ASSERT_NO_FATAL_FAILURE(closeFailureBox(QStringLiteral("failed-%1").arg(attempt)));
        if (attempt < 3) {
            // The first two failures need no code.
            EXPECT_EQ(verificode().value("pictures").toInt(), 0) << attempt;
        }
    }
    // From the third failure on: a picture is fetched and shown.
    ASSERT_TRUE(waitUntil([&]() { return verificode().value("pictures").toInt() >= 1; }));
    screenshot("code-asked", &wizard);

    // A wrong code: told, a new picture, and the service sees no login.
    ASSERT_TRUE(activate(wizard));
    key("ctrl+a");
    typeText("secret-pw");
    key("Tab");
    typeText("XXXX");
    key("Return");
    const XWindowInfo wrongCode = waitWindow(kFailedBox);
    ASSERT_NE(wrongCode.id, 0u);
    screenshot("wrong-code", &wrongCode);
    ASSERT_TRUE(activate(wrongCode));
    key("Return");
    ASSERT_TRUE(waitWindowGone(kFailedBox));
    EXPECT_TRUE(waitUntil([&]() { return verificode().value("pictures").toInt() >= 2; }));
    EXPECT_EQ(counter("passwordGrants"), 3);

    // The right code and password: logged in, on to the folder page.
    ASSERT_TRUE(activate(wizard));
    key("ctrl+a");
    typeText("K7Q2");
    screenshot("right-code", &wizard);
    key("Return");
    EXPECT_TRUE(waitWizardPage(2)) << "the right code and password did not log in";
    EXPECT_EQ(counter("passwordGrants"), 4);
    screenshot("logged-in", &wizard);
}

}  // namespace
}  // namespace kdtest
