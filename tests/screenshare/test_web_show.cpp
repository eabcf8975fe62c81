// The web-started show end to end: invitation, state polls and the stream, against devcloud.

#include <gtest/gtest.h>

#include <QToolButton>

#include <memory>

#include "ShowFixture.h"
#include "kdsync/screenshare/kdMediaShowThread.h"
#include "kdsync/screenshare/kdWebShow.h"

namespace {

using sstest::sessionOf;
using sstest::waitFor;

class WebShowTest : public sstest::ShowTest {
protected:
    void SetUp() override {
        sstest::ShowTest::SetUp();
        web = std::make_unique<kdWebShow>(services);
    }
    void TearDown() override {
        web.reset();
        sstest::ShowTest::TearDown();
    }

    QJsonObject invite() {
        for (const QJsonValue& i : demoState().value("invites").toArray()) {
            if (i.toObject().value("streamId").toString() == web->streamId())
                return i.toObject();
        }
        return QJsonObject();
    }
    void setStatus(int status) {
        int code = 0;
        cloud.control("POST", "/_control/demo/status", {{"streamId", web->streamId()}, {"status", status}},
                      &code);
        ASSERT_EQ(200, code);
    }
    int polls() { return requestsOfPage("/share/demoDetail.do").size(); }
    QJsonArray requestsOfPage(const QString& path) {
        QJsonArray out;
        for (const QJsonValue& v : cloud.requests()) {
            if (v.toObject().value("path").toString() == path)
                out.append(v);
        }
        return out;
    }
    QJsonObject session() { return sessionOf(cloud, web->streamId()); }

    std::unique_ptr<kdWebShow> web;
};

TEST_F(WebShowTest, StreamsWhileTheServiceSaysSo) {
    web->setUrlPara(kdWebShow::cleanUrlPara("room=12&title=a%26b&accessToken=stolen"));
    web->start();
    EXPECT_TRUE(web->isActive());
    ASSERT_TRUE(waitFor([&] { return !invite().isEmpty() && web->isPolling(); }));
    EXPECT_TRUE(web->streamId().startsWith(QString::number(kdcmdtest::kUserId)));
    EXPECT_EQ((QJsonArray{QJsonArray{"room", "12"}, QJsonArray{"title", "a&b"}}),
              invite().value("fields").toArray());
    const QJsonObject entry = requestsOfPage("/share/InviteDemo.do").last().toObject();
    EXPECT_EQ(1, entry.value("body").toString().count("accessToken="));

    // State 0: polled, nothing streams.
    ASSERT_TRUE(waitFor([&] { return polls() >= 3; }));
    EXPECT_TRUE(session().isEmpty());
    EXPECT_FALSE(web->worker()->isRunning());

    // State 1: the stream starts once, the strip shows.
    setStatus(1);
    ASSERT_TRUE(waitFor([&] { return web->strip()->isVisible(); }));
    EXPECT_GT(session().value("recordMs").toDouble(), 0);
    const int before = polls();
    ASSERT_TRUE(waitFor([&] { return polls() >= before + 3; }));
    EXPECT_EQ(1, sstest::sinkState(cloud).value("sessions").toArray().size());
    web->start();  // the web asks again while streaming: the strip only
    EXPECT_EQ(1, sstest::sinkState(cloud).value("sessions").toArray().size());

    // State 2: the stream and the polls stop.
    setStatus(2);
    ASSERT_TRUE(waitFor([&] { return session().value("teardownMs").toDouble() > 0; }));
    EXPECT_FALSE(web->isPolling());
    EXPECT_FALSE(web->isActive());
    EXPECT_FALSE(web->strip()->isVisible());
}

TEST_F(WebShowTest, ARefusedInvitationLeavesNothingActive) {
    int status = 0;
    cloud.control("POST", "/_control/pages",
                  {{"path", "/share/InviteDemo.do"}, {"body", "{\"errorCode\": 5}"}, {"checkToken", false}},
                  &status);
    ASSERT_EQ(200, status);
    web->setUrlPara("room=1");
    web->start();
    ASSERT_TRUE(waitFor([&] { return !web->isActive(); }));
    EXPECT_FALSE(web->isPolling());
    EXPECT_EQ(0, polls());
}

TEST_F(WebShowTest, TheStripStopsTheShow) {
    web->setUrlPara("room=1");
    web->start();
    ASSERT_TRUE(waitFor([&] { return !invite().isEmpty(); }));
    setStatus(1);
    ASSERT_TRUE(waitFor([&] { return web->strip()->isVisible(); }));
    web->strip()->closeDemoButton()->click();
    EXPECT_FALSE(web->isActive());
    EXPECT_FALSE(web->isPolling());
    ASSERT_TRUE(waitFor([&] { return session().value("teardownMs").toDouble() > 0; }));
}

TEST_F(WebShowTest, AStreamThatCannotOpenStopsAndWarns) {
    services.liveStreamPushBase = [] { return QStringLiteral("rtsp://tervio:x@127.0.0.1:1/live/"); };
    web = std::make_unique<kdWebShow>(services);
    web->setUrlPara("room=1");
    web->start();
    ASSERT_TRUE(waitFor([&] { return !invite().isEmpty(); }));
    setStatus(1);
    ASSERT_TRUE(waitFor([&] { return prompter->calls.contains("warn"); }));
    EXPECT_FALSE(web->isActive());
    EXPECT_FALSE(web->isPolling());
}

}  // namespace
