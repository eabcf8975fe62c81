// The push channel against devcloud's push server: session, polls, items, failures, aborts.
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <set>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdlib>

#include "PushFixture.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/clock.h"
#include "platform/log/kdLog.h"

using pushtest::PushChannelFixture;
using pushtest::SyncTick;
using pushtest::waitFor;

namespace {

using PushChannel = PushChannelFixture<CNginXPushHandler>;

// Wraps raw JSON text into a polling answer. The text goes between the brackets unchanged, so
// several items are passed as one comma-separated string, and an empty string gives an answer
// whose "data" is an empty list.
QString pollAnswer(const QString& items) {
    return QStringLiteral("{\"cmd\":\"polling\",\"data\":[%1]}").arg(items);
}

// The first tick after login must report all three kinds of change plus every space, and running
// it consumes that report: a second tick with nothing pushed in between comes back empty. Tests
// that check a pushed change therefore run one tick first to clear the login report.
TEST_F(PushChannel, FirstTickAfterLoginReportsEverythingOnce) {
    SyncTick tick;
    // The ids are added out of order. The expected vector is compared element by element, so this
    // also checks that the tick lists the changed spaces in ascending order.
    for (qint64 id : {30, 4, 1000}) {
        tick.spaces.addSpace(id);
    }
    tick.spaces.initAtLogin(push, 4);
    ASSERT_TRUE(waitHeldPoll());

    SyncTick::Result first = tick.run(push);
    EXPECT_TRUE(first.plugins);
    EXPECT_TRUE(first.messages);
    EXPECT_TRUE(first.groups);
    EXPECT_EQ(first.changed, (std::vector<qint64>{4, 30, 1000}));

    SyncTick::Result second = tick.run(push);
    EXPECT_FALSE(second.plugins);
    EXPECT_FALSE(second.messages);
    EXPECT_FALSE(second.groups);
    EXPECT_TRUE(second.changed.empty());
}

// The ids must be sorted as numbers: 30, 4, 1000 becomes "4,30,1000", whereas sorting them as text
// would give "1000,30,4".
TEST_F(PushChannel, SessionOfTheSingleQuotedConnAnswerIsUsedAndCidsAreSorted) {
    login(4, {30, 4, 1000});
    const auto conns = requestsOf(QStringLiteral("conn"));
    const auto polls = requestsOf(QStringLiteral("polling"));
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(conns[0].value(QStringLiteral("nick")).toString(), QStringLiteral("4"));
    // "order" lists the parameter names as they arrived in the query. A conn carries no sid
    // because there is no session yet, and a poll puts the sid before the cid list.
    EXPECT_EQ(conns[0].value(QStringLiteral("order")).toString(), QStringLiteral("cmd,nick"));
    EXPECT_EQ(polls[0].value(QStringLiteral("order")).toString(), QStringLiteral("cmd,nick,sid,cid"));
    EXPECT_EQ(polls[0].value(QStringLiteral("cid")).toString(), QStringLiteral("4,30,1000"));
    EXPECT_EQ(polls[0].value(QStringLiteral("nick")).toString(), QStringLiteral("4"));
    const QJsonArray sessions = server.sessions();
    // With a single session known to the server, comparing its id with the poll's sid proves that
    // the channel took the id from the conn answer.
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_EQ(polls[0].value(QStringLiteral("sid")).toString(),
              sessions[0].toObject().value(QStringLiteral("sid")).toString());
    EXPECT_EQ(push.cidString(), QStringLiteral("4,30,1000"));
}

// One row of the table: the items placed in a poll answer, and what the next tick and the alerts
// must show for user 7 connected to spaces 7 and 30. An empty vector means that nothing of that
// kind may be reported.
struct ItemCase {
    const char* name;
    const char* items;  // elements of "data"
    bool message;
    bool group;
    bool plugins;
    std::vector<qint64> changed;
    std::vector<qint64> resets;  // spaces named by -39 alerts
};

// googletest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of ItemCase. Without it a failing case would be shown as a dump of the struct's
// bytes.
void PrintTo(const ItemCase& c, std::ostream* os) {
    *os << c.name;
}

class PushItems : public PushChannelFixture<CNginXPushHandler>,
                  public ::testing::WithParamInterface<ItemCase> {};

// Each case feeds one scripted answer to a logged-in channel and then compares everything the next
// tick reports with the row. Fields expected to be false or empty matter as much as the others,
// since they show that an item touches nothing but its own kind.
TEST_P(PushItems, StampTheMatchingTimesAndRaiseResetsForTheOwnUser) {
    const ItemCase& c = GetParam();
    SyncTick tick;
    for (qint64 id : {7, 30, 99}) {
        tick.spaces.addSpace(id);  // 99 is no connection
    }
    login(7, {7, 30});
    // Without this tick the login report would still be pending, and the tick after the scripted
    // answer would show every flag as set.
    tick.run(push);  // the login tick
    // The spy is attached after the login, so it records just the alerts raised by the scripted
    // answer.
    QSignalSpy alerts(&push, SIGNAL(NginXAlertSignal(int, void*)));

    // The server is holding the poll sent by the login. Scripting an answer for "polling" releases
    // that held poll with the given body, so no new request is needed to deliver the items.
    server.script(QStringLiteral("polling"), pollAnswer(QString::fromUtf8(c.items)));
    ASSERT_TRUE(waitItemsApplied());

    SyncTick::Result r = tick.run(push);
    EXPECT_EQ(r.messages, c.message);
    EXPECT_EQ(r.groups, c.group);
    EXPECT_EQ(r.plugins, c.plugins);
    EXPECT_EQ(r.changed, c.changed);
    std::vector<qint64> resets;
    // The reset alert carries the space id inside its pointer argument, and spaceIdFromAlert turns
    // it back into a number. The ids are collected in the order the alerts were raised.
    for (const QList<QVariant>& a : alerts) {
        EXPECT_EQ(a.at(0).toInt(), KD_PUSH_SPACE_RESET);
        resets.push_back(CPushChannelBase::spaceIdFromAlert(a.at(1).value<void*>()));
    }
    EXPECT_EQ(resets, c.resets);
}

// A missing cid stands for the user's own space, so {"type":2} marks space 7. For type 16 the
// content names the target user: absent, empty or "0" means everybody, "7" matches the logged-in
// user, while "8", "7x", "-7" and an object raise nothing. Space 99 is in the tick's list but not
// in the channel's, so its item is dropped. The forged_by_quotes row holds single quotes inside a
// double-quoted string; converting quotes blindly would split it into a second, reset item. Row
// names become test names, so they must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, PushItems,
    ::testing::Values(
        ItemCase{"message", R"({"type":1})", true, false, false, {}, {}},
        ItemCase{"groups", R"({"type":4})", false, true, false, {}, {}},
        ItemCase{"plugins", R"({"type":8})", false, false, true, {}, {}},
        ItemCase{"space", R"({"type":2,"cid":30})", false, false, false, {30}, {}},
        ItemCase{"space_as_text", R"({"type":"2","cid":"30"})", false, false, false, {30}, {}},
        ItemCase{"space_without_cid_is_the_user", R"({"type":2})", false, false, false, {7}, {}},
        ItemCase{"space_not_a_connection", R"({"type":2,"cid":99})", false, false, false, {}, {}},
        ItemCase{"several",
                 R"({"type":1},{"type":2,"cid":30},{"type":2,"cid":7},{"type":8})",
                 true,
                 false,
                 true,
                 {7, 30},
                 {}},
        ItemCase{"reset_without_content", R"({"type":16,"cid":30})", false, false, false, {}, {30}},
        ItemCase{
            "reset_empty_content", R"({"type":16,"cid":30,"content":""})", false, false, false, {}, {30}},
        ItemCase{"reset_zero_content_no_cid", R"({"type":16,"content":"0"})", false, false, false, {}, {7}},
        ItemCase{"reset_own_id", R"({"type":16,"cid":30,"content":"7"})", false, false, false, {}, {30}},
        ItemCase{"reset_own_id_number", R"({"type":16,"cid":30,"content":7})", false, false, false, {}, {30}},
        ItemCase{"reset_other_user", R"({"type":16,"cid":30,"content":"8"})", false, false, false, {}, {}},
        ItemCase{
            "reset_garbage_target", R"({"type":16,"cid":30,"content":"7x"})", false, false, false, {}, {}},
        ItemCase{
            "reset_negative_target", R"({"type":16,"cid":30,"content":"-7"})", false, false, false, {}, {}},
        ItemCase{
            "reset_object_target", R"({"type":16,"cid":30,"content":{"id":7}})", false, false, false, {}, {}},
        ItemCase{"reset_bad_cid", R"({"type":16,"cid":"30x"})", false, false, false, {}, {}},
        ItemCase{"unknown_type", R"({"type":32,"cid":30})", false, false, false, {}, {}},
        ItemCase{"without_type", R"({"cid":30})", false, false, false, {}, {}},
        ItemCase{"fractional_type", R"({"type":2.0,"cid":30})", false, false, false, {}, {}},
        ItemCase{"forged_by_quotes",
                 R"({"type":1,"content":"x'},{'type':16,'cid':30,'content':'"})",
                 true,
                 false,
                 false,
                 {},
                 {}},
        ItemCase{"empty_list", "", false, false, false, {}, {}}),
    [](const ::testing::TestParamInfo<ItemCase>& info) { return std::string(info.param.name); });

