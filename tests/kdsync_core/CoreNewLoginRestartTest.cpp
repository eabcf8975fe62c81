// A log-off for a new login on a desktop: the core starts the host again (delayed, as a restart
// does) so that the login wizard follows; without a person at a desktop run only ends with 773.
// Every way to that log-off is covered, and the ways that end the client for good start nothing.

#include <functional>

#include "CoreFixture.h"
#include "common/support/FreshClock.h"

namespace kdtest {
namespace {

struct NewLoginCase {
    const char* name;
    // Prepares the stored account and the scripted answers.
    std::function<void(CoreTest&, ScriptedLoginUi&, ScriptedUiPrompter&)> prepare;
    // What happens once the client synchronises; empty when the run ends during the login.
    std::function<void(CKdCore&)> act;
    int result;
};

void PrintTo(const NewLoginCase& k, std::ostream* os) {
    *os << k.name;
}

class NewLoginRestartTest : public CoreTest,
                            public ::testing::WithParamInterface<std::tuple<NewLoginCase, bool>> {
public:
    using CoreTest::cloud;
    using CoreTest::storeAlice;
};

TEST_P(NewLoginRestartTest, StartsTheHostAgainOnlyForANewLoginAtADesktop) {
    const NewLoginCase& k = std::get<0>(GetParam());
    const bool desktop = std::get<1>(GetParam());
    FreshClock clock;
    k.prepare(*this, loginUi, prompter);
    CKdCore& c = makeCore([desktop](CKdCoreOptions& options) { options.restartForNewLogin = desktop; });

    const int result = k.act ? runCore([&c, &k]() { k.act(c); }) : runCore();

    EXPECT_EQ(result, k.result);
    EXPECT_FALSE(c.isSyncRunning());
    if (desktop && k.result == CKdCore::kRelogoffCode) {
        ASSERT_EQ(launcher.starts.size(), 1u);
        EXPECT_EQ(launcher.starts[0].program, QCoreApplication::applicationFilePath());
        EXPECT_EQ(launcher.starts[0].arguments, (QStringList{"-delay", "1500"}));
        // The new start finds no stored user: it shows the wizard.
        EXPECT_EQ(storedGlobal().curUserID, 0);
    } else {
        EXPECT_TRUE(launcher.starts.empty());
    }
}

void storeAliceOnly(CoreTest& t, ScriptedLoginUi&, ScriptedUiPrompter&) {
    static_cast<NewLoginRestartTest&>(t).storeAlice();
}

void refusedRefresh(NewLoginRestartTest& t, ScriptedLoginUi& ui, ILoginUi::ExamResult answer) {
    t.storeAlice();
    t.cloud.control("POST", "/_control/expire", {{"name", "alice"}, {"refresh", true}});
    ui.examAnswer = answer;
}

const NewLoginCase kCases[] = {
    {"preferencesLogOff", storeAliceOnly, [](CKdCore& c) { c.relogoff(); }, 773},
    {"lostFolderLogInAgain",
     [](CoreTest& t, ScriptedLoginUi& ui, ScriptedUiPrompter& p) {
         storeAliceOnly(t, ui, p);
         p.addAnswer(1);
     },
     [](CKdCore& c) { emit c.syncWorker().rootDirDeleted(); }, 773},
    {"lostFolderExit",
     [](CoreTest& t, ScriptedLoginUi& ui, ScriptedUiPrompter& p) {
         storeAliceOnly(t, ui, p);
         p.addAnswer(0);
     },
     [](CKdCore& c) { emit c.syncWorker().rootDirDeleted(); }, 0},
    {"passwordCheckChangeUser",
     [](CoreTest& t, ScriptedLoginUi& ui, ScriptedUiPrompter&) {
         refusedRefresh(static_cast<NewLoginRestartTest&>(t), ui, ILoginUi::ExamChangeUser);
     },
     {},
     773},
    {"passwordCheckExit",
     [](CoreTest& t, ScriptedLoginUi& ui, ScriptedUiPrompter&) {
         refusedRefresh(static_cast<NewLoginRestartTest&>(t), ui, ILoginUi::ExamExit);
     },
     {},
     0},
    {"trayQuit", storeAliceOnly, [](CKdCore& c) { c.onQuit(); }, 0},
};

INSTANTIATE_TEST_SUITE_P(Ends, NewLoginRestartTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<NewLoginCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_desktop" : "_headless");
                         });

}  // namespace
}  // namespace kdtest
