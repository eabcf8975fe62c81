#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <cerrno>
#include <cstdio>

#include "PassesEnv.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/testing/DirListerTesting.h"

namespace {

using kdtest::PassesTest;

class LocalPassTest : public PassesTest {
protected:
    QStringList excluded() {
        std::vector<std::wstring> paths;
        env.db->getExcludedPaths(paths, 0, 0);
        QStringList out;
        for (const std::wstring& p : paths) {
            out << QString::fromStdWString(p).mid(root.size());
        }
        return out;
    }
    QStringList sortedMade() {
        QStringList made = factories.made();
        made.sort();
        return made;
    }
};

}  // namespace

TEST_F(LocalPassTest, LocalChangesBecomeUploadsAndRefusedNamesAreNotDeleted) {
    write("same.txt", "same");
    recordFile("same.txt", 11);
    recordFile("gone.txt", 12);  // no longer on disk
    write("new.txt", "new");
    write("case.txt", "case");
    recordFile("case.txt", 13);
    ASSERT_TRUE(QFile::rename(root + "case.txt", root + "Case.txt"));
    // A name the service's clients cannot hold is neither uploaded nor taken for deleted.
    write("a:b.txt", "colon");
    recordFile("a:b.txt", 14);
    write("x?y.txt", "new but refused");

    EXPECT_EQ(passes.scanLocalDiff(), -2);
    EXPECT_EQ(sortedMade(),
              (QStringList{"UpAddFile new.txt", "UpDelFile gone.txt", "UpRenameFile Case.txt"}));
    ASSERT_TRUE(waitIdle());

    factories.clear();
    ASSERT_TRUE(QFile::remove(root + "new.txt"));
    ASSERT_TRUE(QFile::rename(root + "Case.txt", root + "case.txt"));
    // Nothing left to do once the records match again.
    ASSERT_EQ(env.db->deleteFileRecord(12, 0, 1, (root + "gone.txt").toStdWString(), 0), 0);
    EXPECT_EQ(passes.scanLocalDiff(), -1);
    EXPECT_TRUE(factories.made().isEmpty());
}

TEST_F(LocalPassTest, TeamFolderRenamedLocallyFollowsOnTheServerAndDeletesNothingWhenThatFails) {
    env.addTeam(5301, "alpha");
    ASSERT_EQ(spaces.addGroupFolder(5301, L"alpha", 2), 0);
    write("我的团队协作区/alpha/doc.txt", "team work");
    recordFile("我的团队协作区/alpha/doc.txt", 31, 0, 5301);
    ASSERT_TRUE(QDir().rename(team + "alpha", team + "beta-longer"));

    env.cloud.addFault({{"command", 3400}, {"status", 500}});
    EXPECT_EQ(passes.scanLocalDiff(), -1);
    EXPECT_TRUE(factories.made().isEmpty()) << factories.made().join(", ").toStdString();
    EXPECT_EQ(env.teamName(5301), "alpha");
    EXPECT_TRUE(host.balloons.isEmpty());

    EXPECT_EQ(passes.scanLocalDiff(), -1);
    EXPECT_TRUE(factories.made().isEmpty()) << factories.made().join(", ").toStdString();
    EXPECT_EQ(env.teamName(5301), "beta-longer");
    EXPECT_EQ(QString::fromStdWString(spaces.getSpaceRootPath(5301)), team + "beta-longer/");
    EXPECT_EQ(host.balloons, QStringList{"更名团队协作区|您已将“alpha”团队协作区更名为“beta-longer”..."});
}

TEST_F(LocalPassTest, TeamFolderRemovedLocallyIsDeselected) {
    env.addTeam(5302, "gamma");
    ASSERT_EQ(spaces.addGroupFolder(5302, L"gamma", 2), 0);
    write("我的团队协作区/gamma/doc.txt", "team work");
    recordFile("我的团队协作区/gamma/doc.txt", 32, 0, 5302);
    ASSERT_TRUE(QDir(team + "gamma").removeRecursively());

    EXPECT_EQ(passes.scanLocalDiff(), -1);
    EXPECT_TRUE(factories.made().isEmpty()) << factories.made().join(", ").toStdString();
    EXPECT_TRUE(spaces.getSpaceRootPath(5302).empty());
    EXPECT_EQ(excluded(), QStringList{"我的团队协作区/gamma/"});
    EXPECT_EQ(host.balloons.size(), 1);
}

