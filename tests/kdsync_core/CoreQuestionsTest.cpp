// Questions to the user never hold the client: the login and the sync go on while one is open,
// and the client's end (quit, the session's end, a log-off) closes every open question as "no".

#include <QEvent>
#include <QFile>
#include <functional>

#include "CoreFixture.h"
#include "kdsync/core/tray/CoreTray.h"
#include "platform/log/kdLog.h"

namespace kdtest {
namespace {

QJsonArray uploadedReports(DevCloud& cloud) {
    return cloud.control("GET", "/_control/feedback").object().value("feedback").toArray();
}

TEST_F(CoreTest, TheWebShowQuestionAtStartHoldsNeitherTheLoginNorTheFirstSync) {
    int status = 0;
    cloud.control("POST", "/_control/model/files", {{"space", kAlice}, {"path", "a.txt"}, {"text", "hello"}},
                  &status);
    ASSERT_EQ(status, 200);
    storeAlice();
    prompter.holdQuestions(true);
    CKdCore& c = makeCore();
    c.setWebOrvaneUrlPara(
        CKdCore::parseWebShowParameter(QStringLiteral("orvane://screenshow?room=4242&title=x")));
    bool askedAfterLogin = false;
    bool syncedWhileOpen = false;
    bool shownAfterYes = false;
    const int result = runCore([&]() {
        askedAfterLogin = waitUntil([&]() { return prompter.openQuestions() == 1; });
        // Nobody answers: the file arrives and the tray says all is synced all the same.
        syncedWhileOpen = waitUntil(
            [&]() {
                return QFile::exists(root + "a.txt") && c.tray()->stateCode() == CoreTray::StateSyncDone &&
                       prompter.openQuestions() == 1;
            },
            60000);
        prompter.answerOpen(0);
        shownAfterYes = waitUntil([&]() { return webShow && !webShow->shows.isEmpty(); });
        c.onQuit();
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(askedAfterLogin);
    EXPECT_TRUE(syncedWhileOpen);
    EXPECT_TRUE(shownAfterYes);
    ASSERT_FALSE(prompter.prompts().isEmpty());
    EXPECT_TRUE(prompter.prompts().last().text.contains(QStringLiteral("是否开始屏幕共享演示")));
    bool balloon = false;
    for (const RecordingTrayPresenter::Balloon& b : tray->balloons()) {
        balloon = balloon || b.text == QStringLiteral("屏幕共享已发起，等待用户连接");
    }
    EXPECT_TRUE(balloon);
}

struct EndCase {
    const char* name;
    // What is open when the end comes: the sync worker reported the sync folder lost.
    bool lostFolder;
    std::function<void(CKdCore&)> end;
    int result;
    const char* logLine;
};

class QuestionsAtTheEndTest : public CoreTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(QuestionsAtTheEndTest, EveryOpenQuestionClosesAsNoAndTheEndIsNotHeld) {
    const EndCase& k = GetParam();
    // A crash report of an earlier run (asked about at the start) and a screen show the web asked
    // for (asked about after the login): both questions stay unanswered.
    dir.write("logs/crash/PC01_2013-5-7 9.3.12.txt", "Signal:  11 (SIGSEGV)\n");
    storeAlice();
    prompter.holdQuestions(true);
    CKdCore& c = makeCore();
    c.setWebOrvaneUrlPara(QStringLiteral("room=4242"));
    kdLog::MemoryCapture log;
    const int expectedOpen = k.lostFolder ? 3 : 2;
    bool allOpen = false;
    QElapsedTimer clock;
    const int result = runCore([&]() {
        if (k.lostFolder) {
            emit c.syncWorker().rootDirDeleted();
        }
        allOpen = waitUntil([&]() { return prompter.openQuestions() == expectedOpen; });
        clock.start();
        k.end(c);
    });
    EXPECT_TRUE(allOpen);
    EXPECT_EQ(result, k.result);
    EXPECT_LT(clock.elapsed(), 30000);
    EXPECT_EQ(prompter.openQuestions(), 0);
    EXPECT_EQ(prompter.closedQuestions(), expectedOpen);
    EXPECT_FALSE(c.isSyncRunning());
    // "No" to each: no show started (its balloon would follow), nothing was sent, and the lost
    // folder's "no" (log in again) did not log the user off.
    for (const RecordingTrayPresenter::Balloon& b : tray->balloons()) {
        EXPECT_NE(b.text, QStringLiteral("屏幕共享已发起，等待用户连接"));
    }
    core.reset();
    EXPECT_EQ(uploadedReports(cloud).size(), 0);
    if (k.result == 0) {
        EXPECT_EQ(storedGlobal().curUserID, kAlice);
    }
    bool logged = false;
    for (const kdLog::Line& line : log.lines()) {
        logged = logged || line.message.find(k.logLine) != std::string::npos;
    }
    EXPECT_TRUE(logged) << k.logLine;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, QuestionsAtTheEndTest,
    ::testing::Values(EndCase{"quit", false, [](CKdCore& c) { c.onQuit(); }, 0, "Tervio程序退出"},
                      EndCase{"quitWithTheLostFolderQuestion", true, [](CKdCore& c) { c.onQuit(); }, 0,
                              "Tervio程序退出"},
                      EndCase{"sessionEnd", false,
                              [](CKdCore&) { QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit)); },
                              0, "会话结束，程序退出"},
                      EndCase{"logoff", false, [](CKdCore& c) { c.relogoff(); }, 773, "用户登出"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kdtest
