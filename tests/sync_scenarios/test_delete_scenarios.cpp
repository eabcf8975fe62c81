// Two-way scenarios around removals: listings that remove everything, kept copies of removed
// files, an edit on one side against a delete on the other, deletes that must stay deleted after a
// failed run, and items replaced by an item of the other kind under the same name.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <algorithm>
#include <utility>
#include <vector>

#include "ScenarioEnv.h"
#include "kdsync/sync/run/TaskProcessor.h"

namespace kdtest {
namespace {

using Files = std::vector<std::pair<QString, QByteArray>>;

// The two-way harness with helpers for removals.
class DeleteScenarioTest : public TwoWayScenario {
protected:
    void createAll(Side side, const Files& files) {
        for (const auto& f : files) {
            sync.create(side, f.first, f.second);
        }
    }
    // Every file is gone from the folder and its content is kept in the cache folder.
    void expectRemovedAndKept(const Files& files) {
        for (const auto& f : files) {
            EXPECT_FALSE(sync.existsLocal(f.first)) << f.first.toStdString();
            EXPECT_EQ(sync.keptCopy(f.first, f.second), f.second) << f.first.toStdString();
        }
    }
    void expectBothSidesHold(const Files& files) {
        for (const auto& f : files) {
            EXPECT_EQ(sync.readLocal(f.first), f.second) << f.first.toStdString();
            EXPECT_EQ(sync.readServer(f.first), f.second) << f.first.toStdString();
        }
    }
    // |count| files "stays/<i>.txt", which a test leaves alone.
    static Files stayingFiles(int count) {
        Files files;
        for (int i = 0; i < count; ++i) {
            files.push_back(
                {QStringLiteral("stays/%1.txt").arg(i), QByteArray("stays ") + QByteArray::number(i)});
        }
        return files;
    }
    // |first| and |second| written here and synced; the engine is stopped after.
    void syncFromHere(const Files& first, const Files& second) {
        createAll(Side::Local, first);
        createAll(Side::Local, second);
        sync.start();
        expectConverged();
        sync.stop();
    }
    // The next listing of the space comes back well formed and empty, once.
    void nextListingIsEmpty() {
        sync.cloud.addFault({{"command", 1}, {"body", "{\"dirs\":[],\"files\":[]}"}, {"count", 1}});
    }
    // The next start lists the server instead of using the stored tree.
    void forgetServerStamp() { ASSERT_EQ(sync.db().saveSpaceTimestamp(SyncHarness::kUser, -1), 0); }
    bool waitUntilRemoved(const QString& rel) {
        return QTest::qWaitFor([&]() { return !sync.existsLocal(rel); }, 300000);
    }
    bool waitForError() {
        return QTest::qWaitFor([this]() { return !sync.errors().isEmpty(); }, 300000);
    }
    // The change stamp of the personal space on devcloud now.
    qint64 spaceStamp() {
        return sync.cloud
            .control("GET", QStringLiteral("/_control/model/space?id=%1").arg(SyncHarness::kUser))
            .object()
            .value("stamp")
            .toVariant()
            .toLongLong();
    }
    // The engine's next look at the server's stamp answers |stamp|: it takes the server for
    // unchanged once, and the local pass runs before the server's changes are seen.
    void firstStampLookSees(qint64 stamp) {
        sync.cloud.addFault(
            {{"command", 5}, {"body", QStringLiteral("{\"modifiedTime\":%1}").arg(stamp)}, {"count", 1}});
    }
};

QByteArray pattern(int size, char seed) {
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i) {
        data[i] = char(seed + i * 13 + i / 509);
    }
    return data;
}

const Files& spaceFiles() {
    static const Files files = {
        {"a.txt", "alpha"},
        {"docs/b.txt", "beta"},
        {"docs/deep/c.bin", pattern(300 * 1024, 5)},
        {"docs/deep/archive.tar.gz", "packed"},
        {"noext", "no extension"},
        {"empty.txt", ""},
    };
    return files;
}

TEST_F(DeleteScenarioTest, EmptyListingRemovesEverythingIntoKeptCopiesThatComeBackWithoutTransfer) {
    createAll(Side::Server, spaceFiles());
    sync.start();
    expectConverged();

    // A change on the server makes the engine list the space; that listing is well formed and
    // empty. It is carried out, and every removed file is kept.
    nextListingIsEmpty();
    sync.create(Side::Server, "trigger.txt", "t");
    ASSERT_TRUE(waitUntilRemoved("a.txt"));
    ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    expectRemovedAndKept(spaceFiles());
    EXPECT_FALSE(sync.existsLocal("docs/"));
    // The removal was not sent back: the service still holds everything.
    for (const auto& f : spaceFiles()) {
        EXPECT_EQ(sync.readServer(f.first), f.second) << f.first.toStdString();
    }

    // The listing is whole again: the files come back from their kept copies; only the two new
    // files travel.
    const qint64 before = sync.downloadedBytes();
    sync.create(Side::Server, "trigger2.txt", "uu");
    expectConverged();
    expectBothSidesHold(spaceFiles());
    EXPECT_EQ(sync.downloadedBytes() - before, 3);
}

TEST_F(DeleteScenarioTest, KeptCopiesSurviveARestartWhileDownloadLeftoversGo) {
    createAll(Side::Local, spaceFiles());
    sync.start();
    expectConverged();
    sync.stop();

    forgetServerStamp();
    nextListingIsEmpty();
    sync.start();
    ASSERT_TRUE(waitUntilRemoved("a.txt"));
    ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    expectRemovedAndKept(spaceFiles());
    sync.stop();

    // A start with nothing left to resume empties the cache folder of unfinished downloads, but
    // the kept copies are the user's files.
    const QString leftover = ".tervio.cache/0123456789abcdef0123456789abcdef";
    const QString strayFolder = ".tervio.cache/partial/";
    sync.create(Side::Local, leftover, "half a download");
    sync.create(Side::Local, strayFolder + "x", "x");
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    EXPECT_FALSE(sync.existsLocal(leftover));
    EXPECT_FALSE(sync.existsLocal(strayFolder));
    expectRemovedAndKept(spaceFiles());
    sync.stop();

    // The whole listing again, after one more restart: the files come back from the kept copies.
    forgetServerStamp();
    const qint64 before = sync.downloadedBytes();
    sync.start();
    expectConverged();
    expectBothSidesHold(spaceFiles());
    EXPECT_EQ(sync.downloadedBytes(), before);
}

TEST_F(DeleteScenarioTest, LargeRemovalOnTheServerKeepsEveryFile) {
    Files removed;
    Files staying;
    for (int folder = 0; folder < 6; ++folder) {
        for (int i = 0; i < 8; ++i) {
            const QString rel = QStringLiteral("f%1/doc%2.txt").arg(folder).arg(i);
            const QByteArray data = QStringLiteral("content of %1").arg(rel).toUtf8();
            (folder == 0 ? staying : removed).push_back({rel, data});
        }
    }
    for (int i = 0; i < 10; ++i) {
        const QString rel = QStringLiteral("top%1.txt").arg(i);
        (i < 2 ? staying : removed).push_back({rel, pattern(1000 + i, char(i))});
    }
    createAll(Side::Server, removed);
    createAll(Side::Server, staying);
    sync.start();
    expectConverged();

    for (int folder = 1; folder < 6; ++folder) {
        sync.remove(Side::Server, QStringLiteral("f%1/").arg(folder));
    }
    for (int i = 2; i < 10; ++i) {
        sync.remove(Side::Server, QStringLiteral("top%1.txt").arg(i));
    }
    // The service tells of its later removes with its next push, which may come after the client
    // has gone idle over the earlier ones: the test waits until every remove has arrived here.
    ASSERT_TRUE(QTest::qWaitFor(
        [&]() {
            return std::none_of(removed.begin(), removed.end(),
                                [&](const auto& f) { return sync.existsLocal(f.first); });
        },
        300000))
        << sync.state().toStdString();
    expectConverged();
    expectRemovedAndKept(removed);
    expectBothSidesHold(staying);
}

TEST_F(DeleteScenarioTest, AnEditWinsOverADeleteOnTheOtherSide) {
    sync.create(Side::Local, "mine.txt", "first version");
    sync.create(Side::Local, "theirs.txt", "first version");
    sync.create(Side::Local, "docs/inside.txt", "first version");
    sync.start();
    expectConverged();

    // While the client is off: an edit here and a delete there, and the reverse; a folder is
    // removed on the server while a file in it is edited here.
    sync.stop();
    sync.overwrite(Side::Local, "mine.txt", "edited here, deleted on the server");
    sync.remove(Side::Server, "mine.txt");
    sync.overwrite(Side::Server, "theirs.txt", "edited on the server, deleted here");
    sync.remove(Side::Local, "theirs.txt");
    sync.overwrite(Side::Local, "docs/inside.txt", "edited here, folder deleted on the server");
    sync.remove(Side::Server, "docs/");
    sync.start();
    // The folder's removal waits in the to-do queue until its next retry finds the folder in use.
    ASSERT_TRUE(sync.runUntilIdleWithRetries()) << sync.state().toStdString();
    EXPECT_EQ(sync.differences(), QStringList());
    expectBothSidesHold({{"mine.txt", "edited here, deleted on the server"},
                         {"theirs.txt", "edited on the server, deleted here"},
                         {"docs/inside.txt", "edited here, folder deleted on the server"}});
}

TEST_F(DeleteScenarioTest, ProgramsWorkFilesKeepAFolderRemovedOnTheService) {
    const Files synced = {{"lectures/notes.txt", "synced notes"}, {"lectures/week1.txt", "synced"}};
    createAll(Side::Local, synced);
    sync.start();
    expectConverged();
    // A browser's download under way and an editor's swap file: the client never syncs them.
    const Files work = {{"lectures/lecture.mp4.part", pattern(512 * 1024, 3)},
                        {"lectures/.notes.txt.swp", "vim's swap"},
                        {"lectures/.~lock.plan.odt#", "office lock"}};
    createAll(Side::Local, work);
    sync.remove(Side::Server, "lectures/");
    ASSERT_TRUE(waitUntilRemoved("lectures/notes.txt")) << sync.state().toStdString();
    // The folder's removal waits for the work files to go.
    ASSERT_TRUE(sync.runUntilSettled()) << sync.state().toStdString();
    EXPECT_EQ(sync.waitingCount(), 1);
    // The synced files went into kept copies; the work files stay where their programs left them,
    // in a folder that is not made again on the service.
    expectRemovedAndKept(synced);
    for (const auto& f : work) {
        EXPECT_EQ(sync.readLocal(f.first), f.second) << f.first.toStdString();
        EXPECT_TRUE(sync.readServer(f.first).isNull()) << f.first.toStdString();
    }
    sync.create(Side::Local, "later.txt", "a later change");
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !sync.readServer("later.txt").isNull(); }, 300000));
    ASSERT_TRUE(sync.runUntilSettled()) << sync.state().toStdString();
    EXPECT_EQ(sync.readServer("later.txt"), QByteArray("a later change"));
    EXPECT_FALSE(sync.cloud.spaceTree(SyncHarness::kUser).folders.contains("lectures/"));

    // Once the programs are done with their work files, the folder goes.
    for (const auto& f : work) {
        sync.remove(Side::Local, f.first);
    }
    ASSERT_TRUE(sync.runUntilIdleWithRetries()) << sync.state().toStdString();
    EXPECT_FALSE(sync.existsLocal("lectures/"));
    EXPECT_EQ(sync.waitingCount(), 0);
    EXPECT_EQ(sync.differences(), QStringList());
}

