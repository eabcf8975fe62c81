// Transactions of the calling thread given up with rollbackTransaction: at the outermost level and
// from a nested level, each followed by a write of another thread and a transaction that commits.

#include <thread>

#include "DbFixture.h"

using namespace kddbtest;

namespace {

bool hasFile(kddb::SqliteDbAccessor& db, const QString& rel) {
    FileMetaInfo out;
    return db.findPathRecord(P(rel), out) == KD_OK;
}

}  // namespace

TEST_F(DbFixture, GivenUpTransactionLeavesNoWriteAndFreesTheDatabase) {
    struct Case {
        const char* name;
        bool nested;
    };
    for (const Case& c : {Case{"outermost", false}, Case{"nested", true}}) {
        SCOPED_TRACE(c.name);
        const QString tag = QString::fromLatin1(c.name);
        ASSERT_EQ(0, db->beginTransaction());
        FileMetaInfo a = fileRec(c.nested ? 11 : 1, 1, tag + "/a.txt");
        ASSERT_EQ(0, db->addPendingFileRecord(kUser, &a));
        if (c.nested) {
            ASSERT_EQ(0, db->beginTransaction());
            FileMetaInfo b = fileRec(12, 1, tag + "/b.txt");
            ASSERT_EQ(0, db->addPendingFileRecord(kUser, &b));
            ASSERT_EQ(0, db->rollbackTransaction());
            FileMetaInfo after = fileRec(13, 1, tag + "/after.txt");
            EXPECT_EQ(0, db->addPendingFileRecord(kUser, &after));
            // The whole transaction was given up: its end rolls everything back.
            EXPECT_EQ(KD_DB_FAILED, db->commitTransaction());
        } else {
            ASSERT_EQ(0, db->rollbackTransaction());
        }

        // Another thread writes at once: nothing holds the database any more.
        int otherResult = -1;
        std::thread other([&] { otherResult = db->setValue("other-" + tag, 1); });
        other.join();
        EXPECT_EQ(0, otherResult);

        // The next transaction of this thread commits as usual.
        ASSERT_EQ(0, db->beginTransaction());
        FileMetaInfo next = fileRec(c.nested ? 14 : 4, 1, tag + "/next.txt");
        ASSERT_EQ(0, db->addPendingFileRecord(kUser, &next));
        ASSERT_EQ(0, db->commitTransaction());

        open();  // as the next start of the client reads the file
        EXPECT_FALSE(hasFile(*db, tag + "/a.txt"));
        EXPECT_FALSE(hasFile(*db, tag + "/b.txt"));
        EXPECT_FALSE(hasFile(*db, tag + "/after.txt"));
        EXPECT_TRUE(hasFile(*db, tag + "/next.txt"));
        QVariant v;
        EXPECT_EQ(0, db->getValue("other-" + tag, v));
    }
}
