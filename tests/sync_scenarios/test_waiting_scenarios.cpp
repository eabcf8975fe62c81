// Items that cannot be synced now, through the whole engine: each waits, reported, and is tried
// again later, while the rest of the sync goes on in both directions; once its cause is gone it
// syncs like any other. And the changes that used to end that way: names swapped through a free
// name, a local delete that failed, a download that does not fit on the disk, a conflict on a long
// name.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include "ScenarioEnv.h"
#include "kdsync/sync/run/TaskProcessor.h"

namespace kdtest {
namespace {

class WaitingScenario : public TwoWayScenario {
protected:
    void SetUp() override {
        TwoWayScenario::SetUp();
        // The error handling's pauses are cut short; a retry of what waits is made due with
        // skipAhead.
        sync.useQuickClock();
    }
    void start() {
        sync.start();
        shown.watch(sync);
    }
    // All synced but for the items that wait.
    void expectSettled() {
        ASSERT_TRUE(sync.runUntilSettled())
            << sync.state().toStdString() << "; " << lines(sync.differences());
    }
    void expectConvergedWithRetries() {
        ASSERT_TRUE(sync.runUntilIdleWithRetries())
            << sync.state().toStdString() << "; " << lines(sync.differences());
        const QStringList differences = sync.differences();
        EXPECT_TRUE(differences.isEmpty()) << lines(differences);
    }
    QStringList localFiles() const { return syncFolderFiles(sync.root); }
    QStringList serverFiles() {
        QStringList out;
        for (const auto& f : sync.cloud.spaceTree(SyncHarness::kUser).files) {
            out << f.first;
        }
        out.sort();
        return out;
    }
    // The id of the file |rel| on devcloud; 0 when there is none.
    qint64 serverFileId(const QString& rel) {
        const auto tree = sync.cloud.spaceTree(SyncHarness::kUser);
        const auto found = tree.files.find(rel);
        return found == tree.files.end() ? 0 : found->second.id;
    }

