// The desktop tray icon wrapper and the core's request handlers.
#include <QMenu>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "kdsync/core/MyQuotaInfoHandler.h"
#include "kdsync/core/MySaveBehaviorHandler.h"
#include "kdsync/core/tray/QtTrayPresenter.h"
#include "kdsync/core/tray/TrayArtwork.h"

namespace {

// Drives the wrapper in both directions: setters are read back from the real QSystemTrayIcon, and
// that icon's signals are emitted by hand, so no desktop tray has to deliver a click.
TEST(QtTrayPresenter, ForwardsToTheSystemTrayIconAndBack) {
    QtTrayPresenter presenter;
    presenter.setToolTip(QStringLiteral("Tervio  1.3.3\n\n等待登入"));
    EXPECT_EQ(presenter.trayIcon().toolTip(), QStringLiteral("Tervio  1.3.3\n\n等待登入"));
    presenter.setIcon(QStringLiteral(":/kdsync/Resources/tray_syncing.png"));
    // Icons have no equality of their own, so both are drawn at size 32 and their images compared.
    EXPECT_EQ(presenter.trayIcon().icon().pixmap(32).toImage(),
              TrayArtwork::icon(QStringLiteral("tray_syncing.png")).pixmap(32).toImage());
    QMenu menu;
    presenter.setContextMenu(&menu);
    EXPECT_EQ(presenter.trayIcon().contextMenu(), &menu);
    // The menu is a local that dies before the presenter, so it is taken off first.
    presenter.setContextMenu(nullptr);

    QList<QSystemTrayIcon::ActivationReason> reasons;
    QObject::connect(&presenter, &ITrayPresenter::activated,
                     [&](QSystemTrayIcon::ActivationReason reason) { reasons << reason; });
    QSignalSpy clicked(&presenter, &ITrayPresenter::messageClicked);
    emit presenter.trayIcon().activated(QSystemTrayIcon::DoubleClick);
    emit presenter.trayIcon().messageClicked();
    EXPECT_EQ(reasons, QList<QSystemTrayIcon::ActivationReason>{QSystemTrayIcon::DoubleClick});
    EXPECT_EQ(clicked.count(), 1);
}

// Failure and success travel the same way: each call gives one signal, in the order of the calls.
TEST(QuotaHandler, ReportsTheResultThroughItsSignal) {
    MyQuotaInfoHandler handler(42, true);
    EXPECT_EQ(handler.tuid(), 42);
    EXPECT_EQ(handler.cmd(), 1800);
    QSignalSpy spy(&handler, &MyQuotaInfoHandler::quotaInfoSignal);
    handler.OnCallback(-7);
    handler.OnCallback(0);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[0][0].toInt(), -7);
    EXPECT_EQ(spy[1][0].toInt(), 0);
}

// The handler has nothing to report, so it is enough that a failed and a successful reply both
// pass quietly.
TEST(BehaviorHandler, KeepsTheUserAndIgnoresTheReply) {
    MySaveBehaviorHandler handler(42, UserBehaviorQuit);
    EXPECT_EQ(handler.tuid(), 42);
    EXPECT_EQ(handler.cmd(), 9200);
    handler.OnCallback(-1);
    handler.OnCallback(0);
}

}  // namespace
