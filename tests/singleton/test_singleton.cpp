// The singleton holder gives one instance per process, whichever library asks for it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "liba/LibA.h"
#include "libb/LibB.h"
#include "owner/SingletonOwner.h"

using namespace sgtest;

namespace {

// dladdr returns 0 on failure, unlike most C calls. The empty string then makes the name searches
// below fail, so a failed lookup cannot pass.
std::string libraryOf(void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    return info.dli_fname;
}

}  // namespace

TEST(SingletonHolder, ImportingLibrariesShareTheOwnersInstance) {
    Counted* fromA = libACounted();
    Counted* fromB = libBCounted();
    Counted* fromTest = kdlib_wrapper<Counted, CountedCons>::getInstance();
    ASSERT_NE(fromA, nullptr);
    EXPECT_EQ(fromA, fromB);
    EXPECT_EQ(fromA, fromTest);
    EXPECT_EQ(fromA->value, 42);
    // Counts from the start of the process, so no earlier test in it may ask for Counted.
    EXPECT_EQ(countedConsCalls(), 1);
    // Later calls hand out the same object without creating another.
    EXPECT_EQ(libBCounted(), fromA);
    EXPECT_EQ(countedConsCalls(), 1);
}

TEST(SingletonHolder, ImportersResolveGetInstanceToTheOwnerLibrary) {
    const std::string inA = libraryOf(libACountedGetInstanceAddress());
    const std::string inB = libraryOf(libBCountedGetInstanceAddress());
    EXPECT_NE(inA.find("sgtest_owner"), std::string::npos) << inA;
    EXPECT_NE(inB.find("sgtest_owner"), std::string::npos) << inB;
}

TEST(SingletonHolder, DefaultConsMakesOneDefaultConstructedObject) {
    Plain* fromA = libAPlain();
    Plain* fromB = libBPlain();
    ASSERT_NE(fromA, nullptr);
    EXPECT_EQ(fromA, fromB);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_EQ((kdlib_wrapper<Plain, defaultCons<Plain>>::getInstance()), fromA);
    EXPECT_EQ(Plain::constructions(), 1);
}

TEST(SingletonHolder, RacingFirstCallsCreateOnce) {
    constexpr int kThreads = 16;
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    // Sized up front and never grown, so each thread can write its own slot without a lock.
    std::vector<Racer*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            ++ready;
            while (!go.load()) {
                std::this_thread::yield();
            }
            // Half the threads come through each importer library.
            seen[i] = (i % 2 == 0) ? libARacer() : libBRacer();
        });
    }
    // Waits until all 16 threads have started, so that the flag releases them together and their
    // first calls can overlap.
    while (ready.load() < kThreads) {
        std::this_thread::yield();
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    // The joins above make the threads' plain writes visible here.
    ASSERT_NE(seen[0], nullptr);
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(seen[i], seen[0]) << "thread " << i;
    }
    EXPECT_EQ(racerConsCalls(), 1);
    EXPECT_EQ(seen[0]->value, 7);
}

TEST(SingletonHolder, NullFromPolicyLeavesHolderEmptyAndNextCallRetries) {
    // One failure is pending: the call through library A gets null, and the call through B runs
    // the policy again and succeeds.
    setFlakyFailures(1);
    EXPECT_EQ(libAFlaky(), nullptr);
    EXPECT_EQ(flakyConsCalls(), 1);

    Flaky* second = libBFlaky();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(flakyConsCalls(), 2);

    // The holder is filled now, so the policy is not run a third time and the count stays at 2.
    EXPECT_EQ(libAFlaky(), second);
    EXPECT_EQ(flakyConsCalls(), 2);
}
