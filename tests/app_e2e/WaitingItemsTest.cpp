// The built client and changes that used to stop the whole sync: a file and a folder that swap
// names here reach the service, and an incoming file that does not fit on the disk waits, said
// once on stderr, while everything else syncs both ways, after a start too. An item that cannot be
// changed here waits with the reason the system gave, and a delete that waits keeps its record.

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <map>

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
        for (const auto& mode : m_modes) {
            ::chmod(QFile::encodeName(mode.first).constData(), mode.second);
        }
        if (!m_mount.isEmpty()) {
            QProcess::execute("umount", {"-l", m_mount});
        }
    }
    // The client from now on as users run it: as root, without root's right to pass over the
    // modes of files and folders, so that a mode keeps it out as it keeps out an ordinary user.
    void runWithoutOverridingModes() {
        if (::geteuid() == 0) {
            launcher = QStringList{"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
        }
    }
    // |rel| in the sync folder gets |mode|; its mode is put back at the end.
    void setMode(const QString& rel, mode_t mode) {
        const QString path = root + rel;
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << rel.toStdString();
        m_modes.emplace(path, st.st_mode & 07777);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << rel.toStdString();
    }
    void removeOnServer(const QString& rel) {
        int status = 0;
        cloud.control("POST", "/_control/model/change",
                      {{"space", kAlice}, {"op", "remove"}, {"path", "/" + rel}}, &status);
        ASSERT_EQ(status, 200);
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
    std::map<QString, mode_t> m_modes;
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

// ---- an item that cannot be changed here ------------------------------------------------------

// Another device removes a file in a folder that this client may not write, and the file cannot
// even be read: it can be neither moved aside nor copied, and waits, its record kept as a delete
// that waits. After a start, once the folder may be written again, it goes (a kept copy in the
// cache folder), and the service never gets it back.
TEST_F(WaitingItemsTest, ADeleteThatCannotBeDoneWaitsAndIsDoneOnceItCan) {
    runWithoutOverridingModes();
    writeLocal("box/keep.txt", "stays");
    writeLocal("box/gone.txt", "removed on the service");
    QProcess& first = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone()) << first.readAllStandardError().toStdString();
    setMode("box/gone.txt", 0);
    setMode("box", 0555);
    removeOnServer("box/gone.txt");
    ASSERT_TRUE(waitForLine(first, kWaitingLine)) << errors.toStdString();
    EXPECT_TRUE(errors.contains("gone.txt")) << errors.toStdString();
    EXPECT_EQ(terminate(first), 0);

    setMode("box", 0755);
    setMode("box/gone.txt", 0644);
    errors.clear();
    QProcess& second = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitUntil([&]() { return !QFile::exists(root + "box/gone.txt"); }))
        << "the waiting delete was not done";
    ASSERT_TRUE(waitDone(countInLog(QString::fromUtf8(kDone)) + 1)) << errors.toStdString();
    EXPECT_EQ(serviceFiles().keys(), QStringList{"box/keep.txt"});
    EXPECT_EQ(readAll(root + "box/keep.txt"), "stays");
    bool kept = false;
    QDirIterator it(root + ".tervio.cache", QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        kept = kept || readAll(it.next()) == "removed on the service";
    }
    EXPECT_TRUE(kept) << "no kept copy";
    // Carried out as it waited, not dropped and planned anew.
    EXPECT_EQ(countInLog(QStringLiteral("的下行删除todo任务")), 0);
    EXPECT_EQ(terminate(second), 0);
}

