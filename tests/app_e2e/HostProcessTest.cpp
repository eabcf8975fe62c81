// The host program as a separate process against devcloud, with a stored account: the first start
// logs in from the account settings and a private password file and syncs; later starts log in
// from the stored tokens.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>

#include "HostFixture.h"

namespace kdtest {
namespace {

// The process status of the result 773 (a log-off for a new login).
constexpr int kRelogoffStatus = 773 & 0xff;

TEST_F(HostTest, SyncsBothWaysAndEndsCleanlyOnSigterm) {
    putOnServer("/docs/seeded.txt", "from the service");
    QProcess& host = startHost();
    ASSERT_TRUE(waitDone()) << host.readAll().toStdString();
    EXPECT_TRUE(QFile::exists(root + "docs/seeded.txt"));

    putOnServer("/later.txt", "made later on the service");
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "later.txt"); }));
    QFile local(root + "local.txt");
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.write("made in the folder");
    local.close();
    EXPECT_TRUE(waitUntil([&]() { return serverFiles().contains("local.txt"); }));

    // The database and the data folder are private.
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(dir.path() + "data/tervio/Kedvault.db").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(dir.path() + "data/tervio").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The password never reaches the log.
    QFile log(logFile);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_FALSE(log.readAll().contains("secret-pw"));

    EXPECT_EQ(terminate(host), 0);
}

TEST_F(HostTest, SecondStartHandsActivateToTheFirstAndEnds) {
    QProcess& first = startHost();
    ASSERT_TRUE(waitDone());
    // Only its own user can reach the running instance's socket.
    const QByteArray socket = QFile::encodeName(env.value("XDG_RUNTIME_DIR") + "/tervio/instance.sock");
    struct stat st {};
    ASSERT_EQ(::lstat(socket.constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 0777);
    QProcess& second = startHost();
    ASSERT_TRUE(second.waitForFinished(300000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(waitUntil([&]() { return countInLog("程序再次启动，激活当前实例") == 1; }));
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(terminate(first), 0);
}

TEST_F(HostTest, DelayedStartTakesOverOnceTheRunningInstanceEnded) {
    QProcess& first = startHost();
    ASSERT_TRUE(waitDone());
    // As a restart starts it: the new instance waits, and does not hand itself to the old one.
    QProcess& second = startHost({"-delay", "200"});
    EXPECT_EQ(terminate(first), 0);
    putOnServer("/after-takeover.txt", "synced by the new instance");
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "after-takeover.txt"); }))
        << second.readAll().toStdString();
    EXPECT_EQ(countInLog("程序再次启动，激活当前实例"), 0);
    EXPECT_EQ(terminate(second), 0);
}

TEST_F(HostTest, RefusedLoginEndsWithRelogoffAndTheNextStartLogsInAgain) {
    QProcess& first = startHost();
    ASSERT_TRUE(waitDone());
    // The service forgets every token of the session: the client must log in anew.
    cloud.control("POST", "/_control/expire", {{"name", "alice"}, {"refresh", true}});
    putOnServer("/after-expiry.txt", "needs a new login");
    ASSERT_TRUE(first.waitForFinished(300000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), kRelogoffStatus);

    QProcess& second = startHost();
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "after-expiry.txt"); }))
        << second.readAll().toStdString();
    EXPECT_EQ(terminate(second), 0);
}

