// Paths below the sync root: plain-path rules, the root check and the link-free open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "common/support/TempDir.h"
#include "platform/base/FileHandle.h"
#include "platform/base/SafePath.h"

namespace {

// The sync root is shared by the whole process, so it is cleared on leaving the scope, even when a
// failed ASSERT returns early; otherwise later tests would run with it.
struct RootGuard {
    explicit RootGuard(const QString& root) { kdfs::setSyncRoot(root); }
    ~RootGuard() { kdfs::setSyncRoot(QString()); }
};

TEST(SafePath, PlainAbsolutePathsAndTheRootCheck) {
    // The root does not count as being under itself, with or without a trailing slash, and /r/sx/a
    // only shares its first letters with /r/s. A backslash is an ordinary character here, so
    // "..\a" is a single file name and not a step upwards.
    const struct {
        const char* path;
        bool plain;
        bool underRoot;
    } cases[] = {
        {"/r/s/a", true, true},      {"/r/s/a/b/", true, true},  {"/r/s", true, false},
        {"/r/s/", true, false},      {"/r/sx/a", true, false},   {"/r", true, false},
        {"/", true, false},          {"", false, false},         {"r/s/a", false, false},
        {"/r/s/../a", false, false}, {"/r/s/./a", false, false}, {"/r/s//a", false, false},
        {"/r/s/a/..", false, false}, {"/r/s/..\\a", true, true},
    };
    RootGuard root("/r/s");
    for (const auto& c : cases) {
        EXPECT_EQ(c.plain, kdfs::isPlainAbsolutePath(QString::fromUtf8(c.path))) << c.path;
        EXPECT_EQ(c.underRoot, kdfs::isUnderSyncRoot(QString::fromUtf8(c.path))) << c.path;
    }
    kdfs::setSyncRoot(QString());
    EXPECT_FALSE(kdfs::isUnderSyncRoot("/r/s/a"));
}

TEST(SafePath, OpenUnderTheSyncRootFollowsNoLinkBelowIt) {
    kdtest::TempDir dir;
    dir.write("outside/secret", "secret");
    dir.write("sync/in/file", "in");
    // Three links: a folder link and a file link below the root, and one that leads to the root
    // itself. Only the last may be followed.
    ASSERT_TRUE(QFile::link(dir.path() + "outside", dir.path() + "sync/link"));
    ASSERT_TRUE(QFile::link(dir.path() + "outside/secret", dir.path() + "sync/in/alias"));
    ASSERT_TRUE(QFile::link(dir.path() + "sync", dir.path() + "rootlink"));
    const unsigned flags = kdfs::OpenUnderSyncRoot;
    for (const QString& root : {dir.path() + "sync", dir.path() + "rootlink", QString()}) {
        SCOPED_TRACE(root.toStdString());
        RootGuard guard(root);
        // With no root set, the same files are reached through the real folder, and links are
        // still refused.
        const QString base = root.isEmpty() ? dir.path() + "sync" : root;
        kdfs::FileHandle f;
        EXPECT_TRUE(f.open(base + "/in/new", kdfs::AccessWrite, kdfs::Disposition::CreateAlways, flags));
        EXPECT_TRUE(f.open(base + "/in/file", kdfs::AccessReadWrite, kdfs::Disposition::OpenExisting, flags));
        // CreateAlways would empty or create the target if a link or ".." were followed, which the
        // checks on the outside folder at the end would reveal.
        for (const QString& refused : {base + "/link/secret", base + "/link/new", base + "/in/alias",
                                       base + "/in/../link/secret", base + "/in/../../outside/new"}) {
            EXPECT_FALSE(f.open(refused, kdfs::AccessWrite, kdfs::Disposition::CreateAlways, flags))
                << refused.toStdString();
        }
    }
    {
        // Outside a root that is set, nothing is opened at all.
        RootGuard guard(dir.path() + "sync");
        kdfs::FileHandle f;
        EXPECT_FALSE(
            f.open(dir.path() + "outside/new", kdfs::AccessWrite, kdfs::Disposition::CreateAlways, flags));
        // The root itself is refused too, since only paths below it are accepted.
        EXPECT_FALSE(f.open(dir.path() + "sync", kdfs::AccessRead, kdfs::Disposition::OpenExisting, flags));
    }
    EXPECT_EQ(kdtest::readAll(dir.path() + "outside/secret"), QByteArray("secret"));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "outside/new"));
}

}  // namespace