    ShownBalloons shown;
};

// ---- names swapped through a free name ---------------------------------------------------------

struct Swap {
    const char* name;
    QString first;   // a file, or a folder ending in '/'
    QString second;  // the same
};

void PrintTo(const Swap& c, std::ostream* os) {
    *os << c.name;
}

class SwappedNamesTest : public WaitingScenario, public ::testing::WithParamInterface<Swap> {
protected:
    // Makes |rel| (a folder holding a file of |tag|, or a file of |tag|) on this side.
    // Makes |rel| (a folder holding a file, or a file) with content of its own (and size).
    void make(const QString& rel, const QByteArray& tag) {
        if (rel.endsWith('/')) {
            sync.create(Side::Local, rel + "inner.txt", "inside " + tag);
        } else {
            sync.create(Side::Local, rel, "file " + tag);
        }
    }
    static QString leaf(const QString& rel) { return QFileInfo(bare(rel)).fileName(); }
    static QString parentOf(const QString& rel) {
        const QString path = bare(rel);
        return path.left(path.lastIndexOf('/') + 1);
    }
    static QString bare(const QString& rel) { return rel.endsWith('/') ? rel.chopped(1) : rel; }
};

// `mv a t; mv b a; mv t b`: the service gets the swap through a free name of its own, whatever the
// order the pass found the renames in, and each item keeps its identity on the service.
TEST_P(SwappedNamesTest, SwapConvergesAndUnrelatedChangesGoUp) {
    const Swap& c = GetParam();
    make(c.first, "one");
    make(c.second, "two, the other");
    sync.create(Side::Local, "plain.txt", "plain");
    start();
    expectConverged();
    const QString firstFile = c.first.endsWith('/') ? c.first + "inner.txt" : c.first;
    const qint64 firstId = serverFileId(firstFile);
    ASSERT_NE(firstId, 0);

    sync.stop();
    sync.rename(Side::Local, bare(c.first), "swap-tmp");
    sync.rename(Side::Local, bare(c.second), leaf(c.first));
    sync.rename(Side::Local, parentOf(c.first) + "swap-tmp", leaf(c.second));
    sync.create(Side::Local, "unrelated.txt", "an unrelated new file");
    sync.overwrite(Side::Local, "plain.txt", "plain, edited");
    start();
    expectConverged(120000);
    // Nothing was refused on the way: nothing waited.
    EXPECT_EQ(shown.all(), QStringList());
    EXPECT_EQ(sync.errors(), QList<int>());
    // Each name now holds the other's content, on both sides.
    const QString secondAtFirst = c.second.endsWith('/') ? bare(c.first) + "/inner.txt" : bare(c.first);
    const QString firstAtSecond = c.first.endsWith('/') ? bare(c.second) + "/inner.txt" : bare(c.second);
    const QByteArray one = c.first.endsWith('/') ? "inside one" : "file one";
    const QByteArray two = c.second.endsWith('/') ? "inside two, the other" : "file two, the other";
    EXPECT_EQ(sync.readServer(secondAtFirst), two);
    EXPECT_EQ(sync.readServer(firstAtSecond), one);
    EXPECT_EQ(sync.readServer("unrelated.txt"), QByteArray("an unrelated new file"));
    EXPECT_EQ(sync.readServer("plain.txt"), QByteArray("plain, edited"));
    EXPECT_FALSE(serverFiles().join(',').contains("swap-tmp")) << serverFiles().join(',').toStdString();
    if (c.first.endsWith('/') != c.second.endsWith('/')) {
        // A file and a folder: each moved, nothing uploaded again. (Two folders that swapped names
        // are both still there by name: their files' contents changed.)
        EXPECT_EQ(serverFileId(firstAtSecond), firstId);
    }
}

INSTANTIATE_TEST_SUITE_P(Waiting, SwappedNamesTest,
                         ::testing::Values(Swap{"FileAndFolder", "x", "d/"}, Swap{"TwoFolders", "a/", "b/"},
                                           Swap{"FolderInsideAndFile", "docs/x.txt", "docs/d/"}),
                         [](const ::testing::TestParamInfo<Swap>& info) {
                             return std::string(info.param.name);
                         });

// ---- an item the service keeps refusing ------------------------------------------------------------

// The service refuses every change of folders for a while: the folder's rename waits, reported
// once, and is tried again later; meanwhile files go up and down, and the engine says all synced
// but for that one item instead of syncing for ever.
TEST_F(WaitingScenario, RefusedItemWaitsWhileTheRestSyncsBothWays) {
    sync.create(Side::Local, "folder/inner.txt", "inner");
    sync.create(Side::Local, "top.txt", "top");
    start();
    expectConverged();

    sync.failServer(10, {{"e", "1"}});
    sync.rename(Side::Local, "folder", "renamed");
    sync.create(Side::Local, "new.txt", "new here");
    sync.overwrite(Side::Local, "top.txt", "top, edited here");
    sync.create(Side::Server, "theirs.txt", "from another device");
    expectSettled();
    EXPECT_EQ(sync.waitingCount(), 1) << sync.state().toStdString();
    EXPECT_EQ(sync.readServer("new.txt"), QByteArray("new here"));
    EXPECT_EQ(sync.readServer("top.txt"), QByteArray("top, edited here"));
    EXPECT_EQ(sync.readLocal("theirs.txt"), QByteArray("from another device"));
    EXPECT_EQ(sync.readServer("folder/inner.txt"), QByteArray("inner"));
    EXPECT_EQ(shown.all().filter(QStringLiteral("renamed")).size(), 1) << lines(shown.all());

    // Tried again a minute later (an error of the service in general says nothing of the item, so
    // its wait does not grow): still refused, reported no more.
    const int refusals = requestCount(sync.cloud, 10, 0);
    sync.skipAhead(TaskProcessor::kTodoRetryIntervalMs + 1000);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return requestCount(sync.cloud, 10, 0) > refusals; }, 300000))
        << sync.state().toStdString();
    expectSettled();
    EXPECT_EQ(sync.waitingCount(), 1);
    EXPECT_EQ(shown.all().filter(QStringLiteral("renamed")).size(), 1);

    sync.clearServerFaults();
    expectConvergedWithRetries();
    EXPECT_EQ(sync.readServer("renamed/inner.txt"), QByteArray("inner"));
}

// ---- a local delete that failed -----------------------------------------------------------------------

