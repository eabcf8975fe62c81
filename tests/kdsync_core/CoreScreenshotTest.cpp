// Pictures of the windows that the running core opens (the preferences from the tray's entry, the
// about box), logged in against devcloud, for a person to look at. Runs only when KD_CORE_SHOTS
// names a folder to write them to (under Xvfb with QT_QPA_PLATFORM=xcb).

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>

#include "CoreFixture.h"
#include "kdsync/core/tray/CoreTray.h"
#include "kdsync/ui/CKdSettingDlg.h"
#include "kdsync/ui/kdaboutterviodlg.h"

namespace kdtest {
namespace {

QString shotsDir() {
    return qEnvironmentVariable("KD_CORE_SHOTS");
}

// What the display shows of the window (the widget's own rendering where the platform cannot
// grab the screen).
void save(QWidget& w, const QString& name) {
    // Pending paints and layouts settle first.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QPixmap shot;
    if (QScreen* screen = w.screen()) {
        shot = screen->grabWindow(w.winId());
    }
    if (shot.isNull() || shot.size().isEmpty()) {
        shot = w.grab();
    }
    ASSERT_FALSE(shot.isNull()) << name.toStdString();
    ASSERT_TRUE(shot.save(QDir(shotsDir()).filePath(name))) << name.toStdString();
}

TEST_F(CoreTest, ScreenshotsOfTheCoresWindows) {
    if (shotsDir().isEmpty()) {
        GTEST_SKIP() << "KD_CORE_SHOTS is not set";
    }
    QDir().mkpath(shotsDir());
    storeAlice();
    CKdCore& c = makeCore();
    const int result = runCore([&]() {
        c.tray()->action(CoreTray::ActSetting)->trigger();
        CKdSettingDlg* dlg = c.settingDlg();
        ASSERT_NE(dlg, nullptr);
        const char* names[] = {"general", "account", "network", "sync", "advanced"};
        for (int i = 0; i < dlg->tabs()->count() && i < 5; ++i) {
            dlg->tabs()->setCurrentIndex(i);
            save(*dlg, QStringLiteral("preferences_%1_%2.png").arg(i).arg(QLatin1String(names[i])));
        }
        dlg->cancelButton()->click();
        c.tray()->action(CoreTray::ActAbout)->trigger();
        ASSERT_NE(c.aboutDlg(), nullptr);
        save(*c.aboutDlg(), QStringLiteral("about.png"));
        c.onQuit();
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace kdtest
