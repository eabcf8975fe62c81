// The extension's readers: the client's block (root cut and terminated, owner checked) and the
// database read through the layer's own page codec, each query once.

#include <fcntl.h>
#include <sys/mman.h>

#include <QCryptographicHash>

#include "ShellFixture.h"

using namespace shelltest;
using namespace kdshellext;

TEST_F(ShellFixture, RootOfExactly260UnitsIsReadWhole) {
    const QString longRoot = "/" + QString(258, QLatin1Char('r')) + "/";
    ASSERT_EQ(260, longRoot.size());
    ASSERT_TRUE(SharedMemoryForShell::setRootDir(longRoot.toStdWString(), 260));
    char16_t buffer[261];
    ASSERT_TRUE(getSharedRootDir(buffer, 261));
    EXPECT_EQ(longRoot, QString::fromUtf16(buffer));
    EXPECT_FALSE(getSharedRootDir(buffer, 260));
    EXPECT_EQ(kUser, getSharedUserId());
}

TEST_F(ShellFixture, RootWithoutTerminatorIsCutAndTerminated) {
    // A block whose root field holds no NUL at all.
    kdshm::SharedMemoryRegion raw;
    SharedMemoryForShell::close();
    ASSERT_TRUE(raw.create(blockName(), kBlockSize));
    std::vector<char16_t> units(kRootUnits, u'z');
    ASSERT_TRUE(raw.write(0, units.data(), units.size() * 2));
    ShellBlock block;
    ASSERT_TRUE(readShellBlock(block));
    EXPECT_EQ(QString(260, QLatin1Char('z')), block.root);
    char16_t buffer[300];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    ASSERT_TRUE(getSharedRootDir(buffer, 300));
    EXPECT_EQ(u'\0', buffer[260]);
    raw.close(true);
}

TEST_F(ShellFixture, AbsentOrForeignBlockReadsAsNoClient) {
    SharedMemoryForShell::close();
    char16_t buffer[261];
    EXPECT_FALSE(isSharedMemoryPresent());
    EXPECT_EQ(0, getSharedUserId());
    EXPECT_FALSE(getSharedRootDir(buffer, 261));
    EXPECT_FALSE(isExtensionActive());

    // An object under the name that others may write is not the client's.
    const int fd = shm_open(blockName().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, kBlockSize));
    ASSERT_EQ(0, fchmod(fd, 0666));
    close(fd);
    EXPECT_FALSE(isSharedMemoryPresent());
    shm_unlink(blockName().c_str());
}

