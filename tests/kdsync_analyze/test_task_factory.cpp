/*
 * Checks how createUploadTasks turns descriptions into tasks: through the given factory and behind
 * whatever the vector already holds. FakeFactory makes a FakeTask for each description, which
 * keeps the type, group id and path so that the test can read them back in order.
 */
#include <gtest/gtest.h>

#include "analyze_fixtures.h"

using namespace analyze_test;

namespace {

class FakeTask : public ITask {
public:
    explicit FakeTask(const UploadTaskDesc& desc)
        : ITask(desc.type, desc.groupId), path(desc.getAddPartPath()) {}
    int processTask() override { return 0; }
    void OnSucceed() override {}
    void OnFailed() override {}
    // For a move this is the target: the test expects /s/n/a/, not /s/a/.
    std::wstring path;
};

class FakeFactory : public UploadTaskFactory {
public:
    std::unique_ptr<ITask> create(const UploadTaskDesc& desc) override {
        return std::make_unique<FakeTask>(desc);
    }
};

TEST(UploadTaskFactory, TasksAreAppendedInTheOrderOfTheDescriptions) {
    const UploadTaskList descs = {UploadTaskDesc::addDir(3, *folder(L"/s/n/")),
                                  UploadTaskDesc::addFile(3, *file({L"/s/n/f"})),
                                  UploadTaskDesc::moveDir(4, L"/s/a/", 9, L"/s/n/a/")};
    std::vector<std::unique_ptr<ITask>> tasks;
    FakeFactory factory;
    tasks.push_back(factory.create(UploadTaskDesc::addDir(1, *folder(L"/s/earlier/"))));
    // The return value counts the three tasks added here, not the four the vector now holds.
    EXPECT_EQ(3, createUploadTasks(descs, factory, tasks));
    std::vector<std::string> got;
    for (const auto& t : tasks)
        got.push_back(std::to_string(t->getType()) + " " + std::to_string(t->getGroupId()) + " " +
                      u8(static_cast<FakeTask&>(*t).path));
    EXPECT_EQ((std::vector<std::string>{"0 1 /s/earlier/", "0 3 /s/n/", "8 3 /s/n/f", "3 4 /s/n/a/"}), got);
}

}  // namespace
