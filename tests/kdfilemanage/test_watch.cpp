/*
 * Checks the change stamp of FileManage and the folder watch that moves it. isModified tells
 * whether the stamp is newer than the value passed in and then updates that value, so a test
 * carries one lastSeen through a series of polls. The stamp tests call setModified under a
 * hand-set clock, while the watch tests change real files below a temporary root and wait for the
 * stamp to move. A watch test sets the folder, starts the watch and takes the current stamp as
 * seen before it changes anything, or the first poll would answer for an earlier change.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <functional>
#include <memory>

#include "WatchWait.h"
#include "common/support/FuseMount.h"
#include "common/support/TempDir.h"
#include "kdfilemanage/FileManage.h"
#include "kdfilemanage/testing/FileManageTesting.h"
#include "platform/base/TreeWatcher.h"
#include "platform/base/clock.h"
#include "platform/base/testing/TreeWatcherTesting.h"
#include "platform/log/kdLog.h"

namespace {

using kdtest::settle;
using kdtest::TempDir;
using kdtest::waitForChange;

// Opens setModified for the stamp tests.
class StampedFileManage : public FileManage {
public:
    using FileManage::FileManage;
    using FileManage::setModified;
};

// Works only within one file system: rename(2) fails with EXDEV across two, so the steps that move
// folders between root and outside need both on the same one.
bool rename(const QString& from, const QString& to) {
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// The QFile destructor flushes and closes the file on return, so the data has reached the file
// system before the caller begins to wait for the stamp.
bool append(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (!f.open(QIODevice::Append))
        return false;
    return f.write(data) == data.size();
}

// Counts matching lines, not occurrences: a line adds one if its category is kdfilemanage and it
// contains the needle, however often.
int countLines(const kdLog::MemoryCapture& capture, const std::string& needle) {
    int n = 0;
    for (const kdLog::Line& line : capture.lines())
        n += line.category == "kdfilemanage" && line.message.find(needle) != std::string::npos;
    return n;
}

TEST(FileManageStamp, PollsCompareWithTheCallersLastSeen) {
    FileManage fm;
    qint64 lastSeen = 0;
    EXPECT_TRUE(fm.isModified(lastSeen));  // a fresh watcher asks for a first scan
    EXPECT_EQ(1, lastSeen);
    EXPECT_FALSE(fm.isModified(lastSeen));
    EXPECT_EQ(1, lastSeen);
    // A caller ahead of the stamp (5 against 1) gets false and keeps its 5: the test is for a
    // newer stamp, not for a different one.
    lastSeen = 5;
    EXPECT_FALSE(fm.isModified(lastSeen));
    EXPECT_EQ(5, lastSeen);
}

TEST(FileManageStamp, StartsAtNowWithAParentAndOnlyGrows) {
    kdclock::ManualClock clock(1700000000000LL);
    kdclock::ScopedClock scoped(&clock);
    QObject parent;
    // Given a parent, the stamp starts at the clock's time rather than at 1, so a caller one
    // millisecond behind it already sees a change. The parent also deletes the object.
    auto* fm = new StampedFileManage(&parent);
    qint64 lastSeen = 1700000000000LL - 1;
    EXPECT_TRUE(fm->isModified(lastSeen));
    EXPECT_EQ(1700000000000LL, lastSeen);

    // Two changes in the millisecond the caller has just seen: each still moves the stamp.
    fm->setModified();
    EXPECT_TRUE(fm->isModified(lastSeen));
    EXPECT_EQ(1700000000001LL, lastSeen);
    fm->setModified();
    EXPECT_TRUE(fm->isModified(lastSeen));
    EXPECT_EQ(1700000000002LL, lastSeen);

    // A wall clock stepping back does not move the stamp back.
    clock.setSystemMs(1600000000000LL);
    // The clock now reads 1600000000000, below the stamp ...002, so the stamp moves by one to
    // ...003 instead of taking the clock's time.
    fm->setModified();
    EXPECT_TRUE(fm->isModified(lastSeen));
    EXPECT_EQ(1700000000003LL, lastSeen);
    // Once the clock is ahead of the stamp again, the stamp takes the clock's time exactly and the
    // single steps end.
    clock.setSystemMs(1800000000000LL);
    fm->setModified();
    EXPECT_TRUE(fm->isModified(lastSeen));
    EXPECT_EQ(1800000000000LL, lastSeen);
}

TEST(FileManageSingleton, OneInstanceThatAsksForAFirstScan) {
    FileManage* a = kdlib_wrapper<FileManage, defaultCons<FileManage>>::getInstance();
    ASSERT_NE(nullptr, a);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // of the template list.
    EXPECT_EQ(a, (kdlib_wrapper<FileManage, defaultCons<FileManage>>::getInstance()));
    qint64 lastSeen = 0;
    EXPECT_TRUE(a->isModified(lastSeen));
}

class FileManageWatch : public ::testing::Test {
protected:
    // The thread count is not tied to one watcher, so tests compare with the number found here
    // rather than with zero.
    void SetUp() override { baseThreads = FileManageTesting::watchThreadCount(); }
    void TearDown() override {
        fm.StopWatch();
        // The limit is set outside the fixture's own objects, so it has to be put back here or the
        // value 2 from the limit test would reach later tests.
        kdplatform::setWatchLimitForTests(-1);
        EXPECT_EQ(baseThreads, FileManageTesting::watchThreadCount());
    }
    // Starts the watch on the tree and takes the stamp as seen.
    // Without |settleAfter| (fallback stamping runs), the stamp is only taken.
    void start(bool settleAfter = true) {
        fm.InitFolderPath(root.path().toStdWString());
        ASSERT_EQ(0, fm.StartWatch());
        fm.isModified(lastSeen);
        // Settling waits for the stamp to come to rest, which it does not do while fallback stamps
        // keep arriving.
        if (settleAfter)
            settle(fm, lastSeen);
    }
    // Waits for |n| further moves of the stamp.
    bool stampMoves(int n) {
        for (int i = 0; i < n; ++i) {
            // isModified raises lastSeen when it succeeds, so each round needs a stamp newer than
            // the one before; a single move cannot satisfy several rounds.
            if (!QTest::qWaitFor([&] { return fm.isModified(lastSeen); }, kdtest::kWatchTimeoutMs))
                return false;
        }
        return true;
    }

    TempDir root;
    TempDir outside;
    FileManage fm;
    qint64 lastSeen = 0;
    int baseThreads = 0;
};

TEST_F(FileManageWatch, NoticesEveryKindOfChangeAnywhereInTheTree) {
    root.write("a/b/c/f.txt", "1");
    root.mkdir("p/q");
    root.write(".tervio.cache/kept.bin", "k");
    outside.write("x/y/z.txt", "z");
    start();

    struct Step {
        const char* what;
        std::function<bool()> act;
    };
    // The steps build on each other and must stay in this order: g.txt from the first is the
    // target of the attributes step, f.txt becomes h.txt before it is deleted, and x has to be
    // moved in before it can be moved out.
    const Step steps[] = {
        {"create in a nested folder", [&] { return !root.write("a/b/c/g.txt", "2").isEmpty(); }},
        {"modify", [&] { return append(root.file("a/b/c/f.txt"), "more"); }},
        {"rename", [&] { return rename(root.file("a/b/c/f.txt"), root.file("a/b/c/h.txt")); }},
        {"delete", [&] { return QFile::remove(root.file("a/b/c/h.txt")); }},
        {"attributes",
         [&] { return ::chmod(QFile::encodeName(root.file("a/b/c/g.txt")).constData(), 0600) == 0; }},
        {"new folder", [&] { return QDir().mkdir(root.file("a/new")); }},
        {"create in the new folder", [&] { return !root.write("a/new/n.txt", "n").isEmpty(); }},
        {"new folder chain", [&] { return QDir().mkpath(root.file("d1/d2/d3/d4")); }},
        {"create at the end of the chain", [&] { return !root.write("d1/d2/d3/d4/f", "f").isEmpty(); }},
        {"move a folder in", [&] { return rename(outside.file("x"), root.file("x")); }},
        {"create inside the moved-in tree", [&] { return !root.write("x/y/w.txt", "w").isEmpty(); }},
        {"rename a folder", [&] { return rename(root.file("p"), root.file("r")); }},
        {"new folder in the renamed one", [&] { return QDir().mkdir(root.file("r/q/s")); }},
        {"create in that new folder", [&] { return !root.write("r/q/s/t.txt", "t").isEmpty(); }},
        {"move a folder out", [&] { return rename(root.file("x"), outside.file("x2")); }},
        {"delete a folder", [&] { return QDir(root.file("d1")).removeRecursively(); }},
        {"create at the top", [&] { return !root.write("top.txt", "t").isEmpty(); }},
    };
    for (const Step& step : steps) {
        const qint64 before = lastSeen;
        ASSERT_TRUE(step.act()) << step.what;
        EXPECT_TRUE(waitForChange(fm, lastSeen)) << step.what;
        EXPECT_GT(lastSeen, before) << step.what;
    }
    // One thread serves the whole tree, however many folders the steps added.
    EXPECT_EQ(baseThreads + 1, FileManageTesting::watchThreadCount());
}

// A root on a FUSE mount (as on a network share): what changes on its other side sends no event
// here, and is found by the periodic listing once the first scan has listed the root.
TEST_F(FileManageWatch, AChangeOnTheOtherSideOfAShareMovesTheStamp) {
    kdLog::MemoryCapture capture;
    kdtest::FuseMount share;
    outside.write("a.txt", "a");
    const QString why = share.mount(outside.path(), root.path());
    if (!why.isEmpty()) {
        GTEST_SKIP() << "cannot mount a FUSE file system here: " << why.toStdString();
    }
    // Set before the watch starts, and short, so that several listings fit into the time a step
    // waits.
    fm.setListIntervalMs(20);
    start();
    EXPECT_EQ(1, countLines(capture, "FUSE"));
    kd::LocalTree tree;
    std::vector<std::wstring> markers;
    // This scan gives the periodic listing its starting point; the settling after it takes any
    // stamp it caused as seen, so the steps below answer only for their own changes.
    ASSERT_TRUE(fm.GetLocalTree(root.file(".tervio.cache/").toStdWString(), tree, markers));
    settle(fm, lastSeen);

    const struct {
        const char* what;
        std::function<bool()> act;
    } steps[] = {
        {"a new file", [&] { return !outside.write("docs/b.txt", "b").isEmpty(); }},
        {"an edit", [&] { return append(outside.file("a.txt"), "more"); }},
        {"a rename", [&] { return rename(outside.file("docs/b.txt"), outside.file("docs/c.txt")); }},
        {"a delete", [&] { return QFile::remove(outside.file("a.txt")); }},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(step.act()) << step.what;
        EXPECT_TRUE(waitForChange(fm, lastSeen)) << step.what;
    }
    // The mount object is destroyed at the end of this body, before TearDown runs, so the watch
    // has to let go of the mounted folder here.
    fm.StopWatch();
}

TEST_F(FileManageWatch, MissingRootFailsWithoutAThreadAndKeepsTheStamp) {
    fm.isModified(lastSeen);
    fm.InitFolderPath(root.file("missing/").toStdWString());
    EXPECT_EQ(ENOENT, fm.StartWatch());
    EXPECT_EQ(baseThreads, FileManageTesting::watchThreadCount());
    // The poll works on a copy. It would return true if the failed start had moved the stamp.
    qint64 seen = lastSeen;
    EXPECT_FALSE(fm.isModified(seen));

    // A file is not a folder to watch.
    fm.InitFolderPath(root.write("plain", "x").toStdWString());
    EXPECT_EQ(ENOTDIR, fm.StartWatch());
    EXPECT_EQ(baseThreads, FileManageTesting::watchThreadCount());
}

TEST_F(FileManageWatch, ARootNameCannotForgeALogLine) {
    kdLog::MemoryCapture capture;
    fm.InitFolderPath(root.file("gone\n2026-01-01 ERROR forged/").toStdWString());
    EXPECT_NE(0, fm.StartWatch());
    // The needle holds a backslash and the letter n, not a line break: the name must appear
    // escaped, and in one log line only.
    ASSERT_EQ(1, countLines(capture, "gone\\n2026-01-01 ERROR forged"));
    for (const kdLog::Line& line : capture.lines())
        EXPECT_EQ(std::string::npos, line.message.find('\n')) << line.message;
}

TEST_F(FileManageWatch, RestartKeepsOneThreadAndWatchesTheNewRoot) {
    start();
    // Starting again without a stop replaces the running watch, so the count stays at one thread
    // above the base.
    ASSERT_EQ(0, fm.StartWatch());
    EXPECT_EQ(baseThreads + 1, FileManageTesting::watchThreadCount());

    fm.InitFolderPath(outside.path().toStdWString());
    ASSERT_EQ(0, fm.StartWatch());
    EXPECT_EQ(baseThreads + 1, FileManageTesting::watchThreadCount());
    settle(fm, lastSeen);
    outside.write("o.txt", "o");
    EXPECT_TRUE(waitForChange(fm, lastSeen));

    // A failed restart leaves no watch behind.
    fm.InitFolderPath(outside.file("missing/").toStdWString());
    EXPECT_NE(0, fm.StartWatch());
    EXPECT_EQ(baseThreads, FileManageTesting::watchThreadCount());

    // Stopping succeeds with no watch running, and may be repeated.
    EXPECT_EQ(0, fm.StopWatch());
    EXPECT_EQ(0, fm.StopWatch());
}

TEST_F(FileManageWatch, VanishedRootFallsBackToPeriodicStampsWithOneLogLine) {
    kdLog::MemoryCapture capture;
    fm.setFallbackIntervalMs(50);
    root.mkdir("sub");
    start();
    ASSERT_TRUE(QDir(root.path()).removeRecursively());
    ASSERT_TRUE(QTest::qWaitFor([&] { return countLines(capture, "is gone") > 0; }, kdtest::kWatchTimeoutMs));
    // From now on the stamp keeps moving without any change.
    EXPECT_TRUE(stampMoves(3));
    // Checked after three further stamps, so a line written with each stamp would show up as a
    // higher count.
    EXPECT_EQ(1, countLines(capture, "is gone"));
    QDir().mkpath(root.path());  // for the temporary folder's clean-up
}

TEST_F(FileManageWatch, WatchLimitFallsBackToPeriodicStampsWithOneLogLine) {
    kdLog::MemoryCapture capture;
    // The tree has four folders, the root with a, b and c, against a limit of two, so the limit is
    // hit while the watch starts. StartWatch still returns 0, as start() asserts.
    kdplatform::setWatchLimitForTests(2);
    fm.setFallbackIntervalMs(50);
    root.mkdir("a");
    root.mkdir("b");
    root.mkdir("c");
    // Fallback stamps are already running at this point, so waiting for a quiet stamp would not
    // end well; the current one is just taken.
    start(false);
    EXPECT_EQ(1, countLines(capture, "max_user_watches"));
    EXPECT_TRUE(stampMoves(3));
    // Folders appearing later cannot be watched either; still one line.
    root.mkdir("d");
    EXPECT_TRUE(stampMoves(3));
    EXPECT_EQ(1, countLines(capture, "max_user_watches"));
}

}  // namespace
