/*
 * Checks the folder listing of FileManage against real trees built in temporary directories, then
 * the type name of paths without an extension, and last the detection of mount points. The listing
 * tests share a fixture: each builds its tree under root, calls list() once and compares the
 * returned Listing with the paths it expects. The tree must therefore be finished before list()
 * runs. The other tests need no fixture, and the mount test changes the system's mounts, so it
 * runs only as root.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "common/support/TempDir.h"
#include "kdfilemanage/FileManage.h"
#include "kdutils/PathRules.h"
#include "platform/base/DirLister.h"
#include "platform/base/testing/DirListerTesting.h"

namespace {

using kdtest::TempDir;

// Where wchar_t has 32 bits, as on Linux, this gives one element per code point, so comparing the
// results directly does not give UTF-16 order.
std::wstring W(const QString& s) {
    return s.toStdWString();
}

// Holds what one GetFolderAndFileInfo call fills in. The vectors keep order and repeats; the path
// sets below drop both, so a test that cares about duplicates must also compare sizes.
struct Listing {
    std::vector<boost::shared_ptr<FolderMetaInfo>> folders;
    std::vector<boost::shared_ptr<FileMetaInfo>> files;
    std::vector<std::wstring> markers;
    std::vector<std::wstring> unknown;
    bool complete = false;

    std::set<std::wstring> folderPaths() const {
        std::set<std::wstring> out;
        for (const auto& f : folders)
            out.insert(f->absPath);
        return out;
    }
    std::set<std::wstring> filePaths() const {
        std::set<std::wstring> out;
        for (const auto& f : files)
            out.insert(f->absPath);
        return out;
    }
};

// Also true for an empty list and for equal neighbours, so it proves order but not uniqueness.
template <class Records>
bool sortedByPath(const Records& records) {
    return std::is_sorted(records.begin(), records.end(), kd::PathLess());
}

class FileManageListing : public ::testing::Test {
protected:
    // One marker goes in before the call, so a listing that replaced the vector instead of adding
    // to it would be noticed. InitFolderPath has to come first, because the listing call itself is
    // not told which folder to list.
    Listing list() {
        Listing l;
        l.markers.push_back(W(root.file("zz-from-the-caller")));
        fm.InitFolderPath(W(root.path()));
        l.complete = fm.GetFolderAndFileInfo(W(root.file(".tervio.cache/")), l.folders, l.files, l.markers,
                                             &l.unknown);
        return l;
    }

    TempDir root;
    TempDir outside;
    FileManage fm;
};

TEST_F(FileManageListing, ListsALargeTreeCompletelyInUtf16Order) {
    // More than the 10000 entries reserved up front, over many folders.
    std::set<std::wstring> expectedFiles;
    std::set<std::wstring> expectedFolders;
    for (int d = 0; d < 40; ++d) {
        const QString dir = QStringLiteral("d%1/sub/").arg(d);
        expectedFolders.insert(W(root.mkdir(QStringLiteral("d%1").arg(d))));
        expectedFolders.insert(W(root.mkdir(dir)));
        // 40 folders times 260 files make 10400, so the files alone pass 10000.
        for (int f = 0; f < 260; ++f) {
            const QString rel = dir + QStringLiteral("f%1.txt").arg(f);
            QFile file(root.file(rel));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            expectedFiles.insert(W(root.file(rel)));
        }
    }
    // Letter case and characters beyond U+FFFF decide the order by UTF-16 code units.
    for (const QString& rel :
         {QStringLiteral("Apple"), QStringLiteral("apple"), QStringLiteral("a\U0001F600"),
          QStringLiteral("a\uE000"), QStringLiteral(".hidden")})
        expectedFiles.insert(W(root.write(rel, "x")));
    // B and b must become two folders, so the temporary directory has to be on a file system that
    // tells letter case apart.
    expectedFolders.insert(W(root.mkdir("B")));
    expectedFolders.insert(W(root.mkdir("b")));
    expectedFolders.insert(W(root.mkdir(".hiddenDir")));

    const Listing l = list();
    EXPECT_TRUE(l.complete);
    EXPECT_TRUE(l.unknown.empty());
    EXPECT_EQ(expectedFiles, l.filePaths());
    EXPECT_EQ(expectedFolders, l.folderPaths());
    // The set comparison hides a file listed twice; the size of the raw vector shows it.
    EXPECT_EQ(expectedFiles.size(), l.files.size());
    EXPECT_TRUE(sortedByPath(l.files));
    EXPECT_TRUE(sortedByPath(l.folders));
    // Gives the index in the list, or files.size() for a path that is absent.
    const auto at = [&](const QString& rel) {
        return std::find_if(l.files.begin(), l.files.end(),
                            [&](const auto& f) { return f->absPath == W(root.file(rel)); }) -
               l.files.begin();
    };
    EXPECT_LT(at("Apple"), at("apple"));
    // U+1F600 is the higher code point, but in UTF-16 it starts with the surrogate 0xD83D, which
    // is below 0xE000. Ordering by code point would swap the two.
    EXPECT_LT(at("a\U0001F600"), at("a\uE000"));
}

TEST_F(FileManageListing, LeavesOutTheCacheFolderLinksAndSpecialFilesAndSortsMarkers) {
    root.write("keep/.tervio", "");
    root.write(".tervio", "");
    root.write("keep/a.txt", "a");
    root.write(".tervio.cache/d/cached.bin", "c");
    root.write(".tervio.cache/.tervio", "");
    root.write(".TERVIO.CACHE2/n.txt", "n");  // a neighbour of the cache folder stays
    outside.write("secret/s.txt", "s");
    // The target holds a file outside root, so following the link would add an entry to the
    // listing.
    ASSERT_EQ(0, ::symlink(QFile::encodeName(outside.file("secret")).constData(),
                           QFile::encodeName(root.file("link")).constData()));
    ASSERT_EQ(0, ::mkfifo(QFile::encodeName(root.file("pipe")).constData(), 0600));

    const Listing l = list();
    EXPECT_TRUE(l.complete);
    // The root itself is not among the folders, and files named .tervio count as markers, not as
    // files.
    EXPECT_EQ((std::set<std::wstring>{W(root.file("keep/")), W(root.file(".TERVIO.CACHE2/"))}),
              l.folderPaths());
    EXPECT_EQ((std::set<std::wstring>{W(root.file("keep/a.txt")), W(root.file(".TERVIO.CACHE2/n.txt"))}),
              l.filePaths());
    // The caller's entry stays; the markers outside the cache folder are added; all sorted.
    EXPECT_EQ((std::vector<std::wstring>{W(root.file(".tervio")), W(root.file("keep/.tervio")),
                                         W(root.file("zz-from-the-caller"))}),
              l.markers);
}

TEST_F(FileManageListing, AFolderThatCannotBeListedIsReportedUnknown) {
    root.write("ok/a.txt", "a");
    root.write("locked/inner/b.txt", "b");
    static std::string s_locked;
    // Static, because the lambda below captures nothing and could not use an ordinary local
    // variable.
    s_locked = QFile::encodeName(root.file("locked/")).toStdString();
    kdplatform::setDirOpenHookForTests([](const char* path) {
        std::string p(path);
        // Brings the path to the form of s_locked, which ends in a slash. The hook then returns an
        // errno value to make the opening fail, or 0 to let it proceed.
        if (p.back() != '/')
            p.push_back('/');
        return p == s_locked ? EACCES : 0;
    });
    const Listing l = list();
    kdplatform::setDirOpenHookForTests(nullptr);

    EXPECT_FALSE(l.complete);
    // Only the folder that failed to open is named; inner lies below it and is not reported
    // separately.
    EXPECT_EQ((std::vector<std::wstring>{W(root.file("locked/"))}), l.unknown);
    EXPECT_EQ(1u, l.filePaths().count(W(root.file("ok/a.txt"))));
    EXPECT_EQ(0u, l.filePaths().count(W(root.file("locked/inner/b.txt"))));
}

TEST(TypeNameCache, NamesWithoutExtensionAreFiles) {
    // A dot in a folder name is not an extension, and the last path has nothing after its final
    // slash.
    for (const char* path : {"/r/folder.d/file", "/r/file", "noext", "/r/a.b/"}) {
        EXPECT_EQ("文件", CTypeNameCache::getTypeName(path, int(std::strlen(path)))) << path;
    }
}

}  // namespace

namespace {

// The way from a folder down to a path, with a tmpfs mounted at "m" inside the folder.
TEST(MountOnTheWay, TheFirstMountRootBelowTheFolderIsNamed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    TempDir dir;
    const std::string root = QFile::encodeName(dir.path()).toStdString();
    const std::string m = root + "/m";
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/a/b"));
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/m"));
    ASSERT_EQ(::mount("tmpfs", m.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    // Made after the mount so that it lies in the tmpfs; made earlier, it would be hidden beneath
    // it.
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/m/deep"));
    ASSERT_EQ(::symlink(m.c_str(), (root + "/link").c_str()), 0);

    // An empty mount means that none is met on the way; otherwise it is the mount root with a
    // trailing slash.
    const struct {
        std::string path;
        std::string mount;
    } cases[] = {
        {root + "/a/b/f.txt", ""},               // the folder's own, all the way
        {root + "/a/missing/deeper/f.txt", ""},  // made in a/, which is the folder's own
        {root + "/m", m + "/"},                  // the mount point itself
        {root + "/m/f.txt", m + "/"},
        {root + "/m/deep/missing/f.txt", m + "/"},
        {root + "/link/f.txt", ""},     // a link ends the way (never followed below the folder)
        {root + "-other/m/f.txt", ""},  // not below the folder
        {root, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kdplatform::mountOnTheWay(root + "/", c.path), c.mount) << c.path;
    }
    EXPECT_TRUE(kdplatform::DirLister(m).isMountRoot());
    // Lying inside a mount is not enough; only its top folder counts as the root.
    EXPECT_FALSE(kdplatform::DirLister(m + "/deep").isMountRoot());
    EXPECT_FALSE(kdplatform::DirLister(root + "/a").isMountRoot());
    ::umount2(m.c_str(), MNT_DETACH);
}

}  // namespace