TEST_F(DeleteScenarioTest, LocalDeletesStayDeletedAfterAFailedRun) {
    sync.create(Side::Local, "gone.txt", "gone");
    sync.create(Side::Local, "old/gone2.txt", "gone too");
    sync.create(Side::Local, "keep.txt", "keep");
    sync.start();
    expectConverged();

    // The deletes reach the service; the upload that follows them fails.
    sync.cloud.addFault({{"command", 300}, {"status", 500}, {"count", -1}});
    sync.remove(Side::Local, "gone.txt");
    sync.remove(Side::Local, "old/");
    sync.overwrite(Side::Local, "keep.txt", "keep, edited");
    ASSERT_TRUE(waitForError()) << sync.state().toStdString();
    ASSERT_TRUE(QTest::qWaitFor(
        [this]() {
            return sync.readServer("gone.txt").isNull() && sync.readServer("old/gone2.txt").isNull();
        },
        300000));

    sync.cloud.control("DELETE", "/_control/faults");
    expectConverged();
    EXPECT_FALSE(sync.existsLocal("gone.txt"));
    EXPECT_FALSE(sync.existsLocal("old/"));
    expectBothSidesHold({{"keep.txt", "keep, edited"}});
}

TEST_F(DeleteScenarioTest, ALocalDeleteWhoseReplyIsCutStaysDeleted) {
    sync.create(Side::Local, "gone.txt", "gone");
    sync.create(Side::Local, "keep.txt", "keep");
    sync.start();
    expectConverged();

    // The service removes the file, but the connection drops before the client reads the answer.
    sync.cloud.addFault({{"command", 700}, {"cutAfter", 3}, {"count", 1}});
    sync.remove(Side::Local, "gone.txt");
    ASSERT_TRUE(waitForError()) << sync.state().toStdString();
    expectConverged();
    EXPECT_FALSE(sync.existsLocal("gone.txt"));
    EXPECT_TRUE(sync.readServer("gone.txt").isNull());
    expectBothSidesHold({{"keep.txt", "keep"}});
}

