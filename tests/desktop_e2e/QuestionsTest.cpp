// The client's questions on a desktop: a screen show handed over by a second start, answered yes
// or no, leaves the first client running; SIGTERM while any question is open ends the client in
// bounded time with status 0; a question at the start holds back neither login nor sync; and a
// folder emptied at once asks before the service loses its files.
// The client logs in from the environment here (as a restart with a stored account does): the
// questions are the subject, not the wizard.

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <functional>

#include "DesktopFixture.h"

namespace kdtest {
namespace {

const QString kShowTitle = QStringLiteral("^提示$");
const QString kCrashTitle = QStringLiteral("^发送错误报告$");
const QString kShowAddress = QStringLiteral("orvane://screenshow?room=4242&title=x");

class QuestionsTest : public DesktopTest {
protected:
    // A report the crash handler of an earlier run left: the next start asks about it.
    void leaveCrashReport() {
        dir.write("data/tervio/logs/crash/PC01_2013-5-7 9.3.12.txt", "Signal:  11 (SIGSEGV)\n");
        for (const char* folder : {"data/tervio", "data/tervio/logs", "data/tervio/logs/crash"}) {
            ::chmod(QFile::encodeName(dir.path() + folder).constData(), 0700);
        }
    }

    // The picture of |window| once it is painted (a window just mapped is still black).
    void shootPainted(const QString& name, const XWindowInfo& window) {
        EXPECT_TRUE(waitUntil(
            [&]() {
                const QImage image = desktop.grab(window.rect);
                int lit = 0;
                for (int y = 0; y < 10; ++y) {
                    for (int x = 0; x < 10; ++x) {
                        const QRgb p =
                            image.isNull() ? 0 : image.pixel(x * image.width() / 10, y * image.height() / 10);
                        lit += qGray(p) > 32 ? 1 : 0;
                    }
                }
                return lit > 50;
            },
            120000))
            << "the window was not painted";
        screenshot(name, &window);
    }

    int feedbackUploads() {
        return cloud.control("GET", "/_control/feedback").object().value("feedback").toArray().size();
    }

    // A second start hands its message to the running client and ends with 0.
    void secondStart(const QStringList& args) {
        QProcess& other = startClient(args);
        ASSERT_TRUE(other.waitForFinished(300000));
        EXPECT_EQ(other.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(other.exitCode(), 0) << other.readAll().toStdString();
    }
};

struct AnswerCase {
    const char* name;
    const char* keys;
    const char* logged;
};

class WebShowAnswerTest : public QuestionsTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(WebShowAnswerTest, ASecondStartsShowRequestIsAskedAndTheFirstClientKeepsRunning) {
    putText("/docs/a.txt", "hello");
    loginFromEnvironment();
    QProcess& first = startClient();
    ASSERT_TRUE(waitSynced()) << "the first sync did not finish";

    ASSERT_NO_FATAL_FAILURE(secondStart({kShowAddress}));
    const XWindowInfo question = waitWindow(kShowTitle);
    ASSERT_NE(question.id, 0u);
    shootPainted(QStringLiteral("web-show-question-%1").arg(GetParam().name), question);
    ASSERT_TRUE(activate(question));
    key(QString::fromUtf8(GetParam().keys));
    ASSERT_TRUE(waitWindowGone(kShowTitle));
    EXPECT_TRUE(waitLog(QString::fromUtf8(GetParam().logged)));

