// The running client against devcloud when the session or the folder goes: the service ending the
// session (the password check at once, the sync and the tray going on after it, a second end soon
// after ending the client), the lost-folder notice closed or left open while the client waits for
// the folder, and the question about removes held back (its default answer keeps the files).

#include <QDir>
#include <QFile>

#include "CoreFixture.h"
#include "kdsync/core/tray/CoreTray.h"
#include "kdsync/ui/UiPrompter.h"
#include "platform/log/kdLog.h"

namespace kdtest {
namespace {

const char kRefused[] = "正在疯狂刷token，已经拒绝该请求";

// The captured lines that contain |needle|.
int countIn(const kdLog::MemoryCapture& log, const std::string& needle) {
    int n = 0;
    for (const kdLog::Line& line : log.lines()) {
        n += line.message.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

class CoreSessionTest : public CoreTest {
protected:
    void putOnService(const QString& path, const QString& text) {
        int status = 0;
        cloud.control("POST", "/_control/model/files", {{"space", kAlice}, {"path", path}, {"text", text}},
                      &status);
        ASSERT_EQ(status, 200) << path.toStdString();
    }
    bool synced() { return core->tray()->stateCode() == CoreTray::StateSyncDone; }
    // The password check as the dialog runs it: a login with the password through the API client.
    void acceptThePassword() {
        loginUi.examAnswer = ILoginUi::ExamAccepted;
        loginUi.duringExam = [this]() {
            LoginAccount& account = loginUi.examAccount;
            QString nick;
            QString error;
            ASSERT_EQ(TervioAPI::getInstance().loginWithinOpenSDK("alice", "pw", "ALL", QString(), nick,
                                                                  account.accessToken, account.refreshToken,
                                                                  account.userId, error),
                      KD_OK);
        };
    }
    void endTheSession() {
        cloud.control("POST", "/_control/expire", {{"name", "alice"}, {"refresh", true}});
    }
    // runCore with |body| once the sync runs; a fatal failure in it ends the client (no hang).
    int runCoreWith(const std::function<void()>& body) {
        return runCore([this, body]() {
            body();
            if (HasFatalFailure()) {
                core->onQuit();
            }
        });
    }
};

struct SessionEndCase {
    const char* name;
    // The service out of reach first (every command cut off): the tray shows the error when the
    // service comes back with the session ended.
    bool outOfReachFirst;
};

void PrintTo(const SessionEndCase& c, std::ostream* os) {
    *os << c.name;
}

class SessionEndTest : public CoreSessionTest, public ::testing::WithParamInterface<SessionEndCase> {};

// The session ends within a minute of the refresh at the start: the password check comes at once
// (no minute of refresh refusals), and once it is passed the sync goes on and the tray follows it.
// A second end soon after ends the client for a new login without a second check.
TEST_P(SessionEndTest, PasswordCheckComesAtOnceAndTheTrayFollowsTheSyncAfterIt) {
    storeAlice();
    CKdCore& c = makeCore();
    acceptThePassword();
    kdLog::MemoryCapture log;
    int refusedAtTheCheck = -1;
    loginUi.duringExam = [this, &log, &refusedAtTheCheck, exam = loginUi.duringExam]() {
        refusedAtTheCheck = countIn(log, kRefused);
        exam();
    };
    const int result = runCoreWith([&]() {
        ASSERT_TRUE(waitUntil([&]() { return synced(); }, 60000));
        if (GetParam().outOfReachFirst) {
            cloud.addFault({{"path", "/clouddrive"}, {"cutAfter", 0}, {"count", -1}});
            putOnService("/while-out-of-reach.txt", "fetched once the service is back");
            ASSERT_TRUE(waitUntil([&]() { return c.tray()->stateCode() == CoreTray::StateError; }, 60000))
                << "the tray shows no error while the service is out of reach";
        }
        endTheSession();
        if (GetParam().outOfReachFirst) {
            cloud.control("DELETE", "/_control/faults");
        }
        putOnService("/after-the-check.txt", "synced after the check");
        ASSERT_TRUE(waitUntil([&]() { return loginUi.examCalls == 1; }, 120000)) << "no password check";
        EXPECT_EQ(refusedAtTheCheck, 0) << "the check came after refused refreshes";
        EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "after-the-check.txt"); }, 60000))
            << "the sync did not go on";
        EXPECT_TRUE(waitUntil([&]() { return synced(); }, 60000))
            << "the tray stays in state " << c.tray()->stateCode();
        EXPECT_TRUE(tray->toolTip().endsWith(QStringLiteral("所有文件都已同步")))
            << tray->toolTip().toStdString();
        EXPECT_EQ(tray->icon(), QStringLiteral("tray_syncdone.png"));

        // Ended again at once: no second check; the client ends for a new login.
        endTheSession();
        putOnService("/second-end.txt", "not synced");
    });
    EXPECT_EQ(result, CKdCore::kRelogoffCode);
    EXPECT_EQ(loginUi.examCalls, 1);
    EXPECT_EQ(countIn(log, "不再自动重新登录"), 1);
    EXPECT_EQ(countIn(log, kRefused), 0);
    EXPECT_FALSE(QFile::exists(root + "second-end.txt"));
}