// Covers the gap between two polls: the session stays open while no poll is held, items published
// meanwhile are queued by the server, and the poll sent by startListen brings them all in one go.
TEST_F(PushChannel, ItemsQueuedBetweenPollsAreDeliveredByTheNextPoll) {
    SyncTick tick;
    for (qint64 id : {7, 30, 1000}) {
        tick.spaces.addSpace(id);
    }
    login(7, {7, 30, 1000});
    tick.run(push);

    // No poll outstanding: the channel waits for startListen.
    ASSERT_TRUE(push.addConn(55, false));
    EXPECT_FALSE(push.hasOutstandingRequest());
    // Publishing has to wait until the server has counted the dropped poll as abandoned. Only then
    // is no poll held, so the items must be queued rather than handed to a connection the client
    // has already closed.
    ASSERT_TRUE(waitFor([&] { return counter("heldNow") == 0 && counter("abandoned") == 1; }));
    server.publish(QStringLiteral(R"({"type":2,"cid":30})"));
    server.publish(QStringLiteral(R"({"type":2,"cid":1000})"));
    server.publish(QStringLiteral(R"({"type":1})"), 7);
    server.publish(QStringLiteral(R"({"type":2,"cid":31})"));  // for nobody here

    push.startListen();
    ASSERT_TRUE(waitItemsApplied());
    SyncTick::Result r = tick.run(push);
    EXPECT_TRUE(r.messages);
    EXPECT_EQ(r.changed, (std::vector<qint64>{30, 1000}));
    // Four items were published, but the one for space 31 matches no id in the channel's list,
    // which leaves three: spaces 30 and 1000, and the message addressed to user 7.
    EXPECT_EQ(counter("itemsDelivered"), 3);
}

// The three changes are published separately, so they may arrive in one answer or be spread over
// several polls. The test therefore gathers the results of many ticks instead of expecting one
// tick to hold them all.
TEST_F(PushChannel, ChangesOfSeveralSpacesAreAllAnnounced) {
    CPushChannelBase::Timings t = pushtest::testTimings();
    // A short pause between polls keeps the test quick when the changes need more than one answer.
    t.lazyPollMs = 20;
    push.setTimings(t);
    SyncTick tick;
    for (qint64 id : {7, 30, 1000}) {
        tick.spaces.addSpace(id);
    }
    login(7, {7, 30, 1000});
    tick.run(push);

    for (qint64 id : {1000, 30, 7}) {
        server.publish(QStringLiteral(R"({"type":2,"cid":%1})").arg(id));
    }
    std::set<qint64> seen;
    // The condition runs a tick each time it is evaluated, and a tick consumes what it reports.
    // Its result must be stored at once or the change would be lost; the set absorbs a space that
    // is reported twice.
    ASSERT_TRUE(waitFor([&] {
        for (qint64 id : tick.run(push).changed) {
            seen.insert(id);
        }
        return seen.size() == 3;
    }));
    EXPECT_EQ(seen, (std::set<qint64>{7, 30, 1000}));
}

// A single failure is tolerated: the channel polls again immediately and stays quiet. The alert
// needs two failures in a row, as the two-failure cases of PushFailures show, so each round here
// is fail, retry, good answer, and the count of failures does not reach two.
TEST_F(PushChannel, OneFailedPollIsRetriedAtOnceWithoutAlert) {
    login(7, {7});
    QSignalSpy alerts(&push, SIGNAL(NginXAlertSignal(int, void*)));
    for (int round = 0; round < 2; ++round) {
        const int polls = counter("pollRequests");
        server.script(QStringLiteral("polling"), QStringLiteral("{}"), 500);
        // The scripted 500 ends the held poll. The counter rising by exactly one while a poll is
        // held again means one retry went out and the server accepted it.
        ASSERT_TRUE(waitFor([&] { return counter("pollRequests") == polls + 1 && counter("heldNow") == 1; }));
        // A good answer in between resets the count, so the second single failure is retried too.
        server.script(QStringLiteral("polling"), pollAnswer(QStringLiteral(R"({"type":1})")));
        ASSERT_TRUE(waitItemsApplied());
        // After an applied answer the next poll is merely scheduled. Calling lazyPoll sends it
        // now, so that the next round starts with a held poll which the scripted error can hit.
        push.lazyPoll();
        ASSERT_TRUE(waitHeldPoll());
    }
    EXPECT_EQ(alerts.count(), 0);
}

