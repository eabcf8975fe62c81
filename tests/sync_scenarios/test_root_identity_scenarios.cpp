// The sync folder replaced by another folder of the same name while the client was stopped (on
// disks with and without extended attributes, with and without a recorded identity), and the
// ways the same folder comes back: moved through the preferences, restored from a copy, after a
// reboot, at a first login.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <tuple>

#include "ScenarioEnv.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/spaces/SyncRootIdentity.h"
#include "kdtransfer/ChunkGeometry.h"
#include "kdutils/ThreadHandoff.h"
#include "platform/shell/ShellRegistrar.h"

namespace {

using kdtest::SyncHarness;
using kdtest::TwoWayScenario;

// A copy of |from| at |to| as a plain copy makes it: new folders, no extended attributes.
bool copyTree(const QString& from, const QString& to) {
    if (!QDir().mkpath(to)) {
        ADD_FAILURE() << to.toStdString();
        return false;
    }
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(target)) {
                ADD_FAILURE() << target.toStdString();
                return false;
            }
            continue;
        }
        QFile copy(target);
        if (!QFile::copy(path, target) || !copy.open(QIODevice::Append) ||
            !copy.setFileTime(it.fileInfo().lastModified(), QFileDevice::FileModificationTime)) {
            ADD_FAILURE() << path.toStdString() << " -> " << target.toStdString();
            return false;
        }
    }
    return true;
}

class RootIdentityScenario : public TwoWayScenario {
protected:
    // The move registers the folder with the file manager: recorded here, not in the user's files.
    RootIdentityScenario() { kdshell::setShellRegistrar(&shell); }
    ~RootIdentityScenario() override { kdshell::setShellRegistrar(nullptr); }

    kdshell::RecordingShellRegistrar shell;
    void syncTwoFiles() {
        sync.create(Side::Local, "a.txt", "alpha");
        sync.create(Side::Local, "docs/b.txt", "beta");
        sync.start();
        expectConverged();
    }
    size_t recordedFiles() {
        DbFolderList folders;
        DbFileList files;
        EXPECT_EQ(sync.db().getRecordedTree(SyncHarness::kUser, folders, files), 0);
        return files.size();
    }
    qint64 lastSeq() {
        const QJsonArray log = sync.cloud.requests();
        return log.isEmpty() ? 0 : log.last().toObject().value("seq").toVariant().toLongLong();
    }
    // Requests after |since| whose command is one of |commands|.
    int requestsOf(std::initializer_list<int> commands, qint64 since) {
        int n = 0;
        for (const QJsonValue& v : sync.cloud.requests(since)) {
            const int command = v.toObject().value("command").toInt();
            n += std::find(commands.begin(), commands.end(), command) != commands.end() ? 1 : 0;
        }
        return n;
    }
    // File and folder removes that reached devcloud after |since| (command 700 and 10, operation 4).
    int removesSince(qint64 since) { return kdtest::DevCloud::removesIn(sync.cloud.requests(since)); }
    // Chunk and file transfers after |since|: registrations, uploads, downloads.
    int transfersSince(qint64 since) { return requestsOf({100, 300, 500, 1200}, since); }
    // Starts the client again and expects it to go on with its records: no lost-folder notice, no
    // transfer and no remove.
    void expectSyncsOnQuietly() {
        const qint64 since = lastSeq();
        sync.start();
        expectConverged();
        EXPECT_EQ(sync.rootMissingCount(), 0);
        EXPECT_EQ(transfersSince(since), 0);
        EXPECT_EQ(removesSince(since), 0);
    }
    // Compared with its records: a delete of the user still goes to the service.
    void expectLocalDeleteReachesTheService(const QString& path) {
        sync.remove(Side::Local, path);
        // On a FUSE mount the folder's event may come after a few idle turns.
        ASSERT_TRUE(QTest::qWaitFor([&]() { return sync.readServer(path).isNull(); }, 300000))
            << sync.state().toStdString();
        expectConverged();
        EXPECT_TRUE(sync.readServer(path).isNull());
    }
    // The service's list of team areas answers |groups| from now on.
    void answerTeamList(const std::vector<std::pair<qint64, QString>>& groups) {
        QJsonArray list;
        for (const auto& g : groups) {
            list.append(QJsonObject{{"groupUserId", g.first}, {"userNick", g.second}});
        }
        int status = 0;
        sync.cloud.control(
            "POST", "/_control/commands",
            {{"command", 3000},
             {"body", QString::fromUtf8(
                          QJsonDocument(QJsonObject{{"groups", list}}).toJson(QJsonDocument::Compact))}},
            &status);
        ASSERT_EQ(status, 200);
    }
    // Waits until the loop reported the folder missing and nothing runs.
    void expectLostFolderNotice() {
        EXPECT_TRUE(QTest::qWaitFor(
            [this]() { return sync.rootMissingCount() > 0 && sync.processor().isCompletelyIdle(); }, 60000))
            << sync.state().toStdString();
    }
    // The folder now at the root's path is moved to |aside| (below the test's folder) and the
    // recorded one, moved away to |genuine| before, put back. Returns the folder's new path, or
    // nothing when a move failed.
    QString putBack(const QString& genuine, const char* aside) {
        const QString moved = sync.dir.path() + aside;
        const bool done =
            QDir().rename(sync.root.chopped(1), moved) && QDir().rename(genuine, sync.root.chopped(1));
        return done ? moved : QString();
    }
};

// The ways an identity is missing from a database: the row absent (an earlier version recorded
// none), a value that cannot be read, or one recorded without a mark (a disk that keeps neither
// attributes nor inode numbers, before the mark file).
struct IdentityLoss {
    const char* name;
    void (*apply)(SyncHarness& sync);
};

QString identityKey() {
    return QStringLiteral("syncRootIdentity/%1").arg(SyncHarness::kUser);
}

void identityRowDeleted(SyncHarness& sync) {
    sync.reopenDatabase([](const QString& path) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "DELETE FROM kd_global_setting WHERE key = ?1", -1, &s, nullptr),
                  SQLITE_OK);
        const QByteArray key = identityKey().toUtf8();
        sqlite3_bind_text(s, 1, key.constData(), key.size(), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        EXPECT_EQ(sqlite3_changes(db), 1);
        sqlite3_finalize(s);
        sqlite3_close(db);
    });
    SyncRootIdentity id;
    EXPECT_EQ(kdrootid::load(&sync.db(), SyncHarness::kUser, id), KD_RECORD_NOT_FOUND);
}

void identityUnreadable(SyncHarness& sync) {
    ASSERT_EQ(sync.db().setValue(identityKey(), QStringLiteral("fs=\x01;dev")), 0);
}

void identityWithoutMark(SyncHarness& sync) {
    SyncRootIdentity id;
    ASSERT_EQ(kdrootid::load(&sync.db(), SyncHarness::kUser, id), 0);
    id.mark.clear();
    id.inodesKept = false;
    ASSERT_EQ(kdrootid::save(&sync.db(), SyncHarness::kUser, id), 0);
}

void PrintTo(const IdentityLoss& loss, std::ostream* os) {
    *os << loss.name;
}

const IdentityLoss kIdentityLosses[] = {
    {"RowAbsent", &identityRowDeleted},
    {"Unreadable", &identityUnreadable},
    {"WithoutMark", &identityWithoutMark},
};

// How the folder is replaced while the client is stopped.
struct Replacement {
    const char* name;
    // Replaces the folder |root| (ending in '/'); |aside| is a free path for what was there.
    bool (*replace)(const QString& root, const QString& aside);
};

bool madeAgain(const QString& root, const QString&) {
    // Deleted and made again: ext4 may give the new folder the inode number of the old one.
    return QDir(root).removeRecursively() && QDir().mkdir(root.chopped(1));
}

