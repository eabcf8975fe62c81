// Pictures of every screen-sharing window for a person to look at. Runs only when
// KD_SCREENSHOT_DIR names a folder, on a real X display (xvfb-run with QT_QPA_PLATFORM=xcb).

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

#include "kdsync/screenshare/ScreenShareServices.h"
#include "kdsync/screenshare/SyntheticScreenSource.h"
#include "kdsync/screenshare/kdDeviceContrStrip.h"
#include "kdsync/screenshare/kdDeviceDlg.h"

namespace {

QString shotDir() {
    return qEnvironmentVariable("KD_SCREENSHOT_DIR");
}

void shoot(const QString& name) {
    QTest::qWait(400);
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    ASSERT_FALSE(screen.isNull());
    ASSERT_TRUE(screen.save(QDir(shotDir()).filePath(name + ".png")));
}

// Shoots the question box that |open| shows (it does not wait for an answer), then closes it.
void shootBox(const QString& name, const std::function<void()>& open) {
    open();
    shoot(name);
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->property(MessageBoxPrompter::kQuestionBoxProperty).toBool() && w->isVisible())
            w->close();
    }
}

// Something on the desktop behind the windows, so that the blur shows.
class Desktop : public QWidget {
public:
    Desktop() {
        auto* layout = new QVBoxLayout(this);
        for (const char* text : {"季度报告 2026", "项目进度：85%", "Tervio 云盘 — 同步完成"}) {
            auto* label = new QLabel(QString::fromUtf8(text), this);
            label->setStyleSheet("font-size: 40px; color: #1a3c6e; background: #ffd75e; padding: 12px;");
            layout->addWidget(label);
        }
        setStyleSheet("background: #e8eef7;");
        setGeometry(QGuiApplication::primaryScreen()->geometry());
    }
};

TEST(Screenshots, EachWindow) {
    if (shotDir().isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "set KD_SCREENSHOT_DIR and run on an X display";
    QDir().mkpath(shotDir());
    Desktop desktop;
    desktop.show();
    QTest::qWait(300);

    ScreenShareServices services;
    services.userId = 1001;
    services.screens = std::make_shared<SyntheticScreen>(320, 240)->factory();
    kdDeviceDlg dialog(services);
    dialog.showDialog();
    shoot("device_dialog");
    QTest::keyClicks(dialog.input(), "12345");
    dialog.onMediaShowReturnSlot(-1, QStringLiteral("屏幕号不存在"));
    shoot("device_dialog_prompt");
    dialog.hide();

    kdDeviceContrStrip strip;
    strip.showStrip();
    QSignalSpy slid(strip.animation(), &QPropertyAnimation::finished);
    slid.wait(5000);
    shoot("strip");
    QCursor::setPos(0, 0);
    strip.onHalfHideSlot();
    QSignalSpy tucked(strip.animation(), &QPropertyAnimation::finished);
    tucked.wait(5000);
    shoot("strip_tucked");
    strip.hide();

    MessageBoxPrompter prompter;
    shootBox("question_replace", [&] { prompter.confirmReplace(&desktop, [](bool) {}); });
    shootBox("question_web_show", [&] {
        prompter.confirmWebShow(QStringLiteral("room: 12\ntitle: 周会演示"),
                                QStringLiteral("主屏幕 (1280×720)"), &desktop, [](bool) {});
    });
    shootBox("warning_stream_failed", [&] { prompter.warnStreamFailed(); });
}

}  // namespace