// Describes a failure by the command whose answers are replaced, the body and HTTP status sent
// instead, and how many answers in a row get them.
struct FailureCase {
    const char* name;
    const char* match;
    const char* body;
    int status;
    int count;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class PushFailures : public PushChannelFixture<CNginXPushHandler>,
                     public ::testing::WithParamInterface<FailureCase> {};

// Whatever the kind of failure, the channel must raise one alert, stop by itself with nothing
// outstanding or scheduled, and start again when startListen is called.
TEST_P(PushFailures, RaiseExactlyOneAlertAndLeaveTheChannelIdle) {
    const FailureCase& c = GetParam();
    QSignalSpy alerts(&push, SIGNAL(NginXAlertSignal(int, void*)));
    // QByteArray compares the text; comparing the two char pointers directly would compare
    // addresses. For conn the script has to be in place before startListen sends the request,
    // whereas a polling failure needs a working session first and is scripted after the login.
    if (QByteArray(c.match) == "conn") {
        server.script(QStringLiteral("conn"), QString::fromUtf8(c.body), c.status, c.count);
        push.init(7);
        push.addConn(7, false);
        push.startListen();
    } else {
        login(7, {7});
        server.script(QString::fromUtf8(c.match), QString::fromUtf8(c.body), c.status, c.count);
    }
    ASSERT_TRUE(alerts.wait(20000));
    ASSERT_EQ(alerts.count(), 1);
    EXPECT_EQ(alerts.at(0).at(0).toInt(), KD_NETWORK_ERR_FROM_NGINX);
    // This alert has no space to name, so its pointer is null, unlike the reset alert, which
    // carries an id in the same argument.
    EXPECT_EQ(alerts.at(0).at(1).value<void*>(), nullptr);
    EXPECT_TRUE(push.isIdle());
    EXPECT_FALSE(push.hasOutstandingRequest());
    EXPECT_FALSE(push.isRequestScheduled());
    if (QByteArray(c.match) == "conn") {
        EXPECT_EQ(counter("pollRequests"), 0);
    }
    // wait returns at the first alert. Letting the event loop run a little longer gives a second,
    // unwanted one the chance to show up.
    QTest::qWait(50);
    EXPECT_EQ(alerts.count(), 1);

    // The sync engine restarts the channel once the server answers again.
    push.startListen();
    ASSERT_TRUE(waitHeldPoll());
}

// An answer counts as failed by its status or by its content: "not json" and "{}" fail even with
// status 200. Polls need two failures in a row for the alert, while a single failed conn is
// enough.
INSTANTIATE_TEST_SUITE_P(
    Table, PushFailures,
    ::testing::Values(FailureCase{"two_server_errors", "polling", "{}", 500, 2},
                      FailureCase{"two_unreadable_answers", "polling", "not json", 200, 2},
                      FailureCase{"two_empty_objects", "polling", "{}", 200, 2},
                      FailureCase{"error_then_garbage", "polling", "<html>", 502, 2},
                      FailureCase{"conn_fails_once", "conn", "{}", 500, 1}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A conn answer that names no session (no "sid", a null or an empty one) starts polling with an
// empty session id; the polls go on under it until the server asks for a new session.
class PushConnWithoutSession : public PushChannelFixture<CNginXPushHandler>,
                               public ::testing::WithParamInterface<const char*> {};

// Follows three polls: the first gets a scripted answer under the empty id, the second is sent
// with the same empty id and answered with "reconn", and the third carries the id of the newly
// opened session.
TEST_P(PushConnWithoutSession, PollsWithAnEmptySessionId) {
    QSignalSpy alerts(&push, SIGNAL(NginXAlertSignal(int, void*)));
    server.script(QStringLiteral("conn"), QString::fromUtf8(GetParam()));
    // Both answers are scripted before the login, because the first poll follows the conn answer
    // directly and the server would turn down an empty session id on its own. The item uses single
    // quotes inside a double-quoted wrapper, so the mixture has to be readable too.
    server.script(QStringLiteral("polling"), pollAnswer(QStringLiteral("{'type':1}")));
    SyncTick tick;
    tick.spaces.addSpace(7);
    tick.spaces.initAtLogin(push, 7);
    tick.run(push);

    // The items of the first poll's answer are applied: the channel is polling (state 1).
    ASSERT_TRUE(waitItemsApplied());
    EXPECT_EQ(push.state(), 1);
    EXPECT_TRUE(tick.run(push).messages);
    const auto polls = requestsOf(QStringLiteral("polling"));
    ASSERT_EQ(polls.size(), 1u);
    // A missing parameter would also read as an empty string, so its presence is checked
    // separately from its value.
    EXPECT_TRUE(polls[0].value(QStringLiteral("hasSid")).toBool());
    EXPECT_EQ(polls[0].value(QStringLiteral("sid")).toString(), QString());
    EXPECT_EQ(polls[0].value(QStringLiteral("query")).toString(),
              QStringLiteral("cmd=polling&nick=7&sid=&cid=7"));
    EXPECT_EQ(alerts.count(), 0);

    // The next poll still carries the empty id; this server answers it with "reconn", and the
    // channel opens the session it hands out.
    push.lazyPoll();
    ASSERT_TRUE(waitFor([&] { return requestsOf(QStringLiteral("conn")).size() == 2u; }));
    ASSERT_TRUE(waitHeldPoll());
    const auto later = requestsOf(QStringLiteral("polling"));
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(later[1].value(QStringLiteral("query")).toString(),
              QStringLiteral("cmd=polling&nick=7&sid=&cid=7"));
    EXPECT_FALSE(later[2].value(QStringLiteral("sid")).toString().isEmpty());
    EXPECT_EQ(alerts.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, PushConnWithoutSession,
                         ::testing::Values("{'cmd':'polling'}", "{'cmd':'polling','sid':null}",
                                           "{'cmd':'polling','sid':''}"));

// A held poll sends no byte, so under the 200 ms limit it runs out of time. The first time-out is
// retried like any other single failure and the second raises the alert.
TEST_F(PushChannel, PollWithoutAnyByteInTimeFails) {
    // The session is opened with the usual limit: on a busy machine the conn request itself may
    // take longer than the short one below, and this test is about polls.
    login(7, {7});
    CPushChannelBase::Timings t = pushtest::testTimings();
    t.transferTimeoutMs = 200;
    push.setTimings(t);
    QSignalSpy alerts(&push, SIGNAL(NginXAlertSignal(int, void*)));
    // Taken after the login, so that the login's own poll is not counted among the two that must
    // time out.
    const qint64 before = push.pollsSent();
    push.addConn(30, true);  // gives up the held poll and polls again, now with the short limit
    ASSERT_TRUE(alerts.wait(20000));
    EXPECT_EQ(alerts.at(0).at(0).toInt(), KD_NETWORK_ERR_FROM_NGINX);
    // Two polls went out and timed out before the alert (the channel's own count: on a busy
    // machine a request given up after 200 ms may not have been read by the server yet).
    EXPECT_GE(push.pollsSent() - before, 2);
}

// After "close" the channel still keeps its list of connections but sends nothing for it, not even
// on startListen. A fresh init is what brings it back.
TEST_F(PushChannel, CloseStopsTheChannelUntilInit) {
    login(7, {7});
    server.script(QStringLiteral("polling"), QStringLiteral("{'cmd':'close'}"));
    ASSERT_TRUE(waitFor([&] { return push.state() == 3; }));
    const int requests = server.subRequests().size();
    push.startListen();
    // Space 7 is still in the list, so adding it changes nothing and returns false. Adding and
    // removing 30 does change the list and returns true, yet neither call may send a request in
    // spite of the restart flag.
    EXPECT_FALSE(push.addConn(7, true));
    EXPECT_TRUE(push.addConn(30, true));
    EXPECT_TRUE(push.removeConn(30));
    EXPECT_FALSE(push.hasOutstandingRequest());
    QTest::qWait(50);
    EXPECT_EQ(server.subRequests().size(), requests);

    push.init(7);
    push.addConn(7, false);
    push.startListen();
    ASSERT_TRUE(waitHeldPoll());
}

TEST_F(PushChannel, ReconnAndConnAnswersOpenANewSession) {
    login(7, {7});
    server.script(QStringLiteral("polling"), QStringLiteral("{\"cmd\":\"reconn\"}"));
    ASSERT_TRUE(waitFor([&] { return requestsOf(QStringLiteral("conn")).size() == 2u; }));
    // The next answer is scripted only once the new session's poll is held; this way it ends that
    // poll and not an earlier one.
    ASSERT_TRUE(waitHeldPoll());
    const auto conns = requestsOf(QStringLiteral("conn"));
    // The request for a new session must not carry the old session's id.
    EXPECT_FALSE(conns[1].value(QStringLiteral("hasSid")).toBool());

    server.script(QStringLiteral("polling"), QStringLiteral("{\"cmd\":\"conn\"}"));
    ASSERT_TRUE(waitFor([&] { return requestsOf(QStringLiteral("conn")).size() == 3u; }));
    ASSERT_TRUE(waitHeldPoll());
    const auto polls = requestsOf(QStringLiteral("polling"));
    const QJsonArray sessions = server.sessions();
    EXPECT_EQ(sessions.size(), 3);
    // The last poll carries the newest session.
    std::set<QString> sids;
    for (const auto& p : polls) {
        sids.insert(p.value(QStringLiteral("sid")).toString());
    }
    // Each of the three sessions was polled with its own id: the one from the login, the one after
    // "reconn" and the one after "conn".
    EXPECT_EQ(sids.size(), 3u);
}

// An unknown command leads to a new conn after a wait, not to an alert. The count of four is the
// login's conn, two that are answered with the equally unknown "later", and one that reaches the
// server's normal answer and opens a session.
TEST_F(PushChannel, UnknownCmdReconnectsWithBackOffInsteadOfStopping) {
    login(7, {7});
    QSignalSpy alerts(&push, SIGNAL(NginXAlertSignal(int, void*)));
    server.script(QStringLiteral("polling"), QStringLiteral("{\"cmd\":\"bogus\"}"));
    server.script(QStringLiteral("conn"), QStringLiteral("{\"cmd\":\"later\"}"), 200, 2);
    ASSERT_TRUE(waitFor([&] { return push.isRequestScheduled(); }));
    // Waiting for a back-off to end is not the idle state: the channel is going to continue
    // without a call to startListen.
    EXPECT_FALSE(push.isIdle());
    ASSERT_TRUE(waitFor([&] { return requestsOf(QStringLiteral("conn")).size() == 4u; }));
    ASSERT_TRUE(waitHeldPoll());
    EXPECT_EQ(alerts.count(), 0);
    // The channel works again.
    SyncTick tick;
    tick.spaces.addSpace(7);
    tick.run(push);
    server.publish(QStringLiteral(R"({"type":2,"cid":7})"));
    ASSERT_TRUE(waitItemsApplied());
    EXPECT_EQ(tick.run(push).changed, (std::vector<qint64>{7}));
}

namespace {

// Records every delay the channel waits for and goes on at once.
class DelayRecordingChannel : public CNginXPushHandler {
public:
    std::vector<int> delays;

protected:
    // Keeps the requested delay but arms the real timer with zero, so the test checks waits of
    // several seconds without spending them. The request is still sent from the timer, as in
    // normal operation.
    void armTimer(int delayMs) override {
        delays.push_back(delayMs);
        CNginXPushHandler::armTimer(0);
    }
};

using PushBackOff = PushChannelFixture<DelayRecordingChannel>;

}  // namespace

// The wait starts at backoffFirstMs and doubles with each reconnect in a row until backoffMaxMs
// caps it: 1000, 2000, 4000, then 4000 again where doubling would give 8000.
TEST_F(PushBackOff, EachReconnectInARowWaitsTwiceAsLongUpToTheLongestWait) {
    CPushChannelBase::Timings t = pushtest::testTimings();
    t.backoffFirstMs = 1000;
    t.backoffMaxMs = 4000;
    push.setTimings(t);
    login(7, {7});
    server.script(QStringLiteral("polling"), QStringLiteral("{\"cmd\":\"bogus\"}"));
    server.script(QStringLiteral("conn"), QStringLiteral("{\"cmd\":\"later\"}"), 200, 4);
    // The login's conn, the first reconnect after the bogus answer, four more after "later".
    ASSERT_TRUE(waitFor([&] { return requestsOf(QStringLiteral("conn")).size() == 6u; }));
    ASSERT_TRUE(waitHeldPoll());
    // Five waits belong to the five reconnects after the login's conn. The exact comparison also
    // shows that neither the login nor the first poll after a successful conn went through a
    // delay.
    EXPECT_EQ(push.delays, (std::vector<int>{1000, 2000, 4000, 4000, 4000}));
}

TEST_F(PushChannel, AddConnAbortsTheHeldPollAndPollsWithTheNewList) {
    login(7, {7});
    ASSERT_TRUE(push.addConn(30, true));
    EXPECT_TRUE(push.hasOutstandingRequest());
    ASSERT_TRUE(waitFor([&] {
        const auto polls = requestsOf(QStringLiteral("polling"));
        // The server releases the dropped poll either when the new one arrives (superseded) or
        // when it notices the closed connection first (abandoned), whichever comes first.
        return polls.size() == 2u && counter("heldNow") == 1 &&
               counter("superseded") + counter("abandoned") == 1;
    }));
    EXPECT_EQ(requestsOf(QStringLiteral("polling"))[1].value(QStringLiteral("cid")).toString(),
              QStringLiteral("7,30"));

    // Already a connection: nothing changes, no new poll.
    EXPECT_FALSE(push.addConn(30, true));
    // The user's own id can be removed like any other. Removing it replaces the held poll at once,
    // and removing it a second time returns false and sends nothing.
    EXPECT_TRUE(push.removeConn(7));
    ASSERT_TRUE(waitFor([&] { return requestsOf(QStringLiteral("polling")).size() == 3u; }));
    EXPECT_EQ(requestsOf(QStringLiteral("polling"))[2].value(QStringLiteral("cid")).toString(),
              QStringLiteral("30"));
    EXPECT_FALSE(push.removeConn(7));
    QTest::qWait(50);
    EXPECT_EQ(requestsOf(QStringLiteral("polling")).size(), 3u);
    // Changing the list costs a new poll but not a new session, so the login's conn remains the
    // only one.
    EXPECT_EQ(requestsOf(QStringLiteral("conn")).size(), 1u);
}

TEST_F(PushChannel, ScheduledPollIsCancelledByInitAddConnAndRemoveConn) {
    login(7, {7});
    // Leaves the channel between two polls: the held one has been answered and the next is
    // scheduled. Each section below needs this starting point to show that its call cancels the
    // schedule.
    auto applyItems = [&] {
        server.script(QStringLiteral("polling"), pollAnswer(QStringLiteral(R"({"type":1})")));
        return waitItemsApplied();
    };

    // addConn with a restart: one poll at once, the scheduled one is gone.
    ASSERT_TRUE(applyItems());
    int polls = requestsOf(QStringLiteral("polling")).size();
    ASSERT_TRUE(push.addConn(30, true));
    EXPECT_FALSE(push.isRequestScheduled());
    EXPECT_TRUE(push.hasOutstandingRequest());
    ASSERT_TRUE(waitHeldPoll());
    // Exactly one more poll is expected. If the scheduled poll had survived next to the immediate
    // one, the count would be two higher.
    EXPECT_EQ(requestsOf(QStringLiteral("polling")).size(), static_cast<size_t>(polls + 1));

    // removeConn likewise.
    ASSERT_TRUE(applyItems());
    polls = requestsOf(QStringLiteral("polling")).size();
    ASSERT_TRUE(push.removeConn(30));
    EXPECT_FALSE(push.isRequestScheduled());
    ASSERT_TRUE(waitHeldPoll());
    EXPECT_EQ(requestsOf(QStringLiteral("polling")).size(), static_cast<size_t>(polls + 1));

    // addConn without a restart: idle, nothing scheduled, nothing sent until startListen.
    ASSERT_TRUE(applyItems());
    ASSERT_TRUE(push.addConn(40, false));
    EXPECT_FALSE(push.isRequestScheduled());
    EXPECT_FALSE(push.hasOutstandingRequest());
    EXPECT_TRUE(push.isIdle());
    push.startListen();
    ASSERT_TRUE(waitHeldPoll());

    // init: nothing left behind; the next login starts with a conn, never a poll without session.
    ASSERT_TRUE(applyItems());
    push.init(7);
    EXPECT_FALSE(push.isRequestScheduled());
    EXPECT_FALSE(push.hasOutstandingRequest());
    // init has dropped the session, so a poll fired now must be ignored. The conn count reaching
    // two below shows that the next login opens a session of its own.
    push.lazyPoll();  // what a stale timer would do
    push.addConn(7, false);
    push.startListen();
    ASSERT_TRUE(waitFor([&] { return requestsOf(QStringLiteral("conn")).size() == 2u; }));
    ASSERT_TRUE(waitHeldPoll());
}

// Switches the user from 7 to 8 while a poll is still scheduled. The old session goes with init, a
// direct lazyPoll sends nothing, and addConn with a restart begins with a conn.
TEST_F(PushChannel, PollsNeverGoOutWithoutSession) {
    login(7, {7});
    server.script(QStringLiteral("polling"), pollAnswer(QStringLiteral(R"({"type":1})")));
    ASSERT_TRUE(waitItemsApplied());
    push.init(8);
    push.lazyPoll();
    EXPECT_FALSE(push.hasOutstandingRequest());
    push.addConn(8, true);
    ASSERT_TRUE(waitHeldPoll());
    for (const auto& p : requestsOf(QStringLiteral("polling"))) {
        EXPECT_FALSE(p.value(QStringLiteral("sid")).toString().isEmpty());
    }
    // No poll was answered with "reconn", so none of them used a session the server did not know.
    EXPECT_EQ(counter("reconnAnswers"), 0);
}

// The wall clock is set back by one hour, from 1800000000000 to 1799996400000, before the change
// arrives. A change stamped with plain wall time would look older than the last tick and be
// missed.
TEST_F(PushChannel, WallClockStepBackwardsDoesNotHideChanges) {
    kdclock::ManualClock clock(1800000000000LL);
    // Declared after the clock it installs, so it is destroyed first and the replaced clock is not
    // left in use after its object is gone.
    kdclock::ScopedClock scoped(&clock);
    SyncTick tick;
    tick.spaces.addSpace(7);
    tick.spaces.addSpace(30);
    login(7, {7, 30});
    tick.run(push);

    clock.setSystemMs(1800000000000LL - 3600 * 1000);
    server.script(QStringLiteral("polling"), pollAnswer(QStringLiteral(R"({"type":2,"cid":30},{"type":1})")));
    ASSERT_TRUE(waitItemsApplied());
    SyncTick::Result r = tick.run(push);
    EXPECT_TRUE(r.messages);
    EXPECT_EQ(r.changed, (std::vector<qint64>{30}));

    // Two answers within the same millisecond are still told apart.
    push.lazyPoll();
    ASSERT_TRUE(waitHeldPoll());
    server.script(QStringLiteral("polling"), pollAnswer(QStringLiteral(R"({"type":2,"cid":30})")));
    ASSERT_TRUE(waitItemsApplied());
    // The manual clock has not been moved since the previous answer, so both changes of space 30
    // fall on the same wall time and the second must still be reported.
    EXPECT_EQ(tick.run(push).changed, (std::vector<qint64>{30}));
}

TEST_F(PushChannel, ReconnectsAfterTheServerRestarts) {
    SyncTick tick;
    tick.spaces.addSpace(7);
    login(7, {7});
    tick.run(push);
    QSignalSpy alerts(&push, SIGNAL(NginXAlertSignal(int, void*)));

    server.stop();
    // Stopping the server breaks the held poll and the retry cannot connect, which makes two
    // failures in a row and therefore one alert.
    ASSERT_TRUE(alerts.wait(20000));
    EXPECT_EQ(alerts.count(), 1);
    EXPECT_EQ(alerts.at(0).at(0).toInt(), KD_NETWORK_ERR_FROM_NGINX);
    EXPECT_FALSE(push.isServerAvailable());

    server.restart();
    // The fixture's base for counting polls is moved up to the channel's current count before the
    // wait helpers are used against the restarted server.
    pollBase = push.pollsSent();
    ASSERT_TRUE(push.isServerAvailable());
    push.startListen();  // as the sync engine does once the probe succeeds
    ASSERT_TRUE(waitHeldPoll());
    server.publish(QStringLiteral(R"({"type":2,"cid":7})"));
    ASSERT_TRUE(waitItemsApplied());
    EXPECT_EQ(tick.run(push).changed, (std::vector<qint64>{7}));
    EXPECT_EQ(alerts.count(), 1);
}

// The probe sends a conn for the current user, which is why init comes first. It succeeds only
// with a readable answer: an HTML page with status 200 and an answer with status 503 both count as
// unavailable.
TEST_F(PushChannel, ServerProbeNeedsAReadableAnswer) {
    push.init(7);
    EXPECT_TRUE(push.isServerAvailable());
    const auto conns = requestsOf(QStringLiteral("conn"));
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].value(QStringLiteral("nick")).toString(), QStringLiteral("7"));

    // The capture has to exist before the failing probe, since it is meant to catch the parse
    // error logged during that call.
    kdLog::MemoryCapture capture;
    server.script(QStringLiteral("conn"), QStringLiteral("<html>maintenance</html>"));
    EXPECT_FALSE(push.isServerAvailable());
    EXPECT_TRUE(capture.contains("JSON包解析出错", "CNginXPushHandler"));

    server.script(QStringLiteral("conn"), QStringLiteral("{}"), 503);
    EXPECT_FALSE(push.isServerAvailable());
}

// The host accepts connections and then says nothing, so neither a refused connection nor an
// answer can end the probe. Only its own time limit can.
TEST_F(PushChannel, ServerProbeGivesUpQuicklyOnASilentHost) {
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    std::vector<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        // One signal may stand for several pending connections, so the loop takes them until none
        // is left.
        while (QTcpSocket* s = silent.nextPendingConnection()) {
            held.push_back(s);
        }
    });
    CNginXPushHandler::ServerURL = QStringLiteral("http://127.0.0.1:%1/sub").arg(silent.serverPort());
    CPushChannelBase::Timings t = pushtest::testTimings();
    t.probeTimeoutMs = 300;
    push.setTimings(t);
    push.init(7);
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(push.isServerAvailable());
    // The limit is 300 ms, but the bound is generous so that a slow machine does not fail the
    // test.
    EXPECT_LT(timer.elapsed(), 15000);  // far below the transport's own time-out
}

