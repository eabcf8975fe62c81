// A new user's first start on a desktop: the login wizard, driven with the keyboard, to the first
// complete sync; everything, or only the folders the user kept; and the end on SIGTERM.

#include <QFile>
#include <QFileInfo>

#include "DesktopFixture.h"

namespace kdtest {
namespace {

using WizardTest = DesktopTest;

TEST_F(WizardTest, FirstLoginSyncsEverythingAndEndsOnSigterm) {
    putText("/docs/readme.txt", "from the service");
    const qint64 bigSize = 5 * 1024 * 1024 + 17;
    const qint64 big = putPattern("/media/big.bin", bigSize, 7);
    QProcess& client = startAndLoginThroughWizard();
    ASSERT_FALSE(HasFatalFailure());
    screenshot("after-wizard");

    const bool synced = waitSynced();
    EXPECT_TRUE(synced) << "the first sync did not finish";
    if (synced) {
        EXPECT_EQ(kdtest::readAll(root + "docs/readme.txt"), QByteArray("from the service"));
        EXPECT_EQ(QFileInfo(root + "media/big.bin").size(), bigSize);
        EXPECT_TRUE(downloadedFiles().contains(big));
    }
    screenshot("synced");
    // Whatever state the sync is in, the client ends promptly.
    terminateWithin(client, 60000);
}

TEST_F(WizardTest, SigtermWhileADownloadHangsEndsPromptly) {
    putPattern("/media/big.bin", 5 * 1024 * 1024, 9);
    // Every chunk download is held by the service until it stops.
    cloud.addFault({{"command", 1200}, {"hang", true}, {"count", -1}});
    QProcess& client = startAndLoginThroughWizard();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&]() { return requestsOf(1200).size() >= 1; }, 300000)) << "no download started";
    ASSERT_TRUE(waitLog(QStringLiteral("TaskProcessor进入FileTransferring状态")));
    terminateWithin(client, 60000);
}

TEST_F(WizardTest, FolderLeftOutInTheWizardIsNeverDownloaded) {
    putText("/keep/kept.txt", "wanted here");
    const qint64 skipped = putText("/skip/left.txt", "not wanted here");
    const qint64 skippedBig = putPattern("/skip/deep/big.bin", 3 * 1024 * 1024, 3);
    QProcess& client = startClient();
    const XWindowInfo wizard = waitWindow(kWizardTitle);
    ASSERT_NE(wizard.id, 0u) << client.readAll().toStdString();
    ASSERT_NO_FATAL_FAILURE(loginToSelectivePage(wizard));

    // "Some folders", then the folder dialog: "skip" unchecked, applied.
    key("Down");
    key("Tab");
    screenshot("selective-part", &wizard);
    key("space");
    const XWindowInfo chooser = waitWindow(QStringLiteral("^选择性同步$"));
    ASSERT_NE(chooser.id, 0u);
    ASSERT_TRUE(activate(chooser));
    screenshot("chooser-open");
    // The folders in the service's order: keep, skip.
    key("Down");
    key("Down");
    key("space");
    screenshot("chooser-unchecked");
    // Tab order: the tree, show sub-folders, (un)select all, apply.
    key("Tab Tab Tab");
    key("space");
    ASSERT_TRUE(waitWindowGone(QStringLiteral("^选择性同步$")));
    ASSERT_TRUE(activate(wizard));
    // The focus is back on the chooser's button (Enter would open it again): on to "下一步".
    key("Tab Tab");
    screenshot("selective-chosen", &wizard);
    ASSERT_NO_FATAL_FAILURE(finishWizard(wizard));

    ASSERT_TRUE(waitSynced(root + "skip")) << "the first sync did not finish";
    EXPECT_TRUE(QFile::exists(root + "keep/kept.txt"));
    EXPECT_FALSE(QFile::exists(root + "skip"));
    const QSet<qint64> downloaded = downloadedFiles();
    EXPECT_FALSE(downloaded.contains(skipped));
    EXPECT_FALSE(downloaded.contains(skippedBig));
    // A later change in the left-out folder is not fetched either.
    putText("/skip/later.txt", "still not wanted");
    putText("/keep/later.txt", "wanted too");
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "keep/later.txt"); }, 300000));
    EXPECT_FALSE(QFile::exists(root + "skip"));
    terminateWithin(client, 60000);
}

// The wizard proposes HOME/Vantrel/, the folder that bob's client syncs (another account's, with
// its own data folder, without a desktop): the folder page refuses it, says why and stays. Bob's
// folder, its mark and his sync go on untouched, and nothing of alice's reaches it.
TEST_F(WizardTest, TheFolderOfAnotherAccountsClientIsRefused) {
    constexpr qint64 kBob = 5151;
    cloud.addUser("bob", "bobs-pw", kBob);
    putText("/alices.txt", "alice's");
    dir.write("home/Vantrel/bobs.txt", "bob's");
    QProcess& bob = startHostWith(otherClientEnv("bob", "bob", "bobs-pw", root));
    const QString bobsLog = dir.path() + "bob/data/tervio/logs/tervio.log";
    ASSERT_TRUE(waitUntil([&]() {
        return cloud.spaceFileNames(kBob) == QStringList{"bobs.txt"} && readAll(bobsLog).contains(kDone);
    })) << bob.readAll().toStdString();
    const QByteArray bobsMark = readAll(root + ".tervio.cache/.root-mark").split(':').value(0);
    ASSERT_FALSE(bobsMark.isEmpty());

    QProcess& client = startClient();
    const XWindowInfo wizard = waitWindow(kWizardTitle);
    ASSERT_NE(wizard.id, 0u) << client.readAll().toStdString();
    enterLogin(wizard, "alice", "secret-pw");
    ASSERT_TRUE(waitWizardPage(2)) << "the login did not lead to the folder page";
    screenshot("wizard-folder", &wizard);
    key("Return");
    const XWindowInfo refused = showWindow(QStringLiteral("^提示$"), "refused");
    ASSERT_NE(refused.id, 0u);
    EXPECT_TRUE(waitLog(QStringLiteral("是另一个Tervio账号正在使用的同步目录")));
    key("Return");
    ASSERT_TRUE(waitWindowGone(QStringLiteral("^提示$")));
    screenshot("wizard-after", &wizard);
    EXPECT_EQ(countInLog(QStringLiteral("登录向导：第3页")), 0);

    dir.write("home/Vantrel/bobs-later.txt", "bob's, later");
    EXPECT_TRUE(waitUntil([&]() { return cloud.spaceFileNames(kBob).contains("bobs-later.txt"); }));
    EXPECT_EQ(readAll(root + ".tervio.cache/.root-mark").split(':').value(0), bobsMark);
    EXPECT_FALSE(QFile::exists(root + "alices.txt"));
    EXPECT_EQ(cloud.spaceFileNames(kAlice), QStringList{"alices.txt"});
    EXPECT_FALSE(readAll(bobsLog).contains("不是上次同步的目录"));
    terminateWithin(client, 60000);
    EXPECT_EQ(terminate(bob), 0);
}

}  // namespace
}  // namespace kdtest
