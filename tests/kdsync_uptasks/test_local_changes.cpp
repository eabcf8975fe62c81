// Local folder and file changes carried to devcloud by a local pass: the analysis, the upload
// tasks, the processor, devcloud and the database all real.

#include "UpTaskEnv.h"
#include "kdsync/sync/shell/testing/ShellNotifyTesting.h"
#include "kdsync/sync/tasks/up/UpMoveDirTask.h"
#include "kdsync/sync/tasks/up/UpMoveFileTask.h"
#include "kdsync/sync/tasks/up/UpRenameDirTask.h"

using kdtest::Tree;
using kdtest::TreeItem;

namespace {

class LocalChangesTest : public kdtest::UpTaskTest {
protected:
    // Commands devcloud saw, as "t op" strings in order (one per entry of 10 and 700).
    QStringList ops(qint64 since) {
        QStringList out;
        for (const QJsonObject& e : commands(since)) {
            const int t = e.value("command").toInt();
            const QJsonObject body = e.value("json").toObject();
            const QJsonArray list = body.value(t == 10 ? "dirs" : "files").toArray();
            if (list.isEmpty()) {
                out << QString::number(t);
                continue;
            }
            for (const QJsonValue& entry : list)
                out << QString("%1 %2").arg(t).arg(entry.toObject().value("operation").toInt());
        }
        return out;
    }
};

}  // namespace

TEST_F(LocalChangesTest, FolderCreationsMovesRenamesAndDeletesArriveAsFolderRequests) {
    for (const char* rel : {"a/", "a/b/", "c/", "d/", "e/", "e/f/", "Case/"})
        seed(rel);
    seed("a/b/x.txt", "xx");
    seed("e/f/y.txt", "yyy");
    seed("Case/z.txt", "z");
    recordSeeded();
    const Tree before = serverTree();

    ASSERT_TRUE(QDir().mkpath(env.root + "n/m/k"));         // new, nested
    move("c", "c2");                                        // renamed
    move("d", "a/d");                                       // moved
    move("a/b", "b");                                       // moved with its content, to the top
    move("Case", "case");                                   // renamed in letter case only
    ASSERT_TRUE(QDir(env.root + "e").removeRecursively());  // deleted with its content
    const qint64 since = lastSeq();

    EXPECT_TRUE(runLocalPass().isEmpty());
    expectConverged();
    EXPECT_EQ(shellCacheSize(), 0);  // every pending mark was released
    const Tree after = serverTree();
    // Moved and renamed folders keep their ids, and so do the files inside them.
    EXPECT_EQ(after.at("c2/"), before.at("c/"));
    EXPECT_EQ(after.at("a/d/"), before.at("d/"));
    EXPECT_EQ(after.at("b/"), before.at("a/b/"));
    EXPECT_EQ(after.at("b/x.txt"), before.at("a/b/x.txt"));
    EXPECT_EQ(after.at("case/"), before.at("Case/"));
    EXPECT_EQ(after.at("case/z.txt"), before.at("Case/z.txt"));
    // One request per folder change, the new folders in one batch, and the listing of the space
    // that the removal is checked against; no content traffic.
    QStringList seen = ops(since);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, QStringList({"1", "10 1", "10 1", "10 1", "10 2", "10 2", "10 3", "10 3", "10 4"}));
    EXPECT_EQ(commands(since).size(), 7);  // the three new folders went in one request
}

TEST_F(LocalChangesTest, FileMovesRenamesAndDeletesArriveWithoutTheirContent) {
    seed("a/");
    seed("b/");
    seed("a/one.txt", "1");
    seed("a/two.txt", "22");
    seed("a/case.txt", "333");
    seed("a/bare.txt", "4444");
    seed("top.txt", "55555");
    seed("a/gone.txt", "666666");
    recordSeeded();
    const Tree before = serverTree();
    const QJsonObject countersBefore = env.cloud.counters();

    move("a/one.txt", "a/uno.txt");    // renamed
    move("a/case.txt", "a/CASE.txt");  // renamed in letter case only
    move("a/bare.txt", "a/bare");      // renamed, no extension left
    move("a/two.txt", "b/two.txt");    // moved into another folder
    move("top.txt", "a/top.txt");      // moved from the top into a folder
    ASSERT_TRUE(QFile::remove(env.root + "a/gone.txt"));
    const qint64 since = lastSeq();

    EXPECT_TRUE(runLocalPass().isEmpty());
    expectConverged();
    EXPECT_EQ(shellCacheSize(), 0);  // every pending mark was released
    const Tree after = serverTree();
    EXPECT_EQ(after.at("a/uno.txt"), before.at("a/one.txt"));
    EXPECT_EQ(after.at("a/CASE.txt"), before.at("a/case.txt"));
    EXPECT_EQ(after.at("a/bare"), before.at("a/bare.txt"));
    EXPECT_EQ(after.at("b/two.txt"), before.at("a/two.txt"));
    EXPECT_EQ(after.at("a/top.txt"), before.at("top.txt"));
    QStringList seen = ops(since);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, QStringList({"700 1", "700 1", "700 2", "700 2", "700 2", "700 4"}));
    // Nothing was registered, uploaded or downloaded.
    const QJsonObject counts = env.cloud.counters().value("byCommand").toObject();
    const QJsonObject countsBefore = countersBefore.value("byCommand").toObject();
    for (const char* t : {"100", "300", "500", "1200"})
        EXPECT_EQ(counts.value(t).toInt(), countsBefore.value(t).toInt()) << t;
    // The rename without extension sends an empty one.
    for (const QJsonObject& e : commands(since)) {
        const QJsonObject entry = e.value("json").toObject().value("files").toArray().first().toObject();
        if (entry.value("fileName").toString() == "bare") {
            EXPECT_EQ(entry.value("extension").toString(), QString());
        }
    }
}

