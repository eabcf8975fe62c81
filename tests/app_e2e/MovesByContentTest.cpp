// The built client and files that keep their content but not their identity on the disk, each
// change made while the client is stopped, so that its next start sees it in one pass: renames on
// a copy of the folder restored with `cp -a` onto a new disk at the same path, and a folder written
// anew under another name (a branch switch) reach the service as renames, their history kept and
// nothing uploaded again; a new file that a file system without birth times gives the inode number
// of a removed one (`rm a; cp -p b .` on an ext4 with 128-byte inodes) is not taken for it.

#include <fcntl.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <functional>
#include <map>

#include "HostFixture.h"
#include "LoopDisk.h"

namespace kdtest {
namespace {

// |size| bytes of a content of its own for every |seed|.
QByteArray textOf(int size, int seed) {
    const QByteArray line = QStringLiteral("line of file %1\n").arg(seed).toUtf8();
    return line.repeated(size / line.size() + 1).left(size);
}

// What statx says of the file at |path|: its inode number, and whether its birth time is kept.
struct Born {
    quint64 inode = 0;
    bool birthTime = false;
};
Born bornOf(const QString& path) {
    struct statx stx;
    Born b;
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME,
                &stx) == 0) {
        b.inode = stx.stx_ino;
        b.birthTime = (stx.stx_mask & STATX_BTIME) != 0;
    }
    return b;
}

class MovesByContentTest : public HostTest {
protected:
    // The requests of |command| since the request |since|.
    int requestsOf(int command, qint64 since) {
        int n = 0;
        for (const QJsonValue& v : cloud.requests(since)) {
            n += v.toObject().value("command").toInt() == command ? 1 : 0;
        }
        return n;
    }
    // The file changes of |operation| (1 move, 2 rename, 4 remove) sent since the request |since|.
    int fileChangesOf(int operation, qint64 since) {
        int n = 0;
        for (const QJsonValue& v : cloud.requests(since)) {
            const QJsonObject request = v.toObject();
            if (request.value("command").toInt() != 700) {
                continue;
            }
            for (const QJsonValue& entry : request.value("json").toObject().value("files").toArray()) {
                n += entry.toObject().value("operation").toInt() == operation ? 1 : 0;
            }
        }
        return n;
    }
    // What the service holds: path -> MD5, as serviceFiles(), for |files| (path -> content).
    static QMap<QString, QByteArray> md5s(const std::map<QString, QByteArray>& files) {
        QMap<QString, QByteArray> out;
        for (const auto& f : files) {
            out.insert(f.first, md5Hex(f.second));
        }
        return out;
    }
    // |files| written and synced by a run, which ends.
    void syncAndStop(const std::map<QString, QByteArray>& files) {
        for (const auto& f : files) {
            writeLocal(f.first, f.second);
        }
        QProcess& host = startHost();
        ASSERT_TRUE(waitUntil([&]() { return serviceFiles() == md5s(files); }))
            << host.readAll().toStdString();
        ASSERT_TRUE(waitDone()) << host.readAll().toStdString();
        EXPECT_EQ(terminate(host), 0);
    }
    // A run that starts on the changed folder, syncs until the service holds |files| and ends.
    void syncChangeAndStop(const std::map<QString, QByteArray>& files) {
        const int done = countInLog(QString::fromUtf8(kDone));
        QProcess& host = startHost();
        ASSERT_TRUE(waitUntil([&]() { return serviceFiles() == md5s(files); }))
            << host.readAll().toStdString();
        ASSERT_TRUE(waitDone(done + 1)) << host.readAll().toStdString();
        EXPECT_EQ(terminate(host), 0);
    }
    // A run on the folder changed while the client was stopped, after which the service holds
    // |files| (path -> content, as synced before) at |renamed|(path): each one the file it was, with
    // its id and version, and nothing uploaded or removed.
    void expectRenamedWithTheirHistory(const std::map<QString, QByteArray>& files,
                                       const std::function<QString(QString)>& renamed) {
        const DevCloud::SpaceTree before = cloud.spaceTree(kAlice);
        std::map<QString, QByteArray> now;
        for (const auto& f : files) {
            now[renamed(f.first)] = f.second;
        }
        const qint64 since = lastSeq();
        syncChangeAndStop(now);
        EXPECT_EQ(requestsOf(300, since), 0) << "chunks uploaded again";
        EXPECT_EQ(requestsOf(100, since), 0) << "files registered as new";
        EXPECT_EQ(DevCloud::removesIn(cloud.requests(since)), 0);
        const DevCloud::SpaceTree after = cloud.spaceTree(kAlice);
        for (const auto& f : before.files) {
            const QString path = renamed(f.first);
            const auto found = after.files.find(path);
            ASSERT_NE(found, after.files.end()) << path.toStdString();
            EXPECT_EQ(found->second.id, f.second.id) << path.toStdString();
            EXPECT_EQ(found->second.version, f.second.version) << path.toStdString();
        }
    }
};

