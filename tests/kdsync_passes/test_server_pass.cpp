#include <functional>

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
    qint64 m_id = 0;  // the file of the case
    QString m_name;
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

// After a comparison that found nothing to do, the next pass skips the comparison only while the
// server's stamp, the records and the pass's inputs are all as they were; any change of one of
// them is compared again. The probe: an entry slipped into the cached server tree, which only a
// comparison finds (the cache is the server's tree as of the unchanged stamp).
TEST_F(ServerPassTest, ACleanComparisonIsSkippedOnlyWhileServerRecordsAndInputsStayAsTheyWere) {
    struct Case {
        const char* name;
        std::function<void()> change;
        QStringList expected;  // the tasks of the pass after the change
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, {}},
        {"a record written",
         [this] {
             ASSERT_EQ(env.db->updateModifiedFileRecord(m_id, (root + m_name).toStdWString(), 1, 2, 3), 0);
         },
         {"DownAddFile probe.txt"}},
        {"a record deleted",
         [this] { ASSERT_EQ(env.db->deleteFileRecord(m_id, 0, 1, (root + m_name).toStdWString(), 0), 0); },
         {"DownAddFile {a}", "DownAddFile probe.txt"}},
        {"an exclusion added",
         [this] { ASSERT_EQ(env.db->addExcludedPath("elsewhere/"), 0); },
         {"DownAddFile probe.txt"}},
        {"a change on the server", [this] { serverFile("/c.txt", "gamma"); }, {"DownAddFile c.txt"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);  // the change on the server comes last: it stays there
        ASSERT_EQ(env.db->forgetSyncedState(kUser), 0);
        ASSERT_EQ(env.db->saveExcludedPaths(QStringList()), 0);
        spaces.setSpaceTimestamp(kUser, -1, true);
        m_name = QStringLiteral("a%1.txt").arg(++n);  // a new file on the server for each case
        write(m_name, "alpha");
        m_id = serverFile("/" + m_name, "alpha");
        recordFile(m_name, m_id);
        factories.clear();
        ASSERT_EQ(pass(), -1) << factories.made().join(", ").toStdString();  // nothing to do: noted
        ASSERT_EQ(pass(), -1);

        FolderList folders;
        FileList files;
        ASSERT_EQ(env.db->getCachedServerTree(kUser, folders, files), 0);
        ASSERT_FALSE(files.empty());
        boost::shared_ptr<FileMetaInfo> probe(new FileMetaInfo(*files.front()));
        probe->id = m_id + 1000;
        probe->fileName = L"probe";
        probe->absPath = (root + "probe.txt").toStdWString();
        files.push_back(probe);
        ASSERT_EQ(env.db->saveCachedServerTree(kUser, folders, files), 0);

        c.change();
        const int r = pass();
        QStringList made = factories.made();
        made.sort();
        QStringList expected = c.expected;
        expected.replaceInStrings("{a}", m_name);
        EXPECT_EQ(made, expected);
        EXPECT_EQ(r, c.expected.isEmpty() ? -1 : -2);
        ASSERT_TRUE(waitIdle());
        change({{"space", kUser}, {"op", "remove"}, {"path", "/" + m_name}});
    }
}