bool notMounted(const QString& root, const QString& aside) {
    // A disk not mounted at its mount point: its contents are elsewhere, an empty folder is left.
    return QDir().rename(root.chopped(1), aside) && QDir().mkdir(root.chopped(1));
}

void PrintTo(const Replacement& way, std::ostream* os) {
    *os << way.name;
}

class ReplacedRootTest : public RootIdentityScenario, public ::testing::WithParamInterface<Replacement> {};

TEST_P(ReplacedRootTest, NothingIsDeletedUntilANewLoginTakesTheFolder) {
    syncTwoFiles();
    sync.stop();
    ASSERT_TRUE(GetParam().replace(sync.root, sync.dir.path() + "aside"));
    sync.create(Side::Local, "other.txt", "the new folder's own");

    sync.start();
    EXPECT_TRUE(QTest::qWaitFor([this]() { return sync.rootMissingCount() > 0; }, 300000))
        << sync.state().toStdString();
    // Stopped: nothing was compared, deleted or restored.
    EXPECT_EQ(sync.readServer("a.txt"), QByteArray("alpha"));
    EXPECT_EQ(sync.readServer("docs/b.txt"), QByteArray("beta"));
    EXPECT_TRUE(sync.readServer("other.txt").isNull());
    EXPECT_EQ(recordedFiles(), 2u);
    EXPECT_FALSE(sync.existsLocal("a.txt"));
    sync.stop();

    // The user confirms the folder through the notice: a new login keeping the settings.
    EXPECT_TRUE(kdrootid::adoptAtLogin(&sync.db(), SyncHarness::kUser, sync.root, true));
    const int missing = sync.rootMissingCount();
    sync.start();
    expectConverged();
    EXPECT_EQ(sync.rootMissingCount(), missing);
    EXPECT_EQ(sync.readLocal("a.txt"), QByteArray("alpha"));
    EXPECT_EQ(sync.readLocal("docs/b.txt"), QByteArray("beta"));
    EXPECT_EQ(sync.readServer("other.txt"), QByteArray("the new folder's own"));
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplacedRootTest,
                         ::testing::Values(Replacement{"MadeAgain", &madeAgain},
                                           Replacement{"NotMounted", &notMounted}),
                         [](const ::testing::TestParamInfo<Replacement>& info) {
                             return std::string(info.param.name);
                         });

class NoIdentityTest : public RootIdentityScenario, public ::testing::WithParamInterface<IdentityLoss> {};

TEST_P(NoIdentityTest, AFolderMadeAgainIsNotTakenWithoutTheClientsTraces) {
    syncTwoFiles();
    sync.stop();
    GetParam().apply(sync);
    ASSERT_TRUE(madeAgain(sync.root, QString()));
    const qint64 since = lastSeq();

    sync.start();
    expectLostFolderNotice();
    EXPECT_EQ(removesSince(since), 0);
    EXPECT_EQ(sync.readServer("a.txt"), QByteArray("alpha"));
    EXPECT_EQ(sync.readServer("docs/b.txt"), QByteArray("beta"));
    EXPECT_EQ(recordedFiles(), 2u);
    sync.stop();

    // The notice's new login takes the folder: it is filled from the service.
    EXPECT_TRUE(kdrootid::adoptAtLogin(&sync.db(), SyncHarness::kUser, sync.root, true));
    sync.start();
    expectConverged();
    EXPECT_EQ(removesSince(since), 0);
    EXPECT_EQ(sync.readLocal("a.txt"), QByteArray("alpha"));
    EXPECT_EQ(sync.readLocal("docs/b.txt"), QByteArray("beta"));
}

