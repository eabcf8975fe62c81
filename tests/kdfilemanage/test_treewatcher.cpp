#include <fcntl.h>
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
#include "common/support/TempDir.h"
#include "platform/base/TreeWatcher.h"

namespace {

using kdplatform::TreeWatcher;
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
