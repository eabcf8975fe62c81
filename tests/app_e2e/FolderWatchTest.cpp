// What brings the built client to compare the sync folder again: a change in the folder, seen by
// the folder watch or, where the folder lies on a network share or a FUSE mount whose other side
// changes files without an event here, by the folder's periodic listing. Nothing else: not the
// client's own writes (the folder's mark at "all synced"), not a restart on an unchanged folder,
// not a file system mounted elsewhere on the machine.
//
// The checks count the local passes in stretches of the log bounded by turns of the client's
// loop: a plug-in notice from the service is logged at the start of the turn after it arrived, so
// that two of them, one after the other, enclose a whole turn. With a settle time of 0 a change the
// watch saw is compared in the first turn after it.

#include <gtest/gtest.h>

#include "HostFixture.h"
#include "common/support/FuseMount.h"

namespace kdtest {
namespace {

// The log line of every local pass, of a turn that takes a plug-in notice, and of a mount point
// left out.
constexpr char kLocalPass[] = "正在索引本地差异...";
constexpr char kTurn[] = "发信号pluginChangedSignal";
constexpr char kMountLeftOut[] = "是另一个文件系统的挂载点，已排除在同步之外";

class FolderWatchTest : public HostTest {
protected:
    FolderWatchTest() { env.insert("TERVIO_LOCAL_SETTLE_MS", "0"); }

    QList<QByteArray> logLines() const {
        QFile f(logFile);
        return f.open(QIODevice::ReadOnly) ? f.readAll().split('\n') : QList<QByteArray>();
    }
    // The complete lines of the log so far.
    int lineCount() const {
        QFile f(logFile);
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
    }
    // The lines holding |text| after the first |after| lines of the log.
    int countAfter(const char* text, int after) const {
        const QList<QByteArray> lines = logLines();
        int n = 0;
        for (int i = after; i < lines.size(); ++i) {
            n += lines[i].contains(text) ? 1 : 0;
        }
        return n;
    }
    // Waits for an "all synced" after the first |after| lines; the lines up to it.
    int waitDoneAfter(int after) {
        int through = -1;
        EXPECT_TRUE(waitUntil([&]() {
            const QList<QByteArray> lines = logLines();
            for (int i = after; i < lines.size(); ++i) {
                if (lines[i].contains(kDone)) {
                    through = i + 1;
                    return true;
                }
            }
            return false;
        }));
        return through;
    }
    // Lets a whole turn of the client's loop pass.
    void wholeTurn() {
        for (int i = 0; i < 2; ++i) {
            const int turns = countInLog(QString::fromUtf8(kTurn));
            cloud.control("POST", "/_control/push/publish",
                          {{"item", QJsonObject{{"type", 8}}}, {"target", kAlice}});
            ASSERT_TRUE(waitUntil([&]() { return countInLog(QString::fromUtf8(kTurn)) > turns; }));
        }
    }
};

TEST_F(FolderWatchTest, NoPassRunsWhileNothingChanges) {
    writeLocal("local/a.txt", "a");
    writeLocal("b.txt", "b");
    putOnServer("/remote/c.txt", "c");
    QProcess* host = &startHost();
    int synced = waitDoneAfter(0);
    wholeTurn();
    EXPECT_EQ(countAfter(kLocalPass, synced), 0) << "after the first sync";

    // A restart on the unchanged folder.
    EXPECT_EQ(terminate(*host), 0);
    int before = lineCount();
    host = &startHost();
    synced = waitDoneAfter(before);
    wholeTurn();
    EXPECT_EQ(countAfter(kLocalPass, synced), 0) << "after a restart";

    // A file from the service: the folder is compared once after it was placed, then all is quiet.
    before = lineCount();
    putOnServer("/remote/d.txt", "d");
    synced = waitDoneAfter(before);
    EXPECT_EQ(readAll(root + "remote/d.txt"), QByteArray("d"));
    wholeTurn();
    EXPECT_EQ(countAfter(kLocalPass, synced), 0) << "after a download";
    EXPECT_EQ(terminate(*host), 0);
}

TEST_F(FolderWatchTest, AMountElsewhereBringsNoPassOneInsideTheFolderDoes) {
    writeLocal("inner/kept.txt", "kept");
    QProcess& host = startHost();
    waitDoneAfter(0);
    wholeTurn();
    const int before = lineCount();
    FuseMount elsewhere;
    const QString why = elsewhere.mount(dir.mkdir("elsewhere-disk"), dir.mkdir("elsewhere"));
    if (!why.isEmpty()) {
        GTEST_SKIP() << "cannot mount a FUSE file system here: " << why.toStdString();
    }
    wholeTurn();
    ASSERT_TRUE(elsewhere.unmount());
    wholeTurn();
    EXPECT_EQ(countAfter(kLocalPass, before), 0) << "a mount elsewhere";

    // Inside the folder: compared again, the mount point left out.
    FuseMount inside;
    ASSERT_EQ(inside.mount(dir.mkdir("inside-disk"), root + "inner", {"-o", "nonempty"}).toStdString(), "");
    EXPECT_TRUE(waitUntil([&]() { return countAfter(kMountLeftOut, before) > 0; }));
    EXPECT_GT(countAfter(kLocalPass, before), 0);
    EXPECT_TRUE(serviceFiles().contains("inner/kept.txt"));
    EXPECT_EQ(terminate(host), 0);
}

TEST_F(FolderWatchTest, AChangeOnTheOtherSideOfAShareIsSynced) {
    env.insert("TERVIO_SHARE_LIST_MS", "200");
    const QString disk = dir.mkdir("nas");
    dir.write("nas/a.txt", "one");
    dir.write("nas/docs/b.txt", "two");
    FuseMount share;
    const QString why = share.mount(disk, root.chopped(1));
    if (!why.isEmpty()) {
        GTEST_SKIP() << "cannot mount a FUSE file system here: " << why.toStdString();
    }
    QProcess& host = startHost();
    const int synced = waitDoneAfter(0);
    ASSERT_TRUE(waitUntil([&]() { return serviceFiles().size() == 2; }));
    // Listed every 200 ms, the unchanged share is not compared again.
    wholeTurn();
    EXPECT_EQ(countAfter(kLocalPass, synced), 0);

    // Written on the share's other side, as another machine writes to a NAS.
    dir.write("nas/docs/new.txt", "three");
    dir.write("nas/a.txt", "one, edited");
    const QMap<QString, QByteArray> expected{
        {"a.txt", md5Hex("one, edited")}, {"docs/b.txt", md5Hex("two")}, {"docs/new.txt", md5Hex("three")}};
    EXPECT_TRUE(waitUntil([&]() { return serviceFiles() == expected; }));
    EXPECT_EQ(terminate(host), 0);
}

}  // namespace
}  // namespace kdtest
