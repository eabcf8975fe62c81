// The folder-tree loader against devcloud and the real database layer.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <functional>

#include "kdsync/sync/spaces/FolderTreeLoader.h"
#include "kdsync_engine/SyncEnv.h"
#include "kdutils/PathRules.h"

namespace {

// Runs the loader both ways: getServerDirTree against folders planted in devcloud through control
// requests, and getLocalDirTree against records written to the database of the same environment.
// Each test sets up its state first, loads into a FolderInfoVector, and compares the result as
// paths relative to the sync root. Because gtest builds a new fixture for each test, neither the
// environment nor the loader carries anything from one test to the next.
const QString kTeamArea = QStringLiteral("我的团队协作区/");

class FolderTreeTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs without devcloud.
    void SetUp() override { ASSERT_TRUE(env.cloud.isRunning()); }

    void serverFolder(qint64 space, const QString& path) {
        int status = 0;
        env.cloud.control("POST", "/_control/model/folders", {{"space", space}, {"path", path}}, &status);
        // ASSERT returns from this helper only; the calling test is marked failed but goes on.
        ASSERT_EQ(status, 200) << path.toStdString();
    }
    // The paths of |folders| relative to the sync root.
    QStringList relPaths(const FolderInfoVector& folders) {
        // The prefix is cut by length without being compared, so this can't prove that a path lies
        // below the root. The root ends in a slash, which is why results start directly with a
        // name.
        QStringList out;
        for (const auto& f : folders)
            out << QString::fromStdWString(f->absPath).mid(env.root.size());
        return out;
    }
    // Equal neighbours pass as sorted, so duplicates show up only in the comparison with a full
    // list.
    static bool isPathSorted(const FolderInfoVector& folders) {
        return std::is_sorted(folders.begin(), folders.end(), lessByPath);
    }

    kdtest::SyncEnv env;
    FolderTreeLoader loader;
};

}  // namespace

TEST_F(FolderTreeTest, ServerTreeHoldsPersonalFoldersAndTeamAreasDepthFirst) {
    const qint64 user = kdtest::SyncEnv::kUser;
    // Only the inner folder is named, yet "zeta/" is expected as well, with a server id of its
    // own.
    serverFolder(user, "/zeta/inner");
    serverFolder(user, "/龙档");
    // Beta is added before Alpha so that the expected order can't simply be the order of adding.
    env.addTeam(5001, "Beta");
    env.addTeam(5002, "Alpha");
    env.addTeam(5003, "Alpha-2");
    serverFolder(5001, "/docs");
    serverFolder(5002, "/x/y");

    FolderInfoVector out;
    ASSERT_TRUE(loader.getServerDirTree(user, env.root.toStdWString(), out))
        << QString::fromStdWString(loader.m_errorText).toStdString();
    EXPECT_TRUE(loader.m_errorText.empty());
    // The team-area folder sorts between the personal folders ('z' < '我' < '龙'); "Alpha-2/"
    // sorts before "Alpha/" as paths do.
    EXPECT_EQ(relPaths(out),
              (QStringList{"zeta/", "zeta/inner/", kTeamArea, kTeamArea + "Alpha-2/", kTeamArea + "Alpha/",
                           kTeamArea + "Alpha/x/", kTeamArea + "Alpha/x/y/", kTeamArea + "Beta/",
                           kTeamArea + "Beta/docs/", "龙档/"}));
    EXPECT_TRUE(isPathSorted(out));
    // The server's ids stay with their folders; the inserted team-area records carry none.
    for (const auto& f : out) {
        const QString rel = QString::fromStdWString(f->absPath).mid(env.root.size());
        // Counting slashes tells the levels apart: the team area plus "Beta/" has two and is an
        // inserted record, while "Beta/docs/" below it has three and must carry a server id.
        const bool inserted = rel == kTeamArea || (rel.startsWith(kTeamArea) && rel.count('/') == 2);
        EXPECT_EQ(f->id == 0, inserted) << rel.toStdString();
        EXPECT_EQ(f->name, getFileName(f->absPath)) << rel.toStdString();
    }
}

TEST_F(FolderTreeTest, UserWithoutTeamSpaceGetsNoTeamAreaFolder) {
    serverFolder(kdtest::SyncEnv::kUser, "/a/b");
    FolderInfoVector out;
    ASSERT_TRUE(loader.getServerDirTree(kdtest::SyncEnv::kUser, env.root.toStdWString(), out));
    EXPECT_EQ(relPaths(out), (QStringList{"a/", "a/b/"}));
}