TEST_F(DeleteScenarioTest, ServerDeletesStayDeletedAfterAFailedAndRestartedRun) {
    sync.create(Side::Server, "gone.txt", "gone");
    sync.create(Side::Server, "old/gone2.txt", "gone too");
    sync.create(Side::Server, "keep.txt", "keep");
    sync.start();
    expectConverged();

    // The removals are carried out here; the download that comes with them fails.
    sync.cloud.addFault({{"command", 1200}, {"status", 500}, {"count", -1}});
    sync.remove(Side::Server, "gone.txt");
    sync.remove(Side::Server, "old/");
    sync.overwrite(Side::Server, "keep.txt", "keep, edited elsewhere");
    ASSERT_TRUE(waitForError()) << sync.state().toStdString();
    ASSERT_TRUE(waitUntilRemoved("gone.txt"));
    ASSERT_TRUE(waitUntilRemoved("old/"));

    // The client is stopped and started again before anything else succeeds (between two
    // attempts, so that no transfer is cut).
    ASSERT_TRUE(QTest::qWaitFor([this]() { return sync.processor().isIdle(); }, 600000));
    sync.stop();
    sync.cloud.control("DELETE", "/_control/faults");
    sync.start();
    expectConverged();
    EXPECT_TRUE(sync.readServer("gone.txt").isNull());
    EXPECT_TRUE(sync.readServer("old/gone2.txt").isNull());
    expectRemovedAndKept({{"gone.txt", "gone"}, {"old/gone2.txt", "gone too"}});
    expectBothSidesHold({{"keep.txt", "keep, edited elsewhere"}});
}