TEST_F(LocalChangesTest, MoveIntoTheSpaceRootNamesNoParent) {
    seed("a/");
    seed("a/b/");
    seed("a/f.txt", "f");
    recordSeeded();
    move("a/b", "b");
    move("a/f.txt", "f.txt");
    const qint64 since = lastSeq();
    db->lookups = 0;

    EXPECT_TRUE(runLocalPass().isEmpty());
    expectConverged();
    EXPECT_EQ(shellCacheSize(), 0);  // every pending mark was released
    EXPECT_EQ(db->lookups, 0);       // the root needs no look-up
    int moves = 0;
    for (const QJsonObject& e : commands(since)) {
        const QJsonObject body = e.value("json").toObject();
        const QJsonObject entry =
            body.value(e.value("command").toInt() == 10 ? "dirs" : "files").toArray().first().toObject();
        EXPECT_FALSE(entry.contains("pid")) << e.value("body").toString().toStdString();
        EXPECT_FALSE(entry.contains("dirId")) << e.value("body").toString().toStdString();
        ++moves;
    }
    EXPECT_EQ(moves, 2);
}

// A team area's tasks address its space, and its own root folder is the top of that space.
TEST_F(LocalChangesTest, TeamAreaChangesGoToTheTeamSpace) {
    constexpr qint64 kTeam = 501;
    const QString team = addTeamArea(kTeam, "Alpha");
    ASSERT_FALSE(team.isEmpty());
    seed(team + "t/", {}, kTeam, team);
    seed(team + "t/x.txt", "x", kTeam, team);
    seed(team + "v/", {}, kTeam, team);
    recordSeeded();
    const Tree before = serverTree(kTeam);
    move(team + "t/x.txt", team + "x.txt");
    move(team + "t", team + "u");
    move(team + "u", team + "v/u");
    const qint64 since = lastSeq();
    db->lookups = 0;

    std::vector<std::unique_ptr<ITask>> tasks;
    tasks.push_back(
        std::make_unique<UpMoveFileTask>(kTeam, path(team + "t/x.txt"), seededIds.at(team + "t/x.txt"),
                                         seededVersions.at(team + "t/x.txt"), path(team + "x.txt")));
    tasks.push_back(
        std::make_unique<UpRenameDirTask>(kTeam, seededIds.at(team + "t/"), path(team + "t/"), L"u"));
    tasks.push_back(std::make_unique<UpMoveDirTask>(kTeam, path(team + "u/"), seededIds.at(team + "t/"),
                                                    path(team + "v/u/")));
    for (auto& task : tasks)
        EXPECT_EQ(task->processTask(), 0);

    EXPECT_EQ(db->lookups, 1);  // only the move into v/
    const QList<QJsonObject> sent = commands(since);
    ASSERT_EQ(sent.size(), 3);
    for (const QJsonObject& e : sent)
        EXPECT_EQ(e.value("tuid").toVariant().toLongLong(), kTeam);
    const QJsonObject fileMove = sent[0].value("json").toObject().value("files").toArray().first().toObject();
    EXPECT_FALSE(fileMove.contains("dirId"));
    const QJsonObject dirMove = sent[2].value("json").toObject().value("dirs").toArray().first().toObject();
    EXPECT_EQ(dirMove.value("pid").toVariant().toLongLong(), seededIds.at(team + "v/"));

    const Tree server = serverTree(kTeam);
    EXPECT_EQ(pathsOf(server), std::set<QString>({"v/", "v/u/", "x.txt"}));
    EXPECT_EQ(server.at("v/u/"), before.at("t/"));
    EXPECT_EQ(server.at("x.txt"), before.at("t/x.txt"));
    bool synced = false;
    Tree recorded;
    for (const auto& e : recordedTree(&synced, kTeam))
        recorded[e.first.mid(team.size())] = e.second;
    EXPECT_EQ(recorded, server);
    EXPECT_TRUE(synced);
    EXPECT_TRUE(serverTree().empty());  // nothing reached alice's own space
}