TEST_F(LocalPassTest, StaleExclusionsOfPersonalFoldersGoAndAnOutageKeepsTheListAndTheUploads) {
    serverFolder("/kept");
    ASSERT_EQ(env.db->addExcludedPath("kept/"), 0);
    ASSERT_EQ(env.db->addExcludedPath("gone/"), 0);
    ASSERT_EQ(env.db->addExcludedPath("我的团队协作区/other(1)/"), 0);
    write("up.txt", "up");

    env.cloud.addFault({{"command", 3}, {"status", 500}});
    EXPECT_EQ(passes.scanLocalDiff(), -2);
    EXPECT_EQ(factories.made(), QStringList{"UpAddFile up.txt"});
    EXPECT_EQ(excluded(), (QStringList{"gone/", "kept/", "我的团队协作区/other(1)/"}));
    ASSERT_TRUE(waitIdle());

    EXPECT_EQ(passes.scanLocalDiff(), -2);
    EXPECT_EQ(excluded(), (QStringList{"kept/", "我的团队协作区/other(1)/"}));
}

namespace {

// The sync folder that the next listing opens is moved away first and an empty one made in its
// place: the folder replaced after the pass looked at it, before it was listed.
QByteArray g_replacedRoot;

int replaceRootAtItsListing(const char* path) {
    QByteArray p(path);
    while (p.size() > 1 && p.endsWith('/')) {
        p.chop(1);
    }
    if (!g_replacedRoot.isEmpty() && p == g_replacedRoot) {
        g_replacedRoot.clear();
        if (::rename(p.constData(), (p + "-aside").constData()) != 0 || ::mkdir(p.constData(), 0700) != 0) {
            return EIO;
        }
    }
    return 0;
}

}  // namespace

TEST_F(LocalPassTest, AFolderReplacedBeforeItIsListedGivesNoTask) {
    write("a.txt", "a");
    write("docs/b.txt", "b");
    recordFile("a.txt", 41);
    recordFolder("docs/", 42);
    recordFile("docs/b.txt", 43, 42);

    g_replacedRoot = QFile::encodeName(root.chopped(1));
    kdplatform::setDirOpenHookForTests(&replaceRootAtItsListing);
    const int r = passes.scanLocalDiff();
    kdplatform::setDirOpenHookForTests(nullptr);
    ASSERT_TRUE(g_replacedRoot.isEmpty()) << "the listing did not open the sync folder";
    EXPECT_EQ(r, KD_SYNC_ROOT_LOST);
    EXPECT_TRUE(factories.made().isEmpty()) << factories.made().join(", ").toStdString();
    EXPECT_TRUE(QFile::exists(root.chopped(1) + "-aside/docs/b.txt"));
}

namespace {

// The folder that the next listing opens gets a tmpfs mounted over it first, with a file of its
// own: a file system mounted after the folder above was listed, before this one is.
QByteArray g_mountedFolder;

int mountAtItsListing(const char* path) {
    QByteArray p(path);
    while (p.size() > 1 && p.endsWith('/')) {
        p.chop(1);
    }
    if (!g_mountedFolder.isEmpty() && p == g_mountedFolder) {
        g_mountedFolder.clear();
        if (::mount("tmpfs", p.constData(), "tmpfs", 0, "size=1m") != 0) {
            return EIO;
        }
        FILE* f = std::fopen((p + "/on-mount.txt").constData(), "w");
        if (!f || std::fputs("the mount's own", f) < 0 || std::fclose(f) != 0) {
            return EIO;
        }
    }
    return 0;
}

}  // namespace

TEST_F(LocalPassTest, AFolderMountedOverBeforeItIsListedIsLeftOut) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    write("a.txt", "a");
    write("photos/p.jpg", "p");
    recordFile("a.txt", 51);
    recordFolder("photos/", 52);
    recordFile("photos/p.jpg", 53, 52);

    const QByteArray at = QFile::encodeName(root + "photos");
    g_mountedFolder = at;
    kdplatform::setDirOpenHookForTests(&mountAtItsListing);
    const int r = passes.scanLocalDiff();
    kdplatform::setDirOpenHookForTests(nullptr);
    const bool mounted = g_mountedFolder.isEmpty();
    ::umount2(at.constData(), MNT_DETACH);
    ASSERT_TRUE(mounted) << "the listing did not open photos/";
    // Nothing of the mount is uploaded, nothing it covers is removed; it is left out.
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(factories.made().isEmpty()) << factories.made().join(", ").toStdString();
    EXPECT_EQ(excluded(), QStringList{"photos/"});
}