INSTANTIATE_TEST_SUITE_P(Ways, SessionEndTest,
                         ::testing::Values(SessionEndCase{"whileSyncing", false},
                                           SessionEndCase{"afterTheServiceWasOutOfReach", true}),
                         [](const ::testing::TestParamInfo<SessionEndCase>& info) {
                             return std::string(info.param.name);
                         });

// The lost-folder notice closed (Escape, the close button) chooses nothing: the client waits for
// the folder with its login, and goes on once the folder is back; a notice left open closes with
// the folder's return, and an answer to it changes nothing then.
TEST_F(CoreSessionTest, LostFolderNoticeClosedOrLeftOpenKeepsTheLoginUntilTheFolderIsBack) {
    storeAlice();
    CKdCore& c = makeCore();
    prompter.holdQuestions(true);
    kdLog::MemoryCapture log;
    const QString folder = QDir::cleanPath(root);
    const QString moved = folder + "-moved";
    const int result = runCoreWith([&]() {
        ASSERT_TRUE(waitUntil([&]() { return synced(); }, 60000));
        for (const bool closeIt : {true, false}) {
            SCOPED_TRACE(closeIt ? "closed" : "left open");
            const int asked = prompter.prompts().size();
            ASSERT_TRUE(QDir().rename(folder, moved));
            ASSERT_TRUE(waitUntil([&]() { return prompter.openQuestions() == 1; }, 60000)) << "no notice";
            ASSERT_EQ(prompter.prompts().size(), asked + 1);
            const QString text = prompter.prompts().last().text;
            EXPECT_TRUE(text.contains(root)) << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("自动继续同步"))) << text.toStdString();
            EXPECT_FALSE(text.contains(QStringLiteral("重启云盘"))) << text.toStdString();
            EXPECT_TRUE(waitUntil([&]() { return c.tray()->stateCode() == CoreTray::StateError; }));
            if (closeIt) {
                ASSERT_TRUE(prompter.answerOpen(UiPrompter::kClosed));
                EXPECT_TRUE(
                    waitUntil([&]() { return countIn(log, "同步目录提示被关闭，等待目录恢复") == 1; }));
                EXPECT_TRUE(c.isSyncRootLost());
                EXPECT_TRUE(c.isSyncRunning());
            }
            const QString file = closeIt ? "back-closed.txt" : "back-left-open.txt";
            putOnService("/" + file, "made while the folder was away");
            ASSERT_TRUE(QDir().rename(moved, folder));
            EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + file); }, 60000)) << "no sync after";
            EXPECT_TRUE(waitUntil([&]() { return synced(); }, 60000)) << c.tray()->stateCode();
            EXPECT_FALSE(c.isSyncRootLost());
            if (!closeIt) {
                // The notice's time is over: "退出" chosen now does nothing.
                ASSERT_TRUE(prompter.answerOpen(0));
                putOnService("/after-the-notice.txt", "still syncing");
                EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "after-the-notice.txt"); }, 60000));
            }
        }
        c.onQuit();
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(countIn(log, "用户登出"), 0);
    EXPECT_EQ(storedGlobal().curUserID, kAlice);
    EXPECT_FALSE(storedGlobal().refreshToken.isEmpty());
}

