// The host program as a separate process against devcloud, with a stored account: the first start
// logs in from the account settings and a private password file and syncs; later starts log in
// from the stored tokens.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <memory>

#include "common/support/DevCloud.h"
#include "common/support/TempDir.h"

namespace kdtest {
namespace {

constexpr qint64 kAlice = 4242;
const char kDone[] = "状态机：进入SyncDone状态";
// The process status of the result 773 (a log-off for a new login).
constexpr int kRelogoffStatus = 773 & 0xff;

QString hostBinary() {
    return QString::fromLocal8Bit(qgetenv("KD_BINARY_DIR")) + "/bin/tervio";
}

class HostTest : public ::testing::Test {
protected:
    HostTest() : cloud({"--data-dir", QDir(dir.mkdir("cloud")).absolutePath()}) {
        cloud.addUser("alice", "secret-pw", kAlice);
        root = QDir(dir.mkdir("sync")).absolutePath() + "/";
        const QString run = QDir(dir.mkdir("run")).absolutePath();
        ::chmod(QFile::encodeName(run).constData(), 0700);
        passwordFile = dir.write("password", "secret-pw\n");
        ::chmod(QFile::encodeName(passwordFile).constData(), 0600);
        dir.write("config/tervio/config.ini",
                  QStringLiteral("[service]\napiHost=127.0.0.1:%1\nwebHost=127.0.0.1:%1\n")
                      .arg(cloud.httpPort())
                      .toUtf8());
        // Leaks that Qt's offscreen platform and the system libraries keep until the process ends.
        suppressions = dir.write("lsan.supp",
                                 "leak:libqoffscreen\nleak:libfontconfig\nleak:libglib-2.0\nleak:libdbus-1\n"
                                 "leak:log4cpp::HierarchyMaintainer\nleak:log4cpp::Category::getInstance\n"
                                 "leak:EVP_RAND_CTX_new\nleak:EVP_RAND_instantiate\nleak:RAND_get0_public\n"
                                 "leak:RAND_get0_private\n");
        env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", run);
        env.insert("XDG_CONFIG_HOME", QDir(dir.path() + "config").absolutePath());
        env.insert("TERVIO_DATA_DIR", QDir(dir.mkdir("data")).absolutePath());
        env.insert("TERVIO_HTTPS", "0");
        env.insert("TERVIO_ACCOUNT", "alice");
        env.insert("TERVIO_PASSWORD_FILE", passwordFile);
        env.insert("TERVIO_SYNC_ROOT", root);
        env.insert("ASAN_OPTIONS", "fast_unwind_on_malloc=0");
        env.insert("LSAN_OPTIONS", "suppressions=" + suppressions);
        logFile = dir.path() + "data/tervio/logs/tervio.log";
    }

    ~HostTest() override {
        for (auto& p : hosts) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10000);
            }
        }
    }

    QProcess& startHost(const QStringList& args = QStringList()) {
        hosts.push_back(std::make_unique<QProcess>());
        QProcess& p = *hosts.back();
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(hostBinary(), args);
        EXPECT_TRUE(p.waitForStarted(10000));
        return p;
    }

    int countInLog(const QString& text) const {
        QFile f(logFile);
        if (!f.open(QIODevice::ReadOnly)) {
            return 0;
        }
        return f.readAll().count(text.toUtf8());
    }

    static bool waitUntil(const std::function<bool()>& ready, int limitMs = 60000) {
        QElapsedTimer clock;
        clock.start();
        while (!ready()) {
            if (clock.elapsed() > limitMs) {
                return false;
            }
            // QProcess learns of its process's end through the event loop.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(30);
        }
        return true;
    }

    // Waits for the first (or |count|-th) "all synced" of the client.
    bool waitDone(int count = 1) {
        return waitUntil([&]() { return countInLog(QString::fromUtf8(kDone)) >= count; });
    }

    // The name of every file of alice's space on the service.
    QStringList serverFiles() { return cloud.spaceFileNames(kAlice); }

    void putOnServer(const QString& path, const QString& text) {
        int status = 0;
        cloud.control("POST", "/_control/model/files", {{"space", kAlice}, {"path", path}, {"text", text}},
                      &status);
        ASSERT_EQ(status, 200);
    }

    // Ends the host with SIGTERM; its exit status.
    static int terminate(QProcess& p) {
        ::kill(pid_t(p.processId()), SIGTERM);
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << p.readAll().toStdString();
        return p.exitCode();
    }

    TempDir dir;
    DevCloud cloud;
    QString root;
    QString passwordFile;
    QString suppressions;
    QString logFile;
    QProcessEnvironment env;
    std::vector<std::unique_ptr<QProcess>> hosts;
};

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
    QProcess& second = startHost();
    ASSERT_TRUE(second.waitForFinished(30000));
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
    ASSERT_TRUE(first.waitForFinished(120000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), kRelogoffStatus);

    QProcess& second = startHost();
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "after-expiry.txt"); }))
        << second.readAll().toStdString();
    EXPECT_EQ(terminate(second), 0);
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
        120000);
    ASSERT_TRUE(arrived);
    if (host->state() == QProcess::NotRunning) {
        // The old session was refused: the client asked for a new login, and a new start has one.
        EXPECT_EQ(host->exitCode(), kRelogoffStatus);
        host = &startHost();
    }
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "after-restart.txt"); }));
    EXPECT_EQ(terminate(*host), 0);
}

}  // namespace
}  // namespace kdtest
