/*
 * Runs the pass that brings the server's list of team areas into the sync folder and checks what
 * it leaves behind. Each test first sets up the cloud's team areas or the excluded paths through
 * env, then calls pullSrvGroupDiff() and compares the folders on disk, the space roots and the
 * balloons. The pass returns -1 here even when it made or renamed folders, so those comparisons
 * carry the proof, not the result.
 */
#include <QDir>

#include "PassesEnv.h"

namespace {

using kdtest::PassesTest;

class GroupPassTest : public PassesTest {
protected:
    void addTeam(qint64 id, const QString& name) { env.addTeam(id, name); }
    // Sorted by name, so expected lists follow that order and not the ids. Without QDir::Hidden, a
    // folder whose name starts with a dot is not listed.
    QStringList teamFolders() { return QDir(team).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name); }
};

}  // namespace

TEST_F(GroupPassTest, JoinsLeavesAndRenamesFollowTheServer) {
    addTeam(5001, "设计");
    addTeam(5002, "市场");
    EXPECT_EQ(passes.pullSrvGroupDiff(), -1);
    EXPECT_EQ(teamFolders(), (QStringList{"市场", "设计"}));
    EXPECT_EQ(host.balloons, (QStringList{"加入团队协作区|“设计”团队协作区目录现已在您的同步目录下",
                                          "加入团队协作区|“市场”团队协作区目录现已在您的同步目录下"}));

    // Renamed on the server, and alice left the other one.
    ASSERT_EQ(TervioAPI::getInstance().renameGroup(5001, L"设计部"), 0);
    env.cloud.control("POST", "/_control/model/members",
                      {{"team", 5002}, {"userId", kUser}, {"remove", true}});
    host.balloons.clear();
    EXPECT_EQ(passes.pullSrvGroupDiff(), -1);
    EXPECT_EQ(teamFolders(), (QStringList{"市场", "设计部"}));  // the folder left behind stays
    EXPECT_EQ(QString::fromStdWString(spaces.getSpaceRootPath(5001)), team + "设计部/");
    EXPECT_TRUE(spaces.getSpaceRootPath(5002).empty());
    EXPECT_EQ(host.balloons, QStringList{"离开团队协作区|您已离开“市场”团队协作区..."});
}

TEST_F(GroupPassTest, NamesThatAreNoPlainFolderNamesAreNotUsed) {
    // devcloud holds no such names: the list of team areas is scripted. (Names with a separator
    // or "..", the API client refuses already.)
    addTeam(5103, "ok");
    auto groups = [this](const QString& nameOf5103) {
        QJsonArray list;
        // 5103 stands last, so the four refused names before it must not end the pass early.
        for (const auto& g : std::vector<std::pair<qint64, QString>>{{5101, ".hidden"},
                                                                     {5102, "a:b"},
                                                                     {5104, QString("x") + QChar(1)},
                                                                     {5105, "con"},
                                                                     {5103, nameOf5103}}) {
            list.append(QJsonObject{{"groupUserId", g.first}, {"userNick", g.second}});
        }
        // Drops the answer scripted by an earlier call, so that the second list, with 5103
        // renamed, is the one served.
        env.cloud.control("DELETE", "/_control/commands");
        env.cloud.control(
            "POST", "/_control/commands",
            {{"command", 3000},
             {"body", QString::fromUtf8(QJsonDocument(QJsonObject{{"groups", list}}).toJson())}});
    };
    groups("ok");
    EXPECT_EQ(passes.pullSrvGroupDiff(), -1);
    EXPECT_EQ(teamFolders(), QStringList{"ok"});
    // This count would show ".hidden" if it had been joined; teamFolders() would not.
    EXPECT_EQ(spaces.spaces().size(), 2u);  // the personal space and "ok"

    // A later rename to such a name leaves the folder as it is.
    groups("a?b");
    EXPECT_EQ(passes.pullSrvGroupDiff(), -1);
    EXPECT_EQ(teamFolders(), QStringList{"ok"});
    EXPECT_EQ(QString::fromStdWString(spaces.getSpaceRootPath(5103)), team + "ok/");
    EXPECT_TRUE(host.balloons.filter("更名").isEmpty());
}

TEST_F(GroupPassTest, ExcludedTeamAreaIsNotJoined) {
    addTeam(5201, "skip");
    ASSERT_EQ(env.db->addExcludedPath(QStringLiteral("我的团队协作区/skip/")), 0);
    EXPECT_EQ(passes.pullSrvGroupDiff(), -1);
    EXPECT_TRUE(teamFolders().isEmpty());
    // Now the team area itself is excluded, so 5202 is covered without an entry of its own.
    ASSERT_EQ(env.db->saveExcludedPaths(QStringList{team}), 0);
    addTeam(5202, "other");
    EXPECT_EQ(passes.pullSrvGroupDiff(), -1);
    EXPECT_TRUE(teamFolders().isEmpty());
    EXPECT_EQ(requestsOf(3000), 1);  // the second pass asked nothing
}

TEST_F(GroupPassTest, FailedListOfTeamAreasIsAFailure) {
    env.cloud.addFault({{"command", 3000}, {"status", 500}});
    // A failed request must not pass for an empty list, which would look like having left every
    // team.
    EXPECT_NE(passes.pullSrvGroupDiff(), -1);
}