// The first alert's receiver resets the channel while the answer is still being processed. The
// second item must be announced all the same, and the channel must respect the reset afterwards by
// staying idle with no poll scheduled.
TEST_F(PushChannel, ResetAlertCarriesTheSpaceWithNothingToFree) {
    login(7, {7, 30});
    QSignalSpy alerts(&push, SIGNAL(NginXAlertSignal(int, void*)));
    // A receiver that calls back into the channel while the alert is delivered.
    QObject::connect(&push, &CPushChannelBase::NginXAlertSignal, &push, [&](int code, void*) {
        if (code == KD_PUSH_SPACE_RESET) {
            push.init(7);
        }
    });
    server.script(QStringLiteral("polling"),
                  pollAnswer(QStringLiteral(R"({"type":16,"cid":30},{"type":16,"cid":31,"content":"7"})")));
    ASSERT_TRUE(waitFor([&] { return alerts.count() == 2; }));
    EXPECT_EQ(CPushChannelBase::spaceIdFromAlert(alerts.at(0).at(1).value<void*>()), 30);
    // Space 31 is not among the connections, yet its reset is announced: a reset depends on the
    // target user, here 7, and not on the list of connections.
    EXPECT_EQ(CPushChannelBase::spaceIdFromAlert(alerts.at(1).at(1).value<void*>()), 31);
    EXPECT_FALSE(push.isRequestScheduled());
    EXPECT_TRUE(push.isIdle());
}