TEST_P(NoIdentityTest, TheClientsOwnFolderIsTakenAndMarked) {
    syncTwoFiles();
    sync.stop();
    GetParam().apply(sync);
    expectSyncsOnQuietly();
    SyncRootIdentity id;
    ASSERT_EQ(kdrootid::load(&sync.db(), SyncHarness::kUser, id), 0);
    EXPECT_FALSE(id.mark.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Ways, NoIdentityTest, ::testing::ValuesIn(kIdentityLosses),
                         [](const ::testing::TestParamInfo<IdentityLoss>& info) {
                             return std::string(info.param.name);
                         });

// Five synced files in two folders, the sizes all different.
const char* const kFiveFiles[] = {"a.txt", "b.txt", "c.txt", "docs/d.txt", "docs/e.txt"};

QByteArray syncedContent(const QString& rel) {
    return "synced as " + rel.toUtf8() + QByteArray(rel.size(), '.');
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Takes away the folder's mark attribute (none kept on the disk is as good).
bool withoutAttribute(const QString& root) {
    return ::removexattr(QFile::encodeName(root).constData(), "user.tervio.root") == 0 || errno == ENODATA ||
           errno == ENOTSUP;
}

// Takes away the marks an earlier version did not write: the folder's attribute and mark file.
bool withoutMarks(const QString& root) {
    return withoutAttribute(root) && QFile::remove(root + ".tervio.cache/.root-mark");
}

// What a new folder in the sync folder's place holds; |root| ends in '/', |aside| is the old one.
struct LookAlike {
    const char* name;
    bool (*make)(const QString& root, const QString& aside);
};

bool oneCopiedFile(const QString& root, const QString& aside) {
    return QFile::copy(aside + "/a.txt", root + "a.txt");
}

bool anotherFileOfARecordedName(const QString& root, const QString&) {
    return writeFile(root + "b.txt", "the new folder's own b.txt");
}

bool anEmptyFolderOfASyncedName(const QString& root, const QString&) {
    return QDir().mkdir(root + "docs");
}

bool anEmptyMarkFile(const QString& root, const QString&) {
    return QDir().mkdir(root + ".tervio.cache") && writeFile(root + ".tervio.cache/.root-mark", QByteArray());
}

bool aCacheFolderOnly(const QString& root, const QString&) {
    return QDir().mkdir(root + ".tervio.cache");
}

bool everyRecordedNameAtOtherSizes(const QString& root, const QString&) {
    if (!QDir().mkdir(root + "docs")) {
        return false;
    }
    for (const char* rel : kFiveFiles) {
        if (!writeFile(root + rel, "other")) {
            return false;
        }
    }
    return true;
}

void PrintTo(const LookAlike& what, std::ostream* os) {
    *os << what.name;
}

const LookAlike kLookAlikes[] = {
    {"OneCopiedFile", &oneCopiedFile},
    {"AnotherFileOfARecordedName", &anotherFileOfARecordedName},
    {"AnEmptyFolderOfASyncedName", &anEmptyFolderOfASyncedName},
    {"AnEmptyMarkFile", &anEmptyMarkFile},
    {"ACacheFolderOnly", &aCacheFolderOnly},
    {"EveryRecordedNameAtOtherSizes", &everyRecordedNameAtOtherSizes},
};

class FolderWithoutIdentityScenario : public RootIdentityScenario {
protected:
    void syncFiveFiles() {
        for (const char* rel : kFiveFiles) {
            sync.create(Side::Local, rel, syncedContent(rel));
        }
        sync.start();
        expectConverged();
        ASSERT_EQ(recordedFiles(), 5u);
    }
    void expectTheServiceKeepsEveryFile() {
        for (const char* rel : kFiveFiles) {
            EXPECT_EQ(sync.readServer(rel), syncedContent(rel)) << rel;
        }
    }
};

class LookAlikeTest : public FolderWithoutIdentityScenario,
                      public ::testing::WithParamInterface<std::tuple<IdentityLoss, LookAlike>> {};

TEST_P(LookAlikeTest, IsNotTakenForTheSyncFolder) {
    syncFiveFiles();
    sync.stop();
    std::get<0>(GetParam()).apply(sync);
    const QString aside = sync.dir.path() + "aside";
    ASSERT_TRUE(notMounted(sync.root, aside));
    ASSERT_TRUE(std::get<1>(GetParam()).make(sync.root, aside));
    const qint64 since = lastSeq();

    sync.start();
    expectLostFolderNotice();
    EXPECT_EQ(removesSince(since), 0);
    expectTheServiceKeepsEveryFile();
    EXPECT_EQ(recordedFiles(), 5u);
    // Not compared: nothing was brought into the folder either.
    EXPECT_NE(sync.readLocal("c.txt"), syncedContent("c.txt"));
    sync.stop();
}

INSTANTIATE_TEST_SUITE_P(Ways, LookAlikeTest,
                         ::testing::Combine(::testing::ValuesIn(kIdentityLosses),
                                            ::testing::ValuesIn(kLookAlikes)),
                         [](const ::testing::TestParamInfo<std::tuple<IdentityLoss, LookAlike>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST_F(FolderWithoutIdentityScenario, TheFolderOfAnEarlierVersionIsTakenByItsFiles) {
    // An earlier version recorded no identity and marked nothing: its files in place tell it.
    syncFiveFiles();
    sync.stop();
    identityRowDeleted(sync);
    ASSERT_TRUE(withoutMarks(sync.root));
    expectSyncsOnQuietly();
    SyncRootIdentity id;
    ASSERT_EQ(kdrootid::load(&sync.db(), SyncHarness::kUser, id), 0);
    EXPECT_FALSE(id.mark.isEmpty());
    // Compared with its records: a delete of the user goes to the service.
    expectLocalDeleteReachesTheService("docs/e.txt");
    EXPECT_EQ(sync.readServer("a.txt"), syncedContent("a.txt"));
}

TEST_F(FolderWithoutIdentityScenario, AFolderWithTheClientsMarkFileIsTakenThoughItsFilesChanged) {
    // No identity recorded, the attribute lost (a disk without them), and most files edited while
    // the client was stopped: the mark file alone tells the folder.
    syncFiveFiles();
    sync.stop();
    identityRowDeleted(sync);
    ASSERT_TRUE(withoutAttribute(sync.root));
    ASSERT_TRUE(QFile::exists(sync.root + ".tervio.cache/.root-mark"));
    const QStringList edited = {"a.txt", "b.txt", "docs/d.txt"};
    for (const QString& rel : edited) {
        ASSERT_TRUE(writeFile(sync.root + rel, "edited while stopped: " + rel.toUtf8()));
    }
    const qint64 since = lastSeq();
    sync.start();
    expectConverged();
    EXPECT_EQ(sync.rootMissingCount(), 0);
    EXPECT_EQ(removesSince(since), 0);
    for (const QString& rel : edited) {
        EXPECT_EQ(sync.readServer(rel), "edited while stopped: " + rel.toUtf8()) << rel.toStdString();
    }
    EXPECT_EQ(sync.readServer("c.txt"), syncedContent("c.txt"));
    EXPECT_EQ(sync.readServer("docs/e.txt"), syncedContent("docs/e.txt"));
}

// The conflict copies of |rel| in |folder| (ending in '/'), by the name the download gives them.
QStringList conflictCopies(const QString& folder, const QString& rel) {
    const QFileInfo file(rel);
    const QString dir = file.path() == "." ? QString() : file.path() + "/";
    QStringList copies;
    for (const QString& name :
         QDir(folder + dir)
             .entryList({file.completeBaseName() + "(冲突*)." + file.suffix()}, QDir::Files | QDir::Hidden)) {
        copies << dir + name;
    }
    return copies;
}

// Most of the folder (three of the five files, so taken by its files) without a usable identity:
// merged with the service, not compared with the records.
class MergedWithoutIdentityTest : public FolderWithoutIdentityScenario,
                                  public ::testing::WithParamInterface<IdentityLoss> {};

TEST_P(MergedWithoutIdentityTest, WhatTheFolderLacksComesBackAndNothingIsRemoved) {
    syncFiveFiles();
    sync.stop();
    GetParam().apply(sync);
    ASSERT_TRUE(withoutMarks(sync.root));
    ASSERT_TRUE(QFile::remove(sync.root + "docs/d.txt"));
    ASSERT_TRUE(QFile::remove(sync.root + "docs/e.txt"));
    // An older content of the same size, written before the file was last synced.
    QByteArray older = syncedContent("c.txt");
    older.replace("synced", "SYNCED");
    ASSERT_TRUE(writeFile(sync.root + "c.txt", older));
    QFile c(sync.root + "c.txt");
    ASSERT_TRUE(c.open(QIODevice::ReadWrite));
    ASSERT_TRUE(c.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
    c.close();
    const qint64 since = lastSeq();

    sync.start();
    expectConverged();
    EXPECT_EQ(sync.rootMissingCount(), 0);
    EXPECT_EQ(removesSince(since), 0);
    expectTheServiceKeepsEveryFile();
    for (const char* rel : kFiveFiles) {
        EXPECT_EQ(sync.readLocal(rel), syncedContent(rel)) << rel;
    }
    // The older file is kept beside the service's version, on both sides.
    const QStringList copies = conflictCopies(sync.root, "c.txt");
    ASSERT_EQ(copies.size(), 1) << copies.join(", ").toStdString();
    EXPECT_EQ(sync.readLocal(copies.first()), older);
    EXPECT_EQ(sync.readServer(copies.first()), older);

    // Merged once, the folder is compared again: a delete of the user goes to the service.
    expectLocalDeleteReachesTheService("a.txt");
    sync.stop();
    sync.start();
    expectConverged();
    EXPECT_TRUE(sync.readServer("a.txt").isNull());
    EXPECT_EQ(removesSince(since), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, MergedWithoutIdentityTest, ::testing::ValuesIn(kIdentityLosses),
                         [](const ::testing::TestParamInfo<IdentityLoss>& info) {
                             return std::string(info.param.name);
                         });

// A copy of the folder as `cp -a` makes it: attributes, times and the cache folder kept.
bool copyAll(const QString& from, const QString& to) {
    return QProcess::execute("cp", {"-a", from, to}) == 0;
}

// What merging an older copy leaves: |added| (made on the service since the copy, "added as"
// and its name) on both sides, and |rel| at the service's |current| content on both sides with
// one conflict copy beside it holding the copy's |older| content.
void expectMergedBack(SyncHarness& sync, const QStringList& added, const QString& rel,
                      const QByteArray& current, const QByteArray& older) {
    for (const QString& a : added) {
        EXPECT_EQ(sync.readServer(a), "added as " + a.toUtf8()) << a.toStdString();
        EXPECT_EQ(sync.readLocal(a), "added as " + a.toUtf8()) << a.toStdString();
    }
    EXPECT_EQ(sync.readServer(rel), current);
    EXPECT_EQ(sync.readLocal(rel), current);
    const QStringList copies = conflictCopies(sync.root, rel);
    ASSERT_EQ(copies.size(), 1) << copies.join(", ").toStdString();
    EXPECT_EQ(sync.readLocal(copies.first()), older);
}

TEST_F(RootIdentityScenario, AnOlderCopyPutBackIsMergedNotCompared) {
    syncTwoFiles();
    sync.stop();
    const QString copy = sync.dir.path() + "copy";
    ASSERT_TRUE(copyAll(sync.root.chopped(1), copy));

    // Since the copy: five files added on the service and one edited there.
    sync.start();
    const QStringList added = {"new/1.txt", "new/2.txt", "new/3.txt", "new/4.txt", "docs/5.txt"};
    for (const QString& rel : added) {
        sync.create(Side::Server, rel, "added as " + rel.toUtf8());
    }
    sync.overwrite(Side::Server, "a.txt", "alpha edited on the service");
    expectConverged();
    ASSERT_EQ(sync.readLocal("a.txt"), QByteArray("alpha edited on the service"));
    sync.stop();

    // The copy put back while the client is stopped.
    ASSERT_TRUE(QDir(sync.root).removeRecursively());
    ASSERT_TRUE(QDir().rename(copy, sync.root.chopped(1)));
    ASSERT_EQ(sync.readLocal("a.txt"), QByteArray("alpha"));
    const qint64 since = lastSeq();
    sync.start();
    expectConverged();
    EXPECT_EQ(sync.rootMissingCount(), 0);
    EXPECT_EQ(removesSince(since), 0);
    // The service's edit stays current; the copy's older content is kept beside it.
    expectMergedBack(sync, added, "a.txt", "alpha edited on the service", "alpha");
    EXPECT_EQ(sync.readServer("docs/b.txt"), QByteArray("beta"));

    // Merged once, the folder is compared again, at once and after a restart.
    expectLocalDeleteReachesTheService("new/1.txt");
    sync.stop();
    sync.remove(Side::Local, "new/2.txt");
    sync.start();
    expectConverged();
    EXPECT_TRUE(sync.readServer("new/2.txt").isNull());
    EXPECT_EQ(removesSince(since), 2);
}

// An older copy with a disk mounted at one of its folders: the mount is left out of the sync, and
// the rest of the folder is merged all the same and compared from then on, so an edit made
// afterwards goes up as the user's edit instead of being set aside as older content at every pass.
TEST_F(RootIdentityScenario, AnOlderCopyWithAMountInsideIsMergedOnceAndThenCompared) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    syncTwoFiles();
    sync.stop();
    const QString copy = sync.dir.path() + "copy";
    ASSERT_TRUE(copyAll(sync.root.chopped(1), copy));
    sync.start();
    sync.overwrite(Side::Server, "a.txt", "alpha edited on the service");
    expectConverged();
    sync.stop();

    // The copy put back, and a disk mounted in it, while the client is stopped.
    ASSERT_TRUE(QDir(sync.root).removeRecursively());
    ASSERT_TRUE(QDir().rename(copy, sync.root.chopped(1)));
    const QString disk = sync.root + "disk";
    ASSERT_TRUE(QDir().mkpath(disk));
    if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", disk}) != 0) {
        GTEST_SKIP() << "mount -t tmpfs failed here";
    }
    struct Unmount {
        QString at;
        ~Unmount() { QProcess::execute("umount", {"-l", at}); }
    } unmount{disk};
    sync.start();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return conflictCopies(sync.root, "a.txt").size() == 1; }, 300000))
        << sync.state().toStdString();
    ASSERT_TRUE(sync.runUntilSettled());
    expectMergedBack(sync, {}, "a.txt", "alpha edited on the service", "alpha");

    sync.overwrite(Side::Local, "a.txt", "alpha edited here afterwards");
    ASSERT_TRUE(sync.runUntilSettled());
    EXPECT_EQ(sync.readServer("a.txt"), QByteArray("alpha edited here afterwards"));
    EXPECT_EQ(sync.readLocal("a.txt"), QByteArray("alpha edited here afterwards"));
    EXPECT_EQ(conflictCopies(sync.root, "a.txt").size(), 1);
    sync.stop();
}

TEST_F(RootIdentityScenario, AnOlderCopyPutBackWhileTheSyncRunsIsMergedNotCompared) {
    syncTwoFiles();
    // Taken while the sync runs, marks and all, as a backup tool or a snapshot does.
    const QString copy = sync.dir.path() + "copy";
    ASSERT_TRUE(copyAll(sync.root.chopped(1), copy));

    // Since the copy: files added on the service, brought down, and the copy's own edit.
    const QStringList added = {"new/1.txt", "new/2.txt", "docs/3.txt"};
    for (const QString& rel : added) {
        sync.create(Side::Server, rel, "added as " + rel.toUtf8());
    }
    expectConverged();
    ASSERT_EQ(sync.readLocal("new/1.txt"), QByteArray("added as new/1.txt"));
    QFile edited(copy + "/docs/b.txt");
    ASSERT_TRUE(edited.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(edited.write("beta edited in the copy"), 23);
    edited.close();

    // The folder moved away and the copy put back in its place, the sync running.
    const qint64 since = lastSeq();
    ASSERT_TRUE(QDir().rename(sync.root.chopped(1), sync.dir.path() + "away"));
    ASSERT_TRUE(QDir().rename(copy, sync.root.chopped(1)));
    expectConverged();
    EXPECT_EQ(removesSince(since), 0);
    // The service's version stays current; the copy's edit is kept beside it, and uploaded.
    expectMergedBack(sync, added, "docs/b.txt", "beta", "beta edited in the copy");
    const QStringList copies = conflictCopies(sync.root, "docs/b.txt");
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(sync.readServer(copies.first()), QByteArray("beta edited in the copy"));

    // Merged once, the folder is compared again.
    expectLocalDeleteReachesTheService("new/1.txt");
    EXPECT_EQ(removesSince(since), 1);
}

TEST_F(RootIdentityScenario, TheFolderItselfAfterChangesOnTheServiceIsNoOlderCopy) {
    syncTwoFiles();
    sync.create(Side::Server, "docs/c.txt", "from the service");
    sync.overwrite(Side::Server, "a.txt", "alpha edited on the service");
    expectConverged();
    sync.stop();
    sync.remove(Side::Local, "docs/b.txt");
    const qint64 since = lastSeq();
    sync.start();
    expectConverged();
    EXPECT_EQ(sync.rootMissingCount(), 0);
    EXPECT_EQ(transfersSince(since), 0);
    EXPECT_EQ(removesSince(since), 1);
    EXPECT_TRUE(sync.readServer("docs/b.txt").isNull());
    EXPECT_EQ(conflictCopies(sync.root, "a.txt"), QStringList());
}

// The same folder back at the next start in ways that change what the disk shows of it.
struct SameFolderBack {
    const char* name;
    bool (*change)(RootIdentityScenario& test, SyncHarness& sync);
};

bool restoredFromAPlainCopy(RootIdentityScenario&, SyncHarness& sync) {
    // A backup tool that keeps no extended attributes: the copy keeps the mark file.
    const QString copy = sync.dir.path() + "backup";
    return copyTree(sync.root.chopped(1), copy) && QDir(sync.root).removeRecursively() &&
           copyTree(copy, sync.root.chopped(1));
}

bool numbersChangedByAReboot(RootIdentityScenario&, SyncHarness& sync) {
    // The disk enumerated in another order: another device number (and, recorded on another
    // file system, another inode number).
    SyncRootIdentity id;
    if (kdrootid::load(&sync.db(), SyncHarness::kUser, id) != 0) {
        return false;
    }
    id.device += 7;
    id.inode += 11;
    return kdrootid::save(&sync.db(), SyncHarness::kUser, id) == 0;
}

bool attributeLostOnly(RootIdentityScenario&, SyncHarness& sync) {
    // Extended attributes dropped (a copy back from a disk without them): the mark file stays.
    return withoutAttribute(sync.root);
}

void PrintTo(const SameFolderBack& way, std::ostream* os) {
    *os << way.name;
}

class SameFolderBackTest : public RootIdentityScenario,
                           public ::testing::WithParamInterface<SameFolderBack> {};

TEST_P(SameFolderBackTest, SyncsOnWithoutANoticeOrTransfers) {
    syncTwoFiles();
    sync.stop();
    ASSERT_TRUE(GetParam().change(*this, sync));
    expectSyncsOnQuietly();
    expectLocalDeleteReachesTheService("docs/b.txt");
    EXPECT_EQ(sync.readServer("a.txt"), QByteArray("alpha"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SameFolderBackTest,
    ::testing::Values(SameFolderBack{"RestoredFromAPlainCopy", &restoredFromAPlainCopy},
                      SameFolderBack{"NumbersChangedByAReboot", &numbersChangedByAReboot},
                      SameFolderBack{"AttributeLostOnly", &attributeLostOnly}),
    [](const ::testing::TestParamInfo<SameFolderBack>& info) { return std::string(info.param.name); });

TEST_F(RootIdentityScenario, AFirstLoginTakesTheFolderWithWhatItHolds) {
    // Nothing recorded yet: the folder's own files and the space's meet.
    sync.create(Side::Server, "from-cloud.txt", "cloud");
    sync.create(Side::Local, "mine.txt", "local");
    sync.start();
    expectConverged();
    EXPECT_EQ(sync.rootMissingCount(), 0);
    EXPECT_EQ(sync.readLocal("from-cloud.txt"), QByteArray("cloud"));
    EXPECT_EQ(sync.readServer("mine.txt"), QByteArray("local"));
    SyncRootIdentity id;
    ASSERT_EQ(kdrootid::load(&sync.db(), SyncHarness::kUser, id), 0);
    EXPECT_FALSE(id.mark.isEmpty());
    EXPECT_TRUE(QFile::exists(sync.root + ".tervio.cache/.root-mark"));
}

// The last run's unfinished work is not carried out in a folder that is not the recorded one.
TEST_F(RootIdentityScenario, AReplacedFolderGetsNoneOfTheLastRunsUnfinishedWork) {
    syncTwoFiles();
    // A download cut off by the end of the client: restored at the next start.
    const QByteArray data(int(3 * kdchunk::kChunkSize + 5), 'd');
    sync.cloud.addFault({{"command", 1200}, {"hang", true}, {"after", 1}, {"count", -1}});
    const qint64 before = lastSeq();
    sync.create(Side::Server, "big.bin", data);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return requestsOf({1200}, before) > 1; }, 90000))
        << sync.state().toStdString();
    sync.endAsAtExit();
    sync.cloud.control("DELETE", "/_control/faults");
    DbFileList unfinished;
    std::vector<qint64> spaces;
    ASSERT_EQ(sync.db().getUnfinishedTransfers(unfinished, spaces), 0);
    ASSERT_EQ(unfinished.size(), 1u) << "no unfinished download to restore";

    ASSERT_TRUE(madeAgain(sync.root, QString()));
    const qint64 since = lastSeq();
    sync.start();
    expectLostFolderNotice();
    // Left as it was for the folder the user confirms: not resumed, not given up.
    DbFileList left;
    ASSERT_EQ(sync.db().getUnfinishedTransfers(left, spaces), 0);
    EXPECT_EQ(left.size(), 1u) << "the last run's download was taken up in the replaced folder";
    EXPECT_EQ(requestsOf({1000, 1200}, since), 0) << "the download was restored into the replaced folder";
    EXPECT_FALSE(sync.existsLocal("big.bin"));
    EXPECT_EQ(removesSince(since), 0);
    EXPECT_EQ(sync.readServer("a.txt"), QByteArray("alpha"));
}

TEST_F(RootIdentityScenario, TheSameFolderKeptAtANewLoginKeepsItsRecords) {
    syncTwoFiles();
    sync.stop();
    EXPECT_FALSE(kdrootid::adoptAtLogin(&sync.db(), SyncHarness::kUser, sync.root, true));
    EXPECT_EQ(recordedFiles(), 2u);
    sync.remove(Side::Local, "a.txt");
    sync.start();
    expectConverged();
    // A delete of the user in the folder still goes to the service.
    EXPECT_TRUE(sync.readServer("a.txt").isNull());
    EXPECT_EQ(sync.rootMissingCount(), 0);
}

TEST_F(RootIdentityScenario, AFolderMovedInThePreferencesIsTheSyncFolderAtOnce) {
    syncTwoFiles();
    CKdSyncThread* worker = sync.syncThread();
    int quit = -1;
    kdthread::runAndWait(worker, [&]() { quit = worker->quitSyncSlot(); });
    ASSERT_EQ(quit, 0);
    // Copied as the move of the preferences does across file systems, then the old one removed.
    const QString oldRoot = sync.root;
    const QString newRoot = QDir(sync.dir.path()).absolutePath() + "/moved/";
    ASSERT_TRUE(copyTree(oldRoot.chopped(1), newRoot.chopped(1)));
    ASSERT_TRUE(QDir(oldRoot).removeRecursively());
    sync.root = newRoot;
    kdthread::runAndWait(worker, [&]() { worker->moveRootDirSucceedSlot(oldRoot, newRoot); });
    expectConverged();
    QFile added(newRoot + "c.txt");  // the harness's own writes go to the old place
    ASSERT_TRUE(added.open(QIODevice::WriteOnly));
    ASSERT_EQ(added.write("after the move"), 14);
    added.close();
    expectConverged();
    EXPECT_EQ(sync.rootMissingCount(), 0);
    EXPECT_EQ(sync.readServer("a.txt"), QByteArray("alpha"));
    EXPECT_EQ(sync.readServer("c.txt"), QByteArray("after the move"));

    // And at the next start of the client.
    sync.stop();
    sync.start();
    expectConverged();
    EXPECT_EQ(sync.rootMissingCount(), 0);
}

TEST_F(RootIdentityScenario, AFolderRenamedAwayAndBackIsStillTheSyncFolder) {
    syncTwoFiles();
    sync.stop();
    const QString away = sync.dir.path() + "away";
    ASSERT_TRUE(QDir().rename(sync.root.chopped(1), away));
    ASSERT_TRUE(QDir().rename(away, sync.root.chopped(1)));
    sync.remove(Side::Local, "docs/b.txt");
    sync.start();
    expectConverged();
    EXPECT_EQ(sync.rootMissingCount(), 0);
    EXPECT_TRUE(sync.readServer("docs/b.txt").isNull());
}

// A sync folder on a disk without extended attributes: a bindfs mount that refuses them, as
// FAT and exFAT disks, FUSE mounts and NFS do.
class NoAttributesScenario : public RootIdentityScenario {
protected:
    ~NoAttributesScenario() override { unmount(); }

    // Mounts |m_backing| at the sync root; skips the test where this machine cannot.
    void mountOrSkip() {
        QString why;
        if (!QFile::exists("/dev/fuse")) {
            why = "no /dev/fuse";
        } else if (QStandardPaths::findExecutable("bindfs").isEmpty() ||
                   QStandardPaths::findExecutable("fusermount3").isEmpty()) {
            why = "bindfs or fusermount3 is not installed (scripts/install-deps.sh)";
        } else if (!QDir().mkpath(m_backing)) {
            why = "no folder to mount";
        } else {
            why = mount();
        }
        if (!why.isEmpty()) {
            GTEST_SKIP() << "cannot mount a folder without extended attributes here: " << why.toStdString();
        }
    }
    QString mount() {
        QProcess bindfs;
        bindfs.start("bindfs", {"--no-allow-other", "--xattr-none", m_backing, sync.root.chopped(1)});
        if (!bindfs.waitForFinished(60000) || bindfs.exitStatus() != QProcess::NormalExit ||
            bindfs.exitCode() != 0) {
            return "bindfs failed: " + QString::fromLocal8Bit(bindfs.readAllStandardError()).trimmed();
        }
        m_mounted = true;
        struct statfs fs;
        const QByteArray at = QFile::encodeName(sync.root);
        if (::statfs(at.constData(), &fs) != 0 || fs.f_type != 0x65735546) {
            return "the mount is not a FUSE mount";
        }
        if (::setxattr(at.constData(), "user.probe", "1", 1, 0) == 0 || errno != ENOTSUP) {
            return "the mount keeps extended attributes";
        }
        return QString();
    }
    bool unmount() {
        if (!m_mounted) {
            return true;
        }
        for (const QStringList& args :
             {QStringList{"-u", sync.root.chopped(1)}, QStringList{"-uz", sync.root.chopped(1)}}) {
            if (QProcess::execute("fusermount3", args) == 0) {
                m_mounted = false;
                return true;
            }
        }
        return false;
    }
    // Stopped: the folder deleted and made again on that disk.
    void madeAgainOnTheDisk() {
        ASSERT_TRUE(unmount());
        ASSERT_TRUE(QDir(m_backing).removeRecursively());
        ASSERT_TRUE(QDir().mkdir(m_backing));
        ASSERT_EQ(mount(), QString());
    }

    QString m_backing = sync.dir.path() + "disk";
    bool m_mounted = false;
};

TEST_F(NoAttributesScenario, AFolderMadeAgainIsNotComparedWithTheRecords) {
    mountOrSkip();
    const QStringList files = {"a.txt", "b.txt", "c.txt", "docs/d.txt", "docs/e.txt", "docs/deep/f.txt"};
    for (const QString& rel : files) {
        sync.create(Side::Local, rel, rel.toUtf8());
    }
    sync.start();
    expectConverged();
    sync.stop();
    madeAgainOnTheDisk();
    const qint64 since = lastSeq();

    sync.start();
    expectLostFolderNotice();
    EXPECT_EQ(removesSince(since), 0);
    for (const QString& rel : files) {
        EXPECT_EQ(sync.readServer(rel), rel.toUtf8()) << rel.toStdString();
    }
    EXPECT_EQ(recordedFiles(), size_t(files.size()));
    sync.stop();

    EXPECT_TRUE(kdrootid::adoptAtLogin(&sync.db(), SyncHarness::kUser, sync.root, true));
    sync.start();
    expectConverged();
    EXPECT_EQ(removesSince(since), 0);
    for (const QString& rel : files) {
        EXPECT_EQ(sync.readLocal(rel), rel.toUtf8()) << rel.toStdString();
    }
    sync.stop();
}

TEST_F(NoAttributesScenario, TheSameFolderMountedAgainSyncsOn) {
    mountOrSkip();
    syncTwoFiles();
    sync.stop();
    // Unmounted and mounted again, as at a reboot: the mark file is all that tells the folder.
    ASSERT_TRUE(unmount());
    ASSERT_EQ(mount(), QString());
    expectSyncsOnQuietly();
    expectLocalDeleteReachesTheService("a.txt");
    sync.stop();
}

// ---- the folder lost while a pass is under way -------------------------------------------------

// The server request of the pass that follows an upload, held by devcloud while the folder is lost:
// the stamp of the space, or its whole tree.
struct HeldRequest {
    const char* name;
    int command;
};

void PrintTo(const HeldRequest& held, std::ostream* os) {
    *os << held.name;
}

const HeldRequest kHeldRequests[] = {{"Stamp", 5}, {"Tree", 1}};

// Long enough for the test to see the held request and lose the folder meanwhile.
constexpr int kHoldMs = 15000;

const QStringList kHeldPassFiles = {"a.txt", "b.txt", "docs/c.txt", "docs/d.txt", "docs/deep/e.txt"};

// Syncs five files, then has a local edit uploaded; the pass after the upload finds |command|
// held by devcloud and runs |lose| on the folder while it waits. Afterwards: no remove reached
// devcloud, the lost-folder path ran, the service keeps every file.
template <class Base>
class FolderLostDuringAPass : public Base {
protected:
    void loseTheFolderWhileARequestIsHeld(int command, const std::function<bool()>& lose) {
        SyncHarness& sync = this->sync;
        for (const QString& rel : kHeldPassFiles) {
            sync.create(SyncHarness::Side::Local, rel, rel.toUtf8());
        }
        sync.start();
        this->expectConverged();
        const qint64 since = this->lastSeq();
        // The stamp is asked for at every turn, also before the upload: it is held once the upload
        // is done. The tree is asked for only once the stamp has changed, so after the upload.
        const bool everyTurn = command == 5;
        if (everyTurn) {
            sync.overwrite(SyncHarness::Side::Local, "a.txt", "edited");
            ASSERT_TRUE(QTest::qWaitFor([&sync]() { return sync.readServer("a.txt") == "edited"; }, 300000));
        }
        const int earlier = this->requestsOf({command}, 0);
        sync.failServer(command, {{"delayMs", kHoldMs}, {"count", 1}});
        // The turn that follows the upload may have asked for the stamp before it was counted
        // above: another edit makes sure of one more.
        sync.overwrite(SyncHarness::Side::Local, everyTurn ? "b.txt" : "a.txt", "edited");
        ASSERT_TRUE(sync.waitForRequests(command, earlier + 1)) << sync.state().toStdString();
        ASSERT_TRUE(lose());

        this->expectLostFolderNotice();
        EXPECT_EQ(this->removesSince(since), 0);
        for (const QString& rel : kHeldPassFiles) {
            EXPECT_FALSE(sync.readServer(rel).isNull()) << rel.toStdString();
        }
        EXPECT_EQ(sync.readServer("a.txt"), QByteArray("edited"));
        EXPECT_EQ(this->recordedFiles(), size_t(kHeldPassFiles.size()));
    }
};

class HeldRequestTest : public FolderLostDuringAPass<RootIdentityScenario>,
                        public ::testing::WithParamInterface<HeldRequest> {};

TEST_P(HeldRequestTest, AFolderReplacedMeanwhileIsNotComparedWithTheRecords) {
    // Moved away and an empty one made in its place.
    const QString aside = sync.dir.path() + "aside";
    loseTheFolderWhileARequestIsHeld(GetParam().command, [&]() { return notMounted(sync.root, aside); });
    for (const QString& rel : kHeldPassFiles) {
        EXPECT_TRUE(QFile::exists(aside + "/" + rel)) << rel.toStdString();
    }
    sync.stop();
}

INSTANTIATE_TEST_SUITE_P(Ways, HeldRequestTest, ::testing::ValuesIn(kHeldRequests),
                         [](const ::testing::TestParamInfo<HeldRequest>& info) {
                             return std::string(info.param.name);
                         });

using UnmountedDuringAPass = FolderLostDuringAPass<NoAttributesScenario>;

TEST_F(UnmountedDuringAPass, TheEmptyMountPointIsNotComparedWithTheRecords) {
    mountOrSkip();
    if (IsSkipped()) {
        return;
    }
    loseTheFolderWhileARequestIsHeld(5, [&]() {
        // Lazily: the engine's watches keep the mount busy.
        if (QProcess::execute("fusermount3", {"-uz", sync.root.chopped(1)}) != 0) {
            return false;
        }
        m_mounted = false;
        return true;
    });
    for (const QString& rel : kHeldPassFiles) {
        EXPECT_TRUE(QFile::exists(m_backing + "/" + rel)) << rel.toStdString();
    }
    sync.stop();
}

// ---- the service's changes while the folder is swapped during a server pass ------------------

// What lies below |folder|, one "path=content" line for each file and "path/" for each folder
// (hidden entries included, links not followed), in path order.
std::string contentsOf(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(folder).relativeFilePath(path);
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink()) {
            out << rel + "/";
            continue;
        }
        QFile f(path);
        out << rel + "=" + QString::fromUtf8(f.open(QIODevice::ReadOnly) ? f.readAll() : "<unreadable>");
    }
    out.sort();
    return out.join(", ").toStdString();
}

