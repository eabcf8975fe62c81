#include "PassesEnv.h"
#include "kdutils/PathRules.h"

namespace {

using kdtest::PassesTest;

class ServerPassTest : public PassesTest {
protected:
    int pass() {
        std::vector<qint64> changed{kUser};
        return passes.pullSrvDiff(changed);
    }
};

}  // namespace

TEST_F(ServerPassTest, NewServerContentBecomesDownloadsAndAnUnchangedStampReusesTheCachedTree) {
    serverFile("/docs/a.txt", "alpha");
    serverFile("/b.txt", "beta");
    EXPECT_EQ(pass(), -2);
    QStringList made = factories.made();
    made.sort();
    EXPECT_EQ(made, (QStringList{"DownAddDir docs/", "DownAddFile b.txt", "DownAddFile docs/a.txt"}));
    ASSERT_TRUE(waitIdle());

    // Nothing moved on the server: one stamp request and the tree from the local cache.
    factories.clear();
    clearRequests();
    EXPECT_EQ(pass(), -2);
    EXPECT_EQ(factories.made().size(), 3);
    EXPECT_EQ(requestsOf(5), 1);
    EXPECT_EQ(requestsOf(1), 0);
    ASSERT_TRUE(waitIdle());

    // A change on the server: the tree is fetched again.
    serverFile("/c.txt", "gamma");
    clearRequests();
    factories.clear();
    EXPECT_EQ(pass(), -2);
    EXPECT_EQ(requestsOf(1), 1);
    EXPECT_TRUE(factories.made().contains("DownAddFile c.txt"));
}

TEST_F(ServerPassTest, FailedOrCutServerTreeDeletesNothing) {
    write("keep/k.txt", "k");
    recordFolder("keep/", 700);
    recordFile("keep/k.txt", 701, 700);
    const std::vector<QJsonObject> faults = {
        {{"command", 1}, {"status", 500}},   {{"command", 1}, {"cutAfter", 12}},
        {{"command", 1}, {"truncateTo", 9}}, {{"command", 1}, {"e", "-43"}},
        {{"command", 5}, {"status", 500}},   {{"command", 1}, {"body", "{\"dirs\":[]}"}},
    };
    for (const QJsonObject& fault : faults) {
        SCOPED_TRACE(QJsonDocument(fault).toJson(QJsonDocument::Compact).toStdString());
        env.cloud.control("DELETE", "/_control/faults");
        env.cloud.addFault(fault);
        spaces.setSpaceTimestamp(kUser, -1, false);  // no cached tree to fall back on
        const int r = pass();
        EXPECT_NE(r, -1);
        EXPECT_NE(r, -2);
        EXPECT_TRUE(factories.made().isEmpty()) << factories.made().join(", ").toStdString();
    }
}

TEST_F(ServerPassTest, ObjectsWhoseNamesCannotBePlacedAreUnknownNotDeleted) {
    // Recorded: a folder and a file in it, and a file at the top. On the server the folder now
    // carries a name no client can hold and the file an over-long one; both stay untouched.
    write("old/in.txt", "in");
    write("top.txt", "top");
    recordFolder("old/", 900001);
    recordFile("old/in.txt", 900002, 900001);
    recordFile("top.txt", 900003);
    const QString longName(300, QChar('x'));
    env.cloud.control("POST", "/_control/model/extra",
                      {{"space", kUser},
                       {"dirs", QJsonArray{QJsonObject{{"id", 900001}, {"pid", 0}, {"name", "a|b"}}}},
                       {"files", QJsonArray{QJsonObject{{"id", 900002},
                                                        {"dirId", 900001},
                                                        {"fileName", "in"},
                                                        {"extension", "txt"},
                                                        {"md5", "00000000000000000000000000000000"},
                                                        {"version", 1},
                                                        {"size", 2}},
                                            QJsonObject{{"id", 900003},
                                                        {"dirId", 0},
                                                        {"fileName", longName},
                                                        {"extension", "txt"},
                                                        {"md5", "00000000000000000000000000000000"},
                                                        {"version", 1},
                                                        {"size", 3}}}}});
    serverFile("/new.txt", "n");
    EXPECT_EQ(pass(), -2);
    EXPECT_EQ(factories.made(), QStringList{"DownAddFile new.txt"});
}

TEST_F(ServerPassTest, IncompleteTreeFailsAndIsReportedOnceWithoutNames) {
    serverFile("/secret-name/a.txt", "a");
    env.cloud.control("POST", "/_control/model/extra",
                      {{"space", kUser},
                       {"files", QJsonArray{QJsonObject{{"id", 123456},
                                                        {"dirId", 987654},
                                                        {"fileName", "hidden-plan"},
                                                        {"extension", "doc"},
                                                        {"md5", "00000000000000000000000000000000"},
                                                        {"version", 1},
                                                        {"size", 1}}}}});
    EXPECT_EQ(pass(), -6);
    ASSERT_TRUE(QTest::qWaitFor([this]() { return !passes.isReportInFlight(); }, 20000));
    EXPECT_EQ(pass(), -6);
    ASSERT_TRUE(QTest::qWaitFor([this]() { return !passes.isReportInFlight(); }, 20000));
    EXPECT_TRUE(factories.made().isEmpty());

    QStringList reports;
    for (const QJsonValue& v : env.cloud.requests()) {
        if (v.toObject().value("command").toInt() == 9800) {
            reports << v.toObject().value("body").toString();
        }
    }
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].contains("123456")) << reports[0].toStdString();
    EXPECT_FALSE(reports[0].contains("hidden-plan"));
    EXPECT_FALSE(reports[0].contains("secret-name"));
}

TEST_F(ServerPassTest, UnfinishedDifferenceResetsTheStamps) {
    // A file renamed on the server together with a new version: the rename now, the content on a
    // later pass.
    write("r.txt", "one");
    const qint64 id = serverFile("/r.txt", "one");
    recordFile("r.txt", id);
    serverFile("/r.txt", "two");
    change({{"space", kUser}, {"op", "rename"}, {"path", "/r.txt"}, {"to", "s.txt"}});
    EXPECT_EQ(pass(), -2);
    EXPECT_EQ(factories.made(), QStringList{"DownRenameFile s.txt"});
    EXPECT_EQ(host.resets, 1);
}