TEST_F(PushChannel, UserAbortDropsThePollAndReportsExitReady) {
    login(7, {7});
    QSignalSpy ready(&push, &CPushChannelBase::exitReady);
    push.userAbort();
    // No event loop runs between the call and this check, so exitReady must be emitted before
    // userAbort returns. Its argument is the channel itself.
    ASSERT_EQ(ready.count(), 1);
    EXPECT_EQ(ready.at(0).at(0).value<QObject*>(), &push);
    EXPECT_FALSE(push.hasOutstandingRequest());
    EXPECT_TRUE(push.isIdle());
}

TEST(PushChannelSingleton, OneInstancePerProcess) {
    EXPECT_EQ(&CNginXPushHandler::getInstance(), &CNginXPushHandler::getInstance());
    EXPECT_EQ(&DemoPushHandler::getInstance(), &DemoPushHandler::getInstance());
    EXPECT_TRUE(CNginXPushHandler::ServerURL.value().endsWith(QLatin1String("/sub")));
}

}  // namespace

namespace {

// Three conns are expected in all: the login's, the probe's and the one opened after the expired
// session is answered with "reconn".
TEST_F(PushChannel, ExpiredSessionIsReopenedByTheClient) {
    SyncTick tick;
    tick.spaces.addSpace(7);
    login(7, {7});
    tick.run(push);
    // A probe opens a session that is never polled; it expires, the held one stays.
    ASSERT_TRUE(push.isServerAvailable());
    // Even with an idle limit of zero, a session whose poll is being held does not expire. That
    // leaves just the probe's session, hence the result 1.
    EXPECT_EQ(server
                  .control(QStringLiteral("POST"), QStringLiteral("/_control/push/expire"),
                           QJsonObject{{QStringLiteral("idleMs"), 0}})
                  .value(QStringLiteral("expired"))
                  .toInt(),
              1);
    EXPECT_EQ(server.sessions().size(), 1);

    // The polled session expires too once its poll has ended; the client's next poll is told to
    // reconnect and the channel goes on with a new session.
    server.script(QStringLiteral("polling"), pollAnswer(QStringLiteral(R"({"type":1})")));
    // Once the items are applied the poll has ended and the next is only scheduled, so nothing
    // protects the session from expiring.
    ASSERT_TRUE(waitItemsApplied());
    server.control(QStringLiteral("POST"), QStringLiteral("/_control/push/expire"),
                   QJsonObject{{QStringLiteral("idleMs"), 0}});
    EXPECT_EQ(server.sessions().size(), 0);
    push.lazyPoll();
    ASSERT_TRUE(waitFor([&] { return requestsOf(QStringLiteral("conn")).size() == 3u; }));
    ASSERT_TRUE(waitHeldPoll());
    server.publish(QStringLiteral(R"({"type":2,"cid":7})"));
    ASSERT_TRUE(waitItemsApplied());
    EXPECT_EQ(tick.run(push).changed, (std::vector<qint64>{7}));
    EXPECT_EQ(counter("reconnAnswers"), 1);
}

}  // namespace