class SwappedDuringAServerPassTest : public RootIdentityScenario,
                                     public ::testing::WithParamInterface<HeldRequest> {};

TEST_P(SwappedDuringAServerPassTest, NothingIsWrittenThereAndTheServicesChangesReachTheRecordedFolder) {
    sync.create(Side::Local, "keep.txt", "kept as it is");
    sync.create(Side::Local, "changed.txt", "the recorded version");
    sync.create(Side::Local, "removed.txt", "removed on the service");
    sync.start();
    expectConverged();

    // The service adds, changes and removes a file as another device does; the pass that follows
    // waits for |command| while the folder is swapped.
    CKdSyncThread* worker = sync.syncThread();
    kdthread::runAndWait(worker, [worker]() { worker->pauseSlot(); });
    sync.create(Side::Server, "added.txt", "added on the service");
    sync.overwrite(Side::Server, "changed.txt", "changed on the service");
    sync.remove(Side::Server, "removed.txt");
    const int command = GetParam().command;
    const int earlier = requestsOf({command}, 0);
    const qint64 since = lastSeq();
    sync.failServer(command, {{"delayMs", kHoldMs}, {"count", 1}});
    kdthread::runAndWait(worker, [worker]() { worker->resumeSlot(); });
    ASSERT_TRUE(sync.waitForRequests(command, earlier + 1)) << sync.state().toStdString();

    // The recorded folder moved away, another made in its place with the user's own files of the
    // names the service changed.
    const QString genuine = sync.dir.path() + "genuine";
    ASSERT_TRUE(notMounted(sync.root, genuine));
    ASSERT_TRUE(writeFile(sync.root + "changed.txt", "the other folder's changed.txt"));
    ASSERT_TRUE(writeFile(sync.root + "removed.txt", "the other folder's removed.txt"));
    const std::string other = contentsOf(sync.root);

    expectLostFolderNotice();
    EXPECT_EQ(contentsOf(sync.root), other);
    EXPECT_EQ(removesSince(since), 0);

    // The recorded folder is put back: the sync goes on there with the service's changes.
    const QString swapped = putBack(genuine, "swapped");
    ASSERT_FALSE(swapped.isEmpty());
    expectConverged();
    EXPECT_EQ(removesSince(since), 0);
    EXPECT_EQ(sync.readServer("added.txt"), QByteArray("added on the service"));
    EXPECT_EQ(sync.readServer("changed.txt"), QByteArray("changed on the service"));
    EXPECT_TRUE(sync.readServer("removed.txt").isNull());
    EXPECT_EQ(sync.readServer("keep.txt"), QByteArray("kept as it is"));
    EXPECT_EQ(sync.readLocal("added.txt"), QByteArray("added on the service"));
    EXPECT_EQ(sync.readLocal("changed.txt"), QByteArray("changed on the service"));
    EXPECT_FALSE(sync.existsLocal("removed.txt"));
    EXPECT_EQ(contentsOf(swapped), other);
    sync.stop();
}

