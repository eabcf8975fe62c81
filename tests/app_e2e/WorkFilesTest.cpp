// The built client and a folder that another device removes while it holds what the client never
// synced: the work files that programs keep beside a document (a browser's download under way, an
// editor's swap file, an office lock file) stay where their programs left them, in the folder, which
// does not come back on the service; the user's new files keep the folder too, and go up with it.

#include "HostFixture.h"

namespace kdtest {
namespace {

using WorkFilesTest = HostTest;

QByteArray patternOf(int size) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        data[i] = char((i * 7 + i / 4093) & 0xff);
    }
    return data;
}

TEST_F(WorkFilesTest, AFolderRemovedOnTheServiceKeepsTheWorkFilesInIt) {
    putOnServer("/lectures/notes.txt", "synced notes");
    putOnServer("/lectures/week1.txt", "week one");
    putOnServer("/other.txt", "stays");
    QProcess& client = startHost();
    ASSERT_TRUE(waitDone()) << client.readAll().toStdString();
    ASSERT_EQ(readAll(root + "lectures/notes.txt"), QByteArray("synced notes"));

    const QMap<QString, QByteArray> work = {
        {"lectures/lecture.mp4.part", patternOf(8 * 1024 * 1024)},
        {"lectures/.notes.txt.swp", "vim's swap file"},
        {"lectures/.~lock.plan.odt#", "an office lock"},
    };
    for (auto it = work.cbegin(); it != work.cend(); ++it) {
        dir.write("sync/" + it.key(), it.value());
    }
    const int done = countInLog(QString::fromUtf8(kDone));
    int status = 0;
    cloud.control("POST", "/_control/model/change",
                  {{"space", kAlice}, {"op", "remove"}, {"path", "/lectures"}}, &status);
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(waitUntil([&]() { return !QFile::exists(root + "lectures/notes.txt"); }))
        << "the removal did not arrive";
    ASSERT_TRUE(waitDone(done + 1));
    EXPECT_FALSE(QFile::exists(root + "lectures/week1.txt"));
    for (auto it = work.cbegin(); it != work.cend(); ++it) {
        EXPECT_EQ(readAll(root + it.key()), it.value()) << it.key().toStdString();
    }
    EXPECT_EQ(serviceFiles().keys(), QStringList{"other.txt"});
    // A later local pass does not send the folder back.
    writeLocal("later.txt", "a later change");
    ASSERT_TRUE(waitUntil([&]() { return serviceFiles().contains("later.txt"); }));
    EXPECT_FALSE(cloud.spaceTree(kAlice).folders.contains("lectures/"))
        << "the folder came back on the service";
    EXPECT_EQ(terminate(client), 0);
}

// The client stopped, the user adds a file to a synced folder, another device removes the folder,
// the client starts: the folder stays with the new file, which goes up with it; nothing waits.
TEST_F(WorkFilesTest, AFolderKeptForTheUsersNewFileIsNoWaitingItem) {
    putOnServer("/proj/a.txt", "synced");
    QProcess& first = startHost();
    ASSERT_TRUE(waitDone()) << first.readAll().toStdString();
    ASSERT_EQ(terminate(first), 0);

    writeLocal("proj/new.txt", "made here");
    int status = 0;
    cloud.control("POST", "/_control/model/change", {{"space", kAlice}, {"op", "remove"}, {"path", "/proj"}},
                  &status);
    ASSERT_EQ(status, 200);
    const int done = countInLog(QString::fromUtf8(kDone));
    QProcess& second = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitUntil([&]() { return serviceFiles().value("proj/new.txt") == md5Hex("made here"); }))
        << second.readAllStandardError().toStdString();
    ASSERT_TRUE(waitDone(done + 1));
    EXPECT_EQ(serviceFiles().keys(), QStringList{"proj/new.txt"});
    EXPECT_FALSE(QFile::exists(root + "proj/a.txt"));
    EXPECT_EQ(terminate(second), 0);
    const QByteArray errors = second.readAllStandardError();
    EXPECT_FALSE(errors.contains("all synced except")) << errors.toStdString();
    EXPECT_EQ(countInLog(QStringLiteral("暂时无法同步")), 0);
}

}  // namespace
}  // namespace kdtest
