// The sync folder moved to another disk from the preferences while the user goes on working in it:
// a report saved (as editors save, by a new file renamed over it), a file made and a file removed
// in the old folder while the copy is in the middle of a file. The saved version and the new file
// end at the new place and on the service, the removed file's copy is kept and named, and the old
// folder goes with nothing left in it.
//
// The copy is held in the middle by a write lease on big.bin (which it copies after a-report.txt):
// the kernel makes another program's open of the file wait until the holder lets go.

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <cstring>

#include "DesktopFixture.h"
#include "app_e2e/LoopDisk.h"

namespace kdtest {
namespace {

// Holds the next open of a file by another program until released.
class OpenHold {
public:
    explicit OpenHold(const QString& path) {
        // The lease's break is signalled with SIGIO, whose default ends the process; it is read
        // with F_GETLEASE instead.
        m_sigio = std::signal(SIGIO, SIG_IGN);
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        m_held = m_fd >= 0 && ::fcntl(m_fd, F_SETLEASE, F_WRLCK) == 0;
    }
    ~OpenHold() {
        release();
        std::signal(SIGIO, m_sigio);
    }
    OpenHold(const OpenHold&) = delete;
    OpenHold& operator=(const OpenHold&) = delete;

    bool held() const { return m_held; }
    // Another program is opening the file, and waits.
    bool opening() const { return m_fd >= 0 && ::fcntl(m_fd, F_GETLEASE) != F_WRLCK; }
    void release() {
        if (m_fd >= 0) {
            ::fcntl(m_fd, F_SETLEASE, F_UNLCK);
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
    bool m_held = false;
    void (*m_sigio)(int) = SIG_DFL;
};

void saveByRename(const QString& path, const QByteArray& data) {
    const QString temp = QFileInfo(path).absolutePath() + "/.a-report.txt.new";
    QFile f(temp);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(data), data.size());
    f.close();
    ASSERT_EQ(::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()), 0);
}

using FolderMoveTest = DesktopTest;

TEST_F(FolderMoveTest, WorkDoneDuringTheCopyIsCarriedOver) {
    const QString disk = home + "disk2";
    ASSERT_TRUE(QDir().mkpath(disk));
    LoopDisk loop(dir.path() + "disk2.img");
    const QString problem = loop.mount(disk, 64);
    if (!problem.isEmpty()) {
        GTEST_SKIP() << problem.toStdString();
    }
    const QString newRoot = disk + "/Vantrel/";
    ASSERT_LE(newRoot.size(), 59) << "the preferences take a folder of at most 59 characters";

    const QByteArray first = "first version of the report";
    const QByteArray second = "second version, saved while the folder was being copied";
    putText("/a-report.txt", QString::fromUtf8(first));
    putPattern("/big.bin", 2 << 20, 7);
    putText("/Docs/old-notes.txt", "old notes");
    loginFromEnvironment();
    QProcess& client = startClient();
    ASSERT_TRUE(waitSynced()) << "the first sync did not finish";
    ASSERT_EQ(kdtest::readAll(root + "a-report.txt"), first);
    const int synced = countInLog(QString::fromUtf8(kDone));

    // The preferences, the 同步 page, 移动同步位置, the other disk typed into the folder chooser.
    const XWindowInfo preferences = pressSyncPageButton(1);
    ASSERT_NE(preferences.id, 0u);
    const XWindowInfo chooser =
        showWindow(QStringLiteral("^请为您的Tervio指定一个新的目录，将在该目录下创建"), "chooser");
    ASSERT_NE(chooser.id, 0u);
    typeText(disk + "/");
    screenshot("chooser-typed", &chooser);

    OpenHold hold(root + "big.bin");
    ASSERT_TRUE(hold.held()) << "no lease on big.bin: " << std::strerror(errno);
    key("Return");
    ASSERT_TRUE(waitUntil([&]() { return hold.opening(); })) << "the copy did not reach big.bin";
    ASSERT_EQ(kdtest::readAll(newRoot + "a-report.txt"), first) << "a-report.txt is copied before big.bin";
    ASSERT_FALSE(QFileInfo::exists(newRoot + "big.bin"));

    // Meanwhile, in the old folder.
    saveByRename(root + "a-report.txt", second);
    ASSERT_TRUE(QFile::remove(root + "Docs/old-notes.txt"));
    writeLocal("made-during-the-move.txt", "new");
    screenshot("copying");
    hold.release();

    // The removed file's copy is named, with the old and the new place.
    ASSERT_TRUE(waitLog(QStringLiteral("同步目录已迁移到%1").arg(newRoot))) << "the move did not end";
    EXPECT_EQ(kdtest::readAll(newRoot + "a-report.txt"), second) << "the version saved meanwhile was lost";
    EXPECT_EQ(kdtest::readAll(newRoot + "made-during-the-move.txt"), "new");
    EXPECT_EQ(kdtest::readAll(newRoot + "Docs/old-notes.txt"), "old notes");
    EXPECT_EQ(kdtest::readAll(newRoot + "big.bin").size(), 2 << 20);
    EXPECT_FALSE(QFileInfo::exists(root))
        << "the old folder stayed: "
        << QDir(root).entryList(QDir::AllEntries | QDir::Hidden).join(' ').toStdString();
    const XWindowInfo told = showWindow(QStringLiteral("^目录迁移完成$"), "moved-told");
    ASSERT_NE(told.id, 0u);
    key("Return");
    ASSERT_TRUE(waitWindowGone(QStringLiteral("^目录迁移完成$")));
    screenshot("preferences-after", &preferences);

    // The client syncs at the new place: the saved version and the new file reach the service,
    // and the removed file, whose copy was kept, stays there.
    ASSERT_TRUE(waitLog(QString::fromUtf8(kDone), synced + 1)) << "no sync at the new place";
    ASSERT_TRUE(waitUntil([&]() { return serviceFiles().value("a-report.txt") == md5Hex(second); }))
        << bothSides();
    EXPECT_EQ(serviceFiles().value("made-during-the-move.txt"), md5Hex("new"));
    EXPECT_EQ(serviceFiles().value("Docs/old-notes.txt"), md5Hex("old notes"));
    EXPECT_EQ(DevCloud::removesIn(cloud.requests()), 0);
    terminateWithin(client, 60000);
}

}  // namespace
}  // namespace kdtest