TEST_F(ShellFixture, QueriesReadTheLayersRowsWithoutWriting) {
    addFile("p/a.txt", 0);  // id 100
    addFolder("p");         // id 101
    addTeam(kTeam, "Design");
    SyncSourcer album;
    album.id = kTeam2;
    album.folderName = L"Own";
    album.role = 1;
    ASSERT_EQ(0, db->addGroup(&album));
    addFile(QString::fromUtf8("我的团队协作区/Design/t.txt"), 1, kTeam);  // id 102
    addFile("q.txt", 0, 777);                                             // id 103: space without a row
    ASSERT_EQ(0, db->setValue("accessToken", QString("tok+/=1")));
    db.reset();  // every write done: the file must not change from here on

    const QString file = settings.databasePath;
    auto digest = [&] {
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
    };
    const QByteArray before = digest();
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_NE(QByteArray("SQLite format 3\0", 16), f.read(16));
    }

    CriticalSectionLock lock;
    LocalDatabase d;
    ASSERT_TRUE(openLocalDatabase(d, file));
    qint64 id = -1;
    EXPECT_TRUE(queryItemId(d, P("p/a.txt"), true, kUser, id));
    EXPECT_EQ(100, id);
    EXPECT_TRUE(queryItemId(d, P("p"), false, kUser, id));
    EXPECT_EQ(101, id);
    EXPECT_FALSE(queryItemId(d, P("p/a.txt"), true, kOtherUser, id));
    EXPECT_EQ(0, id);

    QString storedRoot;
    EXPECT_TRUE(queryRootDir(d, kUser, storedRoot));
    EXPECT_EQ(root, storedRoot);

    bool team = false;
    qint64 teamUser = 0;
    EXPECT_TRUE(queryGroupUserByName(d, "Design", team, teamUser));
    EXPECT_TRUE(team);
    EXPECT_EQ(kTeam, teamUser);
    EXPECT_TRUE(queryGroupUserByName(d, "Own", team, teamUser));
    EXPECT_FALSE(team);
    EXPECT_TRUE(queryGroupUserByName(d, "Nobody", team, teamUser));
    EXPECT_FALSE(team);

    bool inTeam = true;
    teamUser = 0;
    EXPECT_TRUE(queryGroupOwnerOfItem(d, 102, true, inTeam, teamUser));
    EXPECT_TRUE(inTeam);
    EXPECT_EQ(kTeam, teamUser);
    EXPECT_TRUE(queryGroupOwnerOfItem(d, 100, true, inTeam, teamUser));
    EXPECT_FALSE(inTeam);
    inTeam = true;
    EXPECT_TRUE(queryGroupOwnerOfItem(d, 103, true, inTeam, teamUser));
    EXPECT_FALSE(inTeam);  // no row for the space: the personal space

    QByteArray token;
    EXPECT_TRUE(queryAccessToken(d, token));
    EXPECT_EQ(QByteArray("tok+/=1"), token);

    std::set<QString> names;
    EXPECT_TRUE(queryOwnedGroupNames(d, kUser, names));
    EXPECT_EQ(std::set<QString>{"Design"}, names);

    int status = 99;
    EXPECT_TRUE(queryFileStatus(d, kUser, P("p/a.txt"), status));
    EXPECT_EQ(0, status);
    status = -1;
    EXPECT_TRUE(queryFileStatus(d, kUser, P("none.txt"), status));
    EXPECT_EQ(-1, status);
    EXPECT_TRUE(queryDirectoryStatus(d, kUser, P("p/"), status, false));
    EXPECT_EQ(0, status);
    EXPECT_TRUE(queryDirectoryStatus(d, kUser, P("none/"), status, false));
    EXPECT_EQ(-6, status);
    EXPECT_TRUE(queryDirectoryStatus(d, kUser, P(QString::fromUtf8("我的团队协作区/")), status, true));
    EXPECT_EQ(-1, status);  // the pending team file
    EXPECT_TRUE(queryDirectoryStatus(d, kOtherUser, P(QString::fromUtf8("我的团队协作区/")), status, true));
    EXPECT_EQ(0, status);
    d.close();
    EXPECT_EQ(before, digest());
}

TEST_F(ShellFixture, WrongPassPhraseFailsTheFirstQuery) {
    addFile("a.txt", 0);
    ShellSettings wrong = settings;
    wrong.passPhrase = "wrong1";
    applyShellSettings(wrong);
    CriticalSectionLock lock;
    LocalDatabase d;
    ASSERT_TRUE(openLocalDatabase(d, settings.databasePath));
    int status = -1;
    EXPECT_FALSE(queryFileStatus(d, kUser, P("a.txt"), status));
    EXPECT_FALSE(d.lastError.isEmpty());
}

TEST_F(ShellFixture, ANewClientBlockIsSeenAtTheNextRead) {
    ShellBlock block;
    ASSERT_TRUE(readShellBlock(block));
    EXPECT_EQ(kUser, block.userId);
    // The client's writes into its block are seen by the very next read.
    ASSERT_TRUE(SharedMemoryForShell::updateActionStamp());
    ASSERT_TRUE(SharedMemoryForShell::updateGroupStamp());
    ASSERT_TRUE(readShellBlock(block));
    EXPECT_EQ(1, block.actionStamp);
    EXPECT_EQ(1, block.groupStamp);
    // The client logs off (its block goes): noticed at the next check of the kept object.
    SharedMemoryForShell::close();
    EXPECT_TRUE(eventually([&] { return !readShellBlock(block); }));
    // Another one starts under the same name.
    ASSERT_TRUE(SharedMemoryForShell::create());
    ASSERT_TRUE(SharedMemoryForShell::setUserID(kOtherUser));
    ASSERT_TRUE(readShellBlock(block));
    EXPECT_EQ(kOtherUser, block.userId);
    // Replaced while held: the old object is unlinked, the new one is read.
    SharedMemoryForShell::close();
    ASSERT_TRUE(SharedMemoryForShell::create());
    ASSERT_TRUE(SharedMemoryForShell::setUserID(kUser));
    EXPECT_TRUE(eventually([&] { return readShellBlock(block) && block.userId == kUser; }));
}

