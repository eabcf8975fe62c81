// The tray menu: entries, order, groups, sub-menus and the icon's clicks.
#include <QSignalSpy>

#include "TraySupport.h"
#include "kdsync/core/Menu.h"
#include "kdsync/core/tray/TrayArtwork.h"

namespace {

// Checks the structure right after the build, including entries that are hidden at that moment.
// Login, pause and resume therefore stand in one list, although they are not shown together.
TEST_F(TrayFixture, MenuHoldsTheEntriesInOrderWithOpenFolderAsDefault) {
    build();
    EXPECT_EQ(icon->contextMenu(), tray->trayMenu());
    const QStringList expected = {"登录",
                                  "打开云盘",
                                  "转到云盘主页",
                                  "-",
                                  "云硬盘",
                                  "云演示",
                                  "-",
                                  "最近同步的文件",
                                  "容量查看",
                                  "-",
                                  "立即同步一次",
                                  "暂停同步",
                                  "继续同步",
                                  "-",
                                  "偏好设置",
                                  "帮助中心",
                                  "关于云盘",
                                  "-",
                                  "-",
                                  "退出云盘"};
    EXPECT_EQ(texts(tray->trayMenu()), expected);
    EXPECT_EQ(tray->trayMenu()->defaultAction(), tray->action(CoreTray::ActOpenDir));
    EXPECT_EQ(texts(tray->helpMenu()), (QStringList{"帮助中心", "提交反馈"}));
    EXPECT_EQ(texts(tray->smbMenu()), QStringList{"准备中..."});
    // These two are notices, not commands, so they must not be clickable. The second isn't in the
    // sub-menu yet but already exists as an action.
    EXPECT_FALSE(tray->action(CoreTray::ActSmbPreparing)->isEnabled());
    EXPECT_FALSE(tray->action(CoreTray::ActSmbUnusable)->isEnabled());
    EXPECT_EQ(tray->action(CoreTray::ActSmb)->menu(), tray->smbMenu());
    EXPECT_EQ(tray->action(CoreTray::ActRecentFiles)->menu(), tray->recentFilesMenu());
    EXPECT_EQ(tray->action(CoreTray::ActQuota)->menu(), tray->quotaMenu());
    EXPECT_EQ(tray->action(CoreTray::ActHelp)->menu(), tray->helpMenu());
    // The cast gives null for a plain QMenu, so this checks the run-time class of the two
    // sub-menus.
    EXPECT_NE(qobject_cast<Menu*>(tray->smbMenu()), nullptr);
    EXPECT_NE(qobject_cast<Menu*>(tray->recentFilesMenu()), nullptr);
    // Every entry that has artwork shows it.
    for (int id : {CoreTray::ActOpenDir, CoreTray::ActWebHome, CoreTray::ActSmb, CoreTray::ActQuit,
                   CoreTray::ActPause, CoreTray::ActResume, CoreTray::ActLogin})
        EXPECT_FALSE(tray->action(static_cast<CoreTray::TrayAction>(id))->icon().isNull()) << id;
}

// Calls the two creation steps directly instead of build(), to look at the tray before a state has
// chosen between the groups. The icon must already be shown, once, with the logged-off picture.
TEST_F(TrayFixture, BeforeTheFirstStateNeitherGroupIsVisible) {
    tray->createActions();
    tray->createTrayIcon();
    EXPECT_FALSE(tray->loggedInGroup()->isVisible());
    EXPECT_FALSE(tray->loggedOutGroup()->isVisible());
    EXPECT_EQ(icon->icon(), QStringLiteral("tray_logout.png"));
    EXPECT_EQ(icon->showCount(), 1);
}

TEST_F(TrayFixture, LoggedOffShowsOnlyLoginWebHelpAboutAndQuit) {
    build();
    // Separators are left out, because only the entries a user can choose matter here.
    QStringList visible;
    for (QAction* a : tray->trayMenu()->actions())
        if (!a->isSeparator() && a->isVisible())
            visible << a->text();
    EXPECT_EQ(visible, (QStringList{"登录", "转到云盘主页", "帮助中心", "关于云盘", "退出云盘"}));

    // Switching the group must both hide and disable the login entry. A check of visibility alone
    // would miss an action that could still be triggered.
    tray->showLoggedInEntries();
    EXPECT_FALSE(tray->action(CoreTray::ActLogin)->isVisible());
    EXPECT_FALSE(tray->action(CoreTray::ActLogin)->isEnabled());
    EXPECT_TRUE(tray->action(CoreTray::ActOpenDir)->isVisible());
    EXPECT_TRUE(tray->action(CoreTray::ActSetting)->isEnabled());
}

// Pairs a menu entry with the name under which the fake host records the call that the entry must
// cause.
struct RouteRow {
    CoreTray::TrayAction action;
    const char* call;
};

// googletest finds this overload by the argument's type and uses it to describe the row in its
// messages, instead of dumping the bytes of the struct.
void PrintTo(const RouteRow& row, std::ostream* os) {
    *os << row.call;
}

// Joins the tray fixture with the row parameter, so each row runs on its own freshly set up tray.
class TrayRoutes : public TrayFixture, public ::testing::WithParamInterface<RouteRow> {};

TEST_P(TrayRoutes, EntryCallsItsHandler) {
    buildLoggedIn();
    // The build itself may record calls, so the test compares with the count from before the
    // trigger. Exactly one more is allowed, which catches an entry wired twice, and the ASSERT
    // also ensures that last() has an element to return.
    const int before = host.calls.size();
    tray->action(GetParam().action)->trigger();
    ASSERT_EQ(host.calls.size(), before + 1);
    EXPECT_EQ(host.calls.last().name, QLatin1String(GetParam().call));
}

// Login is not in this table, since these rows run logged in; it has its own test below.
INSTANTIATE_TEST_SUITE_P(Table, TrayRoutes,
                         ::testing::Values(RouteRow{CoreTray::ActOpenDir, "openDir"},
                                           RouteRow{CoreTray::ActWebHome, "launchWebSite"},
                                           RouteRow{CoreTray::ActSmbOpen, "onOpenSmb"},
                                           RouteRow{CoreTray::ActSmbAddPersonal, "onAddPersonalSmb"},
                                           RouteRow{CoreTray::ActSmbPersonal, "onOpenPersonalSmb"},
                                           RouteRow{CoreTray::ActSmbGroup, "onOpenGroupSmb"},
                                           RouteRow{CoreTray::ActMediaShow, "onMediaShowOperateSlot"},
                                           RouteRow{CoreTray::ActSyncNow, "syncAtOnce"},
                                           RouteRow{CoreTray::ActSetting, "config"},
                                           RouteRow{CoreTray::ActHelpCenter, "helpCenter"},
                                           RouteRow{CoreTray::ActFeedback, "onCommitLog"},
                                           RouteRow{CoreTray::ActAbout, "aboutTervioInfo"},
                                           RouteRow{CoreTray::ActQuit, "onQuit"}));

TEST_F(TrayFixture, LoginEntryAsksForTheLogin) {
    build();
    tray->action(CoreTray::ActLogin)->trigger();
    EXPECT_EQ(host.count("login"), 2);
}

TEST_F(TrayFixture, HoversAndTheRecentFileChoiceReachTheCore) {
    buildLoggedIn();
    // hover() emits the same signal as the mouse passing over the entry, so no window has to be
    // shown.
    tray->action(CoreTray::ActRecentFiles)->hover();
    tray->action(CoreTray::ActQuota)->hover();
    EXPECT_EQ(host.count("browseRecentlyFiles"), 1);
    EXPECT_EQ(host.count("reqQuotaInfo"), 1);
    // The entry is added after the build, and the host must receive this very action. The choice
    // therefore has to be handled for the sub-menu as a whole, not by connecting entries known at
    // build time.
    QAction* file = tray->recentFilesMenu()->addAction(QStringLiteral("报告.doc"));
    file->trigger();
    ASSERT_EQ(host.located.size(), 1);
    EXPECT_EQ(host.located[0], file);
}

TEST_F(TrayFixture, ScreenShowEntryShowsTheHotKey) {
    // Has to be set before build(), because the test expects the shortcut to be in place right
    // after it.
    host.hotKey = QStringLiteral("Ctrl+Alt+S");
    build();
    EXPECT_EQ(tray->action(CoreTray::ActMediaShow)->shortcut().toString(), QStringLiteral("Ctrl+Alt+S"));
}

// Puts leftovers into both sub-menus and then opens the menu twice. The second pass proves that
// the placeholder is replaced and not added again: the size has to stay 1. The share server check
// runs once per opening, so its count equals the loop number.
TEST_F(TrayFixture, EachMenuOpeningResetsRecentFilesAndQuota) {
    host.storedUser = true;
    buildLoggedIn();
    tray->recentFilesMenu()->addAction(QStringLiteral("/home/u/Tervio/a.txt"));
    tray->quotaMenu()->addAction(QStringLiteral("已用 3 GB / 共 10 GB"));
    // A half transparent menu stands for a changed window state that the next opening has to
    // restore to 1.0.
    tray->trayMenu()->setWindowOpacity(0.5);
    for (int opening = 1; opening <= 2; ++opening) {
        icon->fireActivated(QSystemTrayIcon::Context);
        ASSERT_EQ(tray->recentFilesMenu()->actions().size(), 1);
        EXPECT_EQ(tray->recentFilesMenu()->actions()[0]->text(), CoreTray::recentFilesPlaceholder());
        EXPECT_FALSE(tray->recentFilesMenu()->actions()[0]->isEnabled());
        EXPECT_EQ(texts(tray->quotaMenu()), QStringList{QStringLiteral("…")});
        EXPECT_EQ(tray->action(CoreTray::ActRecentFiles)->menu(), tray->recentFilesMenu());
        EXPECT_EQ(tray->trayMenu()->windowOpacity(), 1.0);
        EXPECT_EQ(host.count("emitCheckSmbHostReachable"), opening);
    }
    EXPECT_EQ(CoreTray::recentFilesPlaceholder(), QStringLiteral("NONE"));
}

// The share check depends on a stored user, but the reset of the recent files doesn't: the
// placeholder has to appear here too.
TEST_F(TrayFixture, MenuOpeningWithoutStoredUserChecksNoShareServer) {
    build();
    icon->fireActivated(QSystemTrayIcon::Context);
    EXPECT_EQ(host.count("emitCheckSmbHostReachable"), 0);
    EXPECT_EQ(texts(tray->recentFilesMenu()), QStringList{QStringLiteral("NONE")});
}

// One share state with the exact entries it must show, in order. The value is a plain int, cast to
// the enum in the test, and one flag covers all entries of the row.
struct SmbRow {
    int value;
    QStringList entries;
    bool enabled;
};

void PrintTo(const SmbRow& row, std::ostream* os) {
    *os << "value " << row.value;
}

class TraySmbMenu : public TrayFixture, public ::testing::WithParamInterface<SmbRow> {};

TEST_P(TraySmbMenu, ValueChoosesTheEntries) {
    build();
    // From a different state, so that the table's value has to change the menu.
    tray->onUpdateTraySubMenuSlot(GetParam().value == TraySmbBoth ? TraySmbNoAccess : TraySmbBoth);
    // The row for TraySmbBoth, value 2, starts from TraySmbNoAccess, and the other rows start from
    // TraySmbBoth. If this call did nothing, the entries of the starting state would remain and
    // the comparison would fail.
    tray->onUpdateTraySubMenuSlot(static_cast<traySubMenuUpdate>(GetParam().value));
    EXPECT_EQ(texts(tray->smbMenu()), GetParam().entries);
    for (QAction* a : tray->smbMenu()->actions())
        EXPECT_EQ(a->isEnabled(), GetParam().enabled);
}

// Values -1 and 3 show a single disabled notice, while 0 to 2 offer entries that can be chosen.
INSTANTIATE_TEST_SUITE_P(Table, TraySmbMenu,
                         ::testing::Values(SmbRow{-1, {"当前无法使用，请确认是否为办公网络"}, false},
                                           SmbRow{0, {"开通网络访问"}, true},
                                           SmbRow{1, {"公共区", "创建个人区"}, true},
                                           SmbRow{2, {"个人区", "公共区"}, true},
                                           SmbRow{3, {"准备中..."}, false}));

// The values 4, -2 and 100 lie outside the -1 to 3 covered by the table above. They must neither
// empty the sub-menu nor fall back to some default, and the check after each value shows which one
// did.
TEST_F(TrayFixture, UnknownShareValuesLeaveTheMenuAsItWas) {
    build();
    tray->onUpdateTraySubMenuSlot(TraySmbBoth);
    for (int value : {4, -2, 100}) {
        tray->onUpdateTraySubMenuSlot(static_cast<traySubMenuUpdate>(value));
        EXPECT_EQ(texts(tray->smbMenu()), (QStringList{"个人区", "公共区"})) << value;
    }
    // The entries are kept across updates: the same objects come back.
    QAction* personal = tray->smbMenu()->actions()[0];
    // Goes to another state and back, so the entry is taken out of the sub-menu in between.
    // Comparing pointers, not texts, shows that it wasn't created anew.
    tray->onUpdateTraySubMenuSlot(TraySmbNoAccess);
    tray->onUpdateTraySubMenuSlot(TraySmbBoth);
    EXPECT_EQ(tray->smbMenu()->actions()[0], personal);
}

// One click on the icon under given conditions. The list holds all host calls that the click may
// cause, in order, and an empty list means that it must cause none.
struct ClickRow {
    const char* name;
    QSystemTrayIcon::ActivationReason reason;
    bool storedUser;
    bool visibleWindow;
    QStringList calls;
};

void PrintTo(const ClickRow& row, std::ostream* os) {
    *os << row.name;
}

class TrayClicks : public TrayFixture, public ::testing::WithParamInterface<ClickRow> {};

TEST_P(TrayClicks, ReasonAndUserChooseTheAction) {
    const ClickRow& row = GetParam();
    host.storedUser = row.storedUser;
    host.visibleWindow = row.visibleWindow;
    build();
    // Taken after the build, so that calls made while starting up don't count as results of the
    // click.
    const int before = host.calls.size();
    icon->fireActivated(row.reason);
    // Collects every call since the click. Comparing whole lists makes an extra call or a wrong
    // order fail too, not just a missing call.
    QStringList made;
    for (int i = before; i < host.calls.size(); ++i)
        made << host.calls[i].name;
    EXPECT_EQ(made, row.calls);
}

// A single click first tries to raise a window, and asks for a login only if there is neither a
// window nor a stored user. A double click goes straight to the folder or the login. The lambda
// turns the row's name into the test name, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, TrayClicks,
    ::testing::Values(
        ClickRow{"DoubleWithUser", QSystemTrayIcon::DoubleClick, true, false, {"openDir"}},
        ClickRow{"DoubleWithoutUser", QSystemTrayIcon::DoubleClick, false, false, {"login"}},
        ClickRow{"ClickRaisesWindow", QSystemTrayIcon::Trigger, false, true, {"raiseVisibleWindow"}},
        ClickRow{"ClickWithoutWindowOrUser",
                 QSystemTrayIcon::Trigger,
                 false,
                 false,
                 {"raiseVisibleWindow", "login"}},
        ClickRow{"ClickWithUser", QSystemTrayIcon::Trigger, true, false, {"raiseVisibleWindow"}},
        ClickRow{"Middle", QSystemTrayIcon::MiddleClick, false, false, {}},
        ClickRow{"Unknown", QSystemTrayIcon::Unknown, false, false, {}}),
    [](const ::testing::TestParamInfo<ClickRow>& info) { return std::string(info.param.name); });

