/*
 * Tests the ITask base class and the two path comparators with small local tasks. BareTask leaves
 * as much as it can to the base, so the defaults show through, while PathTask supplies fixed paths
 * for sorting. A short chain of derived types feeds compile-time checks of which operations a type
 * overrides. The comparators work on indexes into a vector of ITask pointers, so TaskList keeps
 * the owners and the raw pointers together.
 */
#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <memory>
#include <numeric>
#include <vector>

#include "kdsync/sync/model/ITask.h"
#include "kdsync/sync/model/TaskPathOrder.h"

namespace {

// The smallest task: fixed add and remove paths, everything else from the base.
class PathTask : public ITask {
public:
    // The destructor writes through destroyed, so the flag must outlive the task; null means
    // nobody is told.
    PathTask(std::wstring add, std::wstring remove, bool* destroyed = nullptr)
        : ITask(DownMoveDir, 7), m_add(std::move(add)), m_remove(std::move(remove)), m_destroyed(destroyed) {}
    ~PathTask() override {
        if (m_destroyed)
            *m_destroyed = true;
    }
    int processTask() override { return KD_OK; }
    void OnSucceed() override {}
    void OnFailed() override {}
    const std::wstring& getAddPartPath() const override { return m_add; }
    const std::wstring& getRemovePartPath() const override { return m_remove; }

private:
    std::wstring m_add;
    std::wstring m_remove;
    bool* m_destroyed;
};

class BareTask : public ITask {
public:
    BareTask() : ITask(UpAddFile, 42) {}
    int processTask() override { return KD_OK; }
    void OnSucceed() override {}
    void OnFailed() override {}
};

class TransferTask : public BareTask {
public:
    int onFileTransferFinished() override { return KD_OK; }
};

// Takes the transfer override from its base and adds degradeTask, so both checks hold for it and
// for a type derived from it.
class SplitTask : public TransferTask {
public:
    int degradeTask(std::deque<ITask*>&, std::deque<ITask*>&) override { return KD_OK; }
};

// Inherits the overrides of its bases.
class DerivedSplitTask : public SplitTask {};

// These are evaluated while compiling, so a wrong answer stops the build. TransferTask tells the
// two checks apart: true for the transfer, false for degrading.
static_assert(!overridesFileTransferFinished<BareTask>);
static_assert(!overridesDegradeTask<BareTask>);
static_assert(overridesFileTransferFinished<TransferTask>);
static_assert(!overridesDegradeTask<TransferTask>);
static_assert(overridesFileTransferFinished<DerivedSplitTask>);
static_assert(overridesDegradeTask<DerivedSplitTask>);

class RecordingSink : public TaskStatusSink {
public:
    void showProgressTooltip(const QString& text) override { texts.push_back(text); }
    std::vector<QString> texts;
};

// Owns a list of tasks and sorts index vectors over it.
struct TaskList {
    std::vector<std::unique_ptr<ITask>> owner;
    // Raw pointers in the order of owner, valid while this list lives.
    std::vector<ITask*> tasks;

