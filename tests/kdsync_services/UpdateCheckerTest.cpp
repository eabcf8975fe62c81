// The update checker against devcloud's update service: versions, the package download and its
// checks, every fault of the service, time limits and overlapping checks.

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <memory>

#include "ServicesFixture.h"
#include "common/support/StreamingServer.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdsync/core/update/kdUpdateThreadObj.h"
#include "kdutils/Config.h"

namespace kdtest {
namespace {

// Runs the checker on a package folder, a config file and a database inside the test's temporary
// folder. offer() tells the service what to answer, check() runs one check to its end, and the
// other helpers read back what it left behind. Tests adjust options before they construct a
// checker from it.
class UpdateCheckerTest : public ServicesTest {
protected:
    UpdateCheckerTest() {
        kddb::DbOptions dbOptions;
        dbOptions.path = dir.file("Kedvault.db");
        dbOptions.encrypted = false;
        db = std::make_unique<kddb::SqliteDbAccessor>(dbOptions);
        options.packageFolder = packages;
        options.configFile = dir.file("config.ini");
        // A plain pointer: the fixture keeps ownership, and db outlives the checkers, which are
        // locals of the tests.
        options.db = db.get();
        options.requestTimeoutMs = 30000;
        options.downloadTimeoutMs = 30000;
    }

    void offer(const QJsonObject& spec) {
        int status = 0;
        cloud.control("POST", "/_control/update", spec, &status);
        ASSERT_EQ(status, 200);
    }
    QJsonObject serviceState() { return cloud.control("GET", "/_control/update").object(); }

    // One check; the code it ended with.
    int check(kdUpdateThreadObj& checker) {
        QSignalSpy done(&checker, &kdUpdateThreadObj::checkFinished);
        QObject::connect(
            &checker, &kdUpdateThreadObj::statusMessageReport, &checker,
            [this](const QString& text) { messages << text; }, Qt::UniqueConnection);
        checker.checkNewAppSlot();
        return done.size() == 1 ? done[0][0].toInt() : -1;
    }

    QString recordedPath() {
        const std::wstring file = options.configFile.toStdWString();
        // Zeroed beforehand, so the result is an empty string when nothing is written into the
        // buffer.
        wchar_t value[1024] = {0};
        getConfig(L"NewVer", L"TervioInstPackagPath", value, 1024, file.c_str());
        return QString::fromWCharArray(value);
    }
    QString description() {
        QVariant v;
        db->getValue("fixBugListDescription", v);
        return v.toString();
    }

    // Masking with 07777 keeps the set-id and sticky bits, so comparing with 0700 rules those out
    // as well. -1 means the path could not be examined.
    static int modeOf(const QString& path) {
        struct stat st;
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }

    QString packages = dir.file("updates");
    std::unique_ptr<kddb::SqliteDbAccessor> db;
    UpdateCheckerOptions options;
    QStringList messages;
    // 300 copies of a 26-byte script, 7800 bytes in total.
    const QByteArray package = QByteArray("#!/bin/sh\necho installing\n").repeated(300);
};

TEST_F(UpdateCheckerTest, OnlyANewerVersionIsDownloaded) {
    struct Case {
        const char* version;
        int code;
        int downloads;
    };
    // Code 12 means nothing to install, 13 a package downloaded. An equal version, 1.3.3, is not
    // newer, and 1.3.x, which is not a number throughout, is refused. 1.4 has fewer parts but wins
    // on its second one.
    for (const Case& c : {Case{"1.3.3", 12, 0}, Case{"1.3.2", 12, 0}, Case{"1.3.x", 12, 0},
                          Case{"1.3.4", 13, 1}, Case{"1.4", 13, 1}}) {
        SCOPED_TRACE(c.version);
        // Clears the service's download counter, and the next line the folder, so that both counts
        // below belong to this case alone.
        cloud.control("POST", "/_control/reset");
        QDir(packages).removeRecursively();
        offer({{"version", c.version}, {"packageBase64", QString::fromLatin1(package.toBase64())}});
        kdUpdateThreadObj checker(options);
        EXPECT_EQ(check(checker), c.code);
        EXPECT_EQ(serviceState().value("downloads").toInt(), c.downloads);
        EXPECT_EQ(QDir(packages).entryList(QDir::Files).size(), c.downloads);
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(UpdateCheckerTest, AVerifiedPackageIsRecordedUnderItsOwnNameAndCheckedAgainBeforeStart) {
    offer({{"version", "1.3.4"},
           {"fileName", "../../evil"},
           {"description", "修复了若干问题"},
           {"packageBase64", QString::fromLatin1(package.toBase64())}});
    kdUpdateThreadObj checker(options);
    ASSERT_EQ(check(checker), 13);
    const QString path = QDir(packages).absoluteFilePath("tervio-update-1.3.4.0.run");
    EXPECT_EQ(QDir(packages).entryList(QDir::Files), QStringList{"tervio-update-1.3.4.0.run"});
    EXPECT_FALSE(QFileInfo::exists(dir.file("evil.run")));
    EXPECT_EQ(readFile(path), package);
    EXPECT_EQ(modeOf(path), 0700);
    EXPECT_EQ(modeOf(packages), 0700);
    EXPECT_EQ(recordedPath(), path);
    EXPECT_EQ(description(), QStringLiteral("修复了若干问题"));
    EXPECT_TRUE(kdupdate::verifyWaitingPackage(path, options.configFile));
    // Only the recorded path is accepted; one more character makes it a different file.
    EXPECT_FALSE(kdupdate::verifyWaitingPackage(path + "x", options.configFile));

    // A second version replaces the record.
    offer({{"version", "1.3.5"}, {"description", "second"}});
    ASSERT_EQ(check(checker), 13);
    const QString second = QDir(packages).absoluteFilePath("tervio-update-1.3.5.0.run");
    EXPECT_EQ(recordedPath(), second);
    EXPECT_EQ(description(), "second");
    EXPECT_TRUE(kdupdate::verifyWaitingPackage(second, options.configFile));

    // Changed after the download: not started.
    QByteArray changed = package;
    // Turns the n of /bin into X and keeps the size, so only a check of the content can notice.
    // The second change below keeps the beginning and adds four bytes.
    changed[5] = 'X';
    writeFile(second, changed);
    EXPECT_FALSE(kdupdate::verifyWaitingPackage(second, options.configFile));
    writeFile(second, package + "tail");
    EXPECT_FALSE(kdupdate::verifyWaitingPackage(second, options.configFile));
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(UpdateCheckerTest, ADebianPackageIsKeptUnderItsOwnExtension) {
    offer({{"version", "1.3.4"},
           {"extension", "deb"},
           {"fileName", "tervio_1.3.4_amd64"},
           {"packageBase64", QString::fromLatin1(package.toBase64())}});
    kdUpdateThreadObj checker(options);
    ASSERT_EQ(check(checker), 13);
    // The extension comes from the service's answer, but the rest of its file name is still
    // replaced.
    const QString path = QDir(packages).absoluteFilePath("tervio-update-1.3.4.0.deb");
    EXPECT_EQ(QDir(packages).entryList(QDir::Files), QStringList{"tervio-update-1.3.4.0.deb"});
    EXPECT_EQ(recordedPath(), path);
    EXPECT_TRUE(kdupdate::verifyWaitingPackage(path, options.configFile));
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(UpdateCheckerTest, EveryFaultOfTheServiceGivesItsMessageAndKeepsNoPackage) {
    const QString damaged = QStringLiteral("程序更新服务暂时不可用，原因：新安装程序损坏，请稍候再试");
    const QString download = QStringLiteral("程序更新服务暂时不可用，原因：下载新版本失败，请稍候再试");
    const QString network =
        QStringLiteral("程序更新服务暂时不可用，原因：无法连接到Tervio服务器，请检查网络连接");
    const QString json = QStringLiteral("程序更新服务暂时不可用，原因：与服务器通信异常，请检查网络连接");
    // Only the step that stalls has a short time limit (its time-out is what the case is about);
    // every other step has one that only a hang trips, however loaded the machine.
    constexpr int kStall = 500;
    constexpr int kHang = 60000;
    struct Case {
        const char* mode;
        const char* extension;
        int code;
        QString message;
        // Cases that leave out the limits get kHang for both. The stall case shortens only the
        // request limit; stallDownload has to spell out kHang to reach the download limit after
        // it.
        int requestTimeoutMs = kHang;
        int downloadTimeoutMs = kHang;
    };
    // A damaged package ends with 4, an unreadable reply with 9, an empty list with 11. The exe
    // and msi cases offer a newer version, yet end with 12 and no message, as if there were no
    // update.
    const Case cases[] = {
        {"wrongSize", "run", 4, damaged},     {"wrongMd5", "run", 4, damaged},
        {"upperMd5", "run", 4, damaged},      {"invalidJson", "run", 9, json},
        {"hugeReply", "run", 9, json},        {"emptyList", "run", 11, QString()},
        {"stall", "run", 6, network, kStall}, {"stallDownload", "run", 5, download, kHang, kStall},
        {"ok", "exe", 12, QString()},         {"ok", "msi", 12, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode + std::string(" ") + c.extension);
        messages.clear();
        options.requestTimeoutMs = c.requestTimeoutMs;
        options.downloadTimeoutMs = c.downloadTimeoutMs;
        offer({{"version", "2.0"},
               {"mode", c.mode},
               {"extension", c.extension},
               {"packageBase64", QString::fromLatin1(package.toBase64())}});
        kdUpdateThreadObj checker(options);
        EXPECT_EQ(check(checker), c.code);
        EXPECT_EQ(messages, c.message.isEmpty() ? QStringList() : QStringList{c.message});
        // Hidden files are listed too, so a partial download left under a dot name would be found.
        EXPECT_TRUE(QDir(packages).entryList(QDir::Files | QDir::Hidden).isEmpty());
        // The config file is shared by all the cases, so a path recorded by one of them would
        // still show here in the later ones.
        EXPECT_TRUE(recordedPath().isEmpty());
    }
}

// A reply to the check far longer than a check's reply can be, 2 GB announced or endless, is cut
// while it arrives, and the cut ends its connection as the check ends, even when the checker's
// thread does not return to its event loop: the service sees the client hang up (before the end of
// the announced body: Qt's network thread reads on only until it learns of the cut).
TEST_F(UpdateCheckerTest, ALongReplyIsCutAndItsConnectionEnds) {
    using Framing = kdtest::StreamingServer::Framing;
    // 2147483648 bytes; the cast comes before the shift because the result does not fit a 32-bit
    // int.
    const qint64 announced = qint64(2) << 30;
    for (const Framing framing : {Framing::Announced, Framing::Endless}) {
        SCOPED_TRACE(framing == Framing::Announced ? "announced" : "endless");
        messages.clear();
        kdtest::StreamingServer server(framing, announced);
        options.checkUrl = server.url("clouddrive");
        kdUpdateThreadObj checker(options);
        EXPECT_EQ(check(checker), int(kdUpdateThreadObj::kBadJson));
        EXPECT_EQ(
            messages,
            QStringList{QStringLiteral("程序更新服务暂时不可用，原因：与服务器通信异常，请检查网络连接")});
        // The checker is still alive here, so the hang-up comes from the end of the check and not
        // from its destructor.
        EXPECT_TRUE(server.waitForHangUps(1));
        EXPECT_LT(server.bodyBytesSent(), announced);
    }
}

TEST_F(UpdateCheckerTest, AnUnreachableServiceIsReported) {
    QTcpServer closed;
    // Listening on port 0 makes the system pick a free port. Once the server is closed nothing
    // answers there, so the connection is refused at once and ends with the same code, 6, as a
    // request that stalls.
    closed.listen(QHostAddress::LocalHost, 0);
    options.checkUrl = QStringLiteral("http://127.0.0.1:%1/clouddrive").arg(closed.serverPort());
    closed.close();
    kdUpdateThreadObj checker(options);
    EXPECT_EQ(check(checker), 6);
    EXPECT_EQ(
        messages,
        QStringList{QStringLiteral("程序更新服务暂时不可用，原因：无法连接到Tervio服务器，请检查网络连接")});
}

TEST_F(UpdateCheckerTest, AChecksArrivingDuringADownloadStartsNoSecondOne) {
    offer({{"version", "2.0"},
           {"mode", "stallDownload"},
           {"packageBase64", QString::fromLatin1(package.toBase64())}});
    // The stalled download holds the first check for a second, long enough for the two queued
    // calls to be delivered while it waits.
    options.downloadTimeoutMs = 1000;
    kdUpdateThreadObj checker(options);
    QSignalSpy done(&checker, &kdUpdateThreadObj::checkFinished);
    // Queued: they run inside the first check's wait.
    QMetaObject::invokeMethod(&checker, "checkNewAppSlot", Qt::QueuedConnection);
    QMetaObject::invokeMethod(&checker, "checkNewAppSlot", Qt::QueuedConnection);
    checker.checkNewAppSlot();
    // Delivers whatever is still queued, so that a call arriving late would show up in the counts
    // below.
    QCoreApplication::processEvents();
    EXPECT_EQ(done.size(), 1);
    const QJsonObject state = serviceState();
    EXPECT_EQ(state.value("checks").toInt(), 1);
    EXPECT_EQ(state.value("downloads").toInt(), 1);
}

// The spy is read without running the event loop, so the first check has to take place inside
// start() itself. Version 1.3.3 is not newer, which keeps the test free of a download.
TEST_F(UpdateCheckerTest, StartChecksAtOnceAndKeepsTheTimer) {
    offer({{"version", "1.3.3"}});
    kdUpdateThreadObj checker(options);
    QSignalSpy done(&checker, &kdUpdateThreadObj::checkFinished);
    checker.start();
    EXPECT_EQ(done.size(), 1);
    EXPECT_TRUE(checker.isTimerActive());
}

}  // namespace
}  // namespace kdtest