// The service ends the session soon after the start's token refresh. The refresh that the next
// request needs is held back (one refresh a minute at most) and reads as a network failure: the
// client probes the service once a second until a refresh goes out, which the service refuses,
// and then logs off for a new login, as when the session ends later.
TEST_F(HostTest, SessionEndedSoonAfterTheStartsRefreshEndsInRelogoff) {
    QProcess& first = startHost();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(terminate(first), 0);
    const int done = countInLog(QString::fromUtf8(kDone));
    // Logs in with the stored tokens, which it refreshes first.
    QProcess& second = startHost();
    ASSERT_TRUE(waitDone(done + 1)) << second.readAll().toStdString();
    const int grantsBefore = cloud.counters().value("refreshGrants").toInt();
    EXPECT_EQ(grantsBefore, 1);

    QElapsedTimer clock;
    clock.start();
    cloud.control("POST", "/_control/expire", {{"name", "alice"}, {"refresh", true}});
    putOnServer("/after-expiry.txt", "needs a new login");
    ASSERT_TRUE(waitUntil([&]() { return second.state() == QProcess::NotRunning; }, 600000))
        << second.readAll().toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), kRelogoffStatus);
    const qint64 seconds = clock.elapsed() / 1000;
    const QJsonObject counters = cloud.counters();
    // No faster than the guard lets refreshes through, and than the error state probes.
    EXPECT_LE(counters.value("refreshGrants").toInt() - grantsBefore, 1 + seconds / 60) << seconds;
    // About one reject a second; the margin takes the requests that were under way at the expiry
    // and probes late under load, while a loop without its pause sends hundreds a second.
    EXPECT_LE(counters.value("tokenRejects").toInt(), seconds * 3 / 2 + 10) << seconds;
    EXPECT_FALSE(QFile::exists(root + "after-expiry.txt"));
}

TEST_F(HostTest, SurvivesARestartOfTheService) {
    QProcess* host = &startHost();
    ASSERT_TRUE(waitDone());
    ASSERT_TRUE(cloud.restart());
    // The service kept its files but not its users and sessions.
    cloud.addUser("alice", "secret-pw", kAlice);
    putOnServer("/after-restart.txt", "made after the restart");
    const bool arrived = waitUntil(
        [&]() { return QFile::exists(root + "after-restart.txt") || host->state() == QProcess::NotRunning; },
        300000);
    ASSERT_TRUE(arrived);
    if (host->state() == QProcess::NotRunning) {
        // The old session was refused: the client asked for a new login, and a new start has one.
        EXPECT_EQ(host->exitCode(), kRelogoffStatus);
        host = &startHost();
    }
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "after-restart.txt"); }));
    EXPECT_EQ(terminate(*host), 0);
}

// A disk or share not mounted yet at a start without a desktop: the stored login stays, the
// client says on stderr that it waits, and syncs once the folder is back; a later start needs
// no account again.
TEST_F(HostTest, MissingSyncFolderAtAStartKeepsTheLoginAndWaitsForIt) {
    QProcess& first = startHost();
    ASSERT_TRUE(waitDone()) << first.readAll().toStdString();
    EXPECT_EQ(terminate(first), 0);
    // Later starts have only what is stored.
    env.remove("TERVIO_ACCOUNT");
    env.remove("TERVIO_PASSWORD_FILE");
    env.remove("TERVIO_SYNC_ROOT");
    const QString away = dir.path() + "sync-unmounted";
    ASSERT_TRUE(QDir().rename(root, away));
    putOnServer("/while-away.txt", "made while the folder was away");

    QProcess& second = startHost({}, QProcess::SeparateChannels);
    QByteArray err;
    const auto stderrHas = [&](const char* text) {
        return waitUntil([&]() {
            err += second.readAllStandardError();
            return err.contains(text) || second.state() == QProcess::NotRunning;
        });
    };
    ASSERT_TRUE(stderrHas("is missing; waiting for it to come back"));
    ASSERT_EQ(second.state(), QProcess::Running) << err.toStdString() << second.exitCode();
    EXPECT_EQ(err.count("is missing"), 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QFile::encodeName(root))) << err.toStdString();
    EXPECT_TRUE(waitUntil([&]() { return countInLog("保留登录，等待目录恢复后继续同步") == 1; }));
    EXPECT_FALSE(QFile::exists(root)) << "a folder was made in place of the missing one";

    // The folder is back: the sync goes on by itself.
    ASSERT_TRUE(QDir().rename(away, root));
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "while-away.txt"); })) << err.toStdString();
    EXPECT_TRUE(stderrHas("is back; syncing")) << err.toStdString();
    EXPECT_EQ(second.state(), QProcess::Running);
    EXPECT_EQ(terminate(second), 0);
    EXPECT_EQ(countInLog("用户登出"), 0);

    // The next start logs in with the stored login and syncs.
    putOnServer("/next-start.txt", "after the wait");
    QProcess& third = startHost();
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "next-start.txt"); }))
        << third.readAll().toStdString();
    EXPECT_EQ(terminate(third), 0);
}

}  // namespace
}  // namespace kdtest
