// The screen-number dialog end to end: devcloud's show requests and live-stream sink, a made-up
// screen and display modes.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "ShowFixture.h"
#include "kdsync/screenshare/VNCControler.h"
#include "kdsync/screenshare/kdDeviceDlg.h"

namespace {

using sstest::sessionOf;
using sstest::waitFor;

class DeviceDialogTest : public sstest::ShowTest {
protected:
    void SetUp() override {
        sstest::ShowTest::SetUp();
        dialog = std::make_unique<kdDeviceDlg>(services);
    }
    void TearDown() override {
        dialog.reset();
        sstest::ShowTest::TearDown();
    }

    void enter(const QString& screenNumber, int returns = 1) {
        dialog->showDialog();
        ASSERT_TRUE(dialog->isVisible());
        QTest::keyClicks(dialog->input(), screenNumber);
        for (int i = 0; i < returns; ++i)
            QTest::keyClick(dialog->input(), Qt::Key_Return);
    }
    // The demo record of the dialog's stream (empty when none).
    QJsonObject demoOfStream() {
        for (const QJsonValue& d : demos()) {
            if (d.toObject().value("streamId").toString() == dialog->streamId())
                return d.toObject();
        }
        return QJsonObject();
    }
    bool tornDown() { return sessionOf(cloud, dialog->streamId()).value("teardownMs").toDouble() > 0; }

    std::unique_ptr<kdDeviceDlg> dialog;
};

TEST_F(DeviceDialogTest, AScreenNumberStartsTheShowAndTheStripEndsIt) {
    setScreen("5", "free");
    enter("5");
    EXPECT_EQ(QStringLiteral("正在连接..."), dialog->promptLabel()->text());
    ASSERT_TRUE(waitFor([&] { return dialog->strip()->isVisible(); }));
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(dialog->isStreaming());
    // The stream id is 128 random bits; the sink records it, the service shows it on screen 5.
    EXPECT_EQ(32, dialog->streamId().size());
    EXPECT_GT(sessionOf(cloud, dialog->streamId()).value("recordMs").toDouble(), 0);
    const QJsonObject demo = demoOfStream();
    EXPECT_EQ(QJsonArray{"5"}, demo.value("listeners").toArray());
    EXPECT_FALSE(demo.value("closed").toBool());
    EXPECT_EQ(QStringList{"1280x720x32"}, displayModes->calls);
    EXPECT_TRUE(dialog->displayModeSwitched());

    // Pressed again while streaming: the strip, not the dialog.
    dialog->showDialog();
    EXPECT_FALSE(dialog->isVisible());

    dialog->strip()->closeDemoButton()->click();
    ASSERT_TRUE(waitFor([&] { return tornDown() && !dialog->requestInFlight(); }));
    EXPECT_TRUE(demoOfStream().value("closed").toBool());
    EXPECT_FALSE(dialog->isStreaming());
    EXPECT_FALSE(dialog->strip()->isVisible());
    EXPECT_EQ((QStringList{"1280x720x32", "1920x1080x32"}), displayModes->calls);
}

struct ListenCase {
    const char* state;  // of screen 7; null: unknown
    const char* prompt;
};

TEST_F(DeviceDialogTest, RefusedScreensStopTheStreamAndCloseTheShow) {
    const ListenCase cases[] = {
        {nullptr, "屏幕号不存在"},
        {"expired", "屏幕号已失效"},
        {"occupied", "屏幕已被占用"},
    };
    for (const ListenCase& c : cases) {
        if (c.state)
            setScreen("7", c.state);
        displayModes->calls.clear();
        enter("7");
        ASSERT_TRUE(waitFor([&] { return dialog->promptLabel()->text() == QString::fromUtf8(c.prompt); }))
            << c.prompt;
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_FALSE(dialog->strip()->isVisible());
        EXPECT_FALSE(dialog->isStreaming());
        ASSERT_TRUE(waitFor([&] { return tornDown() && demoOfStream().value("closed").toBool(); }))
            << c.prompt;
        EXPECT_EQ((QStringList{"1280x720x32", "1920x1080x32"}), displayModes->calls);
        // Typing hides the message at once.
        QTest::keyClicks(dialog->input(), "1");
        EXPECT_TRUE(dialog->promptLabel()->isHidden());
        ASSERT_TRUE(waitFor([&] { return !dialog->requestInFlight(); }));
        cloud.control("POST", "/_control/demo/screens", {{"listenId", "7"}, {"remove", true}});
    }
}

TEST_F(DeviceDialogTest, AScreenShowingAnotherShowIsTakenOver) {
    setScreen("9", "busy");
    enter("9");
    ASSERT_TRUE(waitFor([&] { return dialog->strip()->isVisible(); }));
    EXPECT_EQ(QJsonArray{"9"}, demoOfStream().value("listeners").toArray());
    EXPECT_TRUE(dialog->isStreaming());
}

TEST_F(DeviceDialogTest, ReturnPressedTwiceCreatesOneShow) {
    setScreen("5", "free");
    enter("5", 2);
    QTest::keyClick(dialog->input(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return dialog->strip()->isVisible(); }));
    EXPECT_EQ(1, demos().size());
    EXPECT_EQ(1, sstest::sinkState(cloud).value("sessions").toArray().size());
}