// A file from another device that cannot be placed in its folder here waits with its downloaded
// content; when that content is gone from the cache folder meanwhile, the file is downloaded again
// once the folder may be written. Nothing of it shows as a warning of the program on stderr.
TEST_F(WaitingItemsTest, ADownloadThatWaitsArrivesOnceItCan) {
    runWithoutOverridingModes();
    writeLocal("box/keep.txt", "stays");
    QProcess& host = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone()) << host.readAllStandardError().toStdString();
    setMode("box", 0555);
    putOnServer("/box/new.txt", "from another device");
    ASSERT_TRUE(waitForLine(host, kWaitingLine)) << errors.toStdString();
    EXPECT_TRUE(errors.contains("\"new.txt\"：本地没有操作权限")) << errors.toStdString();
    // The downloaded content that waits to be placed is cleared away with the cache folder's files.
    for (const QString& name : QDir(root + ".tervio.cache").entryList(QDir::Files | QDir::Hidden)) {
        if (!name.startsWith('.')) {
            ASSERT_TRUE(QFile::remove(root + ".tervio.cache/" + name)) << name.toStdString();
        }
    }
    setMode("box", 0755);
    ASSERT_TRUE(waitUntil([&]() { return readAll(root + "box/new.txt") == "from another device"; }))
        << errors.toStdString();
    EXPECT_TRUE(waitForLine(host, "nothing waits any more")) << errors.toStdString();
    EXPECT_EQ(terminate(host), 0);
    errors += host.readAllStandardError();
    EXPECT_FALSE(errors.contains("QString::arg")) << errors.toStdString();
}

// ---- the reason an item waits with ------------------------------------------------------------

enum class Fault { NoPermission, ReadOnlyDisk };

struct LocalFailure {
    const char* name;
    Fault fault;
    const char* reason;
};

void PrintTo(const LocalFailure& c, std::ostream* os) {
    *os << c.name;
}

class LocalFailureTest : public WaitingItemsTest, public ::testing::WithParamInterface<LocalFailure> {
protected:
    // The disk the sync folder lies on, before the first sync; an empty text when it is ready.
    QString prepareDisk(Fault fault) {
        return fault == Fault::ReadOnlyDisk ? putRootOnSmallDisk(16) : QString();
    }
    // The fault, after the first sync; an empty text when it is in place.
    QString arrange(Fault fault) {
        switch (fault) {
            case Fault::NoPermission:
                // Neither moved aside from its folder nor copied: it cannot even be read.
                setMode("box/gone.txt", 0);
                setMode("box", 0555);
                return QString();
            case Fault::ReadOnlyDisk:
                return QProcess::execute("mount", {"-o", "remount,ro", m_mount}) == 0
                           ? QString()
                           : QStringLiteral("mount -o remount,ro failed");
        }
        return QString();
    }
};

// A change from the service that cannot be made here waits, said with the reason the system gave
// for it (on stderr, and in the log with the text the tray shows), never as a file in use; the rest
// goes on.
TEST_P(LocalFailureTest, TheItemWaitsWithItsOwnReason) {
    const LocalFailure& c = GetParam();
    const QString why = prepareDisk(c.fault);
    if (!why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    runWithoutOverridingModes();
    writeLocal("box/keep.txt", "stays");
    writeLocal("box/gone.txt", "removed on the service");
    writeLocal("other.txt", "other");
    QProcess& host = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone()) << host.readAllStandardError().toStdString();
    const QString fault = arrange(c.fault);
    ASSERT_TRUE(fault.isEmpty()) << fault.toStdString();
    removeOnServer("box/gone.txt");
    ASSERT_TRUE(waitForLine(host, kWaitingLine)) << errors.toStdString();
    const QByteArray reason = QByteArray("：") + c.reason;
    EXPECT_TRUE(errors.contains(reason)) << errors.toStdString();
    EXPECT_FALSE(errors.contains("文件被占用")) << errors.toStdString();
    // The item's own line, and the line of what the tray shows.
    EXPECT_EQ(countInLog(QStringLiteral("box/gone.txt”暂时无法同步") + QString::fromUtf8(reason)), 1);
    EXPECT_GE(
        countInLog(QStringLiteral("所有文件都已同步（无法同步\"gone.txt\"") + QString::fromUtf8(reason)), 1);
    EXPECT_EQ(terminate(host), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Waiting, LocalFailureTest,
    ::testing::Values(LocalFailure{"NoPermission", Fault::NoPermission, "本地没有操作权限"},
                      LocalFailure{"ReadOnlyDisk", Fault::ReadOnlyDisk, "本地磁盘只读"}),
    [](const ::testing::TestParamInfo<LocalFailure>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kdtest