// The service removes a file while its folder cannot be written here: the removal waits, and is
// done once the folder is writable again, the engine running on or started again meanwhile; the file
// is never uploaded again, and another device's rename in that folder is carried out whole.
class FailedDeleteTest : public WaitingScenario, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedDeleteTest, LocalDeleteIsDoneOnceTheFolderIsWritable) {
    const bool restart = GetParam();
    sync.create(Side::Local, "inbox/f001.txt", "one");
    sync.create(Side::Local, "inbox/f002.txt", "two");
    sync.create(Side::Local, "inbox/f003.txt", "three");
    start();
    expectConverged();

    if (!sync.makeReadOnly("inbox")) {
        GTEST_SKIP() << "this machine cannot make a folder read-only";
    }
    sync.remove(Side::Server, "inbox/f001.txt");
    sync.rename(Side::Server, "inbox/f003.txt", "f003r.txt");
    sync.create(Side::Local, "elsewhere.txt", "a change elsewhere");
    expectSettled();
    EXPECT_TRUE(sync.existsLocal("inbox/f001.txt"));
    EXPECT_EQ(sync.readServer("elsewhere.txt"), QByteArray("a change elsewhere"));
    EXPECT_GT(sync.waitingCount(), 0);
    if (restart) {
        sync.endAsAtExit();
        start();
        expectSettled();
    }

    sync.makeWritable("inbox");
    expectConvergedWithRetries();
    EXPECT_FALSE(sync.existsLocal("inbox/f001.txt"));
    EXPECT_FALSE(sync.existsLocal("inbox/f003.txt"));
    EXPECT_EQ(sync.readLocal("inbox/f003r.txt"), QByteArray("three"));
    EXPECT_EQ(sync.keptCopy("inbox/f001.txt", "one"), QByteArray("one"));
    EXPECT_EQ(serverFiles(), (QStringList{"elsewhere.txt", "inbox/f002.txt", "inbox/f003r.txt"}));

    // Nothing comes back with the next start either.
    sync.endAsAtExit();
    start();
    expectConverged();
    EXPECT_EQ(serverFiles(), (QStringList{"elsewhere.txt", "inbox/f002.txt", "inbox/f003r.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Waiting, FailedDeleteTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "StartedAgain" : "RunningOn");
                         });

// ---- a download that does not fit on the disk --------------------------------------------------------

// Another device adds a file larger than the free space: it waits, reported, while the user's edit
// and new file go up and a smaller file from the service that fits comes down; after a start too.
// Once there is room it comes down as well.
class TooBigDownloadTest : public WaitingScenario, public ::testing::WithParamInterface<bool> {};

TEST_P(TooBigDownloadTest, FileThatDoesNotFitWaitsAndEverythingElseSyncs) {
    const bool restart = GetParam();
    const QByteArray big = patterned(3 * 1024 * 1024 + 7, 1);
    const QByteArray fits = patterned(600 * 1024, 2);
    sync.create(Side::Local, "notes.txt", "notes");
    start();
    expectConverged();

    sync.setFreeBytes(1024 * 1024);
    sync.create(Side::Server, "video.mp4", big);
    // Its report comes right after its wait is counted: waited for too, or a start that follows
    // at once would end the client before it.
    ASSERT_TRUE(QTest::qWaitFor(
        [this]() {
            return sync.waitingCount() > 0 && !shown.all().filter(QStringLiteral("video.mp4")).isEmpty();
        },
        300000))
        << sync.state().toStdString();
    if (restart) {
        sync.endAsAtExit();
        start();
    }
    sync.overwrite(Side::Local, "notes.txt", "notes, edited here");
    sync.create(Side::Local, "new.txt", "new here");
    sync.create(Side::Server, "fits.bin", fits);
    sync.create(Side::Server, "small.txt", "small, from another device");
    expectSettled();
    EXPECT_EQ(sync.readServer("notes.txt"), QByteArray("notes, edited here"));
    EXPECT_EQ(sync.readServer("new.txt"), QByteArray("new here"));
    EXPECT_EQ(sync.readLocal("small.txt"), QByteArray("small, from another device"));
    EXPECT_EQ(sync.readLocal("fits.bin"), fits);
    EXPECT_FALSE(sync.existsLocal("video.mp4"));
    EXPECT_EQ(sync.waitingCount(), 1);
    // Reported once, and once more by the next start.
    EXPECT_EQ(shown.all().filter(QStringLiteral("video.mp4")).size(), restart ? 2 : 1) << lines(shown.all());

    sync.setFreeBytes(qint64(1) << 40);
    expectConvergedWithRetries();
    EXPECT_EQ(sync.readLocal("video.mp4"), big);
}

INSTANTIATE_TEST_SUITE_P(Waiting, TooBigDownloadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "StartedAgain" : "RunningOn");
                         });