TEST_F(FolderTreeTest, FailuresGiveTheReasonAndNoPathOutsideTheRoot) {
    const qint64 user = kdtest::SyncEnv::kUser;
    struct Case {
        const char* name;
        std::function<void()> setUp;
        QString expectedText;  // the whole text, or a part of it
    };
    const QString network = QStringLiteral("获取服务器目录失败，请检查网络或者尝试重新登录");
    // Plants a raw entry with a chosen id and parent id, which a path-based request could not
    // express.
    const auto extraDir = [&](const QJsonObject& dir) {
        env.cloud.control("POST", "/_control/model/extra", {{"space", user}, {"dirs", QJsonArray{dir}}});
    };
    const Case cases[] = {
        {"server error",
         [&] {
             // The next case relies on this fault being spent by then, as it expects the parent
             // error and not the network text.
             env.cloud.addFault({{"command", 3}, {"status", 500}});
         },
         network},
        {"missing parent",
         [&] {
             extraDir({{"id", 90001}, {"pid", 90002}, {"name", "orphan"}});
         },
         QStringLiteral("无法补全文件夹\"orphan\"的路径, ID: 90001")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.cloud.control("POST", "/_control/model/extra", {{"space", user}, {"dirs", QJsonArray{}}});
        serverFolder(user, "/kept");
        c.setUp();
        // A new loader for each case keeps an earlier error text from satisfying a later check.
        FolderTreeLoader failing;
        FolderInfoVector out;
        EXPECT_FALSE(failing.getServerDirTree(user, env.root.toStdWString(), out));
        EXPECT_TRUE(QString::fromStdWString(failing.m_errorText).contains(c.expectedText))
            << QString::fromStdWString(failing.m_errorText).toStdString();
        // A failed load may leave folders in the vector; whatever is there must lie below the
        // root.
        for (const auto& f : out)
            EXPECT_TRUE(QString::fromStdWString(f->absPath).startsWith(env.root));
    }
}

// A folder whose name cannot be a local name is left out with what lies below it; the tree is
// still whole and the other folders are there.
TEST_F(FolderTreeTest, FoldersOfUnusableNamesAreLeftOut) {
    const qint64 user = kdtest::SyncEnv::kUser;
    serverFolder(user, "/kept");
    for (const QString& name :
         {QStringLiteral(".."), QStringLiteral("."), QStringLiteral("a\\b"), QStringLiteral("a/b"),
          QString::fromUtf8("n\0x", 3), QString(300, QLatin1Char('n'))}) {
        SCOPED_TRACE(name.toStdString());
        // The unusable folder sits at the top of the space and has a child with a good name, so
        // the check also covers what lies below it.
        env.cloud.control(
            "POST", "/_control/model/extra",
            {{"space", user},
             {"dirs", QJsonArray{QJsonObject{{"id", 90003}, {"pid", 0}, {"name", name}},
                                 QJsonObject{{"id", 90004}, {"pid", 90003}, {"name", "below"}}}}});
        FolderTreeLoader loader;
        FolderInfoVector out;
        // Unlike a missing parent, an unusable name doesn't fail the load.
        ASSERT_TRUE(loader.getServerDirTree(user, env.root.toStdWString(), out));
        EXPECT_EQ(relPaths(out), QStringList{"kept/"});
    }
}

TEST_F(FolderTreeTest, LocalTreeShowsRecordedTeamAndExcludedFolders) {
    const qint64 user = kdtest::SyncEnv::kUser;
    const std::wstring root = env.root.toStdWString();
    const std::wstring teamRoot = root + kTeamArea.toStdWString();
    env.db->setRootDir(env.root);
    const auto record = [&](qint64 space, qint64 id, const std::wstring& path) {
        FolderMetaInfo f(id, 0, getFileName(path), 0, 0, 0, 0, path);
        // The group and folder ids used below are arbitrary, but a record's path must end in a
        // slash like the loader's own.
        ASSERT_EQ(env.db->saveFolderRecord(space, id, path, &f), 0);
    };
    record(user, 11, root + L"docs/");
    record(user, 12, root + L"docs/old/");
    record(5001, 21, teamRoot + L"Beta/plans/");
    SyncSourcer beta;
    beta.id = 5001;
    beta.folderName = L"Beta";
    beta.role = 2;
    ASSERT_EQ(env.db->addGroup(&beta), 0);
    SyncSourcer unsafe;  // a stored name that is no longer a plain name never becomes a path
    unsafe.id = 5002;
    unsafe.folderName = L"..";
    unsafe.role = 2;
    ASSERT_EQ(env.db->addGroup(&unsafe), 0);
    // Neither path has a folder record, so both can reach the result only through the exclusions.
    ASSERT_EQ(env.db->saveExcludedPaths({env.root + "big/", env.root + kTeamArea + "Beta/media/"}), 0);

    FolderInfoVector out;
    ASSERT_TRUE(loader.getLocalDirTree(user, root, out));
    // "Beta/" has no record of its own but is still listed, whereas the team area folder itself is
    // not, unlike in the server tree. Nothing appears for the group named "..".
    EXPECT_EQ(relPaths(out), (QStringList{"big/", "docs/", "docs/old/", kTeamArea + "Beta/",
                                          kTeamArea + "Beta/media/", kTeamArea + "Beta/plans/"}));
}
