// The demo push channel: the same channel with its own item policy.
#include <QJsonDocument>

#include "PushFixture.h"
#include "kdutils/kdErrorCode.h"

using pushtest::PushChannelFixture;
using pushtest::SyncTick;
using pushtest::waitFor;

namespace {

using DemoPush = PushChannelFixture<DemoPushHandler>;

QString pollAnswer(const QString& items) {
    return QStringLiteral("{\"cmd\":\"polling\",\"data\":[%1]}").arg(items);
}

TEST_F(DemoPush, PollsNameTheConnectionListAsNick) {
    login(7, {30, 7});
    const auto conns = requestsOf(QStringLiteral("conn"));
    const auto polls = requestsOf(QStringLiteral("polling"));
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(conns[0].value(QStringLiteral("nick")).toString(), QStringLiteral("7"));
    EXPECT_EQ(polls[0].value(QStringLiteral("nick")).toString(), QStringLiteral("7,30"));
    EXPECT_EQ(polls[0].value(QStringLiteral("cid")).toString(), QStringLiteral("7,30"));
}

struct DemoCase {
    const char* name;
    const char* content;
    int sizes;  // ScreenSizeChange count
    int width;
    int height;
    int created;
    int closed;
};

void PrintTo(const DemoCase& c, std::ostream* os) {
    *os << c.name;
}

class DemoNotices : public PushChannelFixture<DemoPushHandler>,
                    public ::testing::WithParamInterface<DemoCase> {};

TEST_P(DemoNotices, RaiseTheirSignals) {
    const DemoCase& c = GetParam();
    login(7, {7});
    QSignalSpy sizes(&push, &DemoPushHandler::ScreenSizeChange);
    QSignalSpy created(&push, &DemoPushHandler::connectScreenDeviceSuccess);
    QSignalSpy closed(&push, &DemoPushHandler::closeDemoSessionSignal);
    QJsonObject item{{QStringLiteral("type"), 256},
                     {QStringLiteral("content"), QString::fromUtf8(c.content)}};
    server.script(QStringLiteral("polling"),
                  pollAnswer(QString::fromUtf8(QJsonDocument(item).toJson(QJsonDocument::Compact))));
    ASSERT_TRUE(waitItemsApplied());
    ASSERT_EQ(sizes.count(), c.sizes);
    if (c.sizes == 1) {
        EXPECT_EQ(sizes.at(0).at(0).toInt(), c.width);
        EXPECT_EQ(sizes.at(0).at(1).toInt(), c.height);
    }
    EXPECT_EQ(created.count(), c.created);
    EXPECT_EQ(closed.count(), c.closed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DemoNotices,
    ::testing::Values(
        DemoCase{"resolution", "{reportResolution,resolution-width:1920,resolution-height:1080}", 1, 1920,
                 1080, 0, 0},
        DemoCase{"resolution_spaces", "{reportResolution, resolution-width: 1366, resolution-height: 768 }",
                 1, 1366, 768, 0, 0},
        DemoCase{"resolution_without_width", "{reportResolution,resolution-height:1080}", 0, 0, 0, 0, 0},
        DemoCase{"resolution_without_height", "{reportResolution,resolution-width:1920,}", 0, 0, 0, 0, 0},
        DemoCase{"resolution_without_brace", "{reportResolution,resolution-width:1920,resolution-height:1080",
                 0, 0, 0, 0, 0},
        DemoCase{"resolution_not_a_number", "{reportResolution,resolution-width:wide,resolution-height:1080}",
                 0, 0, 0, 0, 0},
        DemoCase{"resolution_negative", "{reportResolution,resolution-width:-1,resolution-height:1080}", 0, 0,
                 0, 0, 0},
        DemoCase{"resolution_takes_precedence", "reportResolution createDemoSessionSuccess", 0, 0, 0, 0, 0},
        DemoCase{"created", "{createDemoSessionSuccess}", 0, 0, 0, 1, 0},
        DemoCase{"created_before_closed", "createDemoSessionSuccess closeDemoSessionSuccess", 0, 0, 0, 1, 0},
        DemoCase{"closed", "{closeDemoSessionSuccess}", 0, 0, 0, 0, 1},
        DemoCase{"case_sensitive", "{createdemosessionsuccess}", 0, 0, 0, 0, 0},
        DemoCase{"other", "{hello}", 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<DemoCase>& info) { return std::string(info.param.name); });

TEST_F(DemoPush, ItemsForAnotherIdStampThatConnectionWhateverTheirType) {
    SyncTick tick;
    for (qint64 id : {7, 30, 31, 32}) {
        tick.spaces.addSpace(id);
    }
    login(7, {7, 30, 31, 32});
    tick.run(push);
    QSignalSpy alerts(&push, SIGNAL(NginXAlertSignal(int, void*)));
    server.script(QStringLiteral("polling"),
                  pollAnswer(QStringLiteral(
                      R"({"type":2,"cid":30},{"type":99,"cid":31},{"cid":32},{"type":16,"cid":99})")));
    ASSERT_TRUE(waitItemsApplied());
    SyncTick::Result r = tick.run(push);
    EXPECT_EQ(r.changed, (std::vector<qint64>{30, 31, 32}));
    EXPECT_FALSE(r.messages);
    EXPECT_EQ(alerts.count(), 0);
}

TEST_F(DemoPush, ItemsForTheUserCountByType) {
    SyncTick tick;
    for (qint64 id : {7, 30}) {
        tick.spaces.addSpace(id);
    }
    login(7, {7, 30});
    tick.run(push);
    QSignalSpy alerts(&push, SIGNAL(NginXAlertSignal(int, void*)));
    server.script(QStringLiteral("polling"),
                  pollAnswer(QStringLiteral(
                      R"({"type":1},{"type":8,"cid":7},{"type":2},{"type":16},{"type":16,"content":"7"})")));
    ASSERT_TRUE(waitItemsApplied());
    SyncTick::Result r = tick.run(push);
    EXPECT_TRUE(r.messages);
    EXPECT_TRUE(r.plugins);
    EXPECT_FALSE(r.groups);
    EXPECT_EQ(r.changed, (std::vector<qint64>{7}));
    EXPECT_EQ(alerts.count(), 0);  // reset notices are not the demo channel's business
}

TEST_F(DemoPush, StopListenStopsAndStartListenResumes) {
    login(7, {7});
    push.stopListen();
    EXPECT_FALSE(push.hasOutstandingRequest());
    EXPECT_TRUE(push.isIdle());
    push.startListen();
    ASSERT_TRUE(waitHeldPoll());
}

}  // namespace