TEST_F(DeviceDialogTest, AFailedCreateStopsTheStream) {
    cloud.addFault({{"command", 14000}, {"count", 1}, {"status", 500}});
    setScreen("5", "free");
    enter("5");
    ASSERT_TRUE(
        waitFor([&] { return dialog->promptLabel()->text() == QStringLiteral("服务器繁忙，请重试"); }));
    ASSERT_TRUE(waitFor([&] { return tornDown(); }));
    EXPECT_FALSE(dialog->isStreaming());
    EXPECT_TRUE(demos().isEmpty());
}

TEST_F(DeviceDialogTest, AnUnreachableStreamServerIsReported) {
    services.liveStreamPushBase = [] { return QStringLiteral("rtsp://tervio:x@127.0.0.1:1/live/"); };
    dialog = std::make_unique<kdDeviceDlg>(services);
    setScreen("5", "free");
    enter("5");
    ASSERT_TRUE(waitFor(
        [&] { return dialog->promptLabel()->text() == QStringLiteral("无法成功连接云演示服务，请重试"); }));
    EXPECT_FALSE(dialog->isStreaming());
    EXPECT_TRUE(demos().isEmpty());
    EXPECT_FALSE(dialog->displayModeSwitched());
}

TEST_F(DeviceDialogTest, OnlyDigitsAreTakenAndEscapeHides) {
    dialog->showDialog();
    QTest::keyClicks(dialog->input(), "12&a=%3");
    EXPECT_EQ(QStringLiteral("123"), dialog->input()->text());
    QTest::keyClicks(dialog->input(), QString(40, '9'));
    EXPECT_EQ(32, dialog->input()->text().size());
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(DeviceDialogTest, LogOffClosesARunningShowOnTheService) {
    setScreen("5", "free");
    enter("5");
    ASSERT_TRUE(waitFor([&] { return dialog->strip()->isVisible(); }));
    const QString streamId = dialog->streamId();
    dialog.reset();
    EXPECT_GT(sessionOf(cloud, streamId).value("teardownMs").toDouble(), 0);
    ASSERT_TRUE(waitFor([&] {
        for (const QJsonValue& d : demos()) {
            if (d.toObject().value("streamId").toString() == streamId)
                return d.toObject().value("closed").toBool();
        }
        return false;
    }));
}

}  // namespace

namespace {

using ControllerWithShowsTest = sstest::ShowTest;

TEST_F(ControllerWithShowsTest, OwnsTheDialogAndTheWebShow) {
    VNCControler controller(services);
    controller.startDemo(0, QString());
    auto* dialog = dynamic_cast<kdDeviceDlg*>(controller.dialog());
    ASSERT_NE(nullptr, dialog);
    EXPECT_TRUE(dialog->isVisible());
    dialog->hide();

    controller.startDemo(1, QStringLiteral("room=3"));
    EXPECT_EQ(QStringList{"web"}, prompter->calls);
    ASSERT_TRUE(sstest::waitFor([&] { return controller.webShowActive(); }));
    ASSERT_TRUE(sstest::waitFor([&] { return demoState().value("invites").toArray().size() == 1; }));
}

}  // namespace