INSTANTIATE_TEST_SUITE_P(Ways, SwappedDuringAServerPassTest, ::testing::ValuesIn(kHeldRequests),
                         [](const ::testing::TestParamInfo<HeldRequest>& info) {
                             return std::string(info.param.name);
                         });

// The team areas change on the service (joined, left, renamed) while the folder is swapped during
// the pass that reads the team list: nothing of it is made, marked or renamed in the folder that
// stands in for the recorded one; once that is back, the change is carried out there.
struct TeamChange {
    const char* name;
    bool knownBefore;                              // the team area is synced before the change
    std::vector<std::pair<qint64, QString>> list;  // the team list the service answers afterwards
    const char* expectedFile;                      // a file that shows the change done (relative path)
    const char* goneFolder;                        // a team folder that must be gone afterwards (or null)
};

void PrintTo(const TeamChange& c, std::ostream* os) {
    *os << c.name;
}

constexpr qint64 kChangedTeam = 5001;

class TeamChangeWhileSwappedTest : public RootIdentityScenario,
                                   public ::testing::WithParamInterface<TeamChange> {};

TEST_P(TeamChangeWhileSwappedTest, IsCarriedOutOnlyInTheRecordedFolder) {
    const TeamChange& c = GetParam();
    sync.create(Side::Local, "keep.txt", "kept as it is");
    sync.addTeam(kChangedTeam, "okteam", "member");
    int status = 0;
    sync.cloud.control("POST", "/_control/model/files",
                       {{"space", kChangedTeam}, {"path", "/team.txt"}, {"text", "from the team"}}, &status);
    ASSERT_EQ(status, 200);
    if (!c.knownBefore) {
        answerTeamList({});
    }
    sync.start();
    expectConverged();
    const QString teamFile = SyncHarness::teamFolder("okteam") + "team.txt";
    ASSERT_EQ(sync.existsLocal(teamFile), c.knownBefore);

    // The next read of the team list is held while the folder is swapped.
    answerTeamList(c.list);
    const qint64 since = lastSeq();
    const int earlier = requestsOf({3000}, 0);
    sync.failServer(3000, {{"delayMs", kHoldMs}, {"count", 1}});
    sync.cloud.control("POST", "/_control/push/publish",
                       {{"item", QJsonObject{{"type", 4}}}, {"target", SyncHarness::kUser}});
    ASSERT_TRUE(sync.waitForRequests(3000, earlier + 1)) << sync.state().toStdString();
    // The folder in its place holds a folder of the user's own of the team folder's name.
    const QString genuine = sync.dir.path() + "genuine";
    ASSERT_TRUE(notMounted(sync.root, genuine));
    ASSERT_TRUE(QDir().mkpath(sync.root + SyncHarness::teamFolder("okteam")));
    ASSERT_TRUE(writeFile(sync.root + SyncHarness::teamFolder("okteam") + "mine.txt", "the user's own"));
    const std::string other = contentsOf(sync.root);
    expectLostFolderNotice();
    EXPECT_EQ(contentsOf(sync.root), other);

    const QString standIn = putBack(genuine, "stand-in");
    ASSERT_FALSE(standIn.isEmpty());
    const QString expected = QString::fromUtf8(c.expectedFile);
    EXPECT_TRUE(QTest::qWaitFor(
        [&]() {
            return sync.readLocal(expected) == "from the team" &&
                   (!c.goneFolder || !QFileInfo::exists(sync.root + QString::fromUtf8(c.goneFolder)));
        },
        300000))
        << sync.state().toStdString() << "; " << contentsOf(sync.root);
    expectConverged();
    EXPECT_EQ(removesSince(since), 0);
    EXPECT_EQ(sync.readLocal("keep.txt"), QByteArray("kept as it is"));
    EXPECT_EQ(contentsOf(standIn), other);
    EXPECT_EQ(requestsOf({3400}, since), 0) << "the team area was renamed on the service";
    sync.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, TeamChangeWhileSwappedTest,
    ::testing::Values(
        TeamChange{"Joined", false, {{kChangedTeam, "okteam"}}, "我的团队协作区/okteam/team.txt", nullptr},
        // Left: the folder stays with the user's files, without the team's marker.
        TeamChange{"Left", true, {}, "我的团队协作区/okteam/team.txt", "我的团队协作区/okteam/.tervio"},
        TeamChange{"Renamed",
                   true,
                   {{kChangedTeam, "renamed"}},
                   "我的团队协作区/renamed/team.txt",
                   "我的团队协作区/okteam"}),
    [](const ::testing::TestParamInfo<TeamChange>& info) { return std::string(info.param.name); });

