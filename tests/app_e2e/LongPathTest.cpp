// The built client in a sync folder that lies deep (a path of 157 characters): a file whose path in
// the folder has 140 characters comes down (the file system's limits hold, not those of the
// service's other clients); an item whose path would be longer than the file system takes is
// logged as not synced, once, and stays on the service; renaming their folder here is a rename on
// the service.

#include "HostFixture.h"

namespace kdtest {
namespace {

class LongPathTest : public HostTest {};

TEST_F(LongPathTest, ADeepSyncFolderGetsLongPathsAndRenamesTheirFolder) {
    QString deep = QDir(dir.mkdir("home")).absolutePath() + "/";
    while (deep.size() + 23 < 150) {
        deep += "Documents-and-Settings/";
    }
    root = deep + QString(157 - 1 - deep.size(), QLatin1Char('s')) + "/";
    ASSERT_EQ(root.size(), 157);
    ASSERT_TRUE(QDir().mkpath(root));
    env.insert("TERVIO_SYNC_ROOT", root);

    // 140 characters in the folder; one that the longer folder name below takes over 260 with the
    // sync folder in front; one beyond the file system's 4,096 bytes.
    const QString inside =
        "Projects/" + QString(60, QLatin1Char('a')) + "/" + QString(66, QLatin1Char('b')) + ".txt";
    ASSERT_EQ(inside.size(), 140);
    const QString nearLimit = "Projects/" + QString(86, QLatin1Char('n')) + ".txt";
    ASSERT_LT((root + nearLimit).size(), 260);
    QString beyond = "Projects/";
    while ((root + beyond).toUtf8().size() < 4096) {
        beyond += QString(250, QLatin1Char('c')) + "/";
    }
    beyond += "far.txt";
    putOnServer("/" + inside, "a long way down");
    putOnServer("/" + nearLimit, "near the old limit");
    putOnServer("/" + beyond, "too far for this file system");
    const QString tooLong = QStringLiteral("在本机的路径过长，已跳过");

    QProcess& client = startHost();
    ASSERT_TRUE(waitDone()) << client.readAll().toStdString();
    EXPECT_EQ(kdtest::readAll(root + inside), QByteArray("a long way down"));
    EXPECT_EQ(kdtest::readAll(root + nearLimit), QByteArray("near the old limit"));
    EXPECT_EQ(countInLog(tooLong), 1);

    const qint64 since = lastSeq();
    const int done = countInLog(QString::fromUtf8(kDone));
    ASSERT_TRUE(QDir().rename(root + "Projects", root + "Projects-renamed-here"));
    // Until the service has the folder's new name, or a remove.
    const QString renamedInside = "Projects-renamed-here/" + inside.mid(9);
    ASSERT_TRUE(waitUntil([&]() {
        return cloud.spaceTree(kAlice).files.count(renamedInside) == 1 ||
               DevCloud::removesIn(cloud.requests(since)) > 0;
    }));
    ASSERT_TRUE(waitDone(done + 1));
    const auto files = cloud.spaceTree(kAlice).files;
    for (const QString& path : {inside, nearLimit, beyond}) {
        const QString renamed = "Projects-renamed-here/" + path.mid(9);
        EXPECT_EQ(files.count(renamed), 1u) << renamed.left(80).toStdString();
    }
    EXPECT_EQ(DevCloud::removesIn(cloud.requests(since)), 0);
    EXPECT_EQ(countInLog(tooLong), 1);
    EXPECT_EQ(terminate(client), 0);
}

}  // namespace
}  // namespace kdtest