// A folder removed here while another client adds to it or changes a file in it on the service,
// before this client has seen that: what this client never had stays on the service and comes
// back here in the folder made again; what it had, unchanged there, goes on both sides.
TEST_F(DeleteScenarioTest, AFolderRemovedHereKeepsWhatTheServiceGotMeanwhile) {
    struct Row {
        const char* folder;
        const char* serverPath;  // added or changed on the service, "" for none
        const char* content;
    };
    const std::vector<Row> rows = {
        {"added/", "added/new.txt", "added on another computer"},
        {"deeper/", "deeper/sub/new.txt", "added below on another computer"},
        {"changed/", "changed/old.txt", "changed on another computer"},
        {"plain/", "", ""},
    };
    const QStringList recorded = {"old.txt", "other.txt", "sub/deep.txt"};
    for (const Row& row : rows) {
        for (const QString& rel : recorded) {
            sync.create(Side::Local, row.folder + rel, (row.folder + rel).toUtf8());
        }
    }
    // Enough beside them that the removals are an ordinary delete, not one that is held.
    Files staying;
    for (int i = 0; i < 4; ++i) {
        staying.push_back(
            {QStringLiteral("stays/%1.txt").arg(i), QByteArray("stays ") + QByteArray::number(i)});
    }
    createAll(Side::Local, staying);
    sync.start();
    expectConverged();
    sync.stop();

    const qint64 stamp = spaceStamp();
    for (const Row& row : rows) {
        if (*row.serverPath) {
            sync.overwrite(Side::Server, row.serverPath, row.content);
        }
        sync.remove(Side::Local, row.folder);
    }
    // The first look at the server still sees the old stamp: the local removals go out first.
    firstStampLookSees(stamp);
    sync.start();
    for (const Row& row : rows) {
        if (*row.serverPath) {
            // Back here, or lost on the service.
            ASSERT_TRUE(QTest::qWaitFor(
                [&]() {
                    return sync.existsLocal(row.serverPath) || sync.readServer(row.serverPath).isNull();
                },
                300000))
                << row.serverPath;
        }
    }
    expectConverged();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder);
        if (*row.serverPath) {
            expectBothSidesHold({{row.serverPath, row.content}});
        } else {
            EXPECT_FALSE(sync.existsLocal(row.folder));
            EXPECT_TRUE(sync.readServer(QString(row.folder) + "old.txt").isNull());
        }
        for (const QString& rel : recorded) {
            if (row.folder + rel != row.serverPath) {
                EXPECT_FALSE(sync.existsLocal(row.folder + rel)) << rel.toStdString();
                EXPECT_TRUE(sync.readServer(row.folder + rel).isNull()) << rel.toStdString();
            }
        }
    }
    expectBothSidesHold(staying);
}

