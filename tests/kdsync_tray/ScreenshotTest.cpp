// Pictures of the tray's windows, menus and icons for a person to look at. Runs only when
// KD_TRAY_SHOTS names a folder to write them to.
#include <QDir>
#include <QMessageBox>
#include <QPainter>

#include "TraySupport.h"
#include "kdsync/core/Menu.h"
#include "kdsync/core/tray/TrayArtwork.h"
#include "kdsync/ui/kdRootDirDeletedNotify.h"
#include "kdsync/ui/kdaboutterviodlg.h"

namespace {

// The variable is read again on each call. Unset and set to nothing both give an empty string, and
// SetUp takes either as a request to skip.
QString shotsDir() {
    return qEnvironmentVariable("KD_TRAY_SHOTS");
}

// grab() renders the widget into a pixmap, so other windows on the desktop don't get into the
// picture. A failed ASSERT returns from this helper only, so the caller still goes on to hide its
// widget.
void save(QWidget& w, const QString& name) {
    const QPixmap shot = w.grab();
    ASSERT_FALSE(shot.isNull()) << name.toStdString();
    ASSERT_TRUE(shot.save(QDir(shotsDir()).filePath(name))) << name.toStdString();
}

// popup() returns at once, where exec() would block until the menu closed. The picture is taken
// only after the menu reports itself visible.
void saveMenu(QMenu* menu, const QString& name) {
    menu->popup(QPoint(20, 20));
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }));
    save(*menu, name);
    menu->hide();
}

class Screenshots : public TrayFixture {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so neither the folder nor the base fixture is set up, and
        // the test body doesn't run.
        if (shotsDir().isEmpty())
            GTEST_SKIP() << "KD_TRAY_SHOTS is not set";
        QDir().mkpath(shotsDir());
        TrayFixture::SetUp();
    }
};

TEST_F(Screenshots, IconSheet) {
    const QStringList names = TrayArtwork::names();
    const int cell = 150;
    const int columns = 6;
    // Rounds up so that a partly filled last row gets its space: 13 names give (13 + 5) / 6 = 3
    // rows.
    const int rows = (names.size() + columns - 1) / columns;
    QPixmap sheet(columns * cell, rows * cell);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    for (int i = 0; i < names.size(); ++i) {
        // Fills the sheet row by row. Index 8 lands in column 2 of row 1, at (300, 150).
        const QPoint at((i % columns) * cell, (i / columns) * cell);
        // The four sizes must not overlap within a cell: 64 pixels span x 10 to 74, 32 span 84 to
        // 116, and below it 22 span 84 to 106 and 16 span 112 to 128. The name goes underneath,
        // from y 90.
        p.drawPixmap(at + QPoint(10, 10), TrayArtwork::pixmap(names[i], 64));
        p.drawPixmap(at + QPoint(84, 10), TrayArtwork::pixmap(names[i], 32));
        p.drawPixmap(at + QPoint(84, 50), TrayArtwork::pixmap(names[i], 22));
        p.drawPixmap(at + QPoint(112, 50), TrayArtwork::pixmap(names[i], 16));
        p.setPen(Qt::black);
        p.drawText(QRect(at + QPoint(0, 90), QSize(cell, 30)), Qt::AlignCenter, names[i]);
    }
    // The tray states on a dark panel, at panel sizes.
    p.end();
    ASSERT_TRUE(sheet.save(QDir(shotsDir()).filePath("icons.png")));

    const QStringList tray = {"tray_logout.png", "tray_syncing.png", "tray_syncing2.png", "tray_warning.png",
                              "tray_error.png",  "tray_pause.png",   "tray_syncdone.png"};
    // Each state takes a 40 pixel column after a left margin of 10, so seven states make 290
    // pixels.
    QPixmap panel(tray.size() * 40 + 10, 80);
    panel.fill(QColor(0x2B, 0x2B, 0x2B));
    QPainter q(&panel);
    for (int i = 0; i < tray.size(); ++i) {
        // The small icon starts 4 pixels further right so that both are centred on one line: 10 +
        // 12 and 14 + 8 are both 22.
        q.drawPixmap(10 + i * 40, 8, TrayArtwork::pixmap(tray[i], 24));
        q.drawPixmap(14 + i * 40, 50, TrayArtwork::pixmap(tray[i], 16));
    }
    // Painting has to end before the pixmap is saved, as with the first sheet.
    q.end();
    ASSERT_TRUE(panel.save(QDir(shotsDir()).filePath("tray_panel.png")));
}

TEST_F(Screenshots, Menus) {
    host.storedUser = true;
    build();
    saveMenu(tray->trayMenu(), "menu_loggedoff.png");
    emit tray->loginSuccess();
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StateSyncing; }));
    tray->showLoggedInEntries();
    // Opening the menu refills the recent files sub-menu with its placeholder, which the last
    // picture of this test shows.
    icon->fireActivated(QSystemTrayIcon::Context);
    saveMenu(tray->trayMenu(), "menu_syncing.png");
    tray->onPauseClicked();
    saveMenu(tray->trayMenu(), "menu_paused.png");
    saveMenu(tray->helpMenu(), "menu_help.png");
    // Each update replaces the entries of the same sub-menu, so its picture has to be taken before
    // the next update.
    tray->onUpdateTraySubMenuSlot(TraySmbBoth);
    saveMenu(tray->smbMenu(), "menu_smb_both.png");
    tray->onUpdateTraySubMenuSlot(TraySmbUnreachable);
    saveMenu(tray->smbMenu(), "menu_smb_unreachable.png");
    tray->onUpdateTraySubMenuSlot(TraySmbGroupOnly);
    saveMenu(tray->smbMenu(), "menu_smb_group.png");
    saveMenu(tray->recentFilesMenu(), "menu_recent_none.png");
}

TEST_F(Screenshots, Dialogs) {
    kdaboutterviodlg about(QUrl(QStringLiteral("https://www.tervio.example/")),
                           QUrl(QStringLiteral("https://www.tervio.example/terms")));
    about.show();
    ASSERT_TRUE(waitFor([&] { return about.isVisible(); }));
    save(about, "about.png");
    about.hide();

    // The path holds a tag, an entity and Chinese characters, so the picture shows whether text
    // that looks like markup is displayed literally.
    kdRootDirDeletedNotify notice(QStringLiteral("/home/user/<b>&amp;Tervio 数据/"));
    notice.show();
    ASSERT_TRUE(waitFor([&] { return notice.isVisible(); }));
    save(notice, "rootdir_deleted.png");
    notice.hide();

    // A long path with few places to break shows how the window copes with its width.
    kdRootDirDeletedNotify longNotice(
        QStringLiteral("/home/user/Documents/Projects/公司资料/部门共享/Tervio 同步目录/"));
    longNotice.show();
    ASSERT_TRUE(waitFor([&] { return longNotice.isVisible(); }));
    save(longNotice, "rootdir_deleted_long.png");
    longNotice.hide();

    QMessageBox box;
    box.setWindowTitle(QStringLiteral("提交反馈"));
    // The message box detects the format by itself, and the leading tag makes it treat the text as
    // rich text, so the breaks come from the br tags.
    box.setText(QStringLiteral(
        "<B>当前无法正常使用？</B><br/><br/>您可以向“Tervio”工作人员提交本地的运行日志文件，这不"
        "<br>会涉及您的私人文件。<br/><br/>工作人员会尽快定位问题，并与您取得联系。确定提交吗？"));
    box.addButton(QStringLiteral("提交"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.show();
    ASSERT_TRUE(waitFor([&] { return box.isVisible(); }));
    save(box, "question_box.png");
    box.hide();
}

}  // namespace