    explicit TaskList(const std::vector<std::wstring>& paths) {
        for (const std::wstring& p : paths) {
            owner.push_back(std::make_unique<PathTask>(p, p));
            tasks.push_back(owner.back().get());
        }
    }
    template <class Cmp>
    std::vector<std::wstring> sortedBy(const Cmp& cmp, bool byAdd) const {
        std::vector<int> idx(tasks.size());
        // The numbers 0 to n-1 are sorted instead of the tasks. The comparator looks up the paths
        // through the tasks vector, which therefore has to stay unchanged during the sort.
        std::iota(idx.begin(), idx.end(), 0);
        std::sort(idx.begin(), idx.end(), cmp);
        std::vector<std::wstring> out;
        for (int i : idx)
            out.push_back(byAdd ? tasks[i]->getAddPartPath() : tasks[i]->getRemovePartPath());
        return out;
    }
};

TEST(TaskModel, BaseOperationsAnswerTheirDefaults) {
    BareTask task;
    std::deque<ITask*> front, back;
    EXPECT_EQ(UpAddFile, task.getType());
    EXPECT_EQ(42, task.getGroupId());
    EXPECT_EQ(KD_TASK_NOT_IMPLEMENTED, task.processTodoTask());
    EXPECT_EQ(KD_TASK_NOT_IMPLEMENTED, task.onFileTransferFinished());
    EXPECT_EQ(KD_TASK_NOT_IMPLEMENTED, task.degradeTask(front, back));
    EXPECT_TRUE(front.empty() && back.empty());
    EXPECT_EQ(KD_OK, task.preprocessTask());
    EXPECT_EQ(0, task.getRequiredSpace());
    EXPECT_TRUE(task.getBriefName().empty());
    EXPECT_TRUE(task.getStatusText().isEmpty());

    // Both path operations hand out the one shared empty string.
    BareTask other;
    EXPECT_TRUE(task.getAddPartPath().empty());
    EXPECT_EQ(&task.getAddPartPath(), &task.getRemovePartPath());
    EXPECT_EQ(&task.getAddPartPath(), &other.getRemovePartPath());
    EXPECT_EQ(&ITask::emptyPath(), &task.getAddPartPath());
}

TEST(TaskModel, TodoReasonStartsAsFileInUseAndKeepsWhatIsSet) {
    BareTask task;
    // The literal numbers here and below pin the values themselves, so renumbering the constants
    // fails this test.
    EXPECT_EQ(-26, task.getTodoReason());
    task.setTodoReason(KD_TODO_LOW_QUOTA);
    EXPECT_EQ(-27, task.getTodoReason());
}

TEST(TaskModel, DeletingThroughTheBaseDestroysTheWholeTask) {
    bool destroyed = false;
    // The owner knows the task just as an ITask, so PathTask's destructor, which sets the flag, is
    // reached through the virtual destructor of the base.
    std::unique_ptr<ITask> task = std::make_unique<PathTask>(L"/r/a", L"", &destroyed);
    task.reset();
    EXPECT_TRUE(destroyed);
}

TEST(TaskModel, StatusTextIsKeptAndReachesTheInstalledSink) {
    BareTask task;
    // Set before the sink is installed: the task keeps the text, and the sink below does not
    // receive it.
    task.setStatusText(QStringLiteral("无人接收"));
    EXPECT_EQ(QStringLiteral("无人接收"), task.getStatusText());

    RecordingSink sink;
    ITask::setStatusSink(&sink);
    task.setStatusText(QStringLiteral("正在上传本地变动..."));
    task.setStatusText(QStringLiteral("second"));
    // The sink is set through a static function and is a local of this test, so it must be removed
    // before it goes out of scope; a later status text would otherwise reach a dead object.
    ITask::setStatusSink(nullptr);
    task.setStatusText(QStringLiteral("after removal"));

    EXPECT_EQ((std::vector<QString>{QStringLiteral("正在上传本地变动..."), QStringLiteral("second")}),
              sink.texts);
    EXPECT_EQ(QStringLiteral("after removal"), task.getStatusText());
}

// A folder path ends in a slash, which makes /r/a/ a prefix of /r/a/b/ and puts it first. In the
// reversed order the content precedes its folder.
TEST(TaskPathOrder, FoldersComeBeforeTheirContentAscendingAndAfterItDescending) {
    // U+1F600 is a surrogate pair in UTF-16 (0xD83D ...) and so sorts before U+E000, although its
    // code point is greater.
    const std::vector<std::wstring> ascending = {
        L"/r/a/", L"/r/a/b/", L"/r/a/b/f", L"/r/a/c/", L"/r/a\U0001F600/", L"/r/a\uE000/", L"/r/b",
    };
    // No path stands at its sorted position, so a sort that does nothing cannot pass.
    std::vector<std::wstring> shuffled = {ascending[3], ascending[6], ascending[0], ascending[5],
                                          ascending[2], ascending[4], ascending[1]};
    TaskList list(shuffled);

    EXPECT_EQ(ascending, list.sortedBy(TaskPathLess(&list.tasks), true));
    std::vector<std::wstring> descending(ascending.rbegin(), ascending.rend());
    EXPECT_EQ(descending, list.sortedBy(TaskPathGreater(&list.tasks), false));
}

TEST(TaskPathOrder, ComparatorsReadTheirOwnPathOperation) {
    std::vector<std::unique_ptr<ITask>> owner;
    // The two tasks have their paths swapped, so a comparator that read the other operation would
    // give the opposite answer in the checks below.
    owner.push_back(std::make_unique<PathTask>(L"/r/b/", L"/r/a/"));
    owner.push_back(std::make_unique<PathTask>(L"/r/a/", L"/r/b/"));
    std::vector<ITask*> tasks = {owner[0].get(), owner[1].get()};

    EXPECT_TRUE(TaskPathLess(&tasks)(1, 0));  // by add path: /r/a/ < /r/b/
    EXPECT_FALSE(TaskPathLess(&tasks)(0, 1));
    EXPECT_TRUE(TaskPathGreater(&tasks)(1, 0));  // by remove path: /r/b/ > /r/a/
    EXPECT_FALSE(TaskPathGreater(&tasks)(0, 1));
    // An index compared with itself must give false both ways: std::sort requires a strict
    // ordering, and its behaviour is undefined without one.
    EXPECT_FALSE(TaskPathLess(&tasks)(0, 0));
    EXPECT_FALSE(TaskPathGreater(&tasks)(0, 0));
}

}  // namespace
