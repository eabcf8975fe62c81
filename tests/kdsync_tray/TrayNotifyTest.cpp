// Tool tips, status balloons, new-message balloons and their links.
#include <QThread>
#include <QUrl>
#include <thread>

#include "TraySupport.h"

namespace {

// Tests both sides of the limit. 120 characters pass unchanged, while 121 are cut to the first 117
// plus three dots, which makes 120 again. The first text is Chinese, so the limit has to count
// characters and not bytes.
TEST_F(TrayFixture, ToolTipsOfUpTo120CharactersAreShownWholeLongerOnesCut) {
    build();
    const QString exact(120, QChar(u'档'));
    tray->showTooltipSlot(exact);
    EXPECT_EQ(icon->toolTip(), exact);
    // 117 plus 4 characters make 121, one over the limit, and the cut falls exactly between the
    // two parts.
    const QString longer = QString(117, QChar(u'a')) + QStringLiteral("bcde");
    ASSERT_EQ(longer.size(), 121);
    tray->showTooltipSlot(longer);
    EXPECT_EQ(icon->toolTip(), QString(117, QChar(u'a')) + QStringLiteral("..."));
}

TEST_F(TrayFixture, PauseDropsBalloonsAndToolTipsButShowsItsOwn) {
    buildLoggedIn();
    tray->onPauseClicked();
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StatePause; }));
    EXPECT_EQ(icon->toolTip(), header() + QStringLiteral("同步已暂停"));
    // The number of tool tips set so far, including the one for the pause. Comparing it later
    // shows that no further tip was set, even one with the same text.
    const int toolTips = icon->toolTips().size();

    // Types 0 to 3 all produce a balloon outside a pause, as the table further down shows, so an
    // empty list here is due to the pause.
    for (int type = 0; type < 4; ++type)
        tray->trayNotify(QStringLiteral("状态"), type);
    // Tool tips arrive by two ways, through the shared helper and directly through the slot, and
    // the pause has to stop both.
    TooltipHelper::instance().showTooltip(QStringLiteral("正在上传"));
    tray->showTooltipSlot(QStringLiteral("直接"));
    // Delivers whatever was queued. Without it the checks could pass only because nothing had
    // arrived yet.
    QCoreApplication::processEvents();
    EXPECT_TRUE(icon->balloons().isEmpty());
    EXPECT_EQ(icon->toolTips().size(), toolTips);

    // Dropped, not queued: nothing shows up after the resume either.
    tray->onResumeClicked();
    ASSERT_TRUE(waitFor([&] { return tray->stateCode() == CoreTray::StateSyncing; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(icon->balloons().isEmpty());
    // The tip is the one of the syncing state, so neither of the texts sent during the pause has
    // come through late.
    EXPECT_EQ(icon->toolTip(), header() + QStringLiteral("开始同步..."));
}

// What a notification type must look like. For rows that aren't shown, the title and icon are not
// compared.
struct NotifyRow {
    int type;
    bool shown;
    const char* title;
    QSystemTrayIcon::MessageIcon icon;
};

void PrintTo(const NotifyRow& row, std::ostream* os) {
    *os << "type " << row.type;
}

class TrayNotifyTypes : public TrayFixture, public ::testing::WithParamInterface<NotifyRow> {};

TEST_P(TrayNotifyTypes, TypeChoosesTitleAndIcon) {
    const NotifyRow& row = GetParam();
    buildLoggedIn();
    tray->trayNotify(QStringLiteral("有 3 个文件同步失败"), row.type);
    QCoreApplication::processEvents();
    const auto balloons = icon->balloons();
    // For an unshown type the test ends here, since there is no balloon to look at.
    if (!row.shown) {
        EXPECT_TRUE(balloons.isEmpty());
        return;
    }
    ASSERT_EQ(balloons.size(), 1);
    EXPECT_EQ(balloons[0].title, QString::fromUtf8(row.title));
    EXPECT_EQ(balloons[0].text, QStringLiteral("有 3 个文件同步失败"));
    EXPECT_EQ(balloons[0].icon, row.icon);
    EXPECT_EQ(balloons[0].msecs, 5000);
}

// The types 4 and -1 lie just outside the range 0 to 3 and must be ignored, not shown with a
// default title.
INSTANTIATE_TEST_SUITE_P(Table, TrayNotifyTypes,
                         ::testing::Values(NotifyRow{0, true, "", QSystemTrayIcon::Information},
                                           NotifyRow{1, true, "", QSystemTrayIcon::Warning},
                                           NotifyRow{2, true, "亲，您有新的消息",
                                                     QSystemTrayIcon::Information},
                                           NotifyRow{3, true, "异常", QSystemTrayIcon::Critical},
                                           NotifyRow{4, false, "", QSystemTrayIcon::NoIcon},
                                           NotifyRow{-1, false, "", QSystemTrayIcon::NoIcon}));

// A second thread sends balloons and tool tips in three ways and reads the state, while this
// thread drives the state machine. All calls on the icon must still happen on the GUI thread, with
// no balloon lost or out of order.
TEST_F(TrayFixture, WorkerThreadNotificationsReachTheIconOnTheGuiThread) {
    buildLoggedIn();
    QThread* gui = QThread::currentThread();
    constexpr int kMessages = 50;
    std::thread worker([&] {
        for (int i = 0; i < kMessages; ++i) {
            // Alternates between types 0 and 1, which both give a balloon, so all 50 messages have
            // to arrive.
            tray->trayNotify(QStringLiteral("第%1条").arg(i), i % 2);
            TooltipHelper::instance().showTooltip(QStringLiteral("进度 %1").arg(i));
            tray->showTooltipSlot(QStringLiteral("直接 %1").arg(i));
            (void)tray->stateCode();
        }
    });
    // The machine keeps changing state on the GUI thread meanwhile.
    tray->syncFinishedSlot();
    emit tray->diffDetected();
    // The lambda uses local variables by reference, and a std::thread must be joined before it is
    // destroyed. This thread handles no events while it waits here, so calls still queued for it
    // are carried out afterwards.
    worker.join();
    ASSERT_TRUE(waitFor([&] { return icon->balloons().size() == kMessages; }));
    const auto balloons = icon->balloons();
    for (int i = 0; i < kMessages; ++i) {
        EXPECT_EQ(balloons[i].text, QStringLiteral("第%1条").arg(i));  // in the order sent
        EXPECT_EQ(balloons[i].thread, gui);
    }
    // The worker's last call is the direct tip with number 49, so that text has to be the one left
    // on the icon.
    ASSERT_TRUE(waitFor([&] { return icon->toolTip() == QStringLiteral("直接 %1").arg(kMessages - 1); }));
    // Covers every recorded call on the icon, not only the balloons checked above.
    for (QThread* t : icon->callThreads())
        EXPECT_EQ(t, gui);
}

TEST_F(TrayFixture, AWorkerNotificationArrivingAfterThePauseIsDropped) {
    buildLoggedIn();
    // Sent while syncing, delivered after the pause began.
    std::thread worker([&] { tray->trayNotify(QStringLiteral("迟到的消息"), 0); });
    // Joining first makes sure that the message has been sent before the pause begins. This thread
    // hasn't run its events since, so the message is still waiting.
    worker.join();
    tray->onPauseClicked();
    // Checked without waiting for events, as running them here would deliver the message too early
    // for this test.
    ASSERT_EQ(tray->stateCode(), CoreTray::StatePause);
    // The message is delivered now. It must be dropped, so the pause has to be checked on delivery
    // and not just when sending.
    QCoreApplication::processEvents();
    EXPECT_TRUE(icon->balloons().isEmpty());
}

// ---- balloon links

class LinkFixture : public TrayFixture {
protected:
    // The base class has to run first because it provides the tray. The policy and the opener are
    // in place before the login, so each test starts with both.
    void SetUp() override {
        TrayFixture::SetUp();
        // Compares the whole host, so a longer name that merely begins with an accepted one
        // doesn't match. It doesn't look at the scheme: the ftp row below passes this policy, and
        // the tray itself has to refuse it.
        tray->setLinkPolicy([](const QUrl& url) {
            return url.host() == QLatin1String("www.tervio.example") ||
                   url.host() == QLatin1String("api.tervio.example");
        });
        // Records the link instead of starting a browser. The fully encoded form keeps sequences
        // such as %20 as they were sent, so the result can be compared with the row's text.
        tray->setLinkOpener([this](const QUrl& url) {
            opened << url.toString(QUrl::FullyEncoded);
            return true;
        });
        buildLoggedIn();
    }

    QStringList opened;
};

// A link as it arrives with a message, and whether a click may open it. For an opened link the
// same text is also the expected result.
struct LinkRow {
    const char* name;
    const char* link;
    bool opened;
};

void PrintTo(const LinkRow& row, std::ostream* os) {
    *os << row.name;
}

class BalloonLinks : public LinkFixture, public ::testing::WithParamInterface<LinkRow> {};

TEST_P(BalloonLinks, OnlyTheServicesOwnWebLinksAreOpenedOnce) {
    const LinkRow& row = GetParam();
    tray->onMessageBallonInvoke(QStringLiteral("您有一条新消息"), QStringLiteral("新消息"),
                                QString::fromUtf8(row.link));
    // Read without processing events first: a message sent on the GUI thread has to show its
    // balloon before the call returns. The balloon appears even if its link is refused.
    const auto balloons = icon->balloons();
    ASSERT_EQ(balloons.size(), 1);
    EXPECT_EQ(balloons[0].title, QStringLiteral("新消息"));
    EXPECT_EQ(balloons[0].text, QStringLiteral("您有一条新消息"));
    EXPECT_EQ(balloons[0].icon, QSystemTrayIcon::Information);
    EXPECT_EQ(balloons[0].msecs, 5000);

    // Two clicks but at most one opening, since the first click uses up the link.
    icon->fireMessageClicked();
    icon->fireMessageClicked();
    if (row.opened) {
        ASSERT_EQ(opened.size(), 1);
        EXPECT_EQ(opened[0], QString::fromUtf8(row.link));
    } else {
        EXPECT_TRUE(opened.isEmpty()) << opened.join(QLatin1Char(' ')).toStdString();
    }
    // A click on a message balloon must not fall back to opening the folder, even if the link was
    // refused.
    EXPECT_EQ(host.count("openDir"), 0);
    EXPECT_TRUE(tray->pendingLink().isEmpty());
}

// Several refused rows contain an accepted name in the wrong place. In OwnNameAsUser the part
// before the @ is only a user name and the host is evil.example. The Ftp and Spaces rows have the
// right host but are refused for their scheme and for the unencoded space.
INSTANTIATE_TEST_SUITE_P(
    Table, BalloonLinks,
    ::testing::Values(
        LinkRow{"OwnHttps", "https://www.tervio.example/msg?id=12", true},
        LinkRow{"OwnHttp", "http://api.tervio.example/notice/3", true},
        LinkRow{"OwnEncoded", "https://www.tervio.example/%E6%B6%88%E6%81%AF?id=1&t=a%20b", true},
        LinkRow{"ForeignHost", "https://evil.example/msg", false},
        LinkRow{"OwnNameAsUser", "https://www.tervio.example@evil.example/", false},
        LinkRow{"OwnNameAsPrefix", "https://www.tervio.example.evil.example/", false},
        LinkRow{"LocalFile", "file:///home/user/Tervio/report.doc", false},
        LinkRow{"Script", "javascript:alert(1)", false}, LinkRow{"Ftp", "ftp://www.tervio.example/a", false},
        LinkRow{"Spaces", "https://www.tervio.example/a b", false}, LinkRow{"Empty", "", false}),
    [](const ::testing::TestParamInfo<LinkRow>& info) { return std::string(info.param.name); });

// The pending link belongs to the balloon on screen. Once another balloon replaces it, a click
// must not open the earlier link. This is tried with a status notification and with a balloon
// shown directly.
TEST_F(LinkFixture, ALaterBalloonWithoutLinkTakesTheLinkAway) {
    tray->onMessageBallonInvoke(QStringLiteral("新消息"), QStringLiteral("标题"),
                                QStringLiteral("https://www.tervio.example/msg?id=1"));
    // Makes sure that a link was really held. Otherwise the empty result below would prove
    // nothing.
    ASSERT_FALSE(tray->pendingLink().isEmpty());
    tray->trayNotify(QStringLiteral("所有文件都已同步"), 0);
    icon->fireMessageClicked();
    EXPECT_TRUE(opened.isEmpty());

    tray->onMessageBallonInvoke(QStringLiteral("新消息"), QStringLiteral("标题"),
                                QStringLiteral("https://www.tervio.example/msg?id=2"));
    tray->showBalloon(QString(), QStringLiteral("Tervio程序已经启动，请右击托盘图标浏览菜单"),
                      QSystemTrayIcon::Information, 2000);
    icon->fireMessageClicked();
    EXPECT_TRUE(opened.isEmpty());
}

// A refused link must clear the pending one and not just be ignored, or a click on the second
// balloon would open the link of the first.
TEST_F(LinkFixture, ALaterBalloonWithAForeignLinkTakesTheEarlierLinkAway) {
    tray->onMessageBallonInvoke(QStringLiteral("a"), QStringLiteral("t"),
                                QStringLiteral("https://www.tervio.example/msg?id=1"));
    tray->onMessageBallonInvoke(QStringLiteral("b"), QStringLiteral("t"),
                                QStringLiteral("https://evil.example/"));
    icon->fireMessageClicked();
    EXPECT_TRUE(opened.isEmpty());
}

// Builds on TrayFixture because LinkFixture would set a policy. With none set, even an address
// that LinkFixture accepts has to stay closed.
TEST_F(TrayFixture, WithoutAPolicyNoLinkIsOpened) {
    QStringList opened;
    tray->setLinkOpener([&](const QUrl& url) {
        opened << url.toString();
        return true;
    });
    buildLoggedIn();
    tray->onMessageBallonInvoke(QStringLiteral("a"), QStringLiteral("t"),
                                QStringLiteral("https://www.tervio.example/"));
    icon->fireMessageClicked();
    EXPECT_TRUE(opened.isEmpty());
}

// The number of host calls must not change, so a click on a balloon without a link has no default
// action such as opening the folder or asking for a login.
TEST_F(TrayFixture, AClickWithoutPendingLinkDoesNothing) {
    buildLoggedIn();
    const int calls = host.calls.size();
    icon->fireMessageClicked();
    EXPECT_EQ(host.calls.size(), calls);
}

}  // namespace
