/*
 * Drives the error manager and the error objects through real timers and event loops. The manager
 * holds one error at a time together with its level, and polls it until it is solved, aborted or
 * replaced by a higher level. Error objects may be deleted late, through the event loop, so the
 * tests watch them with QPointer and flush deferred deletes before looking. The tests of the
 * network and disk space errors ask fakes instead of a server or a disk; only the last test
 * queries the real file system.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "kdsync/sync/errors/CErrManager.h"
#include "kdsync/sync/errors/CSyncErr.h"
#include "kdutils/ThreadHandoff.h"
#include "kdutils/kdErrorCode.h"

namespace {

// An error object whose condition the test switches.
class SwitchErr : public CSyncErr {
public:
    explicit SwitchErr(const QString& text) : CSyncErr(0, text, -1, 5000) {}
    bool isSolved() override { return solvedNow; }
    bool solvedNow = false;
};

// Runs the event loop until deferred deletes are done.
void flushDeletes() {
    // processEvents() alone does not run deletions that were posted at the same loop level, so
    // these are sent explicitly first. The null receiver means all objects of this thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

}  // namespace

// Only a higher level displaces the current error; at an equal level the first one stays. The
// manager takes ownership in either case: a refused object is deleted too, so a caller must not
// touch it after report() returned false.
TEST(CErrManager, LevelsDecideWhichObjectStays) {
    struct Case {
        const char* name;
        int first;
        int second;
        bool secondTaken;
    } cases[] = {
        {"warning then error: replaced", ErrLevelWarning, ErrLevelError, true},
        {"error then warning: dropped", ErrLevelError, ErrLevelWarning, false},
        {"error then error: dropped", ErrLevelError, ErrLevelError, false},
        {"warning then warning: dropped", ErrLevelWarning, ErrLevelWarning, false},
    };
    for (const Case& c : cases) {
        CErrManager manager;
        QPointer<SwitchErr> first = new SwitchErr("first");
        QPointer<SwitchErr> second = new SwitchErr("second");
        ASSERT_TRUE(manager.report(first, c.first)) << c.name;
        EXPECT_TRUE(first->isPolling());
        // Under the manager the interval reads 1000 ms, not the 5000 that SwitchErr hands to its
        // base class.
        EXPECT_EQ(first->pollInterval(), 1000);
        EXPECT_EQ(manager.report(second, c.second), c.secondTaken) << c.name;
        flushDeletes();
        if (c.secondTaken) {
            EXPECT_TRUE(first.isNull()) << c.name;  // given up and deleted
            EXPECT_EQ(manager.current(), second.data());
            EXPECT_EQ(manager.level(), c.second);
        } else {
            EXPECT_TRUE(second.isNull()) << c.name;
            EXPECT_EQ(manager.current(), first.data());
            EXPECT_EQ(manager.level(), c.first);
        }
    }
}

// The sync loop's manager goes after the loop's thread has ended, with an error still waiting: the
// error object goes with it (a deletion posted to the ended thread would never run).
TEST(CErrManager, AWaitingErrorGoesWithTheManagerAfterItsThreadHasEnded) {
    QThread thread;
    auto* manager = new CErrManager;
    QPointer<SwitchErr> err = new SwitchErr("waiting");
    // Qt timers can be started only from the thread their object lives in. Both objects therefore
    // move before the thread starts, and report() is run over there by runAndWait().
    manager->moveToThread(&thread);
    err->moveToThread(&thread);
    // What the thread did is seen here once it has ended (Qt's wait is out of the race detector's
    // sight).
    QObject::connect(
        &thread, &QThread::finished, &thread, [&thread]() { kdthread::handOff(&thread); },
        Qt::DirectConnection);
    thread.start();
    kdthread::runAndWait(manager, [&]() { EXPECT_TRUE(manager->report(err, ErrLevelError)); });
    thread.quit();
    ASSERT_TRUE(thread.wait(60000));
    kdthread::takeOver(&thread);
    // No flushDeletes() follows: the error has to be gone by the time the destructor returns.
    delete manager;
    EXPECT_TRUE(err.isNull());
}

// A solved error is announced by errSolvedF, a solved warning by errSolvedC, and the other signal
// stays quiet. By then the manager is back at ErrLevelNone with no current object.
TEST(CErrManager, SolvedObjectEndsTheStateWithTheSignalOfItsLevel) {
    for (int level : {ErrLevelWarning, ErrLevelError}) {
        CErrManager manager;
        QSignalSpy solvedF(&manager, &CErrManager::errSolvedF);
        QSignalSpy solvedC(&manager, &CErrManager::errSolvedC);
        QPointer<SwitchErr> err = new SwitchErr("x");
        ASSERT_TRUE(manager.report(err, level));
        // Longer than the 1000 ms poll interval, so at least one poll has found the error unsolved
        // before the signals are counted.
        QTest::qWait(1200);
        EXPECT_EQ(solvedF.count() + solvedC.count(), 0);  // still polling
        err->solvedNow = true;
        // qWaitFor() also delivers deferred deletes while it waits, so the null pointer shows both
        // that a later poll saw the switch and that the object was removed.
        ASSERT_TRUE(QTest::qWaitFor([&]() { return err.isNull(); }, 5000));
        EXPECT_EQ(solvedF.count(), level == ErrLevelError ? 1 : 0);
        EXPECT_EQ(solvedC.count(), level == ErrLevelWarning ? 1 : 0);
        EXPECT_EQ(manager.level(), ErrLevelNone);
        EXPECT_EQ(manager.current(), nullptr);
        // A new error is taken again.
        EXPECT_TRUE(manager.report(new SwitchErr("again"), ErrLevelWarning));
    }
}

// An abort counts only if its level equals that of the current error. The object then emits
// canceled once, and no solved signal goes out.
TEST(CErrManager, AbortOfTheCurrentLevelEndsItSilently) {
    CErrManager manager;
    QSignalSpy solvedF(&manager, &CErrManager::errSolvedF);
    QPointer<SwitchErr> err = new SwitchErr("x");
    ASSERT_TRUE(manager.report(err, ErrLevelError));
    QSignalSpy canceled(err.data(), &CSyncErr::canceled);

    emit manager.abort(ErrLevelWarning);  // another level: nothing
    EXPECT_EQ(manager.current(), err.data());

    emit manager.abort(ErrLevelError);
    EXPECT_EQ(canceled.count(), 1);
    // The level is already reset when the emit returns; only the object's deletion may have to
    // wait for the flush below.
    EXPECT_EQ(manager.level(), ErrLevelNone);
    flushDeletes();
    EXPECT_TRUE(err.isNull());
    EXPECT_EQ(solvedF.count(), 0);
}

TEST(CSyncErr, BudgetRunsOutWithSolveTimeout) {
    QPointer<SwitchErr> err = new SwitchErr("x");
    QSignalSpy timeout(err.data(), &CSyncErr::solveTimeout);
    // A budget of 100 ms with a poll every 30 ms. The switch stays off, so the budget runs out; no
    // manager is involved, and the object sees to its own deletion.
    err->startPolling(100, 30);
    ASSERT_TRUE(timeout.wait(3000));
    EXPECT_FALSE(err->isPolling());
    flushDeletes();
    EXPECT_TRUE(err.isNull());
}

// An object that was not started has nothing to cancel. This one lives on the stack, so it must
// not be deleted by giveUp() either.
TEST(CSyncErr, GiveUpOnlyCancelsAPollingObject) {
    SwitchErr idle("x");
    QSignalSpy canceled(&idle, &CSyncErr::canceled);
    idle.giveUp();
    EXPECT_EQ(canceled.count(), 0);
}

namespace {

// Counts the probes of each server separately, so a test can tell which one an error asked and
// whether polling has stopped.
class FakeProbe : public IRecoveryProbe {
public:
    QString webBaseUrl() override { return "https://web.example/"; }
    QString pushServerUrl() override { return "https://push.example/sub"; }
    int probeWeb() override {
        ++webProbes;
        return webUp ? KD_OK : webDown;
    }
    bool isPushAvailable() override {
        ++pushProbes;
        return pushUp;
    }
    bool webUp = false;
    int webDown = KD_NETWORK_ERR_OF_OTHER_REASON;  // the probe's result while the web is down
    bool pushUp = false;
    int webProbes = 0;
    int pushProbes = 0;
};

class FakeFreeSpace : public FreeSpaceProvider {
public:
    // Fills in the byte count even when it reports failure, so a test can check that the return
    // value is heeded and not just the number.
    bool availableBytes(const QString& folder, qint64& bytes) override {
        lastFolder = folder;
        bytes = available;
        return ok;
    }
    bool ok = true;
    qint64 available = 0;
    QString lastFolder;
};

}  // namespace

// The address decides which server is asked: the web address leads to probeWeb(), the push address
// to isPushAvailable(). An address matching neither stays unsolved even with both servers up.
TEST(CNetworkErr, ProbesTheServerOfItsAddress) {
    FakeProbe probe;
    CNetworkErr web("https://web.example/", &probe);
    CNetworkErr push("https://push.example/sub", &probe);
    CNetworkErr other("https://elsewhere/", &probe);
    EXPECT_EQ(web.getMessage(), QStringLiteral("连接中..."));

    EXPECT_FALSE(web.isSolved());
    EXPECT_FALSE(push.isSolved());
    EXPECT_EQ(probe.webProbes, 1);
    EXPECT_EQ(probe.pushProbes, 1);

    probe.webUp = true;  // the API answers, the push server is still down
    EXPECT_TRUE(web.isSolved());
    EXPECT_FALSE(push.isSolved());
    probe.pushUp = true;
    EXPECT_TRUE(push.isSolved());
    EXPECT_FALSE(other.isSolved());
}

// While the API client only holds its refresh back (-43) the error keeps polling; once the
// service refuses the refresh (-73) the polling ends in loginRefused, never in solved.
TEST(CNetworkErr, RefusedLoginEndsThePollingWithLoginRefused) {
    FakeProbe probe;
    QPointer<CNetworkErr> web = new CNetworkErr("https://web.example/", &probe);
    QSignalSpy refused(web.data(), &CNetworkErr::loginRefused);
    QSignalSpy solved(web.data(), &CSyncErr::solved);
    // -1 sets no time budget, so the polling can end only through a probe's result. The 10 ms
    // interval keeps the test short.
    web->startPolling(-1, 10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.webProbes >= 3; }, 10000));
    EXPECT_EQ(refused.count(), 0);
    EXPECT_TRUE(web->isPolling());

    probe.webDown = KD_API_LOGIN_REQUIRED;
    ASSERT_TRUE(refused.wait(10000));
    EXPECT_FALSE(web->isPolling());
    const int probes = probe.webProbes;
    QTest::qWait(50);  // several poll intervals: no probe follows
    EXPECT_EQ(probe.webProbes, probes);
    EXPECT_EQ(refused.count(), 1);
    EXPECT_EQ(solved.count(), 0);
    // The refusal ends the polling but leaves the object in place, and no manager owns it here, so
    // the test deletes it.
    delete web.data();
}

// The bound is inclusive: with 1000 bytes required, 999 free is unsolved and 1000 is solved. A
// failed query counts as unsolved even when the number beside it is large, as in the last case.
TEST(CSpaceLackErr, SolvedOnlyWhenEnoughSpaceIsKnownToBeFree) {
    FakeFreeSpace space;
    setFreeSpaceProvider(&space);
    CSpaceLackErr err(L"/sync/.tervio.cache/", 1000, QStringLiteral("无法同步文件a.txt，本地磁盘空间不足"));
    EXPECT_EQ(err.getMessage(), QStringLiteral("无法同步文件a.txt，本地磁盘空间不足"));

    struct Case {
        bool queryOk;
        qint64 available;
        bool solved;
    } cases[] = {{true, 999, false}, {true, 1000, true}, {true, 1LL << 40, true}, {false, 1LL << 40, false}};
    for (const Case& c : cases) {
        space.ok = c.queryOk;
        space.available = c.available;
        EXPECT_EQ(err.isSolved(), c.solved) << c.queryOk << " " << c.available;
    }
    EXPECT_EQ(space.lastFolder, QStringLiteral("/sync/.tervio.cache/"));
    // The provider is a global pointer to a local object; it has to be reset before that object
    // goes out of scope, or later queries would use a dangling pointer.
    setFreeSpaceProvider(nullptr);
}

TEST(StatvfsFreeSpace, ReportsTheFileSystemOfAFolder) {
    StatvfsFreeSpace real;
    // Starts negative, so a positive value afterwards proves that the call wrote it.
    qint64 bytes = -1;
    EXPECT_TRUE(real.availableBytes(QDir::tempPath(), bytes));
    EXPECT_GT(bytes, 0);
    // A missing folder has to be reported as a failure, the result that keeps CSpaceLackErr
    // waiting.
    EXPECT_FALSE(real.availableBytes("/no/such/folder/at/all", bytes));
}