// ---- the folder swapped inside a step of a change, after the processor's check ---------------

// The request that a change waits for inside one step of its work is held while the folder is
// swapped for a stand-in (another folder, with a cache folder and the team folder of the names the
// change writes): once the service answers, the step goes on and writes nothing there. When the
// recorded folder is back, the change is carried out in it.
struct SwappedStep {
    const char* name;
    int heldCommand;           // 1000 a download's chunk table, 3400 a team area's new name
    const char* expectedFile;  // shows the change done in the recorded folder (relative path)
};

void PrintTo(const SwappedStep& c, std::ostream* os) {
    *os << c.name;
}

class SwappedInsideAStepTest : public RootIdentityScenario,
                               public ::testing::WithParamInterface<SwappedStep> {};

TEST_P(SwappedInsideAStepTest, NothingIsWrittenInTheStandIn) {
    const SwappedStep& c = GetParam();
    const bool team = c.heldCommand == 3400;
    sync.create(Side::Local, "keep.txt", "kept as it is");
    // Two team areas of the same name: the second one joined gets another folder name, which the
    // service is told between making its folder and writing its icon and marker.
    constexpr qint64 kSecondTeam = kChangedTeam + 1;
    int status = 0;
    for (const qint64 id : {kChangedTeam, kSecondTeam}) {
        sync.addTeam(id, "okteam", "member");
        sync.cloud.control(
            "POST", "/_control/model/files",
            {{"space", id}, {"path", QStringLiteral("/team%1.txt").arg(id)}, {"text", "from the team"}},
            &status);
        ASSERT_EQ(status, 200);
    }
    answerTeamList({{kChangedTeam, "okteam"}});
    sync.start();
    expectConverged();

    const qint64 since = lastSeq();
    const int earlier = requestsOf({c.heldCommand}, 0);
    sync.failServer(c.heldCommand, {{"delayMs", kHoldMs}, {"count", 1}});
    if (team) {
        answerTeamList({{kChangedTeam, "okteam"}, {kSecondTeam, "okteam"}});
        sync.cloud.control("POST", "/_control/push/publish",
                           {{"item", QJsonObject{{"type", 4}}}, {"target", SyncHarness::kUser}});
    } else {
        sync.create(Side::Server, "fresh.txt", "from the service");
    }
    ASSERT_TRUE(sync.waitForRequests(c.heldCommand, earlier + 1)) << sync.state().toStdString();
    const QString genuine = sync.dir.path() + "genuine";
    ASSERT_TRUE(notMounted(sync.root, genuine));
    ASSERT_TRUE(QDir().mkpath(sync.root + ".tervio.cache"));
    ASSERT_TRUE(QDir().mkpath(sync.root + SyncHarness::teamFolder("okteam(1)")));
    const std::string other = contentsOf(sync.root);
    expectLostFolderNotice();
    EXPECT_EQ(contentsOf(sync.root), other);

    const QString standIn = putBack(genuine, "stand-in");
    ASSERT_FALSE(standIn.isEmpty());
    const QString expected = QString::fromUtf8(c.expectedFile);
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !sync.readLocal(expected).isNull(); }, 300000))
        << sync.state().toStdString() << "; " << contentsOf(sync.root);
    expectConverged();
    EXPECT_EQ(removesSince(since), 0);
    EXPECT_EQ(sync.readLocal("keep.txt"), QByteArray("kept as it is"));
    EXPECT_EQ(contentsOf(standIn), other);
    sync.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SwappedInsideAStepTest,
    ::testing::Values(SwappedStep{"Download", 1000, "fresh.txt"},
                      SwappedStep{"TeamAreaJoined", 3400, "我的团队协作区/okteam(1)/team5002.txt"}),
    [](const ::testing::TestParamInfo<SwappedStep>& info) { return std::string(info.param.name); });

