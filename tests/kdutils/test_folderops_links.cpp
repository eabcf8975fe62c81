// Folder operations and file digests against symbolic links in the middle of a path and against
// "." and ".." components: nothing outside the sync folder is ever touched.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "common/support/TempDir.h"
#include "kdutils/FolderOps.h"
#include "kdutils/Md5Hash.h"
#include "kdutils/SyncRootFolders.h"
#include "kdutils/gate/FolderChanges.h"
#include "kdutils/gate/SyncRootChanges.h"
#include "platform/base/SafePath.h"

namespace {

std::wstring W(const QString& s) {
    return s.toStdWString();
}

// sync/ with a link sync/link -> ../outside, and outside/victim with content. Each case runs once
// without a sync root and once with sync/ as the sync root.
struct LinkedSync {
    kdtest::TempDir dir;
    QString sync, outside;
    explicit LinkedSync(bool withRoot) {
        dir.write("sync/sub/own.txt", "own");
        dir.write("outside/victim/precious.txt", "p");
        dir.write("outside/file.txt", "secret");
        sync = dir.path() + "sync/";
        outside = dir.path() + "outside/";
        EXPECT_TRUE(QFile::link("../outside", sync + "link"));
        if (withRoot) {
            kdfs::setSyncRoot(dir.path() + "sync");
        }
    }
    ~LinkedSync() { kdfs::setSyncRoot(QString()); }
    void expectOutsideKept() const {
        EXPECT_EQ(kdtest::readAll(outside + "victim/precious.txt"), QByteArray("p"));
        EXPECT_EQ(kdtest::readAll(outside + "file.txt"), QByteArray("secret"));
        EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList({"file.txt", "victim"}));
    }
};

class LinksInThePath : public ::testing::TestWithParam<bool> {};

TEST_P(LinksInThePath, DeleteEmptyMkpathAndMoveDoNotGoThroughALink) {
    LinkedSync s(GetParam());
    EXPECT_NE(0, DeleteFolder(W(s.sync + "link/victim")));
    EXPECT_NE(0, DeleteFolder(W(s.sync + "link/victim/")));
    EXPECT_NE(0, EmptyFolder(W(s.sync + "link/victim")));
    EXPECT_FALSE(mkpath(W(s.sync + "link/newdir/")));
    EXPECT_FALSE(mkpath(W(s.sync + "link/a/b")));
    // Out through the link, and in through it.
    EXPECT_NE(0, moveFolder(W(s.sync + "sub"), W(s.sync + "link/")));
    EXPECT_NE(0, moveFolder(W(s.sync + "link/victim"), W(s.sync + "sub/")));
    EXPECT_NE(0, rename(W(s.sync + "link/file.txt"), L"renamed.txt"));
    EXPECT_FALSE(createSysHidenFolder(W(s.sync + "link/.tervio.cache")));
    s.expectOutsideKept();
    EXPECT_EQ(kdtest::readAll(s.sync + "sub/own.txt"), QByteArray("own"));

    // The link itself is still removed as a link, and work inside the sync folder goes on.
    EXPECT_TRUE(mkpath(W(s.sync + "sub/x/y/")));
    EXPECT_EQ(0, moveFolder(W(s.sync + "sub/x"), W(s.sync + "moved/")));
    EXPECT_TRUE(QFileInfo(s.sync + "moved/x/y").isDir());
    EXPECT_EQ(0, DeleteFolder(W(s.sync + "link")));
    EXPECT_FALSE(QFileInfo(s.sync + "link").isSymLink());
    s.expectOutsideKept();
}

INSTANTIATE_TEST_SUITE_P(Root, LinksInThePath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithSyncRoot" : "WithoutSyncRoot");
                         });

// Links on the way to the sync root itself are the user's set-up and are followed.
TEST(LinksInThePath, TheSyncRootMayBeReachedThroughALink) {
    kdtest::TempDir dir;
    dir.write("real/sync/a/f.txt", "f");
    ASSERT_TRUE(QFile::link(dir.path() + "real", dir.path() + "home"));
    const QString root = dir.path() + "home/sync";
    kdfs::setSyncRoot(root);
    EXPECT_TRUE(mkpath(W(root + "/b/c")));
    EXPECT_EQ(0, moveFolder(W(root + "/a"), W(root + "/b/")));
    EXPECT_EQ(kdtest::readAll(dir.path() + "real/sync/b/a/f.txt"), QByteArray("f"));
    EXPECT_EQ(0, EmptyFolder(W(root + "/b/a")));
    EXPECT_EQ(0, DeleteFolder(W(root + "/b")));
    EXPECT_FALSE(QFileInfo(dir.path() + "real/sync/b").exists());
    kdfs::setSyncRoot(QString());
}

TEST(DotComponents, DeleteAndEmptyRefuseRelativeAndDottedPaths) {
    kdtest::TempDir dir;
    dir.write("above/keep.txt", "k");
    dir.write("above/sync/sub/in.txt", "i");
    const QString sync = dir.path() + "above/sync/";
    const QString paths[] = {
        sync + "sub/../..", sync + "sub/../../", sync + "sub/..", sync + "sub/.",
        sync + "./sub",     sync + "sub//in",    "sub",           "above/sync/sub",
    };
    for (const QString& p : paths) {
        SCOPED_TRACE(p.toStdString());
        EXPECT_NE(0, EmptyFolder(W(p)));
        EXPECT_NE(0, DeleteFolder(W(p)));
    }
    EXPECT_EQ(kdtest::readAll(dir.path() + "above/keep.txt"), QByteArray("k"));
    EXPECT_EQ(kdtest::readAll(sync + "sub/in.txt"), QByteArray("i"));
    EXPECT_FALSE(mkpath(W(sync + "sub/../../escaped")));
    EXPECT_FALSE(QFileInfo(dir.path() + "above/escaped").exists());
}

TEST(FileMd5, ALinkIsNotAFileToHash) {
    LinkedSync s(false);
    ASSERT_TRUE(QFile::link(s.outside + "file.txt", s.sync + "sub/looks-like-a-file.txt"));
    std::string md5 = "x";
    EXPECT_EQ(-3, Md5Hash::getFileMd5(W(s.sync + "sub/looks-like-a-file.txt"), md5));
    EXPECT_TRUE(md5.empty());
    EXPECT_EQ(0, Md5Hash::getFileMd5(W(s.outside + "file.txt"), md5));
    EXPECT_EQ(Md5Hash::getStringMd5(std::string("secret")), md5);
}

}  // namespace
