// The built client and changes that used to stop the whole sync: a file and a folder that swap
// names here reach the service, and an incoming file that does not fit on the disk waits, said
// once on stderr, while everything else syncs both ways, after a start too.

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "HostFixture.h"

namespace kdtest {
namespace {

const QByteArray kWaitingLine = "all synced except 1 item";

class WaitingItemsTest : public HostTest {
protected:
    void TearDown() override {
        for (auto& p : hosts) {
            killHost(*p);
        }
        if (!m_mount.isEmpty()) {
            QProcess::execute("umount", {"-l", m_mount});
        }
    }
    bool serviceHolds(const QString& rel, const QByteArray& data) {
        return serviceFiles().value(rel) == md5Hex(data);
    }
    // The sync folder inside a tmpfs of |megabytes|; an empty text when it is there.
    QString putRootOnSmallDisk(int megabytes) {
        if (::geteuid() != 0) {
            return "mounting a tmpfs needs root";
        }
        m_mount = dir.mkdir("disk");
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", QStringLiteral("size=%1m").arg(megabytes),
                                        "tmpfs", m_mount}) != 0) {
            m_mount.clear();
            return "mount -t tmpfs failed here";
        }
        root = m_mount + "/sync/";
        QDir().mkpath(root);
        env.insert("TERVIO_SYNC_ROOT", root);
        return QString();
    }
    bool growDisk(int megabytes) {
        return QProcess::execute("mount",
                                 {"-o", QStringLiteral("remount,size=%1m").arg(megabytes), m_mount}) == 0;
    }
    // Reads the host's stderr into |errors| until it holds |line|.
    bool waitForLine(QProcess& host, const QByteArray& line) {
        return waitUntil([&]() {
                   errors += host.readAllStandardError();
                   return errors.contains(line) || host.state() != QProcess::Running;
               }) &&
               errors.contains(line);
    }

    QString m_mount;
    QByteArray errors;
};

// `mv x t; mv d x; mv t d` while the client runs: the service ends with the swap, each item moved
// (nothing uploaded again), and a new file and an edit made with it go up as well.
TEST_F(WaitingItemsTest, AFileAndAFolderThatSwapNamesReachTheService) {
    writeLocal("x", "the file x");
    writeLocal("d/inner.txt", "inside d");
    writeLocal("plain.txt", "plain");
    QProcess& host = startHost();
    ASSERT_TRUE(waitDone()) << host.readAll().toStdString();
    ASSERT_TRUE(serviceHolds("d/inner.txt", "inside d"));
    const qint64 fileId = cloud.spaceTree(kAlice).files.at("x").id;

    ASSERT_TRUE(QDir().rename(root + "x", root + "t"));
    ASSERT_TRUE(QDir().rename(root + "d", root + "x"));
    ASSERT_TRUE(QDir().rename(root + "t", root + "d"));
    writeLocal("unrelated.txt", "an unrelated new file");
    writeLocal("plain.txt", "plain, edited");
    ASSERT_TRUE(waitUntil(
        [&]() {
            return serviceHolds("d", "the file x") && serviceHolds("x/inner.txt", "inside d") &&
                   serviceHolds("unrelated.txt", "an unrelated new file") &&
                   serviceHolds("plain.txt", "plain, edited");
        },
        120000))
        << QStringList(serviceFiles().keys()).join(' ').toStdString();
    EXPECT_EQ(cloud.spaceTree(kAlice).files.at("d").id, fileId) << "the file went up again";
    EXPECT_EQ(serviceFiles().size(), 4);
    EXPECT_TRUE(waitDone(2));
    EXPECT_EQ(terminate(host), 0);
}

// The sync folder on a disk with about 12 MB free; another device adds a 20 MB file, then the
// user edits a file and adds one and another device adds a small file. The big file waits, said
// once; the rest syncs, after a start too; once the disk has room the big file comes down as well.
TEST_F(WaitingItemsTest, ADownloadThatDoesNotFitWaitsAndTheRestSyncs) {
    const QString why = putRootOnSmallDisk(16);
    if (!why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    writeLocal("notes.txt", "notes");
    QProcess& first = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone()) << first.readAllStandardError().toStdString();
    // What the disk holds besides the folder.
    writeLocal("filler.bin", QByteArray(4 * 1024 * 1024, 'f'));

    int status = 0;
    cloud.control("POST", "/_control/model/files",
                  {{"space", kAlice},
                   {"path", "/video.mp4"},
                   {"pattern", QJsonObject{{"size", 20 * 1024 * 1024}, {"seed", 7}}}},
                  &status);
    ASSERT_EQ(status, 200);
    const QByteArray video = serviceFiles().value("video.mp4").toLower();
    writeLocal("notes.txt", "notes, edited here");
    writeLocal("new.txt", "made here");
    putOnServer("/small.txt", "small, from another device");
    ASSERT_TRUE(waitUntil([&]() {
        return serviceHolds("notes.txt", "notes, edited here") && serviceHolds("new.txt", "made here") &&
               readAll(root + "small.txt") == "small, from another device";
    })) << "the rest waits behind the file that does not fit";
    ASSERT_TRUE(waitForLine(first, kWaitingLine)) << errors.toStdString();
    EXPECT_TRUE(errors.contains("video.mp4")) << errors.toStdString();
    EXPECT_FALSE(QFile::exists(root + "video.mp4"));
    EXPECT_EQ(terminate(first), 0);
    errors += first.readAllStandardError();
    EXPECT_EQ(errors.count(kWaitingLine), 1) << errors.toStdString();

    // After a start: the big file still waits, a new change still goes up.
    errors.clear();
    QProcess& second = startHost(QStringList(), QProcess::SeparateChannels);
    writeLocal("later.txt", "made after the start");
    ASSERT_TRUE(waitForLine(second, kWaitingLine)) << errors.toStdString();
    EXPECT_TRUE(waitUntil([&]() { return serviceHolds("later.txt", "made after the start"); }));
    EXPECT_FALSE(QFile::exists(root + "video.mp4"));

    // Room on the disk: it comes down, and nothing waits any more.
    ASSERT_TRUE(growDisk(64));
    EXPECT_TRUE(waitUntil([&]() { return md5Hex(readAll(root + "video.mp4")) == video; }))
        << errors.toStdString();
    EXPECT_TRUE(waitForLine(second, "nothing waits any more")) << errors.toStdString();
    EXPECT_EQ(terminate(second), 0);
}

}  // namespace
}  // namespace kdtest