// The clean-up of stale folder icons after the first turn of a start, when the folder was swapped
// during that turn (its request for the service's stamp held): the folder in its place keeps a
// folder customised as one of the client's team folders (a team folder moved out of the team area
// looks so in the recorded folder).
TEST_F(RootIdentityScenario, TheIconCleanUpLeavesAStandInAlone) {
    syncTwoFiles();
    sync.stop();
    const int earlier = requestsOf({5}, 0);
    sync.failServer(5, {{"delayMs", kHoldMs}, {"count", 1}});
    sync.start();
    ASSERT_TRUE(sync.waitForRequests(5, earlier + 1)) << sync.state().toStdString();
    ASSERT_TRUE(notMounted(sync.root, sync.dir.path() + "aside"));
    ASSERT_TRUE(QDir().mkdir(sync.root + "moved"));
    ASSERT_TRUE(writeFile(sync.root + "moved/desktop.ini",
                          "[.ShellClassInfo]\nIconFile=/opt/tervio/kdshellext.dll\n"));
    ASSERT_TRUE(writeFile(sync.root + "moved/.tervio", "501"));
    const std::string standIn = contentsOf(sync.root);
    expectLostFolderNotice();
    EXPECT_EQ(contentsOf(sync.root), standIn);
    sync.stop();
}

