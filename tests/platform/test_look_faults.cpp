// A look at a local item that fails (attributes, content or locks that cannot be read, as on a
// failing disk) is reported as a failure with its errno, never as an item that is not there.

#include <gtest/gtest.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/support/LookFaults.h"
#include "common/support/TempDir.h"
#include "platform/base/DirLister.h"
#include "platform/base/FileHandle.h"
#include "platform/base/FsOps.h"

namespace {

using kdtest::LookFault;
using kdtest::ScopedLookFault;

std::string native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

struct Listing {
    std::vector<std::wstring> names;
    std::vector<kdplatform::DirSkippedEntry> skipped;
    int error = 0;
};

Listing list(const QString& folder) {
    Listing out;
    kdplatform::DirLister lister(native(folder));
    WIN32_FIND_DATAW entry;
    while (lister.next(entry)) {
        out.names.push_back(entry.cFileName);
    }
    std::sort(out.names.begin(), out.names.end());
    out.skipped = lister.skipped();
    out.error = lister.error();
    return out;
}

// An entry whose attributes cannot be read is not listed, and is reported with its errno (the
// folder is then not completely listed); one that vanished is simply gone.
TEST(LookFaults, ListingReportsAnEntryWhoseStatFails) {
    struct Case {
        int error;
        bool reported;
    } cases[] = {{EIO, true}, {EACCES, true}, {ENOENT, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        kdtest::TempDir dir;
        dir.write("a.txt", "a");
        dir.write("b.txt", "b");
        dir.mkdir("sub");
        for (const QString& folder : {dir.path(), dir.path().chopped(1)}) {
            ScopedLookFault fault(LookFault::Stat, dir.file("b.txt"), c.error);
            const Listing l = list(folder);
            EXPECT_EQ(l.names, (std::vector<std::wstring>{L"a.txt", L"sub"}));
            EXPECT_EQ(l.error, 0);
            if (c.reported) {
                ASSERT_EQ(l.skipped.size(), 1u);
                EXPECT_EQ(l.skipped[0].reason, kdplatform::DirSkippedEntry::StatFailed);
                EXPECT_EQ(l.skipped[0].rawName, "b.txt");
                EXPECT_EQ(l.skipped[0].error, c.error);
            } else {
                EXPECT_TRUE(l.skipped.empty());
            }
        }
        // Without the fault everything is listed again.
        const Listing l = list(dir.path());
        EXPECT_EQ(l.names, (std::vector<std::wstring>{L"a.txt", L"b.txt", L"sub"}));
        EXPECT_TRUE(l.skipped.empty());
    }
}

// The looks at one path answer the errno, so that a caller can tell "not there" (ENOENT) from
// "could not be seen".
TEST(LookFaults, LookAtAPathAnswersTheErrno) {
    kdtest::TempDir dir;
    dir.write("f.txt", "content");
    const QString path = dir.file("f.txt");
    WIN32_FIND_DATAW entry;
    {
        ScopedLookFault fault(LookFault::Stat, path);
        EXPECT_EQ(kdplatform::DirLister::statPath(native(path), entry), EIO);
        EXPECT_EQ(kdfs::statExact(path, entry), EIO);
        EXPECT_EQ(kdfs::statExact(path + "/", entry), EIO);
        EXPECT_EQ(kdfs::statExact(dir.file("other"), entry), ENOENT);
    }
    EXPECT_EQ(kdplatform::DirLister::statPath(native(path), entry), 0);
    EXPECT_EQ(kdfs::statExact(path, entry), 0);
}

// The content fault lets the file open and fails every read of it.
TEST(LookFaults, ContentFaultFailsTheReads) {
    kdtest::TempDir dir;
    dir.write("f.txt", "content");
    char buffer[16];
    kdfs::FileHandle file;
    {
        ScopedLookFault fault(LookFault::Content, dir.file("f.txt"));
        ASSERT_TRUE(file.open(dir.file("f.txt"), kdfs::AccessRead, kdfs::Disposition::OpenExisting));
        const kdfs::IoResult r = file.readAt(buffer, sizeof buffer, 0);
        EXPECT_EQ(r.bytes, 0);
        EXPECT_EQ(r.error, EIO);
        EXPECT_EQ(file.lastErrno(), EIO);
    }
    ASSERT_TRUE(file.open(dir.file("f.txt"), kdfs::AccessRead, kdfs::Disposition::OpenExisting));
    EXPECT_EQ(file.readAt(buffer, sizeof buffer, 0).bytes, 7);
}

// A file whose locks cannot be looked at counts as in use; one that is gone as free.
TEST(LookFaults, LockProbeThatFailsCountsAsInUse) {
    kdtest::TempDir dir;
    dir.write("f.txt", "content");
    const QString path = dir.file("f.txt");
    EXPECT_FALSE(kdfs::isLockedByOtherProcess(path));
    {
        ScopedLookFault fault(LookFault::LockProbe, path, EIO);
        EXPECT_TRUE(kdfs::isLockedByOtherProcess(path));
    }
    {
        ScopedLookFault fault(LookFault::LockProbe, path, ENOENT);
        EXPECT_FALSE(kdfs::isLockedByOtherProcess(path));
    }
    EXPECT_FALSE(kdfs::isLockedByOtherProcess(path));
}

}  // namespace
