#pragma once

// A logged-in API client against devcloud, its live-stream sink, a made-up screen and fakes of
// the display modes and of the questions to the user: the services of a screen-sharing show.

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <memory>
#include <vector>

#include "LiveStream.h"
#include "kdsync/screenshare/ScreenShareServices.h"
#include "kdsync/screenshare/SyntheticScreenSource.h"
#include "kdtvsdk_cmds/CmdFixture.h"

namespace sstest {

class FakeDisplayModes : public DisplayModeSwitcher {
public:
    QSize currentSize() override { return current; }
    Result setMode(int width, int height, int bits) override {
        calls << QStringLiteral("%1x%2x%3").arg(width).arg(height).arg(bits);
        if (!supported.contains(QSize(width, height)))
            return Result::Unsupported;
        current = QSize(width, height);
        return Result::Ok;
    }
    std::vector<DisplayMode> modes() override { return list; }

    QSize current{1920, 1080};
    QList<QSize> supported{QSize(1280, 720), QSize(1920, 1080)};
    std::vector<DisplayMode> list;
    QStringList calls;
};

class RecordingPrompter : public ScreenSharePrompter {
public:
    // Agrees at once (from the event loop, as a person's answer comes).
    void confirmReplace(QObject* context, Answer answered) override {
        calls << "replace";
        QMetaObject::invokeMethod(
            context, [answered] { answered(true); }, Qt::QueuedConnection);
    }
    void confirmWebShow(const QString&, const QString&, QObject* context, Answer answered) override {
        calls << "web";
        QMetaObject::invokeMethod(
            context, [answered] { answered(true); }, Qt::QueuedConnection);
    }
    void warnStreamFailed() override { calls << "warn"; }
    QStringList calls;
};

class ShowTest : public kdcmdtest::CmdTest {
protected:
    void SetUp() override {
        kdcmdtest::CmdTest::SetUp();
        const QString base = prepareSink(cloud);
        services.userId = kdcmdtest::kUserId;
        services.liveStreamPushBase = [base] { return base; };
        services.screens = screen->factory();
        services.displayModes = displayModes;
        services.prompter = prompter;
        services.webPollIntervalMs = 100;
    }

    QJsonObject demoState() { return cloud.control("GET", QStringLiteral("/_control/demo")).object(); }
    QJsonArray demos() { return demoState().value("demos").toArray(); }
    void setScreen(const QString& id, const QString& state) {
        int status = 0;
        cloud.control("POST", QStringLiteral("/_control/demo/screens"), {{"listenId", id}, {"state", state}},
                      &status);
        ASSERT_EQ(200, status);
    }

    std::shared_ptr<SyntheticScreen> screen = std::make_shared<SyntheticScreen>(320, 240);
    std::shared_ptr<FakeDisplayModes> displayModes = std::make_shared<FakeDisplayModes>();
    std::shared_ptr<RecordingPrompter> prompter = std::make_shared<RecordingPrompter>();
    ScreenShareServices services;
};

}  // namespace sstest
