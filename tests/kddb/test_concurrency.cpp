// One connection per thread: a hand-over transaction on one thread while two others write.

#include <atomic>
#include <thread>

#include "DbFixture.h"

using namespace kddbtest;

// Lets three threads use one accessor at once: one adds 200 files in a single transaction while
// two others add records and settings of their own. The writers wait for started, so that they
// begin only after the transaction was requested, and the flag is set even when that request
// fails, so that they cannot wait forever. Failures are counted in an atomic and checked after the
// joins.
TEST_F(DbFixture, HandOverTransactionWhileTwoThreadsWrite) {
    constexpr int kPerWriter = 40;
    constexpr int kHandOver = 200;
    std::atomic<int> errors{0};
    std::atomic<bool> started{false};

    std::thread sync([&] {
        if (db->beginTransaction() != 0)
            ++errors;
        started = true;
        for (int i = 0; i < kHandOver; ++i) {
            FileMetaInfo f = fileRec(10000 + i, 1, QString("hand/%1.txt").arg(i));
            if (db->addPendingFileRecord(kUser, &f) != 0)
                ++errors;
            if (i == kHandOver / 2)
                std::this_thread::yield();
        }
        if (db->commitTransaction() != 0)
            ++errors;
    });
    auto writer = [&](int base) {
        while (!started)
            std::this_thread::yield();
        for (int i = 0; i < kPerWriter; ++i) {
            FileMetaInfo f = fileRec(base + i, 1, QString("w%1/%2.txt").arg(base).arg(i));
            if (db->addPendingFileRecord(kUser, &f) != 0)
                ++errors;
            if (db->setValue(QString("k%1").arg(base + i), i) != 0)
                ++errors;
        }
    };
    std::thread w1(writer, 20000);
    std::thread w2(writer, 30000);
    sync.join();
    w1.join();
    w2.join();
    EXPECT_EQ(0, errors.load());

    open();
    DbFolderList folders;
    DbFileList files;
    ASSERT_EQ(0, db->getRecordedTree(kUser, folders, files));
    // 200 files from the transaction and 40 from each writer make 280, so no thread's records were
    // lost.
    EXPECT_EQ(size_t(kHandOver + 2 * kPerWriter), files.size());
    QVariant v;
    // 20039 is the last key of the first writer, 20000 + 39.
    EXPECT_EQ(0, db->getValue("k20039", v));
    EXPECT_EQ(0, db->getValue("k30000", v));
}