    // Still the running instance: a further start reaches it.
    ASSERT_NO_FATAL_FAILURE(secondStart({}));
    EXPECT_TRUE(waitLog(QStringLiteral("程序再次启动，激活当前实例")));
    EXPECT_EQ(first.state(), QProcess::Running);
    screenshot(QStringLiteral("after-%1").arg(GetParam().name));
    terminateWithin(first, 60000);
}

INSTANTIATE_TEST_SUITE_P(Answers, WebShowAnswerTest,
                         ::testing::Values(AnswerCase{"yes", "alt+y", "call invite demo api"},
                                           AnswerCase{"no", "alt+n", "web-started show refused by the user"}),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) {
                             return std::string(info.param.name);
                         });

struct OpenCase {
    const char* name;
    // Prepares the client and starts it; the question (window title) then open.
    std::function<QProcess&(QuestionsTest&)> start;
    QString window;
};

class SigtermTest : public QuestionsTest, public ::testing::WithParamInterface<OpenCase> {
public:
    // The fixture's steps, for the table.
    QProcess& startWith(const QStringList& args) { return startClient(args); }
    using QuestionsTest::leaveCrashReport;
    using QuestionsTest::loginFromEnvironment;
    using QuestionsTest::secondStart;
    using QuestionsTest::shootPainted;
    using QuestionsTest::waitSynced;
};

TEST_P(SigtermTest, EndsWithStatusZeroWhileTheQuestionIsOpen) {
    const OpenCase& k = GetParam();
    QProcess& client = k.start(*this);
    ASSERT_FALSE(HasFatalFailure());
    const XWindowInfo question = waitWindow(k.window);
    ASSERT_NE(question.id, 0u) << client.readAll().toStdString();
    shootPainted(QStringLiteral("open-%1").arg(k.name), question);
    terminateWithin(client, 60000);
    EXPECT_TRUE(waitLog(QStringLiteral("收到结束信号，程序退出")));
    // Unanswered counts as "no": no report was sent.
    EXPECT_EQ(feedbackUploads(), 0);
}

INSTANTIATE_TEST_SUITE_P(Questions, SigtermTest,
                         ::testing::Values(OpenCase{"crashReportAtStart",
                                                    [](QuestionsTest& t) -> QProcess& {
                                                        auto& s = static_cast<SigtermTest&>(t);
                                                        s.leaveCrashReport();
                                                        s.loginFromEnvironment();
                                                        return s.startWith({});
                                                    },
                                                    kCrashTitle},
                                           OpenCase{"webShowAtStart",
                                                    [](QuestionsTest& t) -> QProcess& {
                                                        auto& s = static_cast<SigtermTest&>(t);
                                                        s.loginFromEnvironment();
                                                        return s.startWith({kShowAddress});
                                                    },
                                                    kShowTitle},
                                           OpenCase{"webShowOfASecondStart",
                                                    [](QuestionsTest& t) -> QProcess& {
                                                        auto& s = static_cast<SigtermTest&>(t);
                                                        s.loginFromEnvironment();
                                                        QProcess& first = s.startWith({});
                                                        EXPECT_TRUE(s.waitSynced());
                                                        s.secondStart({kShowAddress});
                                                        return first;
                                                    },
                                                    kShowTitle},
                                           OpenCase{"loginWizard",
                                                    [](QuestionsTest& t) -> QProcess& {
                                                        return static_cast<SigtermTest&>(t).startWith({});
                                                    },
                                                    QStringLiteral("^登录$")}),
                         [](const ::testing::TestParamInfo<OpenCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(QuestionsTest, TheFirstSyncRunsWhileTheQuestionAtTheStartIsOpen) {
    putText("/docs/a.txt", "hello");
    loginFromEnvironment();
    QProcess& client = startClient({kShowAddress});
    const XWindowInfo question = waitWindow(kShowTitle);
    ASSERT_NE(question.id, 0u) << client.readAll().toStdString();
    shootPainted("question-at-start", question);
    ASSERT_TRUE(waitSynced()) << "the sync waited for the answer";
    EXPECT_EQ(kdtest::readAll(root + "docs/a.txt"), QByteArray("hello"));
    // Nobody has answered yet.
    EXPECT_FALSE(desktop.windows(QRegularExpression(kShowTitle)).empty());
    screenshot("synced-with-question-open");
    ASSERT_TRUE(activate(question));
    key("Escape");
    ASSERT_TRUE(waitWindowGone(kShowTitle));
    EXPECT_TRUE(waitLog(QStringLiteral("web-started show refused by the user")));
    terminateWithin(client, 60000);
}

// Every synced file of the folder deleted at once (into the trash): the removes are held and the
// user is asked, and the tray says so meanwhile. "Remove on the service too" sends them; "keep and
// bring back", the default answer (Enter), leaves the service untouched and the files come back
// into the folder.
const QString kHeldTitle = QStringLiteral("^确认删除$");

struct HeldAnswer {
    const char* name;
    const char* keys;
    bool removed;
};

void PrintTo(const HeldAnswer& answer, std::ostream* os) {
    *os << answer.name;
}

class HeldRemovalsQuestionTest : public QuestionsTest, public ::testing::WithParamInterface<HeldAnswer> {
protected:
    int removesSent() { return DevCloud::removesIn(cloud.requests()); }
    bool allBackInTheFolder() {
        for (int i = 0; i < 10; ++i) {
            if (kdtest::readAll(root + QStringLiteral("docs/f%1.txt").arg(i)) !=
                    QStringLiteral("top %1").arg(i).toUtf8() ||
                kdtest::readAll(root + QStringLiteral("docs/deep/g%1.txt").arg(i)) !=
                    QStringLiteral("deep %1").arg(i).toUtf8()) {
                return false;
            }
        }
        return true;
    }
};

TEST_P(HeldRemovalsQuestionTest, EveryFileDeletedAsksBeforeTheServiceLosesThem) {
    for (int i = 0; i < 10; ++i) {
        putText(QStringLiteral("/docs/f%1.txt").arg(i), QStringLiteral("top %1").arg(i));
        putText(QStringLiteral("/docs/deep/g%1.txt").arg(i), QStringLiteral("deep %1").arg(i));
    }
    loginFromEnvironment();
    QProcess& client = startClient();
    ASSERT_TRUE(waitSynced()) << "the first sync did not finish";
    ASSERT_TRUE(allBackInTheFolder());

    const QString bin = dir.mkdir("trash");
    ASSERT_TRUE(QDir().rename(root + "docs", bin + "docs"));
    const XWindowInfo question = waitWindow(kHeldTitle);
    ASSERT_NE(question.id, 0u);
    shootPainted(QStringLiteral("held-removals-%1").arg(GetParam().name), question);
    // The tool tip of the icon says that the removes wait (see the picture).
    const XWindowInfo icon = trayIcon();
    EXPECT_TRUE(desktop.xdotool({"mousemove", "--sync", QString::number(icon.rect.center().x()),
                                 QString::number(icon.rect.center().y())}));
    EXPECT_TRUE(waitUntil([&]() { return !desktop.popups("tervio", 10).empty(); }, 60000)) << "no tool tip";
    screenshot(QStringLiteral("tooltip-held-%1").arg(GetParam().name));
    EXPECT_EQ(removesSent(), 0);
    EXPECT_EQ(cloud.spaceTree(kAlice).files.size(), 20u);
    ASSERT_TRUE(activate(question));
    key(QString::fromUtf8(GetParam().keys));
    ASSERT_TRUE(waitWindowGone(kHeldTitle));

    if (GetParam().removed) {
        EXPECT_TRUE(waitUntil([&]() { return cloud.spaceTree(kAlice).files.empty(); }));
        EXPECT_FALSE(QFileInfo::exists(root + "docs"));
    } else {
        EXPECT_TRUE(waitUntil([&]() { return allBackInTheFolder(); }));
        EXPECT_EQ(cloud.spaceTree(kAlice).files.size(), 20u);
        EXPECT_EQ(removesSent(), 0);
    }
    screenshot(QStringLiteral("after-%1").arg(GetParam().name));
    terminateWithin(client, 60000);
}

INSTANTIATE_TEST_SUITE_P(Answers, HeldRemovalsQuestionTest,
                         ::testing::Values(HeldAnswer{"removeOnTheService", "alt+d", true},
                                           HeldAnswer{"keepAndBringBack", "alt+k", false},
                                           HeldAnswer{"enterKeeps", "Return", false}),
                         [](const ::testing::TestParamInfo<HeldAnswer>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kdtest
