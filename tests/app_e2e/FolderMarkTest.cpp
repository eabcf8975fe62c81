// The sync folder's mark on the disks users keep their folders on: a small disk that fills (the
// folder's attribute still takes the mark's new generation, its mark file does not), a mark file
// left behind its attribute by an earlier version, and the folder copied onto a tmpfs at its path.
// None of them turns the user's edits and deletes back, and none stops the sync.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "HostFixture.h"

namespace kdtest {
namespace {

const QStringList kFolderMarkFiles = {"f1.txt", "f2.txt", "f3.txt"};
const QString kConflictName = QStringLiteral("冲突");

class FolderMarkTest : public HostTest {
protected:
    // Mounts a tmpfs of |megabytes| at |at|; an empty text when it is there.
    QString mountTmpfs(const QString& at, int megabytes) {
        m_disk = std::make_unique<TmpfsMount>(at, megabytes);
        m_mount = m_disk->path();
        return m_disk->problem();
    }

    // The files are synced by a client, which runs on.
    QProcess& syncFiles() {
        for (const QString& rel : kFolderMarkFiles) {
            writeLocal(rel, rel.toUtf8() + " as first synced\n");
        }
        QProcess& host = startHost();
        EXPECT_TRUE(waitUntil([&]() { return serverFiles().size() == kFolderMarkFiles.size(); }) &&
                    waitDone())
            << host.readAll().toStdString();
        return host;
    }

    // Writes zeros into |path| in blocks of |block| until the disk is full (dd's complaint about it
    // goes nowhere).
    static void fill(const QString& path, const QString& block) {
        QProcess dd;
        dd.setStandardErrorFile(QProcess::nullDevice());
        dd.start("dd", {"if=/dev/zero", "of=" + path, "bs=" + block});
        dd.waitForFinished(300000);
    }

    // Takes what room is left on the mounted disk, outside the sync folder (a delete in the folder
    // frees a page of it).
    void fillUp() {
        fill(QStringLiteral("%1/room-%2").arg(m_mount).arg(++m_fills), "4k");
        QFile probe(m_mount + "/probe");
        const bool fits =
            probe.open(QIODevice::WriteOnly) && probe.write(QByteArray(4096, 'x')) == 4096 && probe.flush();
        probe.remove();
        ASSERT_FALSE(fits) << "the disk is not full";
    }

    bool append(const QString& rel, const QByteArray& data) {
        QFile f(root + rel);
        return f.open(QIODevice::Append) && f.write(data) == data.size() && f.flush();
    }

    // Waits until the service holds f1.txt as the folder does and no f2.txt, or the client ended or
    // said that it does not take the folder; whether the service got there.
    bool editAndDeleteReachTheService(QProcess& host) {
        QByteArray output;
        const bool reached = waitUntil([&]() {
            output += host.readAll();
            const QMap<QString, QByteArray> files = serviceFiles();
            return (files.value("f1.txt") == md5Hex(readAll(root + "f1.txt")) && !files.contains("f2.txt")) ||
                   output.contains("is not the synced folder") || host.state() != QProcess::Running;
        });
        m_output += output;
        const QMap<QString, QByteArray> files = serviceFiles();
        return reached && files.value("f1.txt") == md5Hex(readAll(root + "f1.txt")) &&
               !files.contains("f2.txt");
    }

    // Conflict copies in the folder and on the service.
    QStringList conflicts() {
        QStringList found;
        for (const QString& rel : userFiles(root).keys() + serviceFiles().keys()) {
            if (rel.contains(kConflictName)) {
                found << rel;
            }
        }
        return found;
    }

    // The client's processor time (user and system) so far, in clock ticks.
    static qint64 cpuTicks(const QProcess& host) {
        const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(host.processId()));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
    }