namespace {

// The channel does not rely on it, but Qt 5.15 reports an aborted HTTP reply as finished before
// abort() returns.
TEST_F(PushChannel, AbortedReplyIsFinishedAtOnce) {
    // Uses Qt's network classes directly, without the channel, so the result depends on Qt and the
    // server alone.
    QNetworkAccessManager manager;
    QNetworkReply* connReply =
        manager.get(QNetworkRequest(QUrl(server.subUrl() + QStringLiteral("?cmd=conn&nick=7"))));
    ASSERT_TRUE(waitFor([&] { return connReply->isFinished(); }));
    PushAnswer answer;
    // A return value of 0 means the answer was read. The poll below needs its session id, because
    // the server holds polls just for sessions it knows.
    ASSERT_EQ(parsePushAnswer(connReply->readAll(), answer), 0);
    connReply->deleteLater();
    QNetworkReply* poll = manager.get(QNetworkRequest(
        QUrl(server.subUrl() + QStringLiteral("?cmd=polling&nick=7&sid=%1&cid=7").arg(answer.sid))));
    ASSERT_TRUE(waitFor([&] { return counter("heldNow") == 1; }));
    bool finished = false;
    QObject::connect(poll, &QNetworkReply::finished, [&] { finished = true; });
    poll->abort();
    // Checked without running the event loop in between, so the flag can only have been set inside
    // abort().
    EXPECT_TRUE(finished);
    EXPECT_EQ(poll->error(), QNetworkReply::OperationCanceledError);
    poll->deleteLater();
    // The server notices that the client went away.
    EXPECT_TRUE(waitFor([&] { return counter("abandoned") == 1 && counter("heldNow") == 0; }));
}

}  // namespace

