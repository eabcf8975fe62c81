// Screen-sharing requests end to end through devcloud, and the reading of their replies.
#include <QJsonArray>
#include <QSignalSpy>
#include <QUrl>

#include <vector>

#include "SideFixture.h"
#include "kdtvsdk/CmdDemo.h"

using namespace kdcmdtest;

namespace {

class Demos : public SideTest {
protected:
    int create(DemoInfo& info, const QString& streamId = "s1") {
        DemoSpeakHandler handler(kUserId, streamId, info);
        QSignalSpy spy(&handler, &DemoSpeakHandler::speakResponseSingnal);
        EXPECT_EQ(KD_OK, api().startDemo(&handler));
        return resultOf(spy);
    }
    // The request's result and the service's result code.
    std::pair<int, int> listen(const DemoInfo& info, const QString& screen, bool occupy) {
        DemoListenHandler handler(info.demoId, info.demoCreated, kUserId, screen, occupy);
        QSignalSpy spy(&handler, &DemoListenHandler::requestReceived);
        EXPECT_EQ(KD_OK, api().startDemoListen(&handler));
        const int r = resultOf(spy);
        return {r, handler.getResultCode()};
    }
    std::pair<int, int> close(const DemoInfo& info) {
        DemoCloseHandler handler(kUserId, info.demoId, info.demoCreated);
        QSignalSpy spy(&handler, &DemoCloseHandler::closeResponseSingnal);
        EXPECT_EQ(KD_OK, api().closeDemo(&handler));
        const int r = resultOf(spy);
        return {r, handler.getResultCode()};
    }
    int invite(const QString& streamId, const QString& extra) {
        CInviteDemoAsyncHandler handler(streamId, extra);
        QSignalSpy spy(&handler, &CInviteDemoAsyncHandler::inviteDemoComeBackSingnal);
        EXPECT_EQ(KD_OK, api().inviteDemo(&handler));
        return resultOf(spy);
    }
    std::pair<int, qint64> detail(const QString& streamId) {
        CGetDemoDetailAsyncHandler handler(streamId);
        QSignalSpy spy(&handler, &CGetDemoDetailAsyncHandler::getDemoDetailComeBackSingnal);
        EXPECT_EQ(KD_OK, api().getDemoDetail(&handler));
        const int r = resultOf(spy);
        return {r, handler.getDemoStatu()};
    }
    // The decoded "demo" JSON of the last 14000 request.
    QByteArray lastDemoJson() {
        const QString body = lastRequest(14000).value("body").toString();
        const QString prefix = "demo=";
        const QString suffix = "&commandType4DemoOnly=14000";
        if (!body.startsWith(prefix) || !body.endsWith(suffix)) {
            ADD_FAILURE() << body.toStdString();
            return QByteArray();
        }
        return QByteArray::fromPercentEncoding(
            body.mid(prefix.size(), body.size() - prefix.size() - suffix.size()).toLatin1());
    }
};

TEST_F(Demos, CreateBodyIsTheStyledJson) {
    DemoInfo info;
    DemoSpeakHandler handler(7, "s1", info);
    ASSERT_EQ(KD_OK, handler.pack());
    const QByteArray body(handler.getPostData(), handler.getPostDataSize());
    const QByteArray json =
        "{\n"
        "   \"action\" : \"createDemo\",\n"
        "   \"demoOwner\" : 7,\n"
        "   \"demoType\" : \"desktop\",\n"
        "   \"desktopInfo\" : \"{streamID:'s1'}\"\n"
        "}\n";
    EXPECT_EQ("demo=" + json.toPercentEncoding() + "&commandType4DemoOnly=14000", body);
}

TEST_F(Demos, ShowIsCreatedConnectedAndClosed) {
    controlPost("/_control/demo/screens", {{"listenId", "1001"}, {"state", "free"}});
    controlPost("/_control/demo/screens", {{"listenId", "1002"}, {"state", "busy"}});
    controlPost("/_control/demo/screens", {{"listenId", "1003"}, {"state", "expired"}});
    controlPost("/_control/demo/screens", {{"listenId", "1004"}, {"state", "occupied"}});

    DemoInfo info;
    info.demoOwner = kUserId;
    ASSERT_EQ(KD_OK, create(info, "stream-7f"));
    EXPECT_EQ(32, info.demoId.size());
    EXPECT_FALSE(info.demoCreated.isEmpty());
    EXPECT_EQ(info.demoCreated, info.gmtModified);
    EXPECT_EQ(kUserId, info.demoOwner);
    EXPECT_EQ(QByteArray::number(kUserId), header(lastRequest(14000), "tuid"));

    struct Case {
        const char* screen;
        bool occupy;
        int resultCode;
    };
    const Case cases[] = {
        {"1001", false, 60},                   // connected
        {"1001", false, 40007},                // already connected to this show
        {"1002", false, 40008},                // busy with another show
        {"1002", true, 60},                    // taken over
        {"1003", false, 40009},                // expired
        {"1004", false, 40010},                // occupied
        {"9999", false, 40003},                // no such screen
        {"1001&listenId=1002", false, 40003},  // one screen number, however it is written
        {"10%2501", false, 40003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        EXPECT_EQ(std::make_pair(int(KD_OK), c.resultCode), listen(info, c.screen, c.occupy));
        const QByteArray json = lastDemoJson();
        EXPECT_TRUE(json.contains(QByteArray("\"listenId\" : \"") + c.screen + "\""));
        EXPECT_TRUE(json.contains(c.occupy ? "occupyDemoSession" : "connectDemoListen"));
    }

    EXPECT_EQ(std::make_pair(int(KD_OK), 60), close(info));
    const QJsonObject table = controlGet("/_control/demo");
    const QJsonObject demo = table.value("demos").toArray().at(0).toObject();
    EXPECT_TRUE(demo.value("closed").toBool());
    EXPECT_EQ("stream-7f", demo.value("streamId").toString());
    EXPECT_EQ("free", table.value("screens").toObject().value("1001").toString());
    // A closed show takes no more screens.
    EXPECT_NE(KD_OK, listen(info, "1001", false).first);
}

TEST_F(Demos, OldApiReplies) {
    struct Case {
        const char* what;
        const char* reply;
        int speak;           // result of the create request
        const char* demoId;  // afterwards
        int listen;          // result of a listen request with this reply
        int resultCode;      // afterwards
    };
    const Case cases[] = {
        {"a show", R"({"demo":{"demoId":"d1","demoCreated":"c1","gmtModified":"m1"},"resultCode":60})", KD_OK,
         "d1", KD_OK, 60},
        {"no show", R"({"resultCode":40003})", KD_OK, "", KD_OK, 40003},
        {"a show member of another type", R"({"demo":{"demoId":[5]}})", KD_API_PARSE_ERROR, "before", KD_OK, 0},
        {"a show that is no object", R"({"demo":[]})", KD_API_PARSE_ERROR, "before", KD_OK, 0},
        {"a result code of another type", R"({"resultCode":"6o"})", KD_OK, "", KD_API_PARSE_ERROR, 0},
        {"not JSON", "<html>", KD_API_PARSE_ERROR, "before", KD_API_PARSE_ERROR, 0},
        {"an empty object", "{}", KD_OK, "", KD_NETWORK_ERR_OF_OTHER_REASON, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script(14000, c.reply);
        DemoInfo info;
        info.demoId = "before";
        EXPECT_EQ(c.speak, create(info));
        EXPECT_EQ(QString::fromLatin1(c.demoId), info.demoId);
        EXPECT_EQ(std::make_pair(c.listen, c.resultCode), listen(info, "1", false));
        EXPECT_EQ(std::make_pair(c.listen, c.resultCode), close(info));
    }
}

TEST_F(Demos, WebShowIsInvitedAndPolled) {
    const QString stream = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    ASSERT_EQ(KD_OK, invite(stream, "from=web&accessToken=evil&streamId=other&note=a%26b%3Dc&bad name=1&x"));
    const QJsonArray invites = controlGet("/_control/demo").value("invites").toArray();
    ASSERT_EQ(1, invites.size());
    EXPECT_EQ(stream, invites[0].toObject().value("streamId").toString());
    EXPECT_EQ((QJsonArray{QJsonArray{"from", "web"}, QJsonArray{"note", "a&b=c"}, QJsonArray{"x", ""}}),
              invites[0].toObject().value("fields").toArray());
    const auto sent = fieldsOf(requestsOfPage("/share/InviteDemo.do").last());
    ASSERT_GE(sent.size(), 2);
    EXPECT_EQ(qMakePair(QString("accessToken"), accessToken), sent[0]);

    for (int status : {0, 1, 2}) {
        SCOPED_TRACE(status);
        controlPost("/_control/demo/status", {{"streamId", stream}, {"status", status}});
        EXPECT_EQ(std::make_pair(int(KD_OK), qint64(status)), detail(stream));
    }
    EXPECT_EQ(40003, detail("another").first);
}

TEST_F(Demos, WebShowRepliesAndExpiredLogin) {
    struct Case {
        const char* what;
        const char* path;
        const char* reply;
        int result;
        qint64 status;
    };
    const Case cases[] = {
        {"invite accepted", "/share/InviteDemo.do", R"({"errorCode":0})", KD_OK, 0},
        {"invite refused", "/share/InviteDemo.do", R"({"errorCode":40001})", 40001, 0},
        {"invite code of another type", "/share/InviteDemo.do", R"({"errorCode":"zero"})", KD_API_PARSE_ERROR,
         0},
        {"detail: an empty object", "/share/demoDetail.do", "{}", KD_NETWORK_ERR_OF_OTHER_REASON, 0},
        {"detail: no status", "/share/demoDetail.do", R"({"x":1})", KD_OK, 2},
        {"detail: streaming", "/share/demoDetail.do", R"({"status":1})", KD_OK, 1},
        {"detail: status of another type", "/share/demoDetail.do", R"({"status":[1]})", KD_API_PARSE_ERROR,
         0},
        {"detail: refused", "/share/demoDetail.do", R"({"errorCode":40003})", 40003, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cannedPage(c.path, c.reply);
        if (QByteArray(c.path).contains("Invite")) {
            EXPECT_EQ(c.result, invite("s", "a=1"));
        } else {
            EXPECT_EQ(std::make_pair(c.result, c.status), detail("s"));
        }
    }
    clearPages();

    // An expired login is renewed and the poll sent again, instead of reading as a stopped show.
    ASSERT_EQ(KD_OK, invite("s9", QString()));
    controlPost("/_control/demo/status", {{"streamId", "s9"}, {"status", 1}});
    allowOneRefresh();
    cloud.control("POST", "/_control/expire", {{"name", "alice"}});
    const int before = requestsOfPage("/share/demoDetail.do").size();
    EXPECT_EQ(std::make_pair(int(KD_OK), qint64(1)), detail("s9"));
    EXPECT_EQ(before + 2, requestsOfPage("/share/demoDetail.do").size());
}

}  // namespace
