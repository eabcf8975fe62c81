/*
 * Runs the sync loop, CKdSyncThread, in a thread of its own against a test cloud, with its passes
 * replaced by scripted ones. Passes and signal handlers write to one shared log, from which the
 * tests read the order of events. Slots that have to run in the loop's thread are sent there with
 * kdthread::runAndWait() or post(). A typical test starts the sync, waits for an entry such as
 * "finished", clears the log, acts, and then judges what has been logged since.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QMetaObject>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "ScriptedTask.h"
#include "SyncEnv.h"
#include "kdfilemanage/FileManage.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdsync/sync/SyncPasses.h"
#include "kdsync/sync/errors/testing/SyncErrorHandlerTesting.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdtransfer/CNginXPushHandler.h"
#include "kdutils/ThreadHandoff.h"

namespace {

// Passes that log their calls and answer what the test scripted (default -1: nothing to do).
class ScriptedPasses : public ISyncPasses {
public:
    explicit ScriptedPasses(kdtest::CallLog& log) : m_log(log) {}
    int resumeUnfinishedTasks() override { return answer("resume"); }
    int pullSrvGroupDiff() override { return answer("group"); }
    // The log entry carries the IDs, "server:7,9" for the spaces 7 and 9, while a script is looked
    // up under plain "server".
    int pullSrvDiff(std::vector<qint64>& changed) override {
        QString ids;
        for (qint64 id : changed) {
            ids += (ids.isEmpty() ? "" : ",") + QString::number(id);
        }
        return answer("server:" + ids, "server");
    }
    int scanLocalDiff(bool) override { return answer("local"); }

    // The next call of |pass| runs |fn| and answers its result.
    void script(const QString& pass, std::function<int()> fn) {
        // The loop's thread takes scripts while the test thread adds them. A second script for the
        // same pass replaces one not used yet.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scripts[pass] = std::move(fn);
    }

private:
    // Logs first, so a test can see the entry while the script still runs. The script is moved out
    // and erased under the lock, which makes it good for one call, but it runs after the lock is
    // released: it may block or call script() itself without a deadlock.
    int answer(const QString& entry, const QString& pass = QString()) {
        m_log.add(entry);
        std::function<int()> fn;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto found = m_scripts.find(pass.isEmpty() ? entry : pass);
            if (found != m_scripts.end()) {
                fn = std::move(found->second);
                m_scripts.erase(found);
            }
        }
        return fn ? fn() : -1;
    }

    kdtest::CallLog& m_log;
    std::mutex m_mutex;
    std::map<QString, std::function<int()>> m_scripts;
};

// Counts the restarts instead of ending the test process. The counter is atomic because the test
// polls it while another thread may raise it.
class RecordingRestarter : public IProcessRestarter {
public:
    void rebootProcess() override { ++reboots; }
    std::atomic<int> reboots{0};
};

class SyncLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.cloud.isRunning());
        processor = std::make_unique<TaskProcessor>(env.db.get());
        sync = std::make_unique<CKdSyncThread>();
        sync->setPasses(&passes);
        sync->setProcessor(processor.get());
        sync->setWatcher(&watcher);
        sync->setProcessRestarter(&restarter);
        // The collaborators above are set before the thread starts, so the loop's thread sees them
        // without a lock. From here on, calls that go through the event queue run there.
        sync->moveToThread(&thread);
        thread.start();
        // The push channel lives in the sync thread, and is handed to the loop there (as the
        // client does).
        kdthread::runAndWait(sync.get(), [this]() {
            push.reset(new CNginXPushHandler);
            sync->setPushChannel(push.get());
        });

        // Direct connections run these handlers in the emitting thread at the moment of the
        // signal. Queued ones would wait for the test's event loop and lose their place among the
        // entries of the passes.
        QObject::connect(
            sync.get(), &CKdSyncThread::pluginChangedSignal, &receiver, [this]() { log.add("plugins"); },
            Qt::DirectConnection);
        QObject::connect(
            sync.get(), &CKdSyncThread::messageBallonInvoke, &receiver,
            [this](QString text, QString title, QString url) {
                {
                    std::lock_guard<std::mutex> lock(balloonMutex);
                    m_balloons << QStringList{text, title, url};
                }
                // Logged once the balloon can be read: the test reads it when it sees the entry.
                log.add("balloon");
            },
            Qt::DirectConnection);
        QObject::connect(
            sync.get(), &CKdSyncThread::syncFinished, &receiver, [this]() { log.add("finished"); },
            Qt::DirectConnection);
        QObject::connect(
            sync.get(), &CKdSyncThread::rootDirDeleted, &receiver, [this]() { log.add("rootDeleted"); },
            Qt::DirectConnection);
        QObject::connect(
            sync.get(), &CKdSyncThread::rootDirRestored, &receiver, [this]() { log.add("rootBack"); },
            Qt::DirectConnection);
        QObject::connect(
            sync.get(), &CKdSyncThread::quitDoneSignal, &receiver, [this]() { log.add("quitDone"); },
            Qt::DirectConnection);
        QObject::connect(
            sync.get(), qOverload<QString>(&CKdSyncThread::syncErrDetected), &receiver,
            [this](QString message) { log.add("error:" + message); }, Qt::DirectConnection);
        QObject::connect(
            sync.get(), &CKdSyncThread::syncErrResolved, &receiver, [this]() { log.add("resolved"); },
            Qt::DirectConnection);
    }
    void TearDown() override {
        if (sync) {
            sync->stopTimers();
            // The channel was created in the loop's thread and is destroyed there too. That needs
            // the thread's event loop, so it comes before quit().
            kdthread::runAndWait(sync.get(), [this]() { push.reset(); });
            thread.quit();
            thread.wait();
        }
        // The loop's thread has ended by now, so nothing in it can still use the processor or the
        // loop object.
        processor.reset();
        sync.reset();
        // The manager is a single instance that outlives the fixture; without this it would keep
        // pointers to a destroyed channel and watcher.
        SyncSourcerManager::instance().setPushChannel(nullptr);
        SyncSourcerManager::instance().setWatcher(nullptr);
    }

    // Posted so that the loop sees what the test set up before (Qt's queue locks are invisible to
    // the race detector).
    void startSync() {
        kdthread::post(sync.get(), [this]() { sync->start(); });
    }
    // Starts the sync with a local pass that hands over a task whose transfer runs until stopped.
    bool startWithTransfer() {
        passes.script("local", [this]() {
            std::vector<ITask*> list{new kdtest::ScriptedTask(tasks, "big", {-2})};
            return processor->appendTasks(list, TaskProcessor::DownloadMode);
        });
        startSync();
        return QTest::qWaitFor([&]() { return processor->stateFlags() & TaskProcessor::FileTransferring; },
                               15000);
    }
    bool waitFor(const QString& event, int times = 1, int ms = 15000) {
        // Counts what was logged since the last clear(), so an earlier entry satisfies the wait at
        // once. Clear the log first when a new event is meant.
        return QTest::qWaitFor([&]() { return log.count(event) >= times; }, ms);
    }
    // The events after the first "resume" without the repeated "finished" of idle ticks.
    QStringList firstEvents(int n) const {
        QStringList out;
        for (const QString& e : log.entries()) {
            // Skips an entry equal to the last one kept and stops at n: "local", "finished",
            // "finished" becomes "local", "finished".
            if (out.size() < n && (out.isEmpty() || e != out.last())) {
                out << e;
            }
        }
        return out;
    }

    kdtest::SyncEnv env;
    // Declared before the passes, which hold a reference to it, so it is destroyed after them.
    kdtest::CallLog log;
    ScriptedPasses passes{log};
    RecordingRestarter restarter;
    FileManage watcher;
    std::unique_ptr<TaskProcessor> processor;
    std::unique_ptr<CNginXPushHandler> push;
    std::unique_ptr<CKdSyncThread> sync;
    QThread thread;
    QObject receiver;
    // The balloons shown so far (text, title, link), as the sync thread raised them.
    QList<QStringList> balloons() {
        std::lock_guard<std::mutex> lock(balloonMutex);
        return m_balloons;
    }
    std::mutex balloonMutex;
    QList<QStringList> m_balloons;
    kdtest::CallLog tasks;
};

}  // namespace

TEST_F(SyncLoopTest, FirstTicksRunEveryCheckInOrder) {
    const QString link = env.cloud.httpBase() + "notice?id=3";
    env.cloud.control("POST", "/_control/model/messages",
                      {{"userId", kdtest::SyncEnv::kUser}, {"message", "新功能"}, {"url", link}});
    startSync();
    ASSERT_TRUE(waitFor("finished"));
    // Nothing is scripted, so each pass answers -1 and the loop goes on to the next check. The
    // list is thus one full round, with the server pass asked for the user's own space.
    EXPECT_EQ(firstEvents(7),
              (QStringList{"resume", "plugins", "balloon", "group",
                           QString("server:%1").arg(kdtest::SyncEnv::kUser), "local", "finished"}));
    const QList<QStringList> shown = balloons();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0][0], QStringLiteral("新功能[请点击查看]"));
    EXPECT_EQ(shown[0][1], QStringLiteral("亲，您有新的消息"));
    // The link already has a query, so the code is joined to it with "&".
    EXPECT_TRUE(shown[0][2].startsWith(link + "&code=")) << shown[0][2].toStdString();
    // "&code=" has 6 characters; a longer tail proves that the code is not empty.
    EXPECT_GT(shown[0][2].size(), link.size() + 6);
}

TEST_F(SyncLoopTest, MessageLinksElsewhereGetNoCode) {
    // This link does not lie under the cloud's address, so it has to reach the balloon unchanged.
    env.cloud.control(
        "POST", "/_control/model/messages",
        {{"userId", kdtest::SyncEnv::kUser}, {"message", "外部"}, {"url", "https://elsewhere.example/x"}});
    startSync();
    ASSERT_TRUE(waitFor("balloon"));
    const QList<QStringList> shown = balloons();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0][2], QStringLiteral("https://elsewhere.example/x"));
}

TEST_F(SyncLoopTest, FailedCodeRequestShowsTheMessageOnceWithTheBareLink) {
    const QString link = env.cloud.httpBase() + "notice";
    // A count of -1 keeps the fault in force, so asking for the code again does not help either.
    env.cloud.addFault(
        QJsonObject{{"path", "/oauth/get_code_by_access_token"}, {"status", 500}, {"count", -1}});
    env.cloud.control("POST", "/_control/model/messages",
                      {{"userId", kdtest::SyncEnv::kUser}, {"message", "m"}, {"url", link}});
    startSync();
    ASSERT_TRUE(waitFor("finished"));
    // Leaves time for further turns, in which a message not yet settled would come up again.
    QTest::qWait(1500);
    const QList<QStringList> shown = balloons();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0][2], link);
}

TEST_F(SyncLoopTest, PauseHoldsSyncNowUntilResume) {
    startSync();
    ASSERT_TRUE(waitFor("local"));
    kdthread::runAndWait(sync.get(), [this]() { sync->pauseSlot(); });
    EXPECT_TRUE(sync->isPaused());
    // The pause has run in the loop's thread by now, so no turn is under way that could still add
    // entries.
    log.clear();
    // Pausing twice must not call for two resumes, and the request to sync at once must not break
    // the pause.
    kdthread::runAndWait(sync.get(), [this]() { sync->pauseSlot(); });
    kdthread::runAndWait(sync.get(), [this]() { sync->syncAtOnceSlot(); });
    QTest::qWait(2500);
    EXPECT_TRUE(log.entries().isEmpty()) << log.entries().join(",").toStdString();
    kdthread::runAndWait(sync.get(), [this]() { sync->resumeSlot(); });
    ASSERT_TRUE(waitFor("local"));  // the whole pass runs after the resume
    EXPECT_TRUE(log.entries().contains("group"));
}

TEST_F(SyncLoopTest, QuitWithoutATransferIsDoneAtOnce) {
    startSync();
    ASSERT_TRUE(waitFor("finished"));
    int r = 0;
    kdthread::runAndWait(sync.get(), [&]() { r = sync->quitSyncSlot(); });
    EXPECT_EQ(r, 0);
    ASSERT_TRUE(waitFor("quitDone"));
    log.clear();
    QTest::qWait(2000);
    // The first signal was cleared from the log, so a count of 0 means that it was not sent twice.
    EXPECT_EQ(log.count("quitDone"), 0);
    EXPECT_FALSE(log.entries().contains("local"));  // no tick after the quit
}

TEST_F(SyncLoopTest, QuitWithATransferWaitsForItsStop) {
    ASSERT_TRUE(startWithTransfer());
    int r = 0;
    kdthread::runAndWait(sync.get(), [&]() { r = sync->quitSyncSlot(); });
    // -2 says that a transfer has still to stop; quitDone then follows from the processor's end
    // instead of from the slot.
    EXPECT_EQ(r, -2);
    ASSERT_TRUE(waitFor("quitDone"));  // after the processor's -22
    QTest::qWait(1500);
    EXPECT_EQ(log.count("quitDone"), 1);
}

TEST_F(SyncLoopTest, RemovedRootStopsTheLoop) {
    startSync();
    ASSERT_TRUE(waitFor("finished"));
    ASSERT_TRUE(QDir(env.root).removeRecursively());
    ASSERT_TRUE(waitFor("rootDeleted"));
    log.clear();
    QTest::qWait(2500);
    EXPECT_TRUE(log.entries().isEmpty()) << log.entries().join(",").toStdString();
    EXPECT_FALSE(sync->isTimerActive());
}

TEST_F(SyncLoopTest, RootMovedAwayAndBackStartsTheLoopAgain) {
    startSync();
    ASSERT_TRUE(waitFor("finished"));
    // The root ends in a slash; without it ".../sync/" becomes the sibling ".../sync-away".
    const QString away = env.root.chopped(1) + "-away";
    ASSERT_TRUE(QDir().rename(env.root, away));
    ASSERT_TRUE(waitFor("rootDeleted"));
    // Cleared while the root is still away, so the counts below cover the whole return and nothing
    // before it.
    log.clear();
    // Back under its name: the loop starts again as at a start, and the loss is not reported again.
    ASSERT_TRUE(QDir().rename(away, env.root));
    ASSERT_TRUE(waitFor("rootBack", 1, 60000));
    EXPECT_TRUE(waitFor("resume", 1, 60000));
    EXPECT_TRUE(waitFor("finished", 1, 60000));
    EXPECT_EQ(log.count("rootBack"), 1);
    EXPECT_EQ(log.count("rootDeleted"), 0);
    // The loop goes on turning: another turn ends, and between turns its timer runs (asked on the
    // loop's thread: "finished" reaches this thread before the turn has set its timer again).
    log.clear();
    EXPECT_TRUE(waitFor("finished", 1, 60000));
    bool active = false;
    kdthread::runAndWait(sync.get(), [&]() { active = sync->isTimerActive(); });
    EXPECT_TRUE(active);
}

TEST_F(SyncLoopTest, RecoversWhenTheServiceComesBack) {
    // The service fails until the fault is lifted. (A restart of devcloud would also forget the
    // session: the error's probe would then meet a refused login and ask for a new one.)
    env.cloud.addFault(QJsonObject{{"command", 3000}, {"status", 500}, {"count", -1}});
    // Good for one call: the first local pass fails and puts the loop into its error state, later
    // ones answer -1 again.
    passes.script("local", []() { return -43; });
    startSync();
    ASSERT_TRUE(waitFor("error:连接中..."));
    // As long as the fault stands, the error must not be reported as resolved.
    QTest::qWait(2500);
    EXPECT_EQ(log.count("resolved"), 0);
    env.cloud.control("DELETE", "/_control/faults");
    ASSERT_TRUE(waitFor("resolved", 1, 20000));
    // Leaving the error state restarts the sync.
    log.clear();
    sync->abortErrorSolving();
    ASSERT_TRUE(waitFor("local"));
}

TEST_F(SyncLoopTest, VeryIdleQueryPausesAnIdleSync) {
    startSync();
    ASSERT_TRUE(waitFor("finished"));
    bool idle = false;
    // The query also acts: finding the sync idle, it pauses it. Asked again while paused, it still
    // answers idle.
    sync->isVeryIdleSlot(&idle);  // connected directly: runs on the caller's thread
    EXPECT_TRUE(idle);
    EXPECT_TRUE(sync->isPaused());
    // The processor has to pause too, but may take a moment to show it, hence the polling.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return processor->stateFlags() & TaskProcessor::Pausing; }, 5000));
    log.clear();
    QTest::qWait(2000);
    EXPECT_FALSE(log.entries().contains("local"));
    idle = false;
    sync->isVeryIdleSlot(&idle);
    EXPECT_TRUE(idle);
}

TEST_F(SyncLoopTest, SelectiveSyncDuringATransferIsAppliedOnceItStopped) {
    env.dir.write("sync/ex/s.txt", "synced");
    FileMetaInfo f;
    // The record has to match the file in size (6 bytes), MD5 and time and to have status 0;
    // otherwise the file would count as unsynced work and be kept.
    f.id = 7001;
    f.absPath = (env.root + "ex/s.txt").toStdWString();
    f.fileName = L"s";
    f.extension = L"txt";
    f.size = 6;
    f.md5 = QCryptographicHash::hash("synced", QCryptographicHash::Md5).toHex().toStdString();
    f.mtime = QFileInfo(env.root + "ex/s.txt").lastModified().toMSecsSinceEpoch();
    ASSERT_EQ(env.db->addPendingFileRecord(kdtest::SyncEnv::kUser, &f), 0);
    ASSERT_EQ(env.db->setFileState(f.id, f.absPath, 0), 0);
    env.db->setRootDir(env.root);
    ASSERT_EQ(env.db->saveExcludedPaths(QStringList{env.root + "ex/"}), 0);

    ASSERT_TRUE(startWithTransfer());
    int r = 0;
    kdthread::runAndWait(sync.get(), [&]() { r = sync->onSelectSyncPathsChanged(); });
    // -2 because a transfer is running: the exclusions wait until it has stopped.
    EXPECT_EQ(r, -2);
    // The processor's -21 restarts the sync, which applies the exclusions first.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !QFileInfo::exists(env.root + "ex/s.txt"); }, 15000));
    // The first "resume" came from the start; the second one shows the restart.
    ASSERT_TRUE(waitFor("resume", 2));
}

TEST_F(SyncLoopTest, SpaceResetNoticeActsOnlyForAKnownSpace) {
    // The mark that a reset was already handled belongs to the process, not to a test. It is
    // cleared here against earlier tests and at the end for later ones.
    SyncErrorHandlerTesting::resetSpaceResetFlag();
    startSync();
    ASSERT_TRUE(waitFor("finished"));
    // Only the space ID varies between the notices, so it alone decides whether the process is
    // restarted.
    auto notice = [this](qint64 space) {
        const QJsonObject item{
            {"type", 16}, {"cid", space}, {"content", QString::number(kdtest::SyncEnv::kUser)}};
        env.cloud.control("POST", "/_control/push/publish",
                          {{"item", item}, {"target", kdtest::SyncEnv::kUser}});
    };
    notice(999);  // not a space of the user
    QTest::qWait(2500);
    EXPECT_EQ(restarter.reboots.load(), 0);
    notice(kdtest::SyncEnv::kUser);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return restarter.reboots.load() == 1; }, 15000));
    notice(kdtest::SyncEnv::kUser);
    QTest::qWait(2000);
    EXPECT_EQ(restarter.reboots.load(), 1);  // once per process
    SyncErrorHandlerTesting::resetSpaceResetFlag();
}