// Fifty folders removed here in one pass while another client adds a file to one of them: the
// space is listed a few times for all of them, not once for each folder, and the new file stays on
// the service and comes back here in its folder made again. A listing older than its reuse allows
// (a remove answered slowly) is read again: a file added meanwhile stays too.
TEST_F(DeleteScenarioTest, RemovingManyFoldersListsTheSpaceAFewTimes) {
    Files removed;
    for (int i = 0; i < 50; ++i) {
        removed.push_back(
            {QStringLiteral("g%1/a.txt").arg(i), QByteArray("folder ") + QByteArray::number(i)});
    }
    const Files staying = stayingFiles(20);
    syncFromHere(removed, staying);

    const qint64 stamp = spaceStamp();
    const Files added = {{"g25/new.txt", "added on another computer"}};
    createAll(Side::Server, added);
    for (int i = 0; i < 50; ++i) {
        sync.remove(Side::Local, QStringLiteral("g%1/").arg(i));
    }
    // The first look at the server still sees the old stamp: the local removals go out first.
    firstStampLookSees(stamp);
    const qint64 since = lastRequestSeq(sync.cloud);
    const int folderRequests = requestCount(sync.cloud, 10, 0);
    // The third folder remove is answered late.
    sync.cloud.addFault({{"command", 10}, {"after", 2}, {"count", 1}, {"delayMs", 2500}});
    sync.start();
    ASSERT_TRUE(sync.waitForRequests(10, folderRequests + 3));
    const Files late = {{"g30/late.txt", "added while a remove was answered"}};
    createAll(Side::Server, late);
    expectConverged();
    EXPECT_LT(requestCount(sync.cloud, 1, since), 10);
    expectBothSidesHold(added);
    expectBothSidesHold(late);
    expectBothSidesHold(staying);
    for (const auto& f : removed) {
        EXPECT_FALSE(sync.existsLocal(f.first)) << f.first.toStdString();
        EXPECT_TRUE(sync.readServer(f.first).isNull()) << f.first.toStdString();
    }
}

