/*
 * Runs a TaskProcessor on a real SQLite database with scripted tasks, whose step results are fixed
 * in advance, and checks which calls each task gets, in what order, and where it ends up. A test
 * hands tasks to appendTasks, lets the event loop run until the processor is idle or has sent the
 * expected errors, and then reads the shared call log, the two queues and the list of error codes.
 * Tasks that cannot go on now move from the normal queue to the to-do queue, which later tests
 * empty by retry passes. Transfers are ended by emitting the assistant's signals from the test,
 * and waiting times are tested by moving a manual clock, so no test sits out a real minute.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <cerrno>
#include <memory>

#include "ScriptedTask.h"
#include "common/support/TempDir.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdsync/core/TooltipHelper.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/run/UpAddDirsTask.h"
#include "kdtransfer/TransferAssistant.h"
#include "platform/base/clock.h"

using kdtest::CallLog;
using kdtest::ScriptedDirTask;
using kdtest::ScriptedTask;

namespace {

// Tests read errors and the queues from the test's own thread while the tasks run elsewhere, so a
// check belongs after one of the wait helpers or after a call that has done its work on return, as
// restart has.
class ProcessorTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    // The database and a processor on it, as at a start of the client.
    void start() {
        kddb::DbOptions options;
        options.path = dir.file("sync.db");
        options.encrypted = false;
        db = std::make_unique<kddb::SqliteDbAccessor>(options);
        db->openUser(1);
        processor = std::make_unique<TaskProcessor>(db.get());
        // The queued connection runs the lambda in the thread of receiver, so errors is touched
        // from the test's thread alone and needs no lock. The price is that a code arrives only
        // while the event loop runs, possibly after the processor is already idle. The connection
        // ends with the processor, which is why start() makes it anew.
        QObject::connect(
            processor.get(), &TaskProcessor::errorSignal, &receiver,
            [this](int code, void*) { errors << code; }, Qt::QueuedConnection);
    }
    void TearDown() override {
        gate.finish();  // a held task is let go even when the test stopped early
        // Dropped here and not left to the destructor: members go in reverse order of declaration,
        // so log and errors would be gone before the processor, while the tasks it still holds
        // write "deleted" to the log.
        processor.reset();
    }

    // Gives false after ten seconds, so callers wrap it in ASSERT_TRUE. Idle means that nothing is
    // left to run now; tasks may still wait in the to-do queue, which is what isCompletelyIdle
    // tells apart.
    bool waitIdle() {
        return QTest::qWaitFor([this]() { return processor->isIdle(); }, 10000);
    }
    // Waits for at least count codes, not exactly that many. A test that must rule out a surplus
    // code waits a little longer and then compares the whole list.
    bool waitErrors(int count) {
        return QTest::qWaitFor([&]() { return errors.size() >= count; }, 10000);
    }
    // The caller hands the raw pointer on through appendTasks and does not delete it; the
    // "deleted" entry in the log shows when the processor has let it go. The answers are what
    // processTask returns, run by run, so {-15, 0} fails once and then succeeds.
    ScriptedTask* task(const QString& name, std::vector<int> answers, TaskType type = UpAddFile,
                       qint64 space = 1) {
        return new ScriptedTask(log, name, std::move(answers), type, space);
    }
    // Gives the queue as readable names, from a snapshot. A folder batch appears as its folder
    // names with a comma after each, such as "batch(a,)". A task of any other kind is left out, so
    // the list can be shorter than the queue.
    QStringList queueNames(bool todo = false) const {
        QStringList names;
        const auto tasks = todo ? processor->queue().todoSnapshot() : processor->queue().normalSnapshot();
        for (ITask* t : tasks) {
            if (auto* s = dynamic_cast<ScriptedTask*>(t)) {
                names << s->name();
            } else if (auto* batch = dynamic_cast<UpAddDirsTask*>(t)) {
                QString text = "batch(";
                for (const auto& f : batch->folders()) {
                    text += QString::fromStdWString(f->name) + ",";
                }
                names << text + ")";
            }
        }
        return names;
    }
    // Queues without processing.
    void appendHeld(std::vector<ITask*> tasks, int mode) {
        // The quit has to come before the append, or the worker could take the first task before
        // the queue is looked at. The tasks are still sorted, batched and prepared, and stay
        // queued until a restart drops them.
        processor->syncQuit(0);
        processor->appendTasks(tasks, mode);
        // Leaves time for a task that was wrongly started to show up in the log or to be missing
        // from the queue.
        QTest::qWait(50);
    }

    // Declared first so that it is removed last, after the database file in it has been closed.
    kdtest::TempDir dir;
    std::unique_ptr<kddb::SqliteDbAccessor> db;
    // Works on the raw pointer of db, so it must be destroyed before db and be built after it.
    std::unique_ptr<TaskProcessor> processor;
    // Context object for the queued connections: its thread is the one the slots run in.
    QObject receiver;
    // Codes in the order in which errorSignal was delivered; repeats are kept, since several tests
    // count them.
    QList<int> errors;
    CallLog log;
    // Holds a scripted to-do step until finish() is called, so that a test can look at the
    // processor in the middle of a retry pass.
    kdthread::Completion gate;
};

}  // namespace

// Upload mode reorders the input a, x, b, c: the deletion b comes first, then the folders, then
// the upload x. Folders a and c are of the same space 1 but do not stand next to each other, and
// they come out as two batches, whereas the adjacent folders of the next test are joined.
TEST_F(ProcessorTest, LocalModeOrdersDeletionsThenFolderBatchesThenTheRest) {
    std::vector<ITask*> tasks{new ScriptedDirTask(log, "a", 1, -1), task("x", {0}, UpAddFile),
                              task("b", {0}, UpDelFile), new ScriptedDirTask(log, "c", 1, -2)};
    appendHeld(tasks, TaskProcessor::UploadMode);
    EXPECT_EQ(queueNames(), (QStringList{"b", "batch(a,)", "batch(c,)", "x"}));
    // Every handed-over task was prepared once; the folder tasks are gone into their batches.
    EXPECT_EQ(log.of("a"), (QStringList{"preprocessTask", "deleted"}));
    EXPECT_EQ(log.of("x"), QStringList{"preprocessTask"});
    // Restart deletes the held tasks before it returns, so the two checks below need no wait.
    processor->restart();
    EXPECT_TRUE(processor->isIdle());
    EXPECT_EQ(log.of("x").last(), "deleted");
}

// 130 folders of space 1 and 120 of space 2 give 100 + 30 and 100 + 20. The second batch stops at
// 30 although it has room for 70 more, because a batch does not mix spaces.
TEST_F(ProcessorTest, FolderBatchesHoldAtMostAHundredOfOneSpace) {
    std::vector<ITask*> tasks;
    for (int i = 0; i < 250; ++i) {
        tasks.push_back(new ScriptedDirTask(log, QString("d%1").arg(i), i < 130 ? 1 : 2, -1 - i));
    }
    appendHeld(tasks, TaskProcessor::UploadMode);
    std::vector<std::pair<qint64, size_t>> batches;
    for (ITask* t : processor->queue().normalSnapshot()) {
        auto* batch = dynamic_cast<UpAddDirsTask*>(t);
        // Stops the test here, since the next line would use a null pointer if a task had not been
        // put into a batch.
        ASSERT_NE(batch, nullptr);
        batches.emplace_back(batch->getGroupId(), batch->folders().size());
    }
    EXPECT_EQ(batches, (std::vector<std::pair<qint64, size_t>>{{1, 100}, {1, 30}, {2, 100}, {2, 20}}));
    processor->restart();
}

// The same kinds of task as in upload mode, but the deletion b is not moved to the front and the
// folder a stays a task of its own, shown by its name and not as a batch.
TEST_F(ProcessorTest, DownloadModeKeepsTheOrder) {
    std::vector<ITask*> tasks{new ScriptedDirTask(log, "a", 1, -1), task("b", {0}, UpDelFile),
                              task("c", {0}, DownAddFile)};
    appendHeld(tasks, TaskProcessor::DownloadMode);
    EXPECT_EQ(queueNames(), (QStringList{"a", "b", "c"}));
    processor->restart();
}

// One task for each kind of answer. 0 ends the task; -3 and -78 move it to the to-do queue; -15
// puts it at the end of the queue; -17 replaces it by its parts; -28 cancels it silently; -4, -77
// and -81 cancel it with an error. None of these stops the tasks behind it.
TEST_F(ProcessorTest, ResultCodesOfProcessTask) {
    std::vector<ITask*> tasks{
        task("done", {0}),
        task("inUse", {-3}),
        task("quota", {-78}),
        task("later", {-15, 0}),
        task("split", {-17})->split([this](std::deque<ITask*>& front, std::deque<ITask*>& back) {
            // Parts put in front run at once, in this order, before the tasks that already stood
            // behind the split one; parts put in back run after all of those.
            front.push_back(task("f1", {0}));
            front.push_back(task("f2", {0}));
            back.push_back(task("b1", {0}));
        }),
        task("ignored", {-28}),
        task("invalid", {-4}),
        task("version", {-77}),
        task("group", {-81}),
        task("tail", {0}),
    };
    processor->appendTasks(tasks, TaskProcessor::UploadMode);
    ASSERT_TRUE(waitIdle());
    // Waited for separately, because the queued error signals may be delivered after the processor
    // has turned idle.
    ASSERT_TRUE(waitErrors(3));

    // "later" answers -15 on its first run and goes behind "tail". "split" comes after it and adds
    // b1 at the end, so the queue closes with tail, later, b1.
    EXPECT_EQ(log.processed(), (QStringList{"done", "inUse", "quota", "later", "split", "f1", "f2", "ignored",
                                            "invalid", "version", "group", "tail", "later", "b1"}));
    EXPECT_EQ(log.of("done"), (QStringList{"preprocessTask", "processTask", "OnSucceed", "deleted"}));
    // No "deleted" at the end: the to-do queue now holds the task.
    EXPECT_EQ(log.of("inUse"), (QStringList{"preprocessTask", "processTask", "OnFailed"}));
    EXPECT_EQ(log.of("split"),
              (QStringList{"preprocessTask", "processTask", "OnFailed", "degradeTask", "deleted"}));
    EXPECT_EQ(log.of("f1").first(), "preprocessTask");  // the parts are prepared when queued
    EXPECT_EQ(log.of("ignored"), (QStringList{"preprocessTask", "processTask", "OnCancel", "deleted"}));
    EXPECT_EQ(log.of("invalid"), (QStringList{"preprocessTask", "processTask", "OnCancel", "deleted"}));
    // The codes -77 and -81 are reported as -4 as well, so a listener cannot tell the three
    // cancelled tasks apart by code.
    EXPECT_EQ(errors, (QList<int>{-4, -4, -4}));

    // The to-do queue: reasons by code, and the notice of its head.
    EXPECT_EQ(queueNames(true), (QStringList{"inUse", "quota"}));
    const auto todo = processor->queue().todoSnapshot();
    // The stored reason differs from the code the task answered: -3 becomes -26 and -78 becomes
    // -27.
    EXPECT_EQ(todo[0]->getTodoReason(), -26);
    EXPECT_EQ(todo[1]->getTodoReason(), -27);
    // The notice names the head of the queue and gives the head's reason; the "等文件" stands for the
    // others, here "quota", and is left out when a single task waits.
    EXPECT_EQ(processor->queue().todoText(), QStringLiteral("\n无法同步\"inUse\"等文件：文件被占用"));
    EXPECT_EQ(processor->todoTaskCount(), 2);
    // The processor has been idle since waitIdle, yet two tasks still wait, which is enough to
    // make this false.
    EXPECT_FALSE(processor->isCompletelyIdle());
}

TEST_F(ProcessorTest, ToDoNoticeOfASingleTaskByReason) {
    struct Case {
        int code;
        QString text;
    } cases[] = {{-3, QStringLiteral("\n无法同步\"f-3\"：文件被占用")},
                 {-78, QStringLiteral("\n无法同步\"f-78\"：云盘空间过低")},
                 {-14, QStringLiteral("\n无法同步\"f-14\"：本地磁盘空间不足")},
                 {-79, QStringLiteral("\n无法同步\"f-79\"：云端拒绝了此操作")},
                 {-30, QStringLiteral("\n无法同步\"f-30\"：本地无法处理此项")},
                 {-71, QStringLiteral("\n无法同步\"f-71\"：网络或服务器异常")},
                 {-110, QStringLiteral("\n无法同步\"f-110\"：网络或服务器异常")}};
    for (const Case& c : cases) {
        // Empties the to-do queue of the case before; otherwise the notice would name that older
        // task and speak of several files.
        processor->restart();
        std::vector<ITask*> tasks{task(QStringLiteral("f%1").arg(c.code), {c.code})};
        processor->appendTasks(tasks, TaskProcessor::UploadMode);
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(processor->queue().todoText(), c.text);
    }
}

// A task whose own item cannot be synced now (a file too large for the disk, a change the service
// refused, an item that cannot be synced as it stands) waits in the to-do queue, reported once;
// the rest goes on and nothing stops.
TEST_F(ProcessorTest, ItemFailuresWaitAndTheRestGoesOn) {
    QStringList reported;
    QObject::connect(
        processor.get(), &TaskProcessor::itemWaiting, &receiver,
        [&reported](const QString& text) { reported << text; }, Qt::QueuedConnection);
    std::vector<ITask*> tasks{task("big", {-14})->space(5000000000LL), task("refused", {-79}),
                              task("special", {-30}), task("next", {0})};
    processor->appendTasks(tasks, TaskProcessor::DownloadMode);
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(QTest::qWaitFor([&reported]() { return reported.size() >= 3; }, 10000));
    // Failures of this kind are announced through itemWaiting and not through errorSignal, so no
    // error may have come in.
    EXPECT_EQ(errors, QList<int>());
    EXPECT_EQ(log.of("next"), (QStringList{"preprocessTask", "processTask", "OnSucceed", "deleted"}));
    EXPECT_EQ(log.of("big"), (QStringList{"preprocessTask", "processTask", "OnFailed"}));
    EXPECT_EQ(queueNames(true), (QStringList{"big", "refused", "special"}));
    EXPECT_EQ(processor->waitingCount(), 3);
    EXPECT_EQ(processor->waitingText(), QStringLiteral("\n无法同步\"big\"等文件：本地磁盘空间不足"));
    EXPECT_EQ(reported,
              (QStringList{QStringLiteral("“big”暂时无法同步：本地磁盘空间不足，稍后会自动重试"),
                           QStringLiteral("“refused”暂时无法同步：云端拒绝了此操作，稍后会自动重试"),
                           QStringLiteral("“special”暂时无法同步：本地无法处理此项，稍后会自动重试")}));
}

// Planned again while it waits, a task goes (the waiting one stays); once the wait is over the new
// one takes its place and runs. Each failure doubles the wait.
TEST_F(ProcessorTest, TaskPlannedAgainWaitsTheRestOfTheWait) {
    // Installed before the first append, so that the wait noted at the failure and the later
    // checks go by the same time. The first failure, at 1000000, makes the item due at 1060000.
    kdclock::ManualClock clock(1000000);
    kdclock::ScopedClock scoped(&clock);
    std::vector<ITask*> first{task("item", {-79})};
    processor->appendTasks(first, TaskProcessor::UploadMode);
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(processor->waitingCount(), 1);

    // Plans the item again as a new task object of the same name. The second task has a fresh name
    // and answers 0, so there is something to run even when the item itself is turned away.
    const auto planAgain = [this](const QString& name) {
        std::vector<ITask*> again{new ScriptedTask(log, "item", {-79}), task(name, {0})};
        processor->appendTasks(again, TaskProcessor::UploadMode);
        return waitIdle();
    };
    // Now 1030000, half a minute before the item is due, so its new task is dropped and "other1"
    // runs alone.
    clock.advance(30000);
    ASSERT_TRUE(planAgain("other1"));
    EXPECT_EQ(log.count("item:processTask"), 1);  // the new plan waits the rest of the wait
    EXPECT_EQ(log.of("other1").last(), "deleted");
    std::vector<ITask*> alone{new ScriptedTask(log, "item", {-79})};
    EXPECT_EQ(processor->appendTasks(alone, TaskProcessor::UploadMode), -1);  // nothing else to do
    EXPECT_TRUE(processor->isIdle());

    clock.advance(31000);  // the first wait (a minute) is over
    // At 1061000 the item runs and fails a second time, so it is due again 120000 later, at
    // 1181000. The check at 1122000 still turns it away, and the one at 1182000 lets it run.
    ASSERT_TRUE(planAgain("other2"));
    EXPECT_EQ(log.count("item:processTask"), 2);
    // Still one: the new task took the place of the old one in the to-do queue and did not join
    // it.
    EXPECT_EQ(processor->waitingCount(), 1);
    clock.advance(61000);  // the second wait is two minutes
    ASSERT_TRUE(planAgain("other3"));
    EXPECT_EQ(log.count("item:processTask"), 2);
    clock.advance(60000);
    ASSERT_TRUE(planAgain("other4"));
    EXPECT_EQ(log.count("item:processTask"), 3);
    EXPECT_EQ(errors, QList<int>());
}

// A code without a rule of its own is handed to the error handling unchanged. The failed task goes
// back to the head and "b" is not started, so the test waits for the error and not for idleness,
// which does not come before the restart.
TEST_F(ProcessorTest, UnlistedCodeStopsWithTheTaskAtTheHead) {
    std::vector<ITask*> tasks{task("a", {-82}), task("b", {0})};
    processor->appendTasks(tasks, TaskProcessor::DownloadMode);
    ASSERT_TRUE(waitErrors(1));
    EXPECT_EQ(errors, QList<int>{-82});
    EXPECT_EQ(log.of("a"), (QStringList{"preprocessTask", "processTask", "OnFailed"}));
    EXPECT_EQ(queueNames(), (QStringList{"a", "b"}));
    // A restart drops both and leaves the processor idle.
    processor->restart();
    EXPECT_TRUE(processor->isCompletelyIdle());
}

// Six tasks in a row that answer -4 make the processor drop all its work and report -10. The five
// "i" tasks stay one below the limit, and so does "t" before them, since its -3 does not count;
// "ok" sets the count back to 0, and j5 is the sixth of the second run.
TEST_F(ProcessorTest, SixInvalidTasksInARowDropEverything) {
    // A pending record that the drop must release.
    FileMetaInfo pending;
    pending.id = db->newLocalId();
    pending.absPath = L"/sync/p.txt";
    pending.fileName = L"p";
    pending.extension = L"txt";
    ASSERT_EQ(db->addPendingFileRecord(1, &pending), 0);

    std::vector<ITask*> tasks{task("t", {-3})};
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(task(QString("i%1").arg(i), {-4}));
    }
    tasks.push_back(task("ok", {0}));  // a success starts the count again
    for (int i = 0; i < 6; ++i) {
        tasks.push_back(task(QString("j%1").arg(i), {-4}));
    }
    tasks.push_back(task("never", {0}));
    processor->appendTasks(tasks, TaskProcessor::DownloadMode);
    ASSERT_TRUE(waitErrors(12));
    // Leaves time for a code too many to arrive, since the wait above is content with twelve.
    QTest::qWait(100);
    // Five codes from the "i" tasks and six from the "j" tasks make eleven times -4: the sixth
    // invalid task is still reported by itself before the -10 follows.
    EXPECT_EQ(errors, (QList<int>{-4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -10}));
    EXPECT_TRUE(processor->isCompletelyIdle());  // idle at once, the to-do task dropped too
    EXPECT_EQ(log.of("never"), (QStringList{"preprocessTask", "deleted"}));
    EXPECT_EQ(log.of("t").last(), "deleted");
    FileMetaInfo found;
    // The record that was added with result 0 above can no longer be found by its path.
    EXPECT_EQ(db->findPathRecord(L"/sync/p.txt", found), -63);
}

// Five invalid tasks before the restart and one after it would make six if the count were carried
// over, and "after" would then be dropped without running.
TEST_F(ProcessorTest, RestartResetsTheInvalidCount) {
    std::vector<ITask*> tasks;
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(task(QString("i%1").arg(i), {-4}));
    }
    processor->appendTasks(tasks, TaskProcessor::DownloadMode);
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(waitErrors(5));
    EXPECT_EQ(processor->invalidCount(), 5);
    processor->restart();
    EXPECT_EQ(processor->invalidCount(), 0);
    std::vector<ITask*> more{task("k", {-4}), task("after", {0})};
    processor->appendTasks(more, TaskProcessor::DownloadMode);
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(waitErrors(6));
    QTest::qWait(50);
    EXPECT_EQ(errors.size(), 6);  // no -10
    EXPECT_EQ(log.of("after"), (QStringList{"preprocessTask", "processTask", "OnSucceed", "deleted"}));
}

// "stuck" answers -15 at each run. Putting it back at the end without limit would keep the
// processor from ever turning idle, so it is moved to the to-do queue in the end.
TEST_F(ProcessorTest, NotPossibleYetForeverEndsInTheToDoQueue) {
    std::vector<ITask*> tasks{task("stuck", {-15}), task("ok", {0})};
    // Emitted in the worker after it went idle: counted there, read here.
    std::atomic<int> exceptTodo{0};
    // Ends the connection at the end of the test. It is declared after the counter and so is
    // destroyed before it.
    QObject context;
    QObject::connect(
        processor.get(), &TaskProcessor::allTasksDoneExceptTodo, &context, [&exceptTodo]() { ++exceptTodo; },
        Qt::DirectConnection);
    processor->appendTasks(tasks, TaskProcessor::DownloadMode);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(queueNames(true), QStringList{"stuck"});
    EXPECT_EQ(log.of("ok"), (QStringList{"preprocessTask", "processTask", "OnSucceed", "deleted"}));
    // Polled, because the signal comes after the processor has turned idle and may not have been
    // counted yet.
    EXPECT_TRUE(QTest::qWaitFor([&exceptTodo]() { return exceptTodo.load() > 0; }, 2000));
}

// processTask answers -2 when it has started a transfer. The task then stays in flight until the
// assistant reports the end, and the answer of onFileTransferFinished decides its fate: done,
// moved to the to-do queue, or cancelled with or without an error.
TEST_F(ProcessorTest, TransferEndsByWhatTheTaskAnswers) {
    struct Case {
        int finished;
        QStringList after;  // calls after onFileTransferFinished
        QList<int> errors;
        bool inTodo;
    } cases[] = {
        {0, {"deleted"}, {}, false},
        {-3, {}, {}, true},
        {-16, {}, {}, true},
        {-71, {}, {}, true},
        {-28, {"OnCancel", "deleted"}, {}, false},
        {-4, {"OnCancel", "deleted"}, {-4}, false},
    };
    for (const Case& c : cases) {
        processor->restart();
        // Cleared after the restart, because the restart itself logs "deleted" for tasks left over
        // from the case before.
        log.clear();
        errors.clear();
        const QString file = QStringLiteral("file%1").arg(c.finished);
        std::vector<ITask*> tasks{task(file, {-2})->finished({c.finished}), task("next", {0})};
        processor->appendTasks(tasks, TaskProcessor::DownloadMode);
        ASSERT_TRUE(QTest::qWaitFor(
            [&]() { return processor->stateFlags() & TaskProcessor::FileTransferring; }, 5000));
        // OnSucceed is called as soon as the transfer has been started, so it does not mean that
        // the file has arrived.
        EXPECT_EQ(log.of(file), (QStringList{"preprocessTask", "processTask", "OnSucceed"}));
        // Plays the part of the assistant. It must come after the FileTransferring flag is set:
        // without a transfer in flight the end is ignored, as other tests show.
        emit processor->transferAssistant().fileSyncFinished(1, 2);
        ASSERT_TRUE(waitIdle()) << c.finished;
        QTest::qWait(50);
        // Skips preprocessTask, processTask, OnSucceed and onFileTransferFinished, the four calls
        // common to all cases. For the codes that lead to the to-do queue nothing follows, not
        // even OnFailed.
        EXPECT_EQ(log.of(file).mid(4), c.after) << c.finished;
        EXPECT_EQ(log.of(file)[3], "onFileTransferFinished");
        EXPECT_EQ(errors, c.errors) << c.finished;
        EXPECT_EQ(queueNames(true), c.inTodo ? QStringList{file} : QStringList{}) << c.finished;
        EXPECT_EQ(log.of("next").last(), "deleted") << c.finished;
    }
}

// With -19 after the transfer the task is not lost: it goes to the end of the queue, behind
// "next", and its second run answers 0.
TEST_F(ProcessorTest, VanishedTransferredFileRunsAgain) {
    std::vector<ITask*> tasks{task("file", {-2, 0})->finished({-19}), task("next", {0})};
    processor->appendTasks(tasks, TaskProcessor::DownloadMode);
    ASSERT_TRUE(
        QTest::qWaitFor([&]() { return processor->stateFlags() & TaskProcessor::FileTransferring; }, 5000));
    emit processor->transferAssistant().fileSyncFinished(1, 2);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(log.processed(), (QStringList{"file", "next", "file"}));
}

// A transfer error such as -43 stops the processor with the task still at the head of the queue.
// The task gets no OnFailed or OnCancel, and its fate is left to whoever handles the error.
TEST_F(ProcessorTest, FailedTransferLeavesTheTaskForTheErrorHandling) {
    std::vector<ITask*> tasks{task("file", {-2})->finished({0}), task("next", {0})};
    processor->appendTasks(tasks, TaskProcessor::DownloadMode);
    ASSERT_TRUE(
        QTest::qWaitFor([&]() { return processor->stateFlags() & TaskProcessor::FileTransferring; }, 5000));
    emit processor->transferAssistant().transferChunkError(-43);
    ASSERT_TRUE(waitErrors(1));
    EXPECT_EQ(errors, QList<int>{-43});
    EXPECT_FALSE(processor->isIdle());
    EXPECT_EQ(queueNames(), (QStringList{"file", "next"}));
    EXPECT_EQ(log.of("file"), (QStringList{"preprocessTask", "processTask", "OnSucceed"}));

    // The error handling restarts: the task goes, and a late end of its transfer is ignored.
    processor->restart();
    EXPECT_TRUE(processor->isCompletelyIdle());
    // The signal comes after its task was deleted; acting on it would mean calling a task that no
    // longer exists.
    emit processor->transferAssistant().fileSyncFinished(1, 2);
    QTest::qWait(100);
    EXPECT_FALSE(log.of("file").contains("onFileTransferFinished"));
}

// Unlike -43 in the test above, -4 from the assistant concerns this one task: it gets OnCancel
// without onFileTransferFinished, the code is reported, and "next" runs.
TEST_F(ProcessorTest, CancelledTransferDropsTheTaskAndGoesOn) {
    std::vector<ITask*> tasks{task("file", {-2})->finished({0}), task("next", {0})};
    processor->appendTasks(tasks, TaskProcessor::DownloadMode);
    ASSERT_TRUE(
        QTest::qWaitFor([&]() { return processor->stateFlags() & TaskProcessor::FileTransferring; }, 5000));
    emit processor->transferAssistant().transferChunkError(-4);
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(waitErrors(1));
    EXPECT_EQ(errors, QList<int>{-4});
    EXPECT_EQ(log.of("file"),
              (QStringList{"preprocessTask", "processTask", "OnSucceed", "OnCancel", "deleted"}));
    EXPECT_EQ(log.of("next").last(), "deleted");
}

// syncQuit answers -2 while a transfer is in flight and 0 when there is none. In the first case
// the end is reached later, when the stopped transfer sends the given code as an error, so a
// caller has to wait for that signal.
TEST_F(ProcessorTest, QuitWithATransferInFlightStopsTheTransfer) {
    std::vector<ITask*> tasks{task("file", {-2})->finished({0}), task("next", {0})};
    processor->appendTasks(tasks, TaskProcessor::DownloadMode);
    ASSERT_TRUE(
        QTest::qWaitFor([&]() { return processor->stateFlags() & TaskProcessor::FileTransferring; }, 5000));
    EXPECT_EQ(processor->syncQuit(-22), -2);
    // The assistant's stop comes back with the code given.
    ASSERT_TRUE(waitErrors(1));
    EXPECT_EQ(errors, QList<int>{-22});
    EXPECT_EQ(log.of("next"), QStringList{"preprocessTask"});

    processor->restart();
    EXPECT_EQ(log.of("file").last(), "deleted");
    EXPECT_EQ(processor->syncQuit(-22), 0);  // nothing in flight now
    QTest::qWait(100);
    EXPECT_EQ(errors.size(), 1);
}

TEST_F(ProcessorTest, RestartDuringATransferDropsItsTaskSafely) {
    std::vector<ITask*> tasks{task("file", {-2})->finished({0})};
    processor->appendTasks(tasks, TaskProcessor::DownloadMode);
    ASSERT_TRUE(
        QTest::qWaitFor([&]() { return processor->stateFlags() & TaskProcessor::FileTransferring; }, 5000));
    processor->restart();
    EXPECT_TRUE(processor->isCompletelyIdle());
    EXPECT_EQ(log.of("file").last(), "deleted");
    emit processor->transferAssistant().fileSyncFinished(1, 2);
    QTest::qWait(100);
    // The restart stops the transfer as well, but its stop must not reach errorSignal, or it would
    // look like a failure of the work begun afterwards.
    EXPECT_TRUE(errors.isEmpty());  // the stop of the dropped transfer is nobody's error

    // Work goes on normally afterwards.
    std::vector<ITask*> more{task("again", {0})};
    processor->appendTasks(more, TaskProcessor::DownloadMode);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(log.of("again").last(), "deleted");
}

// Seven tasks fail into the to-do queue, and one retry pass then meets a different answer from
// each. "works" succeeds, "stays" and "refused" remain in the queue, and the other four are
// dropped.
TEST_F(ProcessorTest, ToDoRetryPass) {
    kdclock::ManualClock clock(1000000);
    kdclock::ScopedClock scoped(&clock);
    // Comes first in the to-do queue, so holding it holds the whole pass before any other task is
    // tried.
    std::vector<ITask*> tasks{task("stays", {-3})->todo({-3})->holdTodo(&gate),
                              task("works", {-3})->todo({0}),
                              task("invalid", {-3})->todo({-4}),
                              task("ignored", {-3})->todo({-28}),
                              task("vanished", {-3})->todo({-19}),
                              task("refused", {-79})->todo({-79}),
                              task("normalOnly", {-71})};
    processor->appendTasks(tasks, TaskProcessor::DownloadMode);
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(processor->todoTaskCount(), 7);
    // Nothing is tried before its wait is over.
    qint64 last = 0;
    EXPECT_FALSE(processor->isTodoRetryDue(last));
    clock.advance(WaitingItems::kFirstWaitMs);
    EXPECT_TRUE(processor->isTodoRetryDue(last));
    processor->enterTodoRetrying();
    // The pass is held at its first task: the processor is busy until it is let go.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return log.count("stays:processTodoTask") == 1; }, 10000));
    EXPECT_FALSE(processor->isIdle());
    EXPECT_TRUE(processor->stateFlags() & TaskProcessor::TODOTaskRetrying);
    gate.finish();
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(waitErrors(3));
    // Four tasks were dropped but three codes came: -28 cancels without an error here too.
    EXPECT_EQ(errors, (QList<int>{-4, -4, -4}));
    EXPECT_EQ(queueNames(true), (QStringList{"stays", "refused"}));
    // The first three entries, preprocessTask, processTask and OnFailed, come from the failure in
    // the normal queue and are skipped in each of these checks.
    EXPECT_EQ(log.of("works").mid(3), (QStringList{"processTodoTask", "OnSucceed", "deleted"}));
    EXPECT_EQ(log.of("invalid").mid(3), (QStringList{"processTodoTask", "OnCancelTodo", "deleted"}));
    EXPECT_EQ(log.of("ignored").mid(3), (QStringList{"processTodoTask", "OnCancelTodo", "deleted"}));
    // A -19 leads to OnCancel, while the other dropped tasks get OnCancelTodo.
    EXPECT_EQ(log.of("vanished").mid(3), (QStringList{"processTodoTask", "OnCancel", "deleted"}));
    EXPECT_EQ(log.of("refused").mid(3), (QStringList{"processTodoTask", "OnFailed"}));
    // Carried out from the normal queue only: dropped, and planned again by the next passes (-4).
    EXPECT_EQ(log.of("normalOnly").mid(3), (QStringList{"processTodoTask", "OnCancelTodo", "deleted"}));

    // What failed again waits twice as long.
    clock.advance(WaitingItems::kFirstWaitMs + 1);
    EXPECT_FALSE(processor->isTodoRetryDue(last));
    clock.advance(WaitingItems::kFirstWaitMs);
    EXPECT_TRUE(processor->isTodoRetryDue(last));
    // "Sync now" ends every wait.
    processor->endWaits();
    // Ending the waits does not lift the pause between two passes: the check above has just set
    // last to the current time, so more than the interval must go by first.
    clock.advance(TaskProcessor::kTodoRetryIntervalMs + 1);
    EXPECT_TRUE(processor->isTodoRetryDue(last));
}

// Two passes must lie more than 60000 ms apart. With last at 1000000, the time 1060000 is still
// too early and 1060001 is enough.
TEST_F(ProcessorTest, ToDoRetryIsDueOnceAMinute) {
    kdclock::ManualClock clock(1000000);
    kdclock::ScopedClock scoped(&clock);
    qint64 last = 1000000;
    EXPECT_FALSE(processor->isTodoRetryDue(last));  // nothing waits
    processor->addTodoTask(task("t", {0}));         // added from the records at a start: it does not wait
    clock.advance(60000);
    EXPECT_FALSE(processor->isTodoRetryDue(last));
    clock.advance(1);
    EXPECT_TRUE(processor->isTodoRetryDue(last));
    EXPECT_EQ(last, 1060001);
    // Asked again at the same moment the answer is no, because the yes before it moved last to
    // 1060001.
    EXPECT_FALSE(processor->isTodoRetryDue(last));
}

// The reason a waiting item is shown with is the one the system gave for the local failure noted
// during its step; a step that noted none is taken for a file in use.
TEST_F(ProcessorTest, LocalFailureSaysItsOwnReason) {
    struct Case {
        int err;
        QString text;
    } cases[] = {{EACCES, QStringLiteral("：本地没有操作权限")},
                 {EPERM, QStringLiteral("：本地没有操作权限")},
                 {EROFS, QStringLiteral("：本地磁盘只读")},
                 {ENOSPC, QStringLiteral("：本地磁盘空间不足")},
                 {ENOENT, QStringLiteral("：本地上级目录不存在")},
                 {EIO, QStringLiteral("：本地读写出错")},
                 {0, QStringLiteral("：文件被占用")}};
    for (const Case& c : cases) {
        processor->restart();
        const QString name = QStringLiteral("e%1").arg(c.err);
        // Planned and failing, then failing again when tried from the to-do queue, and failing
        // after its transfer.
        std::vector<ITask*> tasks{task(name, {-3})->noting(c.err),
                                  task(name + "t", {-2})->finished({-3})->noting(c.err)};
        processor->appendTasks(tasks, TaskProcessor::DownloadMode);
        ASSERT_TRUE(QTest::qWaitFor(
            [&]() { return processor->stateFlags() & TaskProcessor::FileTransferring; }, 5000));
        emit processor->transferAssistant().fileSyncFinished(1, 2);
        ASSERT_TRUE(waitIdle());
        // The head is the task that failed at once, since the other joined the queue only after
        // its transfer; with two waiting, the text has "等文件".
        EXPECT_EQ(processor->queue().todoText(), "\n无法同步\"" + name + "\"等文件" + c.text) << c.err;
        for (ITask* t : processor->queue().todoSnapshot()) {
            EXPECT_EQ(todoReasonText(t->getTodoReason()), c.text) << c.err;
        }
    }
}

// A failure of the service in general (e:1, an unknown e, HTTP 400 or 404) is not the item's own:
// however often it comes, the item is tried again at the next retry, a minute later, while an
// item's own failure waits twice as long each time.
TEST_F(ProcessorTest, ServiceFailuresDoNotLengthenTheWait) {
    kdclock::ManualClock clock(1000000);
    kdclock::ScopedClock scoped(&clock);
    for (const int code : {-71, -9999, -110, -111}) {
        processor->restart();
        const QString name = QStringLiteral("s%1").arg(code);
        std::vector<ITask*> tasks{task(name, {code})->todo({code})};
        processor->appendTasks(tasks, TaskProcessor::UploadMode);
        ASSERT_TRUE(waitIdle());
        // Starts at 0 for each code, so that the pause after the previous code's last pass has no
        // say in the first round.
        qint64 last = 0;
        for (int round = 1; round <= 4; ++round) {
            // One second short of the minute the item must still wait. If the wait doubled as it
            // does for an item's own failure, the second round would need 120000 ms and the check
            // after 60001 ms would fail.
            clock.advance(WaitingItems::kFirstWaitMs - 1000);
            EXPECT_FALSE(processor->isTodoRetryDue(last)) << code << " round " << round;
            clock.advance(1001);  // a retry pass comes more than a minute after the last one
            ASSERT_TRUE(processor->isTodoRetryDue(last)) << code << " round " << round;
            processor->enterTodoRetrying();
            ASSERT_TRUE(waitIdle());
            EXPECT_EQ(log.count(name + ":processTodoTask"), round);
        }
        EXPECT_EQ(processor->waitingText(), "\n无法同步\"" + name + "\"：网络或服务器异常");
    }
    processor->restart();
    std::vector<ITask*> own{task("own", {-79})->todo({-79})};
    processor->appendTasks(own, TaskProcessor::UploadMode);
    ASSERT_TRUE(waitIdle());
    qint64 last = 0;
    clock.advance(WaitingItems::kFirstWaitMs + 1);
    ASSERT_TRUE(processor->isTodoRetryDue(last));
    processor->enterTodoRetrying();
    ASSERT_TRUE(waitIdle());
    clock.advance(WaitingItems::kFirstWaitMs + 1);
    EXPECT_FALSE(processor->isTodoRetryDue(last));  // its second wait is two minutes
}

// However often an item fails, it is tried again at least once an hour.
TEST_F(ProcessorTest, TheLongestWaitIsAnHour) {
    kdclock::ManualClock clock(1000000);
    kdclock::ScopedClock scoped(&clock);
    std::vector<ITask*> tasks{task("stubborn", {-79})->todo({-79})};
    processor->appendTasks(tasks, TaskProcessor::UploadMode);
    ASSERT_TRUE(waitIdle());
    qint64 last = 0;
    qint64 wait = WaitingItems::kFirstWaitMs;
    for (int failure = 1; failure <= 9; ++failure) {
        const qint64 expected = std::min<qint64>(wait, 3600000);
        // Probes one second before the end and then exactly at it, which pins the wait from both
        // sides. A wait is over as soon as its full length has passed.
        clock.advance(expected - 1000);
        EXPECT_FALSE(processor->isTodoRetryDue(last)) << "failure " << failure;
        clock.advance(1000);
        ASSERT_TRUE(processor->isTodoRetryDue(last))
            << "failure " << failure << ": waits longer than " << expected << " ms";
        processor->enterTodoRetrying();
        ASSERT_TRUE(waitIdle());
        wait *= 2;
    }
    EXPECT_EQ(log.count("stubborn:processTodoTask"), 9);
}

// A task dropped as cancelled takes its item's wait along: a later task for the same path that
// fails starts afresh, reported, with the first wait.
TEST_F(ProcessorTest, ACancelledTaskLeavesNoWaitBehind) {
    kdclock::ManualClock clock(1000000);
    kdclock::ScopedClock scoped(&clock);
    QStringList reported;
    QObject::connect(
        processor.get(), &TaskProcessor::itemWaiting, &receiver,
        [&reported](const QString& text) { reported << text; }, Qt::QueuedConnection);
    // Fails four times in all: once from the normal queue, then -79 twice and -4 at the third
    // retry, which cancels it. The waits before the retries are 60000, 120000 and 240000.
    std::vector<ITask*> tasks{task("item", {-79})->todo({-79, -79, -4})};
    processor->appendTasks(tasks, TaskProcessor::UploadMode);
    ASSERT_TRUE(waitIdle());
    qint64 last = 0;
    for (const qint64 wait : {60000, 120000, 240000}) {
        clock.advance(wait);
        ASSERT_TRUE(processor->isTodoRetryDue(last));
        processor->enterTodoRetrying();
        ASSERT_TRUE(waitIdle());
    }
    ASSERT_EQ(log.of("item").last(), "deleted");
    EXPECT_EQ(processor->waitingCount(), 0);
    // Waits for the report of the first task before the second is planned, so that the next report
    // can be told from it by the count.
    ASSERT_TRUE(QTest::qWaitFor([&reported]() { return reported.size() >= 1; }, 10000));

    std::vector<ITask*> again{task("item", {-79})->todo({0})};
    // Were the old wait still noted, this task would be turned away as planned too early, or would
    // wait far longer than a minute after failing.
    processor->appendTasks(again, TaskProcessor::UploadMode);
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(QTest::qWaitFor([&reported]() { return reported.size() >= 2; }, 10000))
        << "the new failure is not reported";
    // The extra millisecond is for the pause between passes: last stands at the time of the
    // previous pass, and exactly 60000 ms after it would not be enough.
    clock.advance(WaitingItems::kFirstWaitMs + 1);
    EXPECT_TRUE(processor->isTodoRetryDue(last)) << "the new task waits longer than a minute";
}

// The waits are kept in the database: after the client's next start an item planned again waits
// the rest of its wait (reported once more) instead of being tried at once, and "sync now" ends the
// kept waits too.
TEST_F(ProcessorTest, WaitsOutlastTheClient) {
    kdclock::ManualClock clock(1000000);
    kdclock::ScopedClock scoped(&clock);
    std::vector<ITask*> tasks{task("item", {-79}), task("other", {-3})};
    processor->appendTasks(tasks, TaskProcessor::UploadMode);
    ASSERT_TRUE(waitIdle());
    // Stands for closing and starting the client: the processor goes before the database it points
    // to, and start() opens the same file again. The call log belongs to the fixture and carries
    // on, so counts below include the runs before.
    const auto nextStart = [this]() {
        processor.reset();
        db.reset();
        start();
    };
    nextStart();
    QStringList reported;
    // Connected again by hand, because start() renews the connection of errorSignal alone.
    QObject::connect(
        processor.get(), &TaskProcessor::itemWaiting, &receiver,
        [&reported](const QString& text) { reported << text; }, Qt::QueuedConnection);
    clock.advance(30000);
    // Both tasks would succeed if they were run, so a waiting count of 2 shows that they were held
    // back by the waits read from the database.
    std::vector<ITask*> again{task("item", {0}), task("other", {0})};
    processor->appendTasks(again, TaskProcessor::UploadMode);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(log.count("item:processTask"), 1) << "tried again at the start";
    EXPECT_EQ(processor->waitingCount(), 2);
    EXPECT_EQ(processor->waitingText(), QStringLiteral("\n无法同步\"item\"等文件：云端拒绝了此操作"));
    EXPECT_TRUE(QTest::qWaitFor([&reported]() { return reported.size() >= 2; }, 10000)) << reported.size();
    qint64 last = 0;
    EXPECT_FALSE(processor->isTodoRetryDue(last));
    // Now 1060000, a full minute after the failures: the wait is counted from the failure and not
    // from the new start.
    clock.advance(30000);
    EXPECT_TRUE(processor->isTodoRetryDue(last));

    processor->endWaits();
    nextStart();
    clock.advance(1000);
    std::vector<ITask*> third{task("item", {0})};
    processor->appendTasks(third, TaskProcessor::UploadMode);
    ASSERT_TRUE(waitIdle());
    // One run before the first new start and one now; the task planned at 1030000 was not run.
    EXPECT_EQ(log.count("item:processTask"), 2);
    EXPECT_EQ(processor->waitingCount(), 0);
}

TEST_F(ProcessorTest, ProgressAndToDoTextsReachTheToolTip) {
    // Listens from before the call. The tooltip helper is a single shared object, so the test
    // looks at the last signal and not at the exact number of them.
    QSignalSpy tips(&TooltipHelper::instance(), &TooltipHelper::showTooltipSignal);
    std::vector<ITask*> tasks{task("a", {-3}), task("b", {0}), task("c", {0})};
    // Held back so that the count is fixed: none of the three tasks is processed, which gives the
    // 0/3 in the text, and the given "T" follows on a line of its own.
    appendHeld(tasks, TaskProcessor::DownloadMode);
    processor->showProgressTooltip("T");
    // Stops the test if no signal came, since last() must not be called on an empty list.
    ASSERT_GE(tips.count(), 1);
    EXPECT_EQ(tips.last()[0].toString(),
              TooltipHelper::instance().header() + QStringLiteral("已处理/总差异数 ：  0/3 \nT"));
    processor->restart();
}
