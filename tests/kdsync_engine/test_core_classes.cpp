/*
 * Checks that kdMomentLoop keeps delivering events until its interval ends or quit() comes, and
 * that two CMutexLocker objects cannot hold the same name together.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "kdsync/core/CMutexLocker.h"
#include "kdsync/core/kdMomentLoop.h"

TEST(kdMomentLoop, WaitsTheIntervalWhileEventsFlow) {
    int delivered = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&]() { ++delivered; });
    ticker.start(20);
    kdMomentLoop loop(500);
    QElapsedTimer clock;
    clock.start();
    loop.exec();
    // Loose bounds absorb timer slack and a slow machine: a 20 ms ticker could fire about 25 times
    // in 500 ms, yet more than 3 is enough.
    EXPECT_GE(clock.elapsed(), 450);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_GT(delivered, 3);

    kdMomentLoop early(60000);
    QTimer::singleShot(50, &early, &kdMomentLoop::quit);
    clock.restart();
    early.exec();
    EXPECT_LT(clock.elapsed(), 5000);
}

TEST(CMutexLocker, SecondLockOfANameFails) {
    // The process id keeps test runs going on at the same time from locking each other's name.
    const QByteArray name = "kdtest-locker-" + QByteArray::number(qint64(QCoreApplication::applicationPid()));
    CMutexLocker first;
    CMutexLocker second;
    EXPECT_TRUE(first.lock(name.constData()));
    EXPECT_TRUE(first.isLocked());
    EXPECT_FALSE(second.lock(name.constData()));
    EXPECT_FALSE(second.isLocked());
    first.unLock();
    EXPECT_FALSE(first.isLocked());
    EXPECT_TRUE(second.lock(name.constData()));
}