// Folders removed here in one pass are each read on the service alone, level by level, right
// before their remove, and the space is never listed for them: removes answered slowly (each
// slower than a listing of the whole space would serve) read no listing again.
TEST_F(DeleteScenarioTest, FolderRemovesReadTheirFoldersAloneNotTheWholeSpace) {
    constexpr int kFolders = 8;
    Files removed;
    for (int i = 0; i < kFolders; ++i) {
        removed.push_back({QStringLiteral("r%1/a.txt").arg(i), QByteArray("top ") + QByteArray::number(i)});
        removed.push_back(
            {QStringLiteral("r%1/sub/b.txt").arg(i), QByteArray("below ") + QByteArray::number(i)});
    }
    const Files staying = stayingFiles(3 * kFolders);  // most of the space: no mass removal
    syncFromHere(removed, staying);

    for (int i = 0; i < kFolders; ++i) {
        sync.remove(Side::Local, QStringLiteral("r%1/").arg(i));
    }
    const qint64 since = lastRequestSeq(sync.cloud);
    sync.cloud.addFault({{"command", 10}, {"count", -1}, {"delayMs", 1100}});
    sync.start();
    expectConverged();
    expectBothSidesHold(staying);
    for (const auto& f : removed) {
        EXPECT_TRUE(sync.readServer(f.first).isNull()) << f.first.toStdString();
    }
    // From the first folder remove to the last: which listings went out.
    std::vector<int> commands;
    for (const QJsonValue& v : sync.cloud.requests(since)) {
        commands.push_back(v.toObject().value("command").toInt());
    }
    ASSERT_EQ(std::count(commands.begin(), commands.end(), 10), kFolders);
    const auto first = std::find(commands.begin(), commands.end(), 10);
    const auto last = std::find(commands.rbegin(), commands.rend(), 10).base();
    EXPECT_EQ(std::count(first, last, 1), 0) << "listings of the whole space while the folders were removed";
    EXPECT_EQ(std::count(commands.begin(), last, 50), 2 * kFolders)
        << "each folder and its subfolder read once";
}