TEST_F(MovesByContentTest, RenamesMadeBeforeACopyIsRestoredOntoANewDiskAreRenamesThere) {
    LoopDisk first(dir.path() + "first.img");
    const QString why = first.mount(root.chopped(1));
    if (!why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    std::map<QString, QByteArray> files = {{"f.bin", textOf(3000, 1)}, {"u.txt", textOf(500, 2)}};
    for (int i = 1; i <= 40; ++i) {
        files[QStringLiteral("d/n%1.txt").arg(i)] = textOf(1000 + 7 * i, 100 + i);
    }
    syncAndStop(files);

    // Renamed while the client is stopped; the folder is then copied away and restored onto a new
    // disk at its path.
    ASSERT_TRUE(QDir(root).rename("f.bin", "g.bin"));
    ASSERT_TRUE(QDir(root).rename("d", "e"));
    const QString copy = dir.path() + "copy";
    ASSERT_EQ(QProcess::execute("cp", {"-a", root.chopped(1), copy}), 0);
    first.unmount();
    LoopDisk second(dir.path() + "second.img");
    ASSERT_EQ(second.mount(root.chopped(1)), QString());
    ASSERT_EQ(QProcess::execute("cp", {"-a", copy + "/.", root.chopped(1)}), 0);

    expectRenamedWithTheirHistory(files, [](QString path) {
        return path == "f.bin" ? QStringLiteral("g.bin") : path.replace(QRegularExpression("^d/"), "e/");
    });
}

TEST_F(MovesByContentTest, AFolderWrittenAnewUnderAnotherNameIsRenamedWithItsHistory) {
    std::map<QString, QByteArray> files;
    for (int i = 1; i <= 20; ++i) {
        files[QStringLiteral("src/m%1.c").arg(i)] = textOf(800 + 13 * i, i);
    }
    files["src/main.c"] = "int main() { return 0; }\n";
    files["README"] = "the project\n";
    syncAndStop(files);
    // Two more versions of one file.
    files["src/main.c"] = "int main() { return 1; }\n";
    writeLocal("src/main.c", files["src/main.c"]);
    syncChangeAndStop(files);
    files["src/main.c"] = "int main() { return 2; }\n";
    writeLocal("src/main.c", files["src/main.c"]);
    syncChangeAndStop(files);
    ASSERT_EQ(cloud.spaceTree(kAlice).files.at("src/main.c").version, 3);

    // A branch switch while the client is stopped: the new branch's files are written, the old
    // ones removed.
    const auto renamed = [](QString path) { return path.replace(QRegularExpression("^src/"), "lib/"); };
    for (const auto& f : files) {
        if (f.first.startsWith("src/")) {
            writeLocal(renamed(f.first), f.second);
        }
    }
    ASSERT_TRUE(QDir(root + "src").removeRecursively());
    expectRenamedWithTheirHistory(files, renamed);
}

TEST_F(MovesByContentTest, ANewFileOnTheInodeOfARemovedOneIsNoRenameWithoutBirthTimes) {
    LoopDisk disk(dir.path() + "disk.img");
    const QString why = disk.mount(root.chopped(1), 32, {"-I", "128"});
    if (!why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    // Two builds' images of one size and time (a reproducible build's fixed time).
    std::map<QString, QByteArray> files = {{"dist/fw-a.bin", textOf(5000, 1)},
                                           {"out/fw-b.bin", textOf(5000, 2)}};
    for (const auto& f : files) {
        writeLocal(f.first, f.second);
        const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(root + f.first).constData(), times, 0), 0);
    }
    const Born a = bornOf(root + "dist/fw-a.bin");
    ASSERT_FALSE(a.birthTime) << "an ext4 with 128-byte inodes keeps no birth time";
    syncAndStop(files);
    const DevCloud::SpaceFile fwA = cloud.spaceTree(kAlice).files.at("dist/fw-a.bin");

    ASSERT_TRUE(QFile::remove(root + "dist/fw-a.bin"));
    ASSERT_EQ(QProcess::execute("cp", {"-p", root + "out/fw-b.bin", root + "dist/"}), 0);
    if (bornOf(root + "dist/fw-b.bin").inode != a.inode) {
        GTEST_SKIP() << "the file system gave the new file an inode number of its own";
    }

    files.erase("dist/fw-a.bin");
    files["dist/fw-b.bin"] = files["out/fw-b.bin"];
    const qint64 since = lastSeq();
    syncChangeAndStop(files);
    EXPECT_EQ(fileChangesOf(2, since), 0) << "a rename was sent";
    const DevCloud::SpaceFile fwB = cloud.spaceTree(kAlice).files.at("dist/fw-b.bin");
    EXPECT_NE(fwB.id, fwA.id) << "fw-a's history went to fw-b";
    EXPECT_EQ(fwB.version, 1);
}

}  // namespace
}  // namespace kdtest
