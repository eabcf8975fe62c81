// The built client as an ordinary user whose sync folder lies below a folder it may pass but not
// read (mode 0711 and another owner: a shared data disk, a service's home), also where the kernel
// or a sandbox refuses openat2: the sync folder is made at the first login, folders made on the
// service come down, a file removed there is moved aside here, a file moved there into a new
// folder follows, and a team area joined appears.
//
// As root the client runs as another user below a folder of root's with mode 0711; as an ordinary
// user it runs as that user below a folder of its own with mode 0311 (may pass and write, not read).

#include <sys/stat.h>
#include <unistd.h>

#include <QDirIterator>
#include <QJsonArray>

#include "HostFixture.h"

namespace kdtest {
namespace {

constexpr qint64 kTeam = 7300;
// Who the client runs as when the test runs as root: a user that owns nothing else here.
constexpr uid_t kOtherUser = 47110;

// Owner and group of everything below |path| (|path| included), links as themselves.
bool chownTree(const QString& path, uid_t uid, gid_t gid) {
    bool ok = ::lchown(QFile::encodeName(path).constData(), uid, gid) == 0;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        ok = ::lchown(QFile::encodeName(it.next()).constData(), uid, gid) == 0 && ok;
    }
    return ok;
}

// The openat2 answer the client gets: the kernel's own, or the refusal of an older kernel or a
// sandbox's filter.
class PassOnlyFolderTest : public ::testing::TestWithParam<const char*>, public HostEnv {
protected:
    void SetUp() override {
        home = dir.mkdir("home");
        dir.write("home/config/tervio/config.ini",
                  QStringLiteral("[service]\napiHost=127.0.0.1:%1\nwebHost=127.0.0.1:%1\n")
                      .arg(cloud.httpPort())
                      .toUtf8());
        const QString run = dir.mkdir("home/run");
        ::chmod(QFile::encodeName(run).constData(), 0700);
        const QString password = dir.write("home/password", "secret-pw\n");
        ::chmod(QFile::encodeName(password).constData(), 0600);
        const QString lsan = dir.write("home/lsan.supp", readAll(suppressions));
        // Made by the client at its first login, or by a test.
        root = home + "sync/";
        env.insert("HOME", home);
        env.insert("XDG_RUNTIME_DIR", run);
        env.insert("XDG_CONFIG_HOME", home + "config");
        env.insert("TERVIO_DATA_DIR", dir.mkdir("home/data"));
        env.insert("TERVIO_PASSWORD_FILE", password);
        env.insert("TERVIO_SYNC_ROOT", root);
        env.insert("LSAN_OPTIONS", "suppressions=" + lsan);
        logFile = home + "data/tervio/logs/tervio.log";
        if (::geteuid() == 0) {
            launcher << "--user" << QStringLiteral("%1:%1").arg(kOtherUser);
            ASSERT_TRUE(chownTree(home, kOtherUser, kOtherUser));
        }
        if (QByteArray(GetParam()) != "kernel") {
            launcher << "--refuse-openat2" << GetParam();
        }
        // Root's folder may be passed by the client's user, its own may be passed and written:
        // neither may be read.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), ::geteuid() == 0 ? 0711 : 0311), 0);
    }

    void TearDown() override {
        for (auto& p : hosts) {
            killHost(*p);
        }
        ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
    }

    static uid_t clientUser() { return ::geteuid() == 0 ? kOtherUser : ::geteuid(); }

    QProcess& startConfined() {
        hosts.push_back(std::make_unique<QProcess>());
        QProcess& p = *hosts.back();
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(KD_CONFINE), QStringList(launcher) << "--" << hostBinary());
        EXPECT_TRUE(p.waitForStarted(300000));
        return p;
    }

    void controlOk(const QString& path, const QJsonObject& body) {
        int status = 0;
        cloud.control("POST", path, body, &status);
        ASSERT_EQ(status, 200) << path.toStdString();
    }

    // Whether a file with |data| lies anywhere in the cache folder (a kept copy).
    bool keptCopyOf(const QByteArray& data) const {
        QDirIterator it(root + ".tervio.cache", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            if (readAll(it.next()) == data) {
                return true;
            }
        }
        return false;
    }

    QString home;
    QStringList launcher;
};

TEST_P(PassOnlyFolderTest, TheSyncFolderIsMadeAtTheFirstLogin) {
    putOnServer("/docs/a.txt", "in a folder made on the service");
    QProcess& host = startConfined();
    ASSERT_TRUE(waitDone()) << host.readAll().toStdString();
    EXPECT_EQ(QFileInfo(root).ownerId(), clientUser());
    EXPECT_EQ(readAll(root + "docs/a.txt"), QByteArray("in a folder made on the service"));
}

TEST_P(PassOnlyFolderTest, FoldersAreMadeAndTheServicesChangesArrive) {
    ASSERT_EQ(::mkdir(QFile::encodeName(root).constData(), 0700), 0);
    ASSERT_TRUE(::geteuid() != 0 || chownTree(root, kOtherUser, kOtherUser));
    putOnServer("/docs/deep/a.txt", "in folders made on the service");
    putOnServer("/gone.txt", "removed on the service later");
    putOnServer("/top.txt", "moved on the service later");
    QProcess& host = startConfined();
    ASSERT_TRUE(waitDone()) << host.readAll().toStdString();
    EXPECT_EQ(readAll(root + "docs/deep/a.txt"), QByteArray("in folders made on the service"));
    EXPECT_EQ(readAll(root + "gone.txt"), QByteArray("removed on the service later"));

    putOnServer("/later/b.txt", "in a folder made while the client runs");
    controlOk("/_control/model/change", {{"space", kAlice}, {"op", "remove"}, {"path", "/gone.txt"}});
    controlOk("/_control/model/folders", {{"space", kAlice}, {"path", "/moved"}});
    controlOk("/_control/model/change",
              {{"space", kAlice}, {"op", "move"}, {"path", "/top.txt"}, {"to", "/moved"}});
    controlOk("/_control/model/teams",
              {{"id", kTeam}, {"name", "Crew"}, {"members", QJsonArray{QJsonObject{{"userId", kAlice}}}}});
    controlOk("/_control/model/files",
              {{"space", kTeam}, {"path", "/plan.txt"}, {"text", "the team's plan"}});
    const QString team = root + QString::fromWCharArray(L"我的团队协作区") + "/Crew/";
    EXPECT_TRUE(waitUntil([&]() {
        return readAll(root + "later/b.txt") == "in a folder made while the client runs" &&
               !QFileInfo::exists(root + "gone.txt") &&
               readAll(root + "moved/top.txt") == "moved on the service later" &&
               !QFileInfo::exists(root + "top.txt") && readAll(team + "plan.txt") == "the team's plan";
    })) << host.readAll().toStdString();
    EXPECT_TRUE(keptCopyOf("removed on the service later"));
    EXPECT_TRUE(QFileInfo(team + ".tervio").isFile());
    // Nothing went up again: the service holds each file once.
    EXPECT_EQ(serviceFiles().keys(), QStringList({"docs/deep/a.txt", "later/b.txt", "moved/top.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Openat2, PassOnlyFolderTest, ::testing::Values("kernel", "ENOSYS", "EPERM"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "kernel" ? std::string("Allowed")
                                                                        : "Refused" + std::string(info.param);
                         });

}  // namespace
}  // namespace kdtest