namespace {

// The id of the file |path| as a query of the extension reads it afresh; 0 when none.
qint64 fileIdSeen(const QString& databasePath, const QString& path) {
    CriticalSectionLock lock;
    LocalDatabase d;
    qint64 id = 0;
    if (!openLocalDatabase(d, databasePath) || !queryItemId(d, path, true, kUser, id))
        return 0;
    return id;
}

}  // namespace

// The client writes through its write-ahead log: the extension sees what the running client
// committed into the log (not yet copied into the file), and reads the file alone once the client
// has closed it.
TEST_F(ShellFixture, ReadsCommitsInTheClientsLogAndTheFileAlone) {
    addFile("a.txt", 0);  // id 100
    ASSERT_TRUE(QFile::exists(settings.databasePath + "-wal"));
    ASSERT_GT(QFileInfo(settings.databasePath + "-wal").size(), 0);
    EXPECT_EQ(100, fileIdSeen(settings.databasePath, P("a.txt")));
    // More commits while the client runs are seen by the next query.
    addFile("b.txt", 0);  // id 101
    EXPECT_EQ(101, fileIdSeen(settings.databasePath, P("b.txt")));
    // The client ends: its log is copied into the file and removed.
    db.reset();
    ASSERT_FALSE(QFile::exists(settings.databasePath + "-wal"));
    ASSERT_FALSE(QFile::exists(settings.databasePath + "-shm"));
    const QByteArray file = kdtest::readAll(settings.databasePath);
    EXPECT_EQ(101, fileIdSeen(settings.databasePath, P("b.txt")));
    EXPECT_EQ(100, fileIdSeen(settings.databasePath, P("a.txt")));
    EXPECT_EQ(file, kdtest::readAll(settings.databasePath));  // read, never written
}

// A query of the extension in the middle of its rows holds the snapshot it began with; the
// client's write does not wait for it, and the next query sees the write.
TEST_F(ShellFixture, OpenQueryNeverHoldsTheClientsWrite) {
    for (int i = 0; i < 5; ++i)
        addFile(QString("f%1.txt").arg(i), 0);
    CriticalSectionLock lock;
    LocalDatabase d;
    ASSERT_TRUE(openLocalDatabase(d, settings.databasePath));
    sqlite3_stmt* rows = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(d.handle(), "SELECT file_id FROM kd_files", -1, &rows, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(rows));  // a read in progress

    // With a rollback journal this commit would wait for the read (and fail after the client's
    // busy time-out); with the log it goes through at once.
    kddb::DbOptions o;
    o.path = settings.databasePath;
    o.passPhrase = kPassPhrase;
    o.busyTimeoutMs = 0;
    kddb::SqliteDbAccessor client(o);
    ASSERT_EQ(0, client.openResult());
    client.openUser(kUser);
    FileMetaInfo f(900, 0, L"late", L"txt", 100, 200, 300, P("late.txt").toStdWString(), 0, 1,
                   "0123456789abcdef0123456789abcdef", 1);
    ASSERT_EQ(0, client.saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 1));

    int n = 1;
    while (sqlite3_step(rows) == SQLITE_ROW)
        ++n;
    EXPECT_EQ(5, n);  // the snapshot the read began with
    sqlite3_finalize(rows);
    qint64 id = 0;
    EXPECT_TRUE(queryItemId(d, P("late.txt"), true, kUser, id));
    EXPECT_EQ(900, id);
}