namespace {

// Restores the API client's settings when a test has changed them.
struct SettingsGuard {
    // The settings are copied when the guard is created, so it must be declared before the first
    // change. The destructor also runs when an ASSERT leaves the test early, which keeps the test
    // CA from reaching later tests.
    TervioSdkSettings saved = tervioSdkSettings();
    ~SettingsGuard() { setTervioSdkSettings(saved); }
};

TEST_F(PushChannel, WorksOverHttpsWithTheTrustedTestCa) {
    SettingsGuard guard;
    TervioSdkSettings settings = tervioSdkSettings();
    settings.caFile = server.caFile();
    ASSERT_TRUE(setTervioSdkSettings(settings));
    // Has to be set before the login, because the conn and the polls are to go to this address.
    // The probe at the end covers the second way of sending requests over HTTPS.
    CNginXPushHandler::ServerURL = server.httpsSubUrl();

    SyncTick tick;
    tick.spaces.addSpace(7);
    login(7, {7});
    tick.run(push);
    server.publish(QStringLiteral(R"({"type":2,"cid":7})"));
    ASSERT_TRUE(waitItemsApplied());
    EXPECT_EQ(tick.run(push).changed, (std::vector<qint64>{7}));
    EXPECT_TRUE(push.isServerAvailable());
}

// The certificate is rejected during the TLS handshake, before any HTTP request is sent. The
// server therefore counts no conn, and the client sees the same alert as for a refused connection.
TEST_F(PushChannel, HttpsWithoutTrustFailsLikeAnUnreachableServer) {
    CNginXPushHandler::ServerURL = server.httpsSubUrl();
    QSignalSpy alerts(&push, SIGNAL(NginXAlertSignal(int, void*)));
    push.init(7);
    push.addConn(7, true);
    ASSERT_TRUE(alerts.wait(20000));
    EXPECT_EQ(alerts.at(0).at(0).toInt(), KD_NETWORK_ERR_FROM_NGINX);
    EXPECT_EQ(counter("connRequests"), 0);
    EXPECT_FALSE(push.isServerAvailable());
}

}  // namespace

namespace {

// Nothing is published by hand here: creating a file in space 7 through the server's model must
// lead to the push item by itself, and space 30 must stay unreported.
TEST_F(PushChannel, ChangesOfTheServiceModelAreAnnounced) {
    SyncTick tick;
    tick.spaces.addSpace(7);
    tick.spaces.addSpace(30);
    login(7, {7, 30});
    tick.run(push);
    const QJsonObject seeded = server.control(QStringLiteral("POST"), QStringLiteral("/_control/model/files"),
                                              QJsonObject{{QStringLiteral("space"), 7},
                                                          {QStringLiteral("path"), QStringLiteral("/a.txt")},
                                                          {QStringLiteral("text"), QStringLiteral("hello")}});
    // Without an id in the reply the file was not created and waiting for a push would be
    // pointless; the reply is printed to show why.
    ASSERT_TRUE(seeded.contains(QStringLiteral("id"))) << QJsonDocument(seeded).toJson().toStdString();
    ASSERT_TRUE(waitItemsApplied());
    EXPECT_EQ(tick.run(push).changed, (std::vector<qint64>{7}));
}

}  // namespace

