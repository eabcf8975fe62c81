#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "WatchWait.h"
#include "common/support/FuseMount.h"
#include "common/support/TempDir.h"
#include "platform/base/TreeWatcher.h"

namespace {

using kdplatform::TreeWatcher;
using kdtest::FuseMount;
using kdtest::TempDir;

// Counts the calls of |changed|; while held, the first call waits until released, so that the
// kernel's event queue fills up meanwhile.
struct ChangeCounter {
    std::atomic<int> calls{0};
    std::atomic<int> entered{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false;

    TreeWatcher::Callbacks callbacks() {
        TreeWatcher::Callbacks cb;
        cb.changed = [this] {
            ++entered;
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [this] { return !hold; });
            ++calls;
        };
        return cb;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            hold = false;
        }
        cv.notify_all();
    }
    bool waitForCall(int& seen) {
        const bool moved = QTest::qWaitFor([&] { return calls.load() > seen; }, kdtest::kWatchTimeoutMs);
        seen = calls.load();
        return moved;
    }
};

bool waitForWatchCount(const TreeWatcher& w, size_t n) {
    return QTest::qWaitFor([&] { return w.watchCount() == n; }, kdtest::kWatchTimeoutMs);
}

bool rename(const QString& from, const QString& to) {
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// A file system mounted on a folder of the tree, and unmounted again: each is a change, though no
// folder of the tree changed; the mount's own folders are not watched (a watch there would keep
// it busy), and the folder it covered is watched again once it is laid bare.
TEST(TreeWatcher, AMountAppearingOrGoingAwayIsAChange) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    TempDir root;
    root.mkdir("photos");
    ChangeCounter counter;
    TreeWatcher w;
    ASSERT_EQ(0, w.start(QFile::encodeName(root.path()).toStdString(), counter.callbacks()));
    EXPECT_EQ(2u, w.watchCount());  // root, photos
    int seen = counter.calls.load();
    ASSERT_EQ(QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", root.file("photos")}), 0);
    EXPECT_TRUE(counter.waitForCall(seen));
    ASSERT_TRUE(QDir().mkpath(root.file("photos/a/b")));
    ASSERT_EQ(QProcess::execute("umount", {root.file("photos")}), 0);
    EXPECT_TRUE(counter.waitForCall(seen));
    EXPECT_TRUE(waitForWatchCount(w, 2u));
    ASSERT_TRUE(QDir().mkdir(root.file("photos/c")));
    EXPECT_TRUE(waitForWatchCount(w, 3u));  // the folder laid bare is watched again
    w.stop();
}

// Mounts that do not concern the tree bring no call: one elsewhere on the machine; one on the way
// to the root does, as one inside the tree (above). FUSE mounts, which an ordinary user may make.
TEST(TreeWatcher, OnlyAMountOnTheWayToTheRootOrInsideTheTreeIsAChange) {
    TempDir base;
    base.write("way/tree/f.txt", "f");
    base.mkdir("elsewhere");
    base.mkdir("disk");
    ChangeCounter counter;
    TreeWatcher w;
    ASSERT_EQ(0, w.start(QFile::encodeName(base.file("way/tree")).toStdString(), counter.callbacks()));
    {
        FuseMount elsewhere;
        const QString why = elsewhere.mount(base.file("disk"), base.file("elsewhere"));
        if (!why.isEmpty()) {
            GTEST_SKIP() << "cannot mount a FUSE file system here: " << why.toStdString();
        }
        ASSERT_TRUE(elsewhere.unmount());
    }
    // A folder made in the tree, once its watch is there, was seen after the mounts.
    base.mkdir("way/tree/new");
    ASSERT_TRUE(waitForWatchCount(w, 2u));
    int seen = 0;
    ASSERT_TRUE(counter.waitForCall(seen));
    EXPECT_EQ(1, counter.calls.load());

    // The folder above the root shown again through FUSE: the same tree, reached anew.
    FuseMount way;
    ASSERT_EQ(way.mount(base.file("way"), base.file("way"), {"-o", "nonempty"}).toStdString(), "");
    EXPECT_TRUE(counter.waitForCall(seen));
    ASSERT_TRUE(way.unmount());
    EXPECT_TRUE(counter.waitForCall(seen));
    w.stop();
}

// The root folder's own attributes (the client keeps its mark in them) and the quiet folder, the
// client's own, are no change of the tree; a folder of that name below the top is one.
TEST(TreeWatcher, TheRootsAttributesAndTheQuietFolderAreNoChange) {
    TempDir root;
    root.mkdir("sub");
    ChangeCounter counter;
    TreeWatcher w;
    w.setQuietFolder(".cache");
    ASSERT_EQ(0, w.start(QFile::encodeName(root.path()).toStdString(), counter.callbacks()));
    EXPECT_EQ(2u, w.watchCount());  // root, sub

    const QByteArray top = QFile::encodeName(root.path());
    if (::setxattr(top.constData(), "user.mark", "1", 1, 0) != 0) {
        ASSERT_EQ(0, ::chmod(top.constData(), 0750));  // no user attributes here: the mode, then
    }
    root.write(".cache/part", "p");
    ASSERT_TRUE(rename(root.file(".cache/part"), root.file(".cache/mark")));
    root.mkdir(".cache/kept/2026");
    ASSERT_TRUE(QDir(root.file(".cache")).removeRecursively());
    root.write(".cache/again", "a");
    // Events come in order: a folder made in the tree, once its watch is there, was seen after
    // them, and a call for any of them would have come before its own.
    root.mkdir("sub/new");
    ASSERT_TRUE(waitForWatchCount(w, 3u));
    int seen = 0;
    ASSERT_TRUE(counter.waitForCall(seen));
    EXPECT_EQ(1, counter.calls.load());

    root.mkdir("sub/.cache");
    EXPECT_TRUE(counter.waitForCall(seen));
    EXPECT_TRUE(waitForWatchCount(w, 4u));
    // Renamed, it is a folder of the tree like any other.
    ASSERT_TRUE(rename(root.file(".cache"), root.file("visible")));
    EXPECT_TRUE(counter.waitForCall(seen));
    EXPECT_TRUE(waitForWatchCount(w, 5u));
    w.stop();
}

// A tree on a FUSE mount (as on a network share) is listed periodically; one on a local disk is not.
TEST(TreeWatcher, ATreeOnAShareIsListedPeriodically) {
    TempDir base;
    base.write("disk/f.txt", "f");
    base.mkdir("share");
    std::atomic<int> listings{0};
    TreeWatcher::Callbacks callbacks;
    callbacks.listDue = [&listings] { ++listings; };
    TreeWatcher local;
    local.setListIntervalMs(20);
    ASSERT_EQ(0, local.start(QFile::encodeName(base.file("disk")).toStdString(), callbacks));
    EXPECT_FALSE(local.listsPeriodically());

    FuseMount share;
    const QString why = share.mount(base.file("disk"), base.file("share"));
    if (!why.isEmpty()) {
        GTEST_SKIP() << "cannot mount a FUSE file system here: " << why.toStdString();
    }
    TreeWatcher shared;
    shared.setListIntervalMs(20);
    ASSERT_EQ(0, shared.start(QFile::encodeName(base.file("share")).toStdString(), callbacks));
    EXPECT_TRUE(shared.listsPeriodically());
    EXPECT_TRUE(QTest::qWaitFor([&] { return listings.load() >= 3; }, kdtest::kWatchTimeoutMs));
    shared.stop();
    local.stop();
    EXPECT_FALSE(shared.listsPeriodically());
}

TEST(TreeWatcher, WatchesFollowFoldersMovedInAndOut) {
    TempDir root, outside;
    root.mkdir("a/b");
    outside.mkdir("x/y/z");
    ChangeCounter counter;
    TreeWatcher w;
    ASSERT_EQ(0, w.start(QFile::encodeName(root.path()).toStdString(), counter.callbacks()));
    EXPECT_EQ(3u, w.watchCount());  // root, a, b

    ASSERT_TRUE(rename(outside.file("x"), root.file("x")));
    EXPECT_TRUE(waitForWatchCount(w, 6u));
    ASSERT_TRUE(rename(root.file("a"), outside.file("a")));
    EXPECT_TRUE(waitForWatchCount(w, 4u));
    ASSERT_TRUE(rename(root.file("x/y"), root.file("y2")));  // within the tree
    EXPECT_TRUE(waitForWatchCount(w, 4u));
    ASSERT_TRUE(QDir(root.file("y2")).removeRecursively());
    EXPECT_TRUE(waitForWatchCount(w, 2u));

    // A folder moved out no longer reports.
    int seen = counter.calls.load();
    ASSERT_TRUE(QDir().mkdir(root.file("late")));
    ASSERT_TRUE(counter.waitForCall(seen));
    EXPECT_TRUE(waitForWatchCount(w, 3u));
    w.stop();
    EXPECT_EQ(0u, w.watchCount());
}

TEST(TreeWatcher, AfterLostEventsTheTreeIsWatchedAgain) {
    TempDir root;
    root.mkdir("busy");
    ChangeCounter counter;
    TreeWatcher w;
    ASSERT_EQ(0, w.start(QFile::encodeName(root.path()).toStdString(), counter.callbacks()));
    ASSERT_EQ(2u, w.watchCount());

    // Hold the watch thread in its first call, then queue more events than the kernel keeps
    // (fs.inotify.max_queued_events, 16384 by default): the folders made last are lost events.
    {
        std::lock_guard<std::mutex> lock(counter.mutex);
        counter.hold = true;
    }
    root.write("trigger", "t");
    ASSERT_TRUE(QTest::qWaitFor([&] { return counter.entered.load() > 0; }, kdtest::kWatchTimeoutMs));
    long maxQueued = 16384;
    {
        QFile f("/proc/sys/fs/inotify/max_queued_events");
        if (f.open(QIODevice::ReadOnly))
            maxQueued = f.readAll().trimmed().toLong();
    }
    const QByteArray busy = QFile::encodeName(root.file("busy/"));
    for (long i = 0; i < maxQueued; ++i) {  // two events each: created, closed after writing
        const int fd = ::open((busy + QByteArray::number(qlonglong(i))).constData(),
                              O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ASSERT_TRUE(QDir().mkpath(root.file("late/inner")));
    counter.release();

    EXPECT_TRUE(waitForWatchCount(w, 4u));
    int seen = counter.calls.load();
    root.write("late/inner/f.txt", "f");
    EXPECT_TRUE(counter.waitForCall(seen));
}

TEST(TreeWatcher, StopEndsTheThreadWithoutACall) {
    TempDir root;
    ChangeCounter counter;
    const int before = TreeWatcher::liveThreads();
    {
        TreeWatcher w;
        ASSERT_EQ(0, w.start(QFile::encodeName(root.path()).toStdString(), counter.callbacks()));
        EXPECT_TRUE(w.isRunning());
        EXPECT_EQ(before + 1, TreeWatcher::liveThreads());
        w.stop();
        EXPECT_FALSE(w.isRunning());
        EXPECT_EQ(before, TreeWatcher::liveThreads());
        ASSERT_EQ(0, w.start(QFile::encodeName(root.path()).toStdString(), counter.callbacks()));
        EXPECT_EQ(before + 1, TreeWatcher::liveThreads());
    }  // the destructor stops it
    EXPECT_EQ(before, TreeWatcher::liveThreads());
    EXPECT_EQ(0, counter.calls.load());
}

}  // namespace
