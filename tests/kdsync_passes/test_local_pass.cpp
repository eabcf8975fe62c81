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
    // a.txt and |rel| (a file in a folder at the top) on disk and recorded as synced, with the ids
    // |id| (a.txt), |id| + 1 (the folder) and |id| + 2.
    void syncedFileInAFolder(const QString& rel, qint64 id) {
        write("a.txt", "a");
        write(rel, rel.toUtf8());
        recordFile("a.txt", id);
        recordFolder(rel.section('/', 0, 0) + "/", id + 1);
        recordFile(rel, id + 2, id + 1);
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

// A pass taken while the folder still changes sends none of its removes and is not all synced: it
// asks for the pass to come again. The next such pass that finds no delete the one before it had
// not (the deletes have ended) sends them.
TEST_F(LocalPassTest, RemovesOfAPassTakenWhileTheFolderChangesWait) {
    write("kept.txt", "kept");
    recordFile("kept.txt", 41);
    recordFile("gone.txt", 42);
    recordFile("other.txt", 43);

    EXPECT_EQ(passes.scanLocalDiff(false), 0);
    EXPECT_TRUE(factories.made().isEmpty()) << factories.made().join(", ").toStdString();
    EXPECT_EQ(host.resets, 1);

    EXPECT_EQ(passes.scanLocalDiff(false), -2);
    EXPECT_EQ(sortedMade(), (QStringList{"UpDelFile gone.txt", "UpDelFile other.txt"}));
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

// The folder that the next listing opens is changed by |g_change| first (0 or an errno for the
// open), once.
QByteArray g_folderToChange;
int (*g_change)(const QByteArray& folder) = nullptr;

int changeAtItsListing(const char* path) {
    QByteArray p(path);
    while (p.size() > 1 && p.endsWith('/')) {
        p.chop(1);
    }
    if (g_folderToChange.isEmpty() || p != g_folderToChange) {
        return 0;
    }
    g_folderToChange.clear();
    return g_change(p);
}

// The folder moved away and an empty one made in its place.
int replaceFolder(const QByteArray& p) {
    return ::rename(p.constData(), (p + "-aside").constData()) == 0 && ::mkdir(p.constData(), 0700) == 0
               ? 0
               : EIO;
}

// A tmpfs mounted over the folder, with a file of its own.
int mountOver(const QByteArray& p) {
    if (::mount("tmpfs", p.constData(), "tmpfs", 0, "size=1m") != 0) {
        return EIO;
    }
    FILE* f = std::fopen((p + "/on-mount.txt").constData(), "w");
    return f && std::fputs("the mount's own", f) >= 0 && std::fclose(f) == 0 ? 0 : EIO;
}

// The pass, with |folder| changed by |change| right before it is listed; false when the listing
// did not open it.
template <class Passes>
bool scanChangingAtItsListing(Passes& passes, const QString& folder, int (*change)(const QByteArray&),
                              int& r) {
    g_folderToChange = QFile::encodeName(folder);
    g_change = change;
    kdplatform::setDirOpenHookForTests(&changeAtItsListing);
    r = passes.scanLocalDiff();
    kdplatform::setDirOpenHookForTests(nullptr);
    const bool opened = g_folderToChange.isEmpty();
    g_folderToChange.clear();
    return opened;
}

}  // namespace

TEST_F(LocalPassTest, AFolderReplacedBeforeItIsListedGivesNoTask) {
    syncedFileInAFolder("docs/b.txt", 41);

    int r = 0;
    ASSERT_TRUE(scanChangingAtItsListing(passes, root.chopped(1), &replaceFolder, r))
        << "the listing did not open the sync folder";
    EXPECT_EQ(r, KD_SYNC_ROOT_LOST);
    EXPECT_TRUE(factories.made().isEmpty()) << factories.made().join(", ").toStdString();
    EXPECT_TRUE(QFile::exists(root.chopped(1) + "-aside/docs/b.txt"));
}

TEST_F(LocalPassTest, AFolderMountedOverBeforeItIsListedIsLeftOut) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    syncedFileInAFolder("photos/p.jpg", 51);

    int r = 0;
    const bool mounted = scanChangingAtItsListing(passes, root + "photos", &mountOver, r);
    ::umount2(QFile::encodeName(root + "photos").constData(), MNT_DETACH);
    ASSERT_TRUE(mounted) << "the listing did not open photos/";
    // Nothing of the mount is uploaded, nothing it covers is removed; it is left out.
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(factories.made().isEmpty()) << factories.made().join(", ").toStdString();
    EXPECT_EQ(excluded(), QStringList{"photos/"});
}
