#include <gtest/gtest.h>

#include <QFileInfo>
#include <cerrno>
#include <functional>

#include "common/support/TempDir.h"
#include "platform/base/OutsideWrites.h"
#include "platform/base/SafePath.h"

namespace {

struct SyncRootGuard {
    explicit SyncRootGuard(const QString& root) { kdfs::setSyncRoot(root); }
    ~SyncRootGuard() { kdfs::setSyncRoot(QString()); }
};

// The changes for the client's own files leave the sync folder alone while one is set, and work
// everywhere else (and everywhere while none is set: the installer's task program, the file
// manager's menu).
TEST(OutsideWrites, RefuseTheSyncFolderAndWorkElsewhere) {
    kdtest::TempDir dir;
    dir.write("sync/in.txt", "in");
    dir.write("data/out.txt", "out");
    const QString in = dir.file("sync/in.txt");
    const QString out = dir.file("data/out.txt");
    struct Case {
        const char* what;
        std::function<int()> change;
        int withRoot;         // the answer while the sync root is set
        const char* changed;  // the path that is there afterwards when it worked
    };
    const Case cases[] = {
        {"rename inside", [&] { return kdfs::renameOutsideSyncRoot(in, dir.file("sync/moved.txt")); }, EPERM,
         "sync/moved.txt"},
        {"rename into", [&] { return kdfs::renameOutsideSyncRoot(out, dir.file("sync/out.txt")); }, EPERM,
         "sync/out.txt"},
        {"rename the folder", [&] { return kdfs::renameOutsideSyncRoot(dir.file("sync"), dir.file("s2")); },
         EPERM, "s2"},
        {"remove inside", [&] { return kdfs::removeFileOutsideSyncRoot(dir.file("sync/./in.txt")); }, EPERM,
         ""},
        {"copy into", [&] { return kdfs::copyFileOutsideSyncRoot(out, dir.file("data/../sync/c.txt")); },
         EPERM, "sync/c.txt"},
        {"copy outside", [&] { return kdfs::copyFileOutsideSyncRoot(in, dir.file("data/c.txt")); }, 0,
         "data/c.txt"},
    };
    {
        SyncRootGuard root(dir.file("sync"));
        for (const Case& c : cases) {
            EXPECT_EQ(c.change(), c.withRoot) << c.what;
            if (c.withRoot != 0) {
                EXPECT_FALSE(*c.changed && QFileInfo::exists(dir.file(c.changed))) << c.what;
            }
        }
        EXPECT_EQ(kdtest::readAll(in), QByteArray("in"));
        EXPECT_EQ(kdtest::readAll(out), QByteArray("out"));
        EXPECT_EQ(kdfs::removeFileOutsideSyncRoot(dir.file("data/c.txt")), 0);
        EXPECT_FALSE(QFileInfo::exists(dir.file("data/c.txt")));
    }
    // Without a sync root nothing is refused.
    EXPECT_EQ(kdfs::renameOutsideSyncRoot(in, dir.file("sync/moved.txt")), 0);
    EXPECT_EQ(kdtest::readAll(dir.file("sync/moved.txt")), QByteArray("in"));
}

}  // namespace