// ---- an item that cannot be read -------------------------------------------------------------------

// A synced file replaced here by a FIFO, or one that cannot be read: reported, and the engine says
// all synced but for it instead of syncing for ever; the service keeps the file as it was, and the
// rest goes on. Once it is a file that can be read again, it syncs.
struct Unreadable {
    const char* name;
    bool fifo;  // else the file's content cannot be read
};

void PrintTo(const Unreadable& c, std::ostream* os) {
    *os << c.name;
}

class UnreadableItemTest : public WaitingScenario, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(UnreadableItemTest, ReportedAndTheRestSettles) {
    const Unreadable& c = GetParam();
    sync.create(Side::Local, "item.txt", "as synced");
    start();
    expectConverged();

    if (c.fifo) {
        sync.remove(Side::Local, "item.txt");
        ASSERT_EQ(::mkfifo(QFile::encodeName(sync.root + "item.txt").constData(), 0600), 0);
    } else {
        sync.overwrite(Side::Local, "item.txt", "changed, cannot be read");
        sync.failContentReads("item.txt");
    }
    sync.create(Side::Local, "other.txt", "another change");
    expectSettled();
    EXPECT_EQ(sync.readServer("other.txt"), QByteArray("another change"));
    EXPECT_EQ(sync.readServer("item.txt"), QByteArray("as synced"));
    EXPECT_LE(shown.all().filter(QStringLiteral("item.txt")).size(), 1) << lines(shown.all());

    if (c.fifo) {
        sync.remove(Side::Local, "item.txt");
        sync.create(Side::Local, "item.txt", "a file again");
    } else {
        sync.clearLookFaults("item.txt");
        sync.overwrite(Side::Local, "item.txt", "a file again");
    }
    expectConvergedWithRetries();
    EXPECT_EQ(sync.readServer("item.txt"), QByteArray("a file again"));
}

INSTANTIATE_TEST_SUITE_P(Waiting, UnreadableItemTest,
                         ::testing::Values(Unreadable{"Fifo", true}, Unreadable{"ContentFails", false}),
                         [](const ::testing::TestParamInfo<Unreadable>& info) {
                             return std::string(info.param.name);
                         });

// ---- a conflict on a long name ------------------------------------------------------------------------

// A file whose name is near the longest a file system takes (255 bytes) is edited here and on the
// service while the engine is stopped: the conflict copy gets a name shortened to fit, its
// extension kept and no character cut in half, and both versions are kept on both sides.
class LongNameConflictTest : public WaitingScenario, public ::testing::WithParamInterface<QString> {};

TEST_P(LongNameConflictTest, BothVersionsAreKept) {
    const QString name = GetParam();
    ASSERT_EQ(name.toUtf8().size(), 238);
    sync.create(Side::Local, name, "base");
    start();
    expectConverged();

    sync.stop();
    sync.overwrite(Side::Server, name, "theirs, from another device");
    sync.overwrite(Side::Local, name, "mine, edited here");
    start();
    expectConverged(120000);
    QStringList contents;
    for (const QString& rel : localFiles()) {
        EXPECT_LE(QFileInfo(rel).fileName().toUtf8().size(), 255) << rel.toStdString();
        EXPECT_TRUE(rel.endsWith(".txt")) << rel.toStdString();
        contents << QString::fromUtf8(sync.readLocal(rel));
    }
    contents.sort();
    EXPECT_EQ(contents, (QStringList{"mine, edited here", "theirs, from another device"}));
    EXPECT_EQ(sync.waitingCount(), 0);
}

// Names of 238 bytes in paths the service takes (at most 260 characters): Chinese characters take
// three bytes each.
INSTANTIATE_TEST_SUITE_P(Waiting, LongNameConflictTest,
                         ::testing::Values(QString(78, QChar(0x6587)) + ".txt",
                                           QString(60, QChar(0x62A5)) + QString(51, QChar('a')) + ".v2.txt"),
                         [](const ::testing::TestParamInfo<QString>& info) {
                             return std::string(info.param.contains('a') ? "MixedWithDots" : "Chinese");
                         });

}  // namespace
}  // namespace kdtest