    std::unique_ptr<TmpfsMount> m_disk;
    QString m_mount;
    int m_fills = 0;
    QByteArray m_output;
};

// A 16 MB tmpfs that a file the user writes fills up: the user's edit of f1.txt (within its last
// page) and delete of f2.txt reach the service, also across a restart while the disk is still full;
// no conflict copy is made, and the client stays quiet while the disk is full (a few log lines,
// little processor time). Once the user removes the filler, it goes from the service and no
// deleted file comes back.
TEST_F(FolderMarkTest, AFullDiskTurnsNoEditOrDeleteBack) {
    const QString why = mountTmpfs(dir.path() + "disk", 16);
    if (!why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    root = m_mount + "/sync/";
    QDir().mkpath(root);
    env.insert("TERVIO_SYNC_ROOT", root);
    QProcess* host = &syncFiles();
    ASSERT_FALSE(HasFailure());

    // Filled to the last byte; what it took reaches the service.
    fill(root + "filler", "1M");
    const qint64 fillerSize = QFileInfo(root + "filler").size();
    ASSERT_GT(fillerSize, 0);
    ASSERT_TRUE(waitUntil([&]() { return cloud.spaceTree(kAlice).files.count("filler") == 1; }))
        << host->readAll().toStdString();
    ASSERT_NO_FATAL_FAILURE(fillUp());

    ASSERT_TRUE(append("f1.txt", "edited while the disk is full\n"));
    ASSERT_TRUE(QFile::remove(root + "f2.txt"));
    ASSERT_NO_FATAL_FAILURE(fillUp());
    ASSERT_TRUE(editAndDeleteReachTheService(*host)) << m_output.toStdString();
    EXPECT_EQ(conflicts(), QStringList());

    // Quiet while it stays full: the client's next turns write a few lines and take little time.
    const int done = countInLog(QString::fromUtf8(kDone));
    ASSERT_TRUE(waitDone(done + 1));
    const int linesBefore = readAll(logFile).count('\n');
    const qint64 ticksBefore = cpuTicks(*host);
    QElapsedTimer span;
    span.start();
    // The client's second turns (a sync turn each second) for ten seconds.
    QThread::sleep(10);
    const qint64 ticks = cpuTicks(*host) - ticksBefore;
    const int lines = readAll(logFile).count('\n') - linesBefore;
    EXPECT_LT(lines, 40) << "log lines in " << span.elapsed() << " ms";
    EXPECT_LT(double(ticks) / double(::sysconf(_SC_CLK_TCK)), 0.25 * double(span.elapsed()) / 1000.0)
        << ticks << " ticks in " << span.elapsed() << " ms";
    EXPECT_EQ(countInLog("较早的副本"), 0);

    // Stopped and started again on the full disk, the folder's marks as the full disk left them.
    EXPECT_EQ(terminate(*host), 0);
    ASSERT_TRUE(append("f1.txt", "and again while stopped\n"));
    ASSERT_TRUE(QFile::remove(root + "f3.txt"));
    ASSERT_NO_FATAL_FAILURE(fillUp());
    host = &startHost();
    ASSERT_TRUE(waitUntil([&]() {
        const QMap<QString, QByteArray> files = serviceFiles();
        return (files.value("f1.txt") == md5Hex(readAll(root + "f1.txt")) && !files.contains("f3.txt")) ||
               host->state() != QProcess::Running;
    })) << host->readAll().toStdString();
    EXPECT_FALSE(serviceFiles().contains("f3.txt"));
    EXPECT_EQ(conflicts(), QStringList());

    // Room again: the filler's delete reaches the service, and nothing deleted comes back.
    EXPECT_GT(countInLog("标记未能全部写入"), 0) << "the full disk took every mark";
    ASSERT_TRUE(QFile::remove(root + "filler"));
    ASSERT_TRUE(waitUntil([&]() { return !serviceFiles().contains("filler"); }))
        << host->readAll().toStdString();
    const int after = countInLog(QString::fromUtf8(kDone));
    ASSERT_TRUE(waitDone(after + 1));
    EXPECT_EQ(userFiles(root).keys(), QStringList({"f1.txt"}));
    EXPECT_EQ(serviceFiles().keys(), QStringList({"f1.txt"}));
    EXPECT_EQ(serviceFiles().value("f1.txt"), md5Hex(readAll(root + "f1.txt")));
    EXPECT_EQ(countInLog("较早的副本"), 0);
    EXPECT_EQ(terminate(*host), 0);
}

// The folder as an earlier version left it on a full disk: its attribute at the recorded
// generation, its mark file behind. The user's edit and delete made while the client was stopped
// reach the service at the next start, without a conflict copy.
TEST_F(FolderMarkTest, AMarkFileLeftBehindItsAttributeUndoesNothingAtTheStart) {
    QProcess& first = syncFiles();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(terminate(first), 0);
    char value[64];
    const ssize_t n =
        ::getxattr(QFile::encodeName(root).constData(), "user.tervio.root", value, sizeof(value));
    if (n <= 0) {
        GTEST_SKIP() << "the temporary folder's file system keeps no extended attributes";
    }
    const QByteArray attribute(value, int(n));
    const int colon = attribute.lastIndexOf(':');
    ASSERT_GT(colon, 0);
    const qint64 generation = attribute.mid(colon + 1).toLongLong();
    ASSERT_EQ(readAll(root + ".tervio.cache/.root-mark"), attribute);
    const QByteArray behind = attribute.left(colon + 1) + QByteArray::number(generation - 1);
    dir.write("sync/.tervio.cache/.root-mark", behind);

    ASSERT_TRUE(append("f1.txt", "edited while the client was stopped\n"));
    ASSERT_TRUE(QFile::remove(root + "f2.txt"));
    QProcess& host = startHost();
    ASSERT_TRUE(editAndDeleteReachTheService(host)) << m_output.toStdString();
    const int done = countInLog(QString::fromUtf8(kDone));
    ASSERT_TRUE(waitDone(done + 1));
    EXPECT_EQ(conflicts(), QStringList());
    EXPECT_EQ(userFiles(root).keys(), QStringList({"f1.txt", "f3.txt"}));
    EXPECT_EQ(countInLog("较早的副本"), 0);
    EXPECT_EQ(terminate(host), 0);
}

// The folder copied with `cp -a` onto a tmpfs mounted at its path while the client was stopped:
// its mark and generation are the recorded ones, so the client takes it and syncs on.
TEST_F(FolderMarkTest, TheFolderCopiedOntoATmpfsAtItsPathIsTaken) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    QProcess& first = syncFiles();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(terminate(first), 0);
    const QString old = dir.path() + "sync.old";
    ASSERT_TRUE(QDir().rename(root.chopped(1), old));
    const QString why = mountTmpfs(root, 16);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    ASSERT_EQ(QProcess::execute("cp", {"-a", old + "/.", root}), 0);

    ASSERT_TRUE(append("f1.txt", "edited on the tmpfs\n"));
    ASSERT_TRUE(QFile::remove(root + "f2.txt"));
    QProcess& host = startHost();
    ASSERT_TRUE(editAndDeleteReachTheService(host)) << m_output.toStdString();
    writeLocal("new.txt", "new on the tmpfs");
    ASSERT_TRUE(waitUntil([&]() { return serviceFiles().contains("new.txt"); }))
        << host.readAll().toStdString();
    EXPECT_EQ(conflicts(), QStringList());
    EXPECT_EQ(terminate(host), 0);
}

}  // namespace
}  // namespace kdtest
