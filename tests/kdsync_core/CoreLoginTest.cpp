// Background login with the stored tokens, its retry while the network is down, the password
// re-check when the service refuses them, and a stored user without a sync folder.

#include <QSignalSpy>

#include "CoreFixture.h"
#include "common/support/FreshClock.h"
#include "kdsync/core/tray/CoreTray.h"
#include "kdsync/sync/spaces/SyncRootIdentity.h"
#include "platform/log/kdLog.h"

namespace kdtest {
namespace {

// Logs the core in against the fixture's service and checks what ends up in the database, the API
// layer's token and the loginSuccess signal. The tests prepare the stored account, the service and
// the scripted dialogs, then start the login with c.login() or runCore(), and read the records
// back from the database. Scripted answers must be set before that, because the login asks for
// them while it runs. Usable tokens lead straight to success, refused ones to the password check,
// and a missing login or folder to the wizard.
TEST_F(CoreTest, StoredTokensLogInOnceAndTheRenewedPairIsStored) {
    FreshClock clock;
    storeAlice();
    // Taken before the login, because the refresh replaces the stored pair and the old refresh
    // token is needed for comparison.
    const GlobalSettingInfo before = storedGlobal();
    CKdCore& c = makeCore();
    QSignalSpy success(&c, &CKdCore::loginSuccess);
    kdLog::MemoryCapture log;

    c.login();

    EXPECT_EQ(success.count(), 1);
    EXPECT_EQ(loginUi.examCalls, 0);
    EXPECT_EQ(loginUi.wizardCalls, 0);
    const GlobalSettingInfo after = storedGlobal();
    EXPECT_EQ(after.curUserID, kAlice);
    EXPECT_NE(after.refreshToken, before.refreshToken);
    // The service's own record decides which token is current, so this fails if the core stored
    // anything but the pair it was last given.
    EXPECT_EQ(after.refreshToken, cloud.tokens("alice").value("refreshToken").toString());
    EXPECT_EQ(TervioAPI::getToken(), after.accessToken);
    // Exactly one grant: a second refresh during the same login would replace the pair again.
    EXPECT_EQ(cloud.counters().value("refreshGrants").toInt(), 1);
    // No token reaches the log.
    for (const kdLog::Line& line : log.lines()) {
        EXPECT_EQ(line.message.find(after.accessToken.toStdString()), std::string::npos);
        EXPECT_EQ(line.message.find(before.refreshToken.toStdString()), std::string::npos);
    }
}

// The test moves the clock and calls the retry slot itself instead of waiting for the timer. With
// the login at 0 s, the slot runs at 5 s, then ten times from 10 s to 55 s, and none of these may
// send a request. The call at 60 s is the first that may.
TEST_F(CoreTest, NetworkDownRetriesWithOneRealRefreshPerMinuteThenLogsInOnce) {
    FreshClock clock;
    storeAlice();
    CKdCore& c = makeCore();
    QSignalSpy success(&c, &CKdCore::loginSuccess);
    // The network is down: the service's address leads nowhere.
    pointServiceAt(QStringLiteral("127.0.0.1:%1").arg(closedPort()));

    c.login();
    EXPECT_EQ(success.count(), 0);
    ASSERT_TRUE(c.tokenRetryTimer().isActive());
    // The timer ticks every 5 s and repeats, while real attempts are a minute apart. Most ticks
    // therefore only find that it is too early.
    EXPECT_EQ(c.tokenRetryTimer().interval(), 5000);
    EXPECT_FALSE(c.tokenRetryTimer().isSingleShot());
    EXPECT_EQ(oauthRequests(), 0);

    // Another login request while the retry runs only notes it.
    {
        kdLog::MemoryCapture log;
        c.login();
        EXPECT_TRUE(log.contains("此时有网络故障，云盘正在重试连接中，跳过当前流程"));
    }

    // Ticks within the minute send nothing, even once the network is back.
    clock.clock().advance(5000);
    c.retryRefrashTokenSlot();
    // From here on the service can be reached, so the silence of the next ten ticks comes from the
    // one-minute limit and not from the dead address.
    pointServiceAt(QStringLiteral("127.0.0.1:%1").arg(cloud.httpPort()));
    for (int i = 0; i < 10; ++i) {
        clock.clock().advance(5000);
        c.retryRefrashTokenSlot();
    }
    EXPECT_EQ(oauthRequests(), 0);
    EXPECT_EQ(success.count(), 0);
    EXPECT_TRUE(c.tokenRetryTimer().isActive());

    // A minute after the first attempt the next tick refreshes for real.
    clock.clock().advance(5000);
    c.retryRefrashTokenSlot();
    // This is the first request the service sees at all: the attempt at the login went to the
    // closed port and was never counted.
    EXPECT_EQ(oauthRequests(), 1);
    EXPECT_EQ(success.count(), 1);
    // The retry has to end with the success, or later ticks would refresh and log in again.
    EXPECT_FALSE(c.tokenRetryTimer().isActive());
    EXPECT_EQ(loginUi.examCalls, 0);
    EXPECT_EQ(storedGlobal().refreshToken, cloud.tokens("alice").value("refreshToken").toString());
}

TEST_F(CoreTest, RefusedRefreshAcceptedByThePasswordCheckStoresItsTokens) {
    FreshClock clock;
    storeAlice();
    // With refresh set, the refresh token is made invalid too. The stored login cannot be renewed
    // then, and the core has to ask for the password.
    cloud.control("POST", "/_control/expire", {{"name", "alice"}, {"refresh", true}});
    CKdCore& c = makeCore();
    QSignalSpy success(&c, &CKdCore::loginSuccess);
    loginUi.examAnswer = ILoginUi::ExamAccepted;
    // Runs while the password check is open, so the new pair is issued only after the stored one
    // was refused. The account filled in here is what the check hands back to the core.
    loginUi.duringExam = [this]() {
        const QJsonObject fresh = cloud.issueTokens("alice");
        loginUi.examAccount.userId = kAlice;
        loginUi.examAccount.accessToken = fresh.value("accessToken").toString();
        loginUi.examAccount.refreshToken = fresh.value("refreshToken").toString();
    };

    c.login();

    EXPECT_EQ(loginUi.examCalls, 1);
    EXPECT_EQ(success.count(), 1);
    const GlobalSettingInfo after = storedGlobal();
    EXPECT_EQ(after.accessToken, loginUi.examAccount.accessToken);
    EXPECT_EQ(after.refreshToken, loginUi.examAccount.refreshToken);
    EXPECT_EQ(TervioAPI::getToken(), loginUi.examAccount.accessToken);
}

// One way to leave the password check without logging in: the scripted answer, the code run must
// return, and whether the stored login survives.
struct RefusalCase {
    const char* name;
    ILoginUi::ExamResult answer;
    int result;
    bool userKept;
};

class RefusedRefreshTest : public CoreTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedRefreshTest, PasswordCheckChoiceEndsTheRun) {
    FreshClock clock;
    storeAlice();
    const GlobalSettingInfo before = storedGlobal();
    cloud.control("POST", "/_control/expire", {{"name", "alice"}, {"refresh", true}});
    // The returned reference is not needed: runCore() and the checks below work on the fixture's
    // core.
    makeCore();
    loginUi.examAnswer = GetParam().answer;

