// The core with its services: crash reports offered at start, the update checker's package run
// at the next start, the client's network drives from login to log-off, the tray's feedback entry.

#include <QAction>
#include <QDir>
#include <QRegularExpression>

#include "CoreFixture.h"
#include "kdsync/core/CoreServices.h"
#include "kdsync/core/Menu.h"
#include "kdsync/core/tray/CoreTray.h"
#include "kdutils/Config.h"
#include "platform/netdrive/NetConnections.h"
#include "platform/registry/Registry.h"

namespace kdtest {
namespace {

// Reads back the package path that the update checker stored in the config file. The buffer starts
// zeroed, and 1024 is its length in wide characters, not in bytes.
QString recordedPackage(const QString& configFile) {
    wchar_t value[1024] = {0};
    const std::wstring f = configFile.toStdWString();
    getConfig(L"NewVer", L"TervioInstPackagPath", value, 1024, f.c_str());
    return QString::fromWCharArray(value);
}

// What devcloud has received as feedback so far. A reply without the "feedback" key gives an empty
// array, so a caller's size check fails instead of an index running out of range.
QJsonArray uploads(DevCloud& cloud) {
    return cloud.control("GET", "/_control/feedback").object().value("feedback").toArray();
}

TEST_F(CoreTest, ACrashReportIsOfferedAtStartAndSentWhenAgreed) {
    // Written before the core is made, because reports are looked for at start. The name holds
    // spaces and dots, and the upload must carry it unchanged.
    const QString report = dir.write("logs/crash/PC01_2013-5-7 9.3.12.txt", "Signal:  11 (SIGSEGV)\n");
    storeAlice();
    // Queued before the run: the question comes during the start, while the run's body does
    // nothing but quit.
    prompter.addAnswer(0);
    CKdCore& c = makeCore();
    EXPECT_EQ(runCore([&c]() { c.onQuit(); }), 0);
    ASSERT_FALSE(prompter.prompts().isEmpty());
    EXPECT_EQ(prompter.prompts()[0].title, QStringLiteral("发送错误报告"));
    // Read without a wait, so the upload has to be finished by the time the run returns.
    const QJsonArray sent = uploads(cloud);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].toObject().value("fileName").toString(), "PC01_2013-5-7 9.3.12.txt");
    EXPECT_EQ(sent[0].toObject().value("fbType").toString(), "0");
    EXPECT_FALSE(QFile::exists(report));
}

// Two cores share one config file here: the first run downloads the package and records its path,
// the second finds that record and launches the package.
TEST_F(CoreTest, ANewVersionIsDownloadedAndItsPackageRunsAtTheNextStart) {
    // Sent as base64 because the control request is JSON; the downloaded file is compared with
    // these raw bytes further down.
    const QByteArray package = "#!/bin/sh\nexit 0\n";
    int status = 0;
    cloud.control(
        "POST", "/_control/update",
        {{"version", "1.3.4"}, {"description", "fixes"}, {"packageBase64", QString(package.toBase64())}},
        &status);
    ASSERT_EQ(status, 200);
    storeAlice();
    CKdCore& c = makeCore();
    const QString config = dir.file("config.ini");
    EXPECT_EQ(runCore([&]() {
                  // The recorded path is what the next start depends on, so the client quits only
                  // once it can be read from the config file.
                  EXPECT_TRUE(waitUntil([&]() { return !recordedPackage(config).isEmpty(); }));
                  c.onQuit();
              }),
              0);
    const QString path = QDir(installers).absoluteFilePath("tervio-update-1.3.4.0.run");
    EXPECT_EQ(recordedPackage(config), path);
    EXPECT_EQ(readAll(path), package);
    // The first core goes before the second is made, as at a real restart; only what is on disk
    // carries over.
    core.reset();

    CKdCore& next = makeCore();
    // Run without a body that quits: with a package recorded, the start has to launch it and
    // return 0 by itself.
    EXPECT_EQ(next.run(qApp), 0);
    ASSERT_EQ(launcher.starts.size(), 1u);
    EXPECT_EQ(launcher.starts[0].program, path);
}

TEST_F(CoreTest, TheClientsDrivesAreMappedAfterLoginAndGoAtLogoff) {
    // The fakes are locals installed through global pointers. They must outlive the core, and the
    // pointers must be cleared before this function returns.
    kdnet::FakeNetConnections drives;
    kdnet::setNetConnections(&drives);
    kdreg::FileRegistry registry(dir.mkdir("registry"));
    kdreg::setRegistry(&registry);
    const QString own = QStringLiteral("\\\\127.0.0.1\\mine");
    // A connection the user made, to the same host as the client's drives. It must survive the
    // log-off, which shows that the client removes by its own record and not by server.
    drives.seed({"M:", own, true});
    cloud.control(
        "POST", "/_control/plugins",
        {{"userId", kAlice},
         {"password", "share-pw"},
         {"plugins", QJsonArray{QJsonObject{{"pluginName", "DISK_DRIVE"},
                                            {"spaceId", kAlice},
                                            {"pluginType", 1},
                                            {"status", 1},
                                            {"features", "{\"diskName\":\"d\",\"maxQuota\":1}"}}}}});
    storeAlice();
    CKdCore& c = makeCore();
    // Counted inside the run, since the log-off takes the client's drives away: 1 seeded
    // connection + 2 of the client = 3, and 1 after it.
    int mappedWhileLoggedIn = 0;
    EXPECT_EQ(runCore([&]() {
                  EXPECT_TRUE(waitUntil([&]() { return drives.connections().size() == 3; }));
                  mappedWhileLoggedIn = int(drives.connections().size());
                  c.relogoff();
              }),
              CKdCore::kRelogoffCode);
    EXPECT_EQ(mappedWhileLoggedIn, 3);
    ASSERT_EQ(drives.connections().size(), 1u);
    EXPECT_EQ(drives.connections()[0].remoteName, own);
    // The core is destroyed while the fakes are still installed; only then are the pointers
    // cleared.
    core.reset();
    kdnet::setNetConnections(nullptr);
    kdreg::setRegistry(nullptr);
}

