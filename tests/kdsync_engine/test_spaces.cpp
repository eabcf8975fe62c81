/*
 * Exercises SyncSourcerManager: which folder belongs to a space, how a team folder gets, changes
 * and loses its name, and what may be deleted when a folder is excluded from the sync. The fixture
 * runs it against a test cloud, a database and a temporary root, with a push channel whose
 * cidString() lists the team IDs. Results are read from sides that have to agree: the manager's
 * paths, the files on the disk and the team's name on the server. A team folder is tied to its
 * space by a .tervio file that holds the space's ID.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "SyncEnv.h"
#include "common/support/TempDir.h"
#include "kdfilemanage/FileManage.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdtransfer/CNginXPushHandler.h"

namespace {

class SpacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.cloud.isRunning());
        spaces.setPushChannel(&push);
        spaces.setWatcher(&watcher);
        spaces.initAtLogin();
        // Ends in a slash, so the tests append folder names to it directly.
        team = QString::fromStdWString(spaces.teamAreaPath());
    }

    QString markerOf(const QString& folder) {
        return QString::fromLatin1(kdtest::readAll(folder + "/.tervio"));
    }
    // Records |rel| (under the root) as synced, with the file's size, times and MD5.
    void recordSynced(const QString& rel, int status = 0) {
        const QString path = env.root + rel;
        struct stat st;
        // lstat() describes a symbolic link itself, not its target.
        ASSERT_EQ(lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        FileMetaInfo f;
        f.id = nextId++;
        f.absPath = path.toStdWString();
        // The name is split at its last dot: "a.tar.gz" gives "a.tar" and "gz", and ".hidden"
        // gives an empty name with the extension "hidden".
        f.fileName = QFileInfo(path).completeBaseName().toStdWString();
        f.extension = QFileInfo(path).suffix().toStdWString();
        f.size = st.st_size;
        // Whole milliseconds; the rest is cut, so 5.0019 s becomes 5001.
        f.mtime = static_cast<qint64>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        f.changeTime = static_cast<qint64>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1000000;
        f.identity = FileIdentity{quint64(st.st_dev), quint64(st.st_ino)};
        // Files of 1 MiB and more are recorded without an MD5, so the sparse files of several
        // gigabytes are never read in.
        if (st.st_size < (1 << 20)) {
            f.md5 = QCryptographicHash::hash(kdtest::readAll(path), QCryptographicHash::Md5)
                        .toHex()
                        .toStdString();
        }
        f.version = 1;
        // The record has to exist before setFileState() can give it the status the test wants: 0
        // for synced, -1 for pending.
        ASSERT_EQ(env.db->addPendingFileRecord(kdtest::SyncEnv::kUser, &f), 0);
        ASSERT_EQ(env.db->setFileState(f.id, f.absPath, status), 0);
    }
    QString write(const QString& rel, const QByteArray& data) { return env.dir.write("sync/" + rel, data); }

    kdtest::SyncEnv env;
    CNginXPushHandler push;
    FileManage watcher;
    SyncSourcerManager spaces;
    QString team;
    qint64 nextId = 5000;
};

}  // namespace

TEST_F(SpacesTest, PathsOfTheSpaces) {
    const std::wstring root = env.root.toStdWString();
    EXPECT_EQ(spaces.rootPath(), root);
    EXPECT_EQ(spaces.getUserId(), kdtest::SyncEnv::kUser);
    // The user's own ID and 0 both lead to the root; an unknown ID gives an empty path.
    EXPECT_EQ(spaces.getSpaceRootPath(kdtest::SyncEnv::kUser), root);
    EXPECT_EQ(spaces.getSpaceRootPath(0), root);
    EXPECT_EQ(spaces.getSpaceRootPath(777), L"");
    EXPECT_EQ(spaces.getCacheDir(), root + L".tervio.cache/");
    env.addTeam(501, "Alpha");
    ASSERT_EQ(spaces.addGroupFolder(501, L"Alpha", 2), 0);
    EXPECT_EQ(spaces.getSpaceRootPath(501), root + L"我的团队协作区/Alpha/");
    EXPECT_EQ(spaces.setSpaceTimestamp(501, 42, true), 0);
    EXPECT_EQ(spaces.getSpaceTimestamp(501), 42);
    // An unknown space refuses a timestamp with -5 and reads back as 0.
    EXPECT_EQ(spaces.setSpaceTimestamp(777, 1, false), -5);
    EXPECT_EQ(spaces.getSpaceTimestamp(777), 0);
}

TEST_F(SpacesTest, TeamFolderNames) {
    // The order of the cases matters: 502 gets A(1) because 501 already holds A, and 503 then gets
    // A(2). A slash becomes an underscore and leading dots go, so "../x" ends as "_x"; "." leaves
    // nothing, and a name is made from the ID.
    struct Case {
        qint64 id;
        QString name;
        QString folder;  // the local folder, and the server's name afterwards
    } cases[] = {
        {501, "A", "A"},     {502, "A", "A(1)"},  // used by a team space
        {503, "A", "A(2)"},  {504, "B", "B(1)"},  // an ordinary folder of the user is not taken over
        {505, "../x", "_x"}, {506, "a/b", "a_b"}, {507, ".", "团队协作区507"}, {508, ".hidden", "hidden"},
    };
    // B exists without a marker, so it counts as the user's own and 504 has to take B(1).
    QDir().mkpath(team + "B");
    write("我的团队协作区/B/mine.txt", "mine");
    for (const Case& c : cases) {
        // The name comes from the server; devcloud itself knows the team under a plain name.
        env.addTeam(c.id, QString("T%1").arg(c.id));
        // The server knows 501 as "T501" and keeps that name, since A was free; 502 is renamed
        // there to "A(1)", after the folder it got.
        ASSERT_EQ(spaces.addGroupFolder(c.id, c.name.toStdWString(), 2), 0) << c.name.toStdString();
        const QString folder = team + c.folder;
        EXPECT_EQ(spaces.getSpaceRootPath(c.id), (folder + "/").toStdWString()) << c.name.toStdString();
        EXPECT_TRUE(QFileInfo(folder).isDir()) << c.name.toStdString();
        EXPECT_EQ(QFileInfo(folder).absolutePath() + "/", team);  // a direct child
        EXPECT_EQ(markerOf(folder), QString::number(c.id));
        EXPECT_TRUE(QFileInfo::exists(folder + "/desktop.ini"));
        // The server follows a name that had to change.
        EXPECT_EQ(env.teamName(c.id), c.folder == c.name ? QString("T%1").arg(c.id) : c.folder)
            << c.name.toStdString();
        EXPECT_TRUE(push.cidString().contains(QString::number(c.id)));
    }
    EXPECT_FALSE(QFileInfo::exists(team + "B/.tervio"));  // the user's folder stays as it was
    EXPECT_FALSE(QFileInfo::exists(env.dir.file("x")));
    std::vector<TVGroupInfo> teams;
    spaces.getTeamSpaces(teams);
    EXPECT_EQ(teams.size(), 8u);
}

TEST_F(SpacesTest, FailedServerRenameLeavesNothingBehind) {
    env.addTeam(501, "A");
    ASSERT_EQ(spaces.addGroupFolder(501, L"A", 2), 0);
    env.addTeam(502, "A");
    // 502 asks for A too and would become A(1), which needs a rename on the server. The fault
    // makes that fail, and the whole addition has to be undone: no path, no folder and no entry.
    env.cloud.addFault(QJsonObject{{"command", 3400}, {"e", "-500"}});
    EXPECT_NE(spaces.addGroupFolder(502, L"A", 2), 0);
    EXPECT_EQ(spaces.getSpaceRootPath(502), L"");
    EXPECT_FALSE(QFileInfo::exists(team + "A(1)"));
    EXPECT_EQ(spaces.spaces().count(502), 0u);
}

// The last argument of renameGroupFolder() tells which side was renamed first: with false the
// local folder follows, with true the server.
TEST_F(SpacesTest, RenameAndRemoveTeamFolders) {
    env.addTeam(501, "A");
    ASSERT_EQ(spaces.addGroupFolder(501, L"A", 2), 0);
    write("我的团队协作区/A/f.txt", "f");
    const qint64 groupStamp = SharedMemoryForShell::currentGroupStamp();

    // Renamed on the server: the local folder follows, under a safe name.
    EXPECT_EQ(spaces.renameGroupFolder(501, L"B/../C", false), 0);
    // Slashes become underscores, so the name cannot lead out of the team area; the dots between
    // them may stay.
    EXPECT_TRUE(QFileInfo::exists(team + "B_.._C/f.txt"));
    EXPECT_EQ(spaces.getSpaceRootPath(501), (team + "B_.._C/").toStdWString());
    EXPECT_GT(SharedMemoryForShell::currentGroupStamp(), groupStamp);
    // A name taken on the disk is refused.
    QDir().mkpath(team + "Taken");
    EXPECT_EQ(spaces.renameGroupFolder(501, L"Taken", false), -3);
    // After a refusal the space still points to its old folder.
    EXPECT_EQ(spaces.getSpaceRootPath(501), (team + "B_.._C/").toStdWString());
    EXPECT_EQ(spaces.renameGroupFolder(999, L"X", false), -5);
    // Renamed locally: the server follows.
    ASSERT_TRUE(QDir().rename(team + "B_.._C", team + "Mine"));
    EXPECT_EQ(spaces.renameGroupFolder(501, L"Mine", true), 0);
    EXPECT_EQ(env.teamName(501), "Mine");

    // Left: the folder stays as an ordinary folder.
    EXPECT_EQ(spaces.removeGroup(501, 2), 0);
    EXPECT_EQ(spaces.getSpaceRootPath(501), L"");
    EXPECT_TRUE(QFileInfo::exists(team + "Mine/f.txt"));
    // Without its marker nothing ties the folder to the space any more.
    EXPECT_FALSE(QFileInfo::exists(team + "Mine/.tervio"));
    EXPECT_FALSE(push.cidString().contains("501"));
}

// To be deleted, a file has to be recorded, have status 0, be unchanged on the disk and not be
// hidden. Under ex/ only synced.txt, big.bin and allSynced/f.txt meet all four; each of the others
// fails at least one.
TEST_F(SpacesTest, ExcludedFolderKeepsEverythingThatMayHoldWork) {
    write("ex/synced.txt", "synced");
    write("ex/changed.txt", "changed");
    write("ex/unknown.txt", "unknown");
    write("ex/pending.txt", "pending");
    write("ex/.hidden", "hidden");
    write("ex/onlyHidden/.env", "secret");
    write("ex/allSynced/f.txt", "f");
    write("outside/kept.txt", "outside");
    recordSynced("ex/synced.txt");
    recordSynced("ex/changed.txt");
    write("ex/changed.txt", "changed since");  // another size
    // Written a moment later, as an edit after the sync is.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
    // UTIME_OMIT leaves the access time alone. The modification time goes 5 s ahead, so it differs
    // from the recorded one even if both writes fell within the same moment.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(env.root + "ex/changed.txt").constData(), later, 0), 0);
    recordSynced("ex/pending.txt", -1);
    recordSynced("ex/.hidden");
    recordSynced("ex/allSynced/f.txt");
    recordSynced("outside/kept.txt");
    // outside/kept.txt is recorded as synced, so a walk that followed the link would delete it.
    ASSERT_EQ(symlink(QFile::encodeName(env.root + "outside").constData(),
                      QFile::encodeName(env.root + "ex/link").constData()),
              0);
    // Large files are compared by their whole size.
    const QString big = env.root + "ex/big.bin";
    const QString bigOther = env.root + "ex/bigOther.bin";
    for (const QString& path : {big, bigOther}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 3 << 30 is 3221225472 bytes, more than a signed 32-bit integer holds.
        ASSERT_TRUE(f.resize(3LL << 30));  // sparse
    }
    recordSynced("ex/big.bin");
    {
        QFile f(bigOther);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Now 7 GiB, but cut to 32 bits that is 3 GiB again, the size recorded below: a comparison
        // in 32 bits would take the file for unchanged and delete it.
        ASSERT_TRUE(f.resize((3LL << 30) + (1LL << 32)));
    }
    struct stat st;
    // Read after the growth, so the recorded modification time matches the disk and does not give
    // the change away by itself.
    lstat(QFile::encodeName(bigOther).constData(), &st);
    {
        // Recorded with the same low 32 bits of the size.
        FileMetaInfo f;
        f.id = nextId++;
        f.absPath = bigOther.toStdWString();
        f.fileName = L"bigOther";
        f.extension = L"bin";
        f.size = 3LL << 30;
        f.mtime = static_cast<qint64>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        ASSERT_EQ(env.db->addPendingFileRecord(kdtest::SyncEnv::kUser, &f), 0);
        ASSERT_EQ(env.db->setFileState(f.id, f.absPath, 0), 0);
    }

    spaces.deleteNonSyncedFolder(env.root + "ex/");

    EXPECT_FALSE(QFileInfo::exists(env.root + "ex/synced.txt"));
    EXPECT_FALSE(QFileInfo::exists(big));
    EXPECT_FALSE(QFileInfo::exists(env.root + "ex/allSynced"));  // emptied, then removed
    for (const char* kept : {"ex/changed.txt", "ex/unknown.txt", "ex/pending.txt", "ex/.hidden",
                             "ex/onlyHidden/.env", "ex/bigOther.bin", "outside/kept.txt"}) {
        EXPECT_TRUE(QFileInfo::exists(env.root + kept)) << kept;
    }
    EXPECT_TRUE(QFileInfo(env.root + "ex/link").isSymLink());
}

TEST_F(SpacesTest, StaleIconsOfOursGoUsersOwnStay) {
    const QString ours = "[.ShellClassInfo]\nIconFile=/opt/tervio/kdshellext.dll\n";
    const QString users = "[.ShellClassInfo]\nIconResource=C:\\icons\\mine.ico\n";
    write("desktop.ini", ours.toUtf8());
    write("我的团队协作区/T/desktop.ini", ours.toUtf8());
    write("我的相册/desktop.ini", ours.toUtf8());
    write("moved/desktop.ini", users.toUtf8());  // a moved team folder: known by its marker
    write("moved/.tervio", "501");
    write("iconOnly/desktop.ini", ours.toUtf8());
    write("mine/desktop.ini", users.toUtf8());
    // Either of two signs is enough to remove an icon file: a .tervio marker beside it, whatever
    // the icon file says, or our own text in it. The same text stays in the root, the team area
    // and 我的相册, and a user's text without a marker stays as well.
    spaces.removeStaleFolderIcons();
    for (const char* kept :
         {"desktop.ini", "我的团队协作区/T/desktop.ini", "我的相册/desktop.ini", "mine/desktop.ini"}) {
        EXPECT_TRUE(QFileInfo::exists(env.root + kept)) << kept;
    }
    for (const char* gone : {"moved/desktop.ini", "moved/.tervio", "iconOnly/desktop.ini"}) {
        EXPECT_FALSE(QFileInfo::exists(env.root + gone)) << gone;
    }
}

TEST_F(SpacesTest, DeselectedTeamAreaIsExcludedAndDropped) {
    env.addTeam(501, "A");
    ASSERT_EQ(spaces.addGroupFolder(501, L"A", 2), 0);
    // Deselecting has to reach three places: the excluded paths in the database, the manager's own
    // spaces and the push channel.
    spaces.deselectGroup(501);
    std::vector<std::wstring> excluded;
    env.db->getExcludedPaths(excluded, 0, 0);
    EXPECT_EQ(excluded, std::vector<std::wstring>{(team + "A/").toStdWString()});
    EXPECT_EQ(spaces.getSpaceRootPath(501), L"");
    EXPECT_FALSE(push.cidString().contains("501"));
}