    EXPECT_EQ(runCore(), GetParam().result);

    EXPECT_EQ(loginUi.examCalls, 1);
    EXPECT_FALSE(core->isSyncRunning());
    const GlobalSettingInfo after = storedGlobal();
    // Exit keeps the user and the old refresh token, even though the service has just refused it,
    // so the next start can ask for the password again. Changing the user clears the user id and
    // both tokens.
    if (GetParam().userKept) {
        EXPECT_EQ(after.curUserID, kAlice);
        EXPECT_EQ(after.refreshToken, before.refreshToken);
    } else {
        EXPECT_EQ(after.curUserID, 0);
        EXPECT_TRUE(after.accessToken.isEmpty());
        EXPECT_TRUE(after.refreshToken.isEmpty());
    }
}

// 773 is CKdCore::kRelogoffCode, the result that asks for a new login; a plain exit gives 0.
INSTANTIATE_TEST_SUITE_P(Choices, RefusedRefreshTest,
                         ::testing::Values(RefusalCase{"changeUser", ILoginUi::ExamChangeUser, 773, false},
                                           RefusalCase{"exit", ILoginUi::ExamExit, 0, true}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(CoreTest, EmptySyncRootKeepsTheUsersDataUntilAFolderIsChosen) {
    FreshClock clock;
    storeAlice(QJsonObject(), QString(""));
    db->openUser(kAlice);
    // One excluded path serves as the user's data: it must still be there after the cancelled
    // wizard.
    ASSERT_EQ(db->addExcludedPath(QStringLiteral("skip/")), 0);
    CKdCore& c = makeCore();
    kdLog::MemoryCapture log;

    c.login();  // the wizard is cancelled

    EXPECT_EQ(loginUi.wizardCalls, 1);
    EXPECT_TRUE(log.contains("用户根目录名为空"));
    std::vector<std::wstring> excluded;
    // The path query answers for the user opened last, so the user is opened again instead of
    // relying on what the login left open.
    db->openUser(kAlice);
    ASSERT_EQ(db->getExcludedPaths(excluded, 0, 0), 0);
    EXPECT_EQ(excluded.size(), 1u);
}

// Nothing is stored beforehand, so the account, the tokens and the folder all come from the
// wizard's result.
TEST_F(CoreTest, WizardLoginStoresTheAccountAndStartsTheFolder) {
    FreshClock clock;
    CKdCore& c = makeCore();
    QSignalSpy success(&c, &CKdCore::loginSuccess);
    const QJsonObject fresh = cloud.issueTokens("alice");
    loginUi.wizardResult.accepted = true;
    loginUi.wizardResult.login.userId = kAlice;
    loginUi.wizardResult.login.account = QStringLiteral("alice");
    loginUi.wizardResult.login.accessToken = fresh.value("accessToken").toString();
    loginUi.wizardResult.login.refreshToken = fresh.value("refreshToken").toString();
    loginUi.wizardResult.rootDir = root + "new/";

    c.login();

    EXPECT_EQ(success.count(), 1);
    // The test never creates this folder, so the login must have done it.
    EXPECT_TRUE(QFileInfo(root + "new").isDir());
    const GlobalSettingInfo after = storedGlobal();
    EXPECT_EQ(after.curUserID, kAlice);
    EXPECT_EQ(after.refreshToken, loginUi.wizardResult.login.refreshToken);
    UserSettingInfo user;
    // The id selects the record to load; the other fields are filled from the database.
    user.userID = kAlice;
    ASSERT_EQ(db->loadUserSetting(user), 0);
    EXPECT_EQ(user.rootDir, root + "new/");
    EXPECT_EQ(user.account, QStringLiteral("alice"));
}

// The folders the wizard leaves out are stored for the user who logged in, relative to the folder
// chosen, whatever the database had open before (nothing, another user, this user with another
// folder), and another user's choice stays as it was.
struct ExclusionCase {
    const char* name;
    qint64 openBefore;       // 0: nothing opened yet
    const char* rootBefore;  // below the test's sync folder
};

// GoogleTest finds this overload by the parameter's type and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const ExclusionCase& k, std::ostream* os) {
    *os << k.name;
}

class WizardExclusionsTest : public CoreTest, public ::testing::WithParamInterface<ExclusionCase> {};

TEST_P(WizardExclusionsTest, AreStoredForTheNewUserAndFolder) {
    const ExclusionCase& k = GetParam();
    constexpr qint64 kBob = 777;
    FreshClock clock;
    const QString bobRoot = root + "bob/";
    // The other user's choice is saved first, with that user's folder set, because excluded paths
    // are given as full paths and kept relative to the folder in force.
    db->openUser(kBob);
    db->setRootDir(bobRoot);
    ASSERT_EQ(db->saveExcludedPaths({bobRoot + "bobskip"}), 0);
    if (k.openBefore != 0) {
        db->openUser(k.openBefore);
        db->setRootDir(root + QString::fromUtf8(k.rootBefore));
    } else {
        // The other user is still open from the lines above, so the case with nothing open has to
        // undo that explicitly.
        db->openUser(0);
        db->setRootDir(QString());
    }
    CKdCore& c = makeCore();
    QSignalSpy success(&c, &CKdCore::loginSuccess);
    const QJsonObject fresh = cloud.issueTokens("alice");
    const QString chosen = root + "new/";
    loginUi.wizardResult.accepted = true;
    loginUi.wizardResult.login.userId = kAlice;
    loginUi.wizardResult.login.account = QStringLiteral("alice");
    loginUi.wizardResult.login.accessToken = fresh.value("accessToken").toString();
    loginUi.wizardResult.login.refreshToken = fresh.value("refreshToken").toString();
    loginUi.wizardResult.rootDir = chosen;
    loginUi.wizardResult.excludedPaths = QStringList{chosen + "photos", chosen + "work/old"};

    c.login();

    EXPECT_EQ(success.count(), 1);
    // Reads one user's excluded paths back as full paths below the given folder. It changes the
    // open user and folder in the database, so every call sets both before it reads.
    auto excludedOf = [this](qint64 user, const QString& folder) {
        db->openUser(user);
        db->setRootDir(folder);
        std::vector<std::wstring> list;
        EXPECT_EQ(db->getExcludedPaths(list, 0, 0), 0);
        QStringList out;
        for (const std::wstring& path : list) {
            out << QString::fromStdWString(path);
        }
        return out;
    };
    // For sameUserOtherFolder the database still had root set before the login. Paths kept
    // relative to that folder would be new/photos, and reading them below new/ would give
    // new/new/photos, so this comparison would fail.
    EXPECT_EQ(excludedOf(kAlice, chosen), (QStringList{chosen + "photos", chosen + "work/old"}));
    EXPECT_EQ(excludedOf(kBob, bobRoot), QStringList{bobRoot + "bobskip"});
}

INSTANTIATE_TEST_SUITE_P(OpenBefore, WizardExclusionsTest,
                         ::testing::Values(ExclusionCase{"nothing", 0, ""},
                                           ExclusionCase{"anotherUser", 777, "bob/"},
                                           ExclusionCase{"sameUserOtherFolder", kAlice, ""}),
                         [](const ::testing::TestParamInfo<ExclusionCase>& info) {
                             return std::string(info.param.name);
                         });

// A new login that keeps the previous settings takes the folder as it finds it: records of the
// last sync stay only while they describe this very folder.
// The folder at the login, and whether the database recorded its identity (an earlier version
// recorded none).
struct KeptLoginCase {
    const char* name;
    bool replaced;
    bool identityRecorded;
};

// Gives the case its name in GoogleTest's messages, as for ExclusionCase.
void PrintTo(const KeptLoginCase& c, std::ostream* os) {
    *os << c.name;
}

class KeptSettingsLoginTest : public CoreTest, public ::testing::WithParamInterface<KeptLoginCase> {};

// Sets up a user with an excluded path and one recorded file, optionally replaces the sync folder,
// and logs in through the wizard with the earlier settings kept. The file records must go only if
// the folder was replaced, while the excluded path stays in all cases.
TEST_P(KeptSettingsLoginTest, ForgetsTheRecordsOnlyOfAReplacedFolder) {
    const bool replaced = GetParam().replaced;
    {
        FreshClock clock;
        kdsettings::CoreSettings settings(db.get());
        UserSettingInfo stored;
        stored.userID = kAlice;
        stored.account = QStringLiteral("alice");
        stored.rootDir = root;
        // Only the user's settings are saved, with no current user and no tokens, so the login
        // goes through the wizard.
        ASSERT_EQ(settings.saveUserSettingInfo(stored), 0);
        db->openUser(kAlice);
        db->setRootDir(root);
        ASSERT_EQ(db->addExcludedPath(QStringLiteral("skip/")), 0);
        // This file exists only as a database record and is never written to the disk. The count
        // after the login therefore shows whether the records were kept.
        FileMetaInfo file;
        file.id = 11;
        file.version = 1;
        file.absPath = (root + "a.txt").toStdWString();
        file.fileName = L"a";
        file.extension = L"txt";
        ASSERT_EQ(db->addPendingFileRecord(kAlice, &file), 0);
        // Without an identity of its own, the folder still carries the client's traces.
        ASSERT_EQ(kdrootid::record(db.get(), kAlice, root), 0);
        // The identity is recorded first in every case and only the database value is emptied
        // here, so the traces left in the folder itself remain.
        if (!GetParam().identityRecorded) {
            ASSERT_EQ(db->setValue(QStringLiteral("syncRootIdentity/%1").arg(kAlice), QString()), 0);
        }
        if (replaced) {
            // Makes a different folder at the same path, which also removes the client's traces.
            // The path ends in a slash, and chopped(1) drops it for mkdir.
            ASSERT_TRUE(QDir(root).removeRecursively());
            ASSERT_TRUE(QDir().mkdir(root.chopped(1)));
        }
        CKdCore& c = makeCore();
        QSignalSpy success(&c, &CKdCore::loginSuccess);
        const QJsonObject fresh = cloud.issueTokens("alice");
        loginUi.wizardResult.accepted = true;
        loginUi.wizardResult.fullSetup = false;
        loginUi.wizardResult.login.userId = kAlice;
        loginUi.wizardResult.login.account = QStringLiteral("alice");
        loginUi.wizardResult.login.accessToken = fresh.value("accessToken").toString();
        loginUi.wizardResult.login.refreshToken = fresh.value("refreshToken").toString();
        loginUi.wizardResult.rootDir = root;

        c.login();

        EXPECT_EQ(success.count(), 1);
        db->openUser(kAlice);
        DbFolderList folders;
        DbFileList files;
        ASSERT_EQ(db->getRecordedTree(kAlice, folders, files), 0);
        EXPECT_EQ(files.size(), replaced ? 0u : 1u);
        std::vector<std::wstring> excluded;
        ASSERT_EQ(db->getExcludedPaths(excluded, 0, 0), 0);
        // Excluded paths are the user's choice and not a result of the last sync, so they outlive
        // a replaced folder.
        EXPECT_EQ(excluded.size(), 1u);
        // The folder found is the recorded one from now on.
        SyncRootIdentity now;
        ASSERT_EQ(kdrootid::load(db.get(), kAlice, now), 0);
        EXPECT_TRUE(kdrootid::isSameFolder(now, kdrootid::look(root)));
    }
}

// Where no identity is recorded there is nothing to compare the folder with, so the two cases
// without one differ only in the traces the folder carries.
INSTANTIATE_TEST_SUITE_P(Folders, KeptSettingsLoginTest,
                         ::testing::Values(KeptLoginCase{"SameFolder", false, true},
                                           KeptLoginCase{"Replaced", true, true},
                                           KeptLoginCase{"SameFolderNoIdentity", false, false},
                                           KeptLoginCase{"ReplacedNoIdentity", true, false}),
                         [](const ::testing::TestParamInfo<KeptLoginCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kdtest