namespace {

// A push server that hands out numeric session ids: the channel keeps the number's decimal form,
// polls with it and gets its items.
TEST_F(PushChannel, ConnectsWithANumericSessionId) {
    // The answers are tried in both quoting styles, since a number has no quotes of its own while
    // the keys around it do.
    for (bool singleQuotes : {true, false}) {
        // Clears the sessions of the previous round; otherwise the check for exactly one session
        // would fail in the second round.
        server.control(QStringLiteral("POST"), QStringLiteral("/_control/push/reset"));
        server.control(QStringLiteral("POST"), QStringLiteral("/_control/push/config"),
                       QJsonObject{{QStringLiteral("numericSids"), true},
                                   {QStringLiteral("singleQuotes"), singleQuotes}});
        pollBase = push.pollsSent();
        SyncTick tick;
        tick.spaces.addSpace(7);
        login(7, {7});
        tick.run(push);
        const QJsonArray sessions = server.sessions();
        ASSERT_EQ(sessions.size(), 1);
        const QString sid = sessions[0].toObject().value(QStringLiteral("sid")).toString();
        bool numeric = false;
        // The value returned is not needed: the flag alone tells whether the whole text is a
        // decimal number.
        sid.toLongLong(&numeric);
        EXPECT_TRUE(numeric) << sid.toStdString();
        const auto polls = requestsOf(QStringLiteral("polling"));
        ASSERT_FALSE(polls.empty());
        EXPECT_EQ(polls.back().value(QStringLiteral("sid")).toString(), sid);
        server.publish(QStringLiteral(R"({"type":2,"cid":7})"));
        ASSERT_TRUE(waitItemsApplied());
        EXPECT_EQ(tick.run(push).changed, (std::vector<qint64>{7}));
    }
}

// The query goes out as Qt's QUrlQuery writes it: '+' and '/' as they are, the delimiters of a
// query escaped, the items in their order.
TEST_F(PushChannel, QueryIsWrittenAsQtWritesIt) {
    struct Case {
        const char* sid;    // as the conn answer gives it (JSON text)
        const char* query;  // the first poll's query on the wire
    };
    // In the second case '&', '=' and '#' become %26, %3D and %23; left as they are, "&cid=1"
    // would read as a parameter of its own. A space becomes %20 and not '+', because a literal '+'
    // is sent unescaped. The last id is 2 to the power of 32 plus 1, which would arrive as 1 if it
    // passed through a 32-bit integer.
    const Case cases[] = {
        {"'a+b/c'", "cmd=polling&nick=7&sid=a+b/c&cid=7"},
        {"'x&cid=1#y'", "cmd=polling&nick=7&sid=x%26cid%3D1%23y&cid=7"},
        {"'s p'", "cmd=polling&nick=7&sid=s%20p&cid=7"},
        {"4294967297", "cmd=polling&nick=7&sid=4294967297&cid=7"},
    };
    for (const Case& c : cases) {
        // Empties the server's request log so that front() below is the first request of this case
        // and not one left by the case before.
        server.control(QStringLiteral("DELETE"), QStringLiteral("/_control/push/requests"));
        server.script(QStringLiteral("conn"), QStringLiteral("{'cmd':'polling','sid':%1}").arg(c.sid));
        push.init(7);
        push.addConn(7, true);
        // devcloud does not know the scripted session and answers the poll with reconn.
        ASSERT_TRUE(waitFor([&] { return !requestsOf(QStringLiteral("polling")).empty(); })) << c.sid;
        const auto conns = requestsOf(QStringLiteral("conn"));
        ASSERT_FALSE(conns.empty());
        EXPECT_EQ(conns.front().value(QStringLiteral("query")).toString(), QStringLiteral("cmd=conn&nick=7"));
        EXPECT_EQ(requestsOf(QStringLiteral("polling")).front().value(QStringLiteral("query")).toString(),
                  QString::fromLatin1(c.query))
            << c.sid;
        // Stops the channel before the next case; otherwise the reconnect that follows "reconn"
        // could use up the next scripted conn answer.
        push.init(7);
    }
}

// The server records headers as a list of name and value pairs. Names are compared without regard
// to case, as HTTP defines them.
bool hasContentType(const QJsonObject& request) {
    for (const QJsonValue& pair : request.value(QStringLiteral("headers")).toArray()) {
        if (pair.toArray().at(0).toString().compare(QStringLiteral("Content-Type"), Qt::CaseInsensitive) ==
            0) {
            return true;
        }
    }
    return false;
}

// GET requests carry no body and declare no content type: neither the probe nor the channel.
TEST_F(PushChannel, ProbeAndPollsSendNoContentType) {
    push.init(7);
    ASSERT_TRUE(push.isServerAvailable());
    login(7, {7});
    const QJsonArray requests = server.subRequests();
    // At least the probe's conn, the login's conn and the first poll must be there, so the loop
    // cannot pass on an empty list.
    ASSERT_GE(requests.size(), 3);
    for (const QJsonValue& r : requests) {
        EXPECT_FALSE(hasContentType(r.toObject())) << QJsonDocument(r.toObject()).toJson().toStdString();
    }
}

// A push server may hold a poll as long as it likes: the channel's own idle limit lies far above
// any hold time, and a dead connection is found by TCP keep-alive on the poll's connection.
TEST_F(PushChannel, HeldPollRidesOnAKeepAliveConnection) {
    // Looks at the default timings and not at the shortened ones used by the tests: at least
    // 1800000 ms, which is half an hour.
    EXPECT_GE(CPushChannelBase::Timings().transferTimeoutMs, 30 * 60 * 1000);
    login(7, {7});
    int polls = 0;
    // Finds the channel's sockets from outside by walking the process's own open descriptors,
    // which Linux lists here by number. The entries "." and ".." convert to 0 and are skipped
    // together with the standard streams.
    DIR* dir = ::opendir("/proc/self/fd");
    ASSERT_NE(dir, nullptr);
    while (struct dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        struct sockaddr_in peer;
        // getpeername overwrites the length, so it is set again for each descriptor.
        socklen_t len = sizeof peer;
        // The call fails for descriptors that are not connected sockets, and the address is read
        // only after it has succeeded. Comparing the peer's port, converted from network byte
        // order, keeps just the connections that lead to the push server.
        if (fd <= 2 || ::getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port()) {
            continue;
        }
        int keepAlive = 0;
        socklen_t size = sizeof keepAlive;
        ASSERT_EQ(0, ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &size));
        EXPECT_NE(0, keepAlive);
        ++polls;
    }
    ::closedir(dir);
    // Without this the test would also pass if no matching connection had been found at all.
    EXPECT_GE(polls, 1);
}

}  // namespace
