/*
 * Checks that a named lock has one holder across processes and that a name cannot steer its lock
 * path into another folder. A forked child tries the lock and answers through its exit code, which
 * lets the parent probe it while holding it, after unlocking and after the holder is destroyed.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/NamedMutex.h"

namespace {

// Whether another process gets the mutex |name| (exit code 1 when it does).
bool otherProcessGets(const QString& name) {
    const pid_t pid = fork();
    if (pid == 0) {
        kdsys::NamedMutex m;
        // _exit skips the exit handlers and stdio buffers copied from the parent, so the child
        // cannot print pending test output again.
        _exit(m.tryLock(name) ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that dies from a signal counts as not having got the mutex.
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

}  // namespace

TEST(NamedMutex, OneHolderAcrossProcessesUntilReleased) {
    const QString name = QString("kdtest-mutex-%1").arg(getpid());
    {
        kdsys::NamedMutex first;
        ASSERT_TRUE(first.tryLock(name));
        EXPECT_TRUE(first.isLocked());
        EXPECT_FALSE(otherProcessGets(name));
        first.unlock();
        EXPECT_FALSE(first.isLocked());
        EXPECT_TRUE(otherProcessGets(name));
        ASSERT_TRUE(first.tryLock(name));
    }  // released with its holder
    EXPECT_TRUE(otherProcessGets(name));
    unlink(kdsys::NamedMutex::lockPath(name).toLocal8Bit().constData());
}

TEST(NamedMutex, NamesCannotLeaveTheRuntimeFolder) {
    const QString path = kdsys::NamedMutex::lockPath("../../etc/x y");
    EXPECT_FALSE(path.contains("/../"));
    EXPECT_TRUE(path.endsWith("tervio-.._.._etc_x_y.lock") || path.contains("-.._.._etc_x_y.lock"));
}