// Every synced file deleted at once: the removes are held and the user asked. The tray says the
// removes wait, also while other changes are synced meanwhile, and the question's default (first)
// answer keeps the files on the service and brings them back.
TEST_F(CoreSessionTest, HeldRemovesShowInTheTrayAndTheDefaultAnswerKeepsTheFiles) {
    for (int i = 0; i < 10; ++i) {
        putOnService(QStringLiteral("/docs/f%1.txt").arg(i), QStringLiteral("file %1").arg(i));
    }
    storeAlice();
    CKdCore& c = makeCore();
    prompter.holdQuestions(true);
    int finished = 0;
    QObject::connect(
        &c.syncWorker(), &CKdSyncThread::syncFinished, &c, [&finished]() { ++finished; },
        Qt::QueuedConnection);
    const int result = runCoreWith([&]() {
        ASSERT_TRUE(waitUntil([&]() { return synced() && QFile::exists(root + "docs/f9.txt"); }, 60000));
        const QString bin = dir.mkdir("trash");
        ASSERT_TRUE(QDir().rename(root + "docs", bin + "/docs"));
        ASSERT_TRUE(waitUntil([&]() { return prompter.openQuestions() == 1; }, 60000)) << "no question";
        const ScriptedUiPrompter::Prompt asked = prompter.prompts().last();
        EXPECT_EQ(asked.title, QStringLiteral("确认删除"));
        EXPECT_EQ(asked.buttons, QStringList({"保留并恢复(&K)", "在云端也删除(&D)"}));
        // Not "all synced" while the question waits.
        EXPECT_TRUE(waitUntil([&]() { return c.tray()->stateCode() == CoreTray::StateWarn; }))
            << c.tray()->stateCode();
        EXPECT_TRUE(tray->toolTip().contains(QStringLiteral("等待确认"))) << tray->toolTip().toStdString();
        // A pass that ends with the removes held is no "all synced".
        const int before = finished;
        EXPECT_TRUE(waitUntil([&]() { return finished > before; }, 60000));
        EXPECT_EQ(c.tray()->stateCode(), CoreTray::StateWarn);
        // Another file meanwhile goes up; the tool tip still says what waits for the user.
        {
            QFile meanwhile(root + "meanwhile.txt");
            ASSERT_TRUE(meanwhile.open(QIODevice::WriteOnly));
            meanwhile.write("written while the question waits");
        }
        EXPECT_TRUE(
            waitUntil([&]() { return cloud.spaceFileNames(kAlice).contains("meanwhile.txt"); }, 60000));
        EXPECT_TRUE(waitUntil([&]() { return finished > before + 1; }, 60000));
        EXPECT_TRUE(tray->toolTip().contains(QStringLiteral("等待确认"))) << tray->toolTip().toStdString();
        EXPECT_EQ(DevCloud::removesIn(cloud.requests()), 0);

        // Enter: the default button.
        ASSERT_TRUE(prompter.answerOpen(0));
        EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "docs/f9.txt") && synced(); }, 60000));
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(kdtest::readAll(root + QStringLiteral("docs/f%1.txt").arg(i)),
                      QStringLiteral("file %1").arg(i).toUtf8());
        }
        EXPECT_EQ(DevCloud::removesIn(cloud.requests()), 0);
        EXPECT_EQ(cloud.spaceTree(kAlice).files.size(), 11u);
        EXPECT_TRUE(tray->toolTip().endsWith(QStringLiteral("所有文件都已同步")))
            << tray->toolTip().toStdString();
        c.onQuit();
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace kdtest