// A file replaced by a folder of the same name and a folder replaced by a file, on either side;
// first while the client is off, then back again while it runs.
TEST_F(DeleteScenarioTest, FileAndFolderReplaceEachOtherOnEitherSide) {
    sync.create(Side::Local, "lf", "local file");
    sync.create(Side::Local, "ld/in.txt", "in a local folder");
    sync.create(Side::Local, "sf", "server file");
    sync.create(Side::Local, "sd/in.txt", "in a server folder");
    sync.start();
    expectConverged();

    struct Row {
        Side side;
        QString name;
        bool toFolder;
    };
    const std::vector<Row> rows = {
        {Side::Local, "lf", true},
        {Side::Local, "ld", false},
        {Side::Server, "sf", true},
        {Side::Server, "sd", false},
    };
    auto replace = [this](const Row& row, bool toFolder, int round) {
        const QByteArray data = QStringLiteral("%1 round %2").arg(row.name).arg(round).toUtf8();
        sync.remove(row.side, toFolder ? row.name : row.name + "/");
        sync.create(row.side, toFolder ? row.name + "/new.txt" : row.name, data);
    };
    auto expectReplaced = [this](const Row& row, bool toFolder, int round) {
        SCOPED_TRACE(row.name.toStdString());
        const QByteArray data = QStringLiteral("%1 round %2").arg(row.name).arg(round).toUtf8();
        expectBothSidesHold({{toFolder ? row.name + "/new.txt" : row.name, data}});
        EXPECT_EQ(QFileInfo(sync.root + row.name).isDir(), toFolder);
    };

    sync.stop();
    for (const Row& row : rows) {
        replace(row, row.toFolder, 1);
    }
    sync.start();
    expectConverged();
    for (const Row& row : rows) {
        expectReplaced(row, row.toFolder, 1);
    }
    // What the server replaced is kept here.
    EXPECT_EQ(sync.keptCopy("sf", "server file"), QByteArray("server file"));
    EXPECT_EQ(sync.keptCopy("sd/in.txt", "in a server folder"), QByteArray("in a server folder"));

    for (const Row& row : rows) {
        replace(row, !row.toFolder, 2);
    }
    expectConverged();
    for (const Row& row : rows) {
        expectReplaced(row, !row.toFolder, 2);
    }
}

// A local change sent for the version of the last sync while another client has made a newer
// one: the service refuses it, and the newer content is neither removed nor lost.
struct StaleCase {
    const char* name;
    enum { Delete, Rename, Move } op;
    const char* localPath;  // where the file is locally in the end; "" when deleted
};

class StaleChangeTest : public DeleteScenarioTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleChangeTest, ANewerVersionOnTheServerIsKept) {
    const StaleCase& c = GetParam();
    sync.create(Side::Local, "shared.txt", "base");
    sync.create(Side::Local, "docs/keep.txt", "keep");
    sync.start();
    expectConverged();
    sync.stop();

    const qint64 stamp = spaceStamp();
    sync.overwrite(Side::Server, "shared.txt", "edited on another computer");
    if (c.op == StaleCase::Delete) {
        sync.remove(Side::Local, "shared.txt");
    } else if (c.op == StaleCase::Rename) {
        sync.rename(Side::Local, "shared.txt", "renamed.txt");
    } else {
        sync.move(Side::Local, "shared.txt", "docs/");
    }
    // The first look at the server still sees the old stamp: the local change goes out first,
    // for the old version.
    firstStampLookSees(stamp);
    sync.useQuickClock();
    sync.start();
    // The newer version comes down with the server pass that the service's notice of the change
    // brings about (for a move or a rename, the notice of the client's own change): the loop may
    // well pass a few idle turns before that notice arrives.
    const QString path = QString::fromLatin1(c.localPath);
    EXPECT_TRUE(QTest::qWaitFor(
        [&]() { return sync.readLocal(path) == QByteArray("edited on another computer"); }, 300000))
        << sync.state().toStdString();
    expectConverged();
    EXPECT_FALSE(sync.errors().contains(KD_API_SERVER_EXCEPTION)) << sync.state().toStdString();
    EXPECT_EQ(sync.readServer(path), QByteArray("edited on another computer"));
    EXPECT_EQ(sync.readLocal(path), QByteArray("edited on another computer"));
    if (path != "shared.txt") {
        EXPECT_FALSE(sync.existsLocal("shared.txt"));
    }
    expectBothSidesHold({{"docs/keep.txt", "keep"}});
}

INSTANTIATE_TEST_SUITE_P(Ops, StaleChangeTest,
                         ::testing::Values(StaleCase{"Delete", StaleCase::Delete, "shared.txt"},
                                           StaleCase{"Rename", StaleCase::Rename, "renamed.txt"},
                                           StaleCase{"Move", StaleCase::Move, "docs/shared.txt"}),
                         [](const ::testing::TestParamInfo<StaleCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kdtest
