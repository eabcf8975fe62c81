// The notification-area icon and its menu, reached with the mouse and the keyboard as a person
// does.

#include "DesktopFixture.h"

namespace kdtest {
namespace {

using TrayMenuTest = DesktopTest;

TEST_F(TrayMenuTest, MenuEntriesAreReachableFromTheIcon) {
    putText("/docs/readme.txt", "from the service");
    QProcess& client = startAndLoginThroughWizard();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitSynced()) << client.readAll().toStdString();

    XWindowInfo icon;
    ASSERT_TRUE(waitUntil([&]() { return desktop.trayIcon("tervio", &icon); }))
        << "no icon in the notification area";
    screenshot("tray-icon", &icon);
    // A right click opens the menu; Up from its end reaches "关于云盘" above "退出云盘".
    click(icon.rect.center().x(), icon.rect.center().y(), 3);
    ASSERT_TRUE(waitUntil([&]() { return !desktop.popups("tervio").empty(); })) << "no menu";
    const XWindowInfo menu = desktop.popups("tervio").front();
    screenshot("tray-menu", &menu);
    key("Up Up");
    screenshot("tray-menu-about");
    key("Return");
    const XWindowInfo about = waitWindow(QStringLiteral("^关于Tervio$"));
    ASSERT_NE(about.id, 0u);
    screenshot("about", &about);
    ASSERT_TRUE(activate(about));
    key("Escape");
    ASSERT_TRUE(waitWindowGone(QStringLiteral("^关于Tervio$")));

    // Seven entries up, the quota: its sub-menu asks the service for the quota once shown.
    const qint64 quotaAsked = cloud.counters().value("byCommand").toObject().value("1800").toInt();
    click(icon.rect.center().x(), icon.rect.center().y(), 3);
    ASSERT_TRUE(waitUntil([&]() { return !desktop.popups("tervio").empty(); })) << "no menu";
    key("Up Up Up Up Up Up Up");
    key("Right");
    EXPECT_TRUE(waitUntil([&]() {
        return cloud.counters().value("byCommand").toObject().value("1800").toInt() > quotaAsked;
    })) << "the quota entry asked nothing";
    screenshot("tray-menu-quota");
    key("Escape Escape");
    ASSERT_TRUE(waitUntil([&]() { return desktop.popups("tervio").empty(); }));

    // The last entry ends the client.
    click(icon.rect.center().x(), icon.rect.center().y(), 3);
    ASSERT_TRUE(waitUntil([&]() { return !desktop.popups("tervio").empty(); })) << "no menu";
    key("Up");
    key("Return");
    ASSERT_TRUE(client.waitForFinished(300000)) << "the quit entry did not end the client";
    EXPECT_EQ(client.exitCode(), 0);
}

}  // namespace
}  // namespace kdtest
