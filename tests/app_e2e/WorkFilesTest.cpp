// The built client and the work files that programs keep beside a document (a browser's download
// under way, an editor's swap file, an office lock file), which it never syncs: when another
// device removes their folder, the synced files in it go, and the work files stay where their
// programs left them.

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
    EXPECT_EQ(terminate(client), 0);
}

}  // namespace
}  // namespace kdtest