// The tray's "云硬盘" entries.
QStringList smbEntries(CKdCore& c) {
    // Without a tray or its menu the list stays empty, so a wait on it simply polls again.
    QStringList out;
    if (c.tray() && c.tray()->smbMenu()) {
        for (QAction* a : c.tray()->smbMenu()->actions()) {
            out << a->text();
        }
    }
    return out;
}

// Three runs over the same fake drives: the first maps them and quits, the second adopts them, the
// third logs off without having used them.
TEST_F(CoreTest, TheClientsDrivesStayWhenTheProgramEndsAndTheNextStartAdoptsThem) {
    kdnet::FakeNetConnections drives;
    kdnet::setNetConnections(&drives);
    kdreg::FileRegistry registry(dir.mkdir("registry"));
    kdreg::setRegistry(&registry);
    cloud.control(
        "POST", "/_control/plugins",
        {{"userId", kAlice},
         {"password", "share-pw"},
         {"plugins", QJsonArray{QJsonObject{{"pluginName", "DISK_DRIVE"},
                                            {"spaceId", kAlice},
                                            {"pluginType", 1},
                                            {"status", 1},
                                            {"features", "{\"diskName\":\"d\",\"maxQuota\":1}"}}}}});
    storeAlice();
    // One "drive remote" text per connection, such as "X: \\host\share", so that whole states
    // compare as lists and an entry can be found by its drive.
    auto connections = [&drives]() {
        QStringList out;
        for (const kdnet::NetConnection& n : drives.connections()) {
            out << n.localName + " " + n.remoteName;
        }
        return out;
    };
    // The lists are compared in order, so the personal entry has to come before the public one.
    const QStringList both{QStringLiteral("个人区"), QStringLiteral("公共区")};
    QStringList mapped;
    {
        CKdCore& c = makeCore();
        EXPECT_EQ(runCore([&]() {
                      EXPECT_TRUE(waitUntil([&]() { return smbEntries(c) == both; }));
                      // Taken while the client runs; the later checks compare against this copy
                      // after the quit and in the second run.
                      mapped = connections();
                      c.onQuit();
                  }),
                  0);
        EXPECT_EQ(mapped.size(), 2);
        // The program ended: its drives are still there.
        EXPECT_EQ(connections(), mapped);
        core.reset();
    }
    {
        // The next start takes them as its own and maps nothing again.
        CKdCore& c = makeCore();
        QString personal;
        EXPECT_EQ(runCore([&]() {
                      EXPECT_TRUE(waitUntil([&]() { return smbEntries(c) == both; }));
                      personal = c.services()->shareManager()->personalDrive();
                      c.onQuit();
                  }),
                  0);
        // Equal lists mean the same drive letters, the same remote names and no additional
        // connection.
        EXPECT_EQ(connections(), mapped);
        ASSERT_FALSE(mapped.isEmpty());
        // Anchored at the start and closed by the space, the pattern matches the drive part alone:
        // "X:" gives "^X: ". Exactly one connection must carry the letter that the share manager
        // reports as personal.
        EXPECT_TRUE(
            mapped.filter(QRegularExpression("^" + QRegularExpression::escape(personal) + " ")).size() == 1)
            << personal.toStdString();
        core.reset();
    }
    {
        // A log-off in a run that never got as far as its share manager (the stored login was
        // refused and the user chose another account) still takes them away: the next login may
        // be another user's.
        FreshClock clock;
        // Ends the stored login, refresh included, before the core starts, so the start itself
        // runs into the password check.
        cloud.control("POST", "/_control/expire", {{"name", "alice"}, {"refresh", true}});
        makeCore();
        // Set before the run, which has no body: choosing another account ends it with the log-off
        // code.
        loginUi.examAnswer = ILoginUi::ExamChangeUser;
        EXPECT_EQ(runCore(), CKdCore::kRelogoffCode);
        EXPECT_TRUE(connections().isEmpty());
        core.reset();
    }
    kdnet::setNetConnections(nullptr);
    kdreg::setRegistry(nullptr);
}

// The entry's handler is called directly, and the result is checked both at the service and in the
// tray's balloon.
TEST_F(CoreTest, TheFeedbackEntrySendsTheLogsAndSaysSo) {
    dir.write("logs/tervio.log", "a line\n");
    storeAlice();
    prompter.addAnswer(0);
    CKdCore& c = makeCore();
    EXPECT_EQ(runCore([&]() {
                  c.onCommitLog();
                  // The balloon reports the outcome, so waiting for it keeps the quit from coming
                  // before the upload is done.
                  EXPECT_TRUE(waitUntil([&]() { return !tray->balloons().isEmpty(); }));
                  c.onQuit();
              }),
              0);
    const QJsonArray sent = uploads(cloud);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].toObject().value("des").toString(), "Win_Logs_Feedback");
    // Only the start of the name is fixed by the test: the account's name and an underscore.
    EXPECT_TRUE(sent[0].toObject().value("fileName").toString().startsWith("alice_"));
    EXPECT_EQ(tray->balloons().last().text, QStringLiteral("您的反馈提交成功"));
}

}  // namespace
}  // namespace kdtest