// ---- a folder not recognised at the start, and the recorded one back while the client runs ---

struct RecordedFolderBack {
    const char* name;
    // Applied to the database while the client is stopped (null: the identity stays).
    void (*loseIdentity)(SyncHarness& sync);
};

void PrintTo(const RecordedFolderBack& way, std::ostream* os) {
    *os << way.name;
}

class RecordedFolderBackTest : public RootIdentityScenario,
                               public ::testing::WithParamInterface<RecordedFolderBack> {};

TEST_P(RecordedFolderBackTest, TheSyncGoesOnWithoutARestart) {
    syncTwoFiles();
    sync.stop();
    if (GetParam().loseIdentity) {
        GetParam().loseIdentity(sync);
    }
    // A disk not mounted yet at the start: an empty folder at its mount point.
    const QString aside = sync.dir.path() + "aside";
    ASSERT_TRUE(notMounted(sync.root, aside));
    const qint64 since = lastSeq();
    sync.start();
    expectLostFolderNotice();

    // Mounted later: the recorded folder is back while the client runs.
    ASSERT_TRUE(QDir().rmdir(sync.root.chopped(1)));
    ASSERT_TRUE(QDir().rename(aside, sync.root.chopped(1)));
    sync.create(Side::Server, "while-away.txt", "from another device");
    expectConverged(120000);
    EXPECT_EQ(sync.readLocal("while-away.txt"), QByteArray("from another device"));
    EXPECT_EQ(removesSince(since), 0);
    expectLocalDeleteReachesTheService("docs/b.txt");
    EXPECT_EQ(sync.readServer("a.txt"), QByteArray("alpha"));
    sync.stop();
}

INSTANTIATE_TEST_SUITE_P(Ways, RecordedFolderBackTest,
                         ::testing::Values(RecordedFolderBack{"IdentityKept", nullptr},
                                           RecordedFolderBack{"IdentityRowAbsent", &identityRowDeleted}),
                         [](const ::testing::TestParamInfo<RecordedFolderBack>& info) {
                             return std::string(info.param.name);
                         });

// ---- the sync folder reached through a symbolic link -----------------------------------------

TEST_F(RootIdentityScenario, AFolderReachedThroughALinkSyncsLikeTheFolder) {
    // The settings name a link; the folder itself lies elsewhere.
    const QString real = sync.dir.path() + "real";
    ASSERT_TRUE(QDir().rename(sync.root.chopped(1), real));
    ASSERT_TRUE(QFile::link(real, sync.root.chopped(1)));
    syncTwoFiles();
    EXPECT_TRUE(QFile::exists(real + "/a.txt"));

    expectLocalDeleteReachesTheService("docs/b.txt");
    sync.create(Side::Server, "from-cloud.txt", "cloud");
    expectConverged();
    EXPECT_EQ(sync.readLocal("from-cloud.txt"), QByteArray("cloud"));
    EXPECT_EQ(sync.rootMissingCount(), 0);
    EXPECT_TRUE(QFileInfo(sync.root.chopped(1)).isSymLink());

    // And at the next start.
    sync.stop();
    sync.remove(Side::Local, "a.txt");
    sync.start();
    expectConverged();
    EXPECT_TRUE(sync.readServer("a.txt").isNull());
    EXPECT_EQ(sync.rootMissingCount(), 0);
}

}  // namespace
