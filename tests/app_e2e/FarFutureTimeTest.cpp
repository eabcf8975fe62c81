// The built client and a file dated past the last time the system's file times hold (30828-09-14),
// as a file system such as tmpfs keeps it: the file goes up once and the client says "all synced".

#include <fcntl.h>
#include <sys/stat.h>

#include <QTemporaryDir>

#include "HostFixture.h"

namespace kdtest {
namespace {

TEST(FarFutureTime, AFileDatedPastTheYear30828SyncsAndTheClientGetsToAllSynced) {
    // /dev/shm is a tmpfs that every user may write, and tmpfs keeps any 64-bit second.
    QTemporaryDir disk(QStringLiteral("/dev/shm/kdtest-XXXXXX"));
    if (!disk.isValid()) {
        GTEST_SKIP() << "no tmpfs at /dev/shm to keep such a time";
    }
    HostEnv env;
    env.root = disk.path() + "/sync/";
    env.env.insert("TERVIO_SYNC_ROOT", env.root);
    env.writeLocal("far.txt", "dated in the year 33658");
    env.writeLocal("plain.txt", "dated now");
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = 1000000000000;  // 33658-09-27
    times[0].tv_nsec = times[1].tv_nsec = 0;
    const QByteArray far = QFile::encodeName(env.root + "far.txt");
    ASSERT_EQ(::utimensat(AT_FDCWD, far.constData(), times, 0), 0);
    struct stat st;
    ASSERT_EQ(::stat(far.constData(), &st), 0);
    if (st.st_mtim.tv_sec != times[1].tv_sec) {
        GTEST_SKIP() << "the file system at /dev/shm does not keep such a time";
    }

    QProcess& host = env.startHost();
    ASSERT_TRUE(env.waitUntil([&]() {
        const QMap<QString, QByteArray> files = env.serviceFiles();
        return files.value("far.txt") == md5Hex("dated in the year 33658") &&
               files.value("plain.txt") == md5Hex("dated now");
    })) << host.readAll().toStdString();
    ASSERT_TRUE(env.waitDone()) << host.readAll().toStdString();
    EXPECT_EQ(env.countInLog(QStringLiteral("又有了改变")), 0);
    EXPECT_EQ(env.cloud.spaceTree(kAlice).files.at("far.txt").version, 1);
    EXPECT_EQ(HostEnv::terminate(host), 0);
}

}  // namespace
}  // namespace kdtest