// Needs no tray, only the artwork. Each name must give a picture that has the requested size,
// isn't nearly empty and differs from all the pictures before it.
TEST(TrayArtworkTest, EveryIconTheTrayUsesIsDrawn) {
    const QStringList names = {
        "tray_logout.png", "tray_syncing.png", "tray_syncing2.png", "tray_warning.png",
        "tray_error.png",  "tray_pause.png",   "tray_syncdone.png", "folder.png",
        "website.png",     "smb.png",          "openSmb.png",       "addPersonal.png",
        "smbPersonal.png", "smbGroup.png",     "wifi.png",          "recentlySyncFiles.png",
        "quotaInfo.png",   "login.png",        "sync.png",          "pause.png",
        "resume.png",      "setting.png",      "helpCenter.png",    "about.png",
        "exit.png",        "logo.png"};
    QList<QImage> seen;
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QImage image = TrayArtwork::pixmap(name, 32).toImage();
        ASSERT_EQ(image.size(), QSize(32, 32));
        // Counts pixels that are more than about half opaque, so faint edges don't make an empty
        // picture look drawn.
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                opaque += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
        // The division is in integers: 1024 / 10 is 102, so at least 103 opaque pixels are needed.
        EXPECT_GT(opaque, 32 * 32 / 10) << "nearly empty";
        // QImage compares by content, so two names drawn alike are found even though their images
        // are separate objects.
        EXPECT_FALSE(seen.contains(image)) << "same picture as another icon";
        seen << image;
        // The lookup has to accept a full resource path as well as the bare file name used above.
        EXPECT_TRUE(TrayArtwork::has(QStringLiteral(":/kdsync/Resources/") + name));
        EXPECT_FALSE(TrayArtwork::icon(name).isNull());
    }
    // An unknown name has to give a null picture and a null icon, not a substitute that would hide
    // a misspelt name.
    EXPECT_TRUE(TrayArtwork::pixmap(QStringLiteral("nothing.png")).isNull());
    EXPECT_TRUE(TrayArtwork::icon(QStringLiteral("nothing.png")).isNull());
}

}  // namespace
