/*
 * Checks recursive folder scans by FileFinder, and the directory reading of DirLister, against
 * real trees built in temporary folders. A scan test hands the vectors of a Listing to a finder,
 * runs Find or FindFile, then compares the collected paths, cut down to their part below the root
 * and sorted. What the finder left out is looked up in skipped() and incompletePaths(). The finder
 * fills the vectors with raw pointers, which the Listing frees at the end of the test. Failures
 * are provoked through real links and over-long paths, or through a fault or hook that is active
 * just during the scan.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "common/support/LookFaults.h"
#include "common/support/TempDir.h"
#include "kdutils/FileFinder.h"
#include "kdutils/PathRules.h"
#include "platform/base/DirLister.h"
#include "platform/base/testing/DirListerTesting.h"

namespace {

// Owns what a FileFinder lists.
struct Listing {
    // The finder appends raw pointers here and to files. They stay valid until the Listing is
    // destroyed, so a test may keep using them after the finder itself is gone.
    std::vector<FolderMetaInfo*> folders;
    std::vector<FileMetaInfo*> files;
    std::vector<std::wstring> markers;
    std::vector<std::unique_ptr<FolderMetaInfo>> folderOwner;
    std::vector<std::unique_ptr<FileMetaInfo>> fileOwner;

    // The unique_ptr members are destroyed after this body has run, so records handed over here
    // are freed right afterwards.
    ~Listing() { own(); }
    // Takes ownership of the records listed so far.
    void own() {
        for (FolderMetaInfo* f : folders)
            folderOwner.emplace_back(f);
        for (FileMetaInfo* f : files)
            fileOwner.emplace_back(f);
        // Clearing matters because the records now have an owner: a second own(), such as the one
        // in the destructor, would otherwise wrap the same pointers again and free them twice.
        folders.clear();
        files.clear();
    }
};

std::wstring W(const QString& s) {
    return s.toStdWString();
}
QString Q(const std::wstring& s) {
    return QString::fromStdWString(s);
}

// Sets access and modification time alike, in milliseconds since the Unix epoch. For 1500000000123
// the seconds are 1500000000 and the rest, 123 ms, becomes 123000000 ns. A value below zero with a
// millisecond part would give a negative tv_nsec, which utimensat refuses.
void setMtime(const QString& path, int64_t ms) {
    struct timespec ts[2];
    ts[0].tv_sec = ms / 1000;
    ts[0].tv_nsec = (ms % 1000) * 1000000;
    ts[1] = ts[0];
    // With AT_SYMLINK_NOFOLLOW a link gets the time itself instead of its target. A failing ASSERT
    // in a helper leaves just the helper; the calling test goes on.
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), ts, AT_SYMLINK_NOFOLLOW));
}

// The target is stored as plain text and need not exist, which is what lets the tests make
// dangling links and a link to itself.
void makeLink(const QString& target, const QString& link) {
    ASSERT_EQ(0, ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()));
}

// Relative paths of the listed folders/files, sorted.
std::vector<std::wstring> relFolders(const std::vector<FolderMetaInfo*>& v, const std::wstring& root) {
    // The root has to be a prefix of each path and end in '/', so that substr leaves "sub/inner/"
    // without a leading separator. Sorting makes the comparison independent of the order in which
    // the directory was read.
    std::vector<std::wstring> out;
    for (auto* f : v)
        out.push_back(f->absPath.substr(root.size()));
    std::sort(out.begin(), out.end(), kd::PathLess());
    return out;
}
std::vector<std::wstring> relFiles(const std::vector<FileMetaInfo*>& v, const std::wstring& root) {
    std::vector<std::wstring> out;
    for (auto* f : v)
        out.push_back(f->absPath.substr(root.size()));
    std::sort(out.begin(), out.end(), kd::PathLess());
    return out;
}

// Returns the record with exactly this absolute path, or null. Callers assert on null before they
// read fields.
const FileMetaInfo* fileAt(const std::vector<FileMetaInfo*>& v, const std::wstring& path) {
    for (auto* f : v) {
        if (f->absPath == path)
            return f;
    }
    return nullptr;
}

// Compares kind and path but not the error number, which tests read from skipped() directly where
// it matters.
bool hasSkipped(const FileFinder& finder, FileFinder::Skipped::Kind kind, const std::wstring& path) {
    for (const auto& s : finder.skipped()) {
        if (s.kind == kind && s.path == path)
            return true;
    }
    return false;
}

// The fixture tree of the scan tests.
struct Fixture {
    // Declared before the strings, and removed with its content when the fixture goes out of
    // scope, so a test needs no cleanup of its own.
    kdtest::TempDir tmp;
    std::wstring root;
    std::wstring cache;

    Fixture() {
        root = W(tmp.path());
        // Spelled in lower case while the folder on disk is .TERVIO.CACHE. The scan is expected to
        // leave that folder out, so the cache path has to match without regard to case.
        cache = root + L".tervio.cache/";
        // Near misses sit next to the names that are dropped: "~x.TMP" and "~.tmp" are left out,
        // but ".tmp" and "x~.tmp" are listed. ".tervio" counts as a marker, while ".Tervio" ends
        // up neither among the markers nor among the files. "A.txt" and "a.txt" need a file system
        // that tells case apart.
        for (const char* name :
             {"Thumbs.db", "DESKTOP.INI", ".DS_Store", "~$Report.docx", "~x.TMP", "~.tmp", ".tmp", "x~.tmp",
              ".tervio", ".Tervio", ".profile", "README", "A.txt", "a.txt"}) {
            tmp.write(name, "1");
        }
        tmp.write("photo.tar.gz", "gz!");
        tmp.write(".TERVIO.CACHE/chunk.bin", "cached");
        tmp.write(".hidden/secret.txt", "s");
        tmp.write("sub/.tervio", "");
        // A folder two levels down shows that the scan recurses and gives the parent-before-child
        // check something to compare.
        tmp.write("sub/inner/deep.txt", "deep");
        tmp.write("文件夹/名字.txt", "中文");
        tmp.write("outside/escape.txt", "must not be listed through the link");
        // If the scan followed this link, escape.txt would turn up a second time below
        // sub/linkdir/.
        makeLink(tmp.file("outside"), tmp.file("sub/linkdir"));
        makeLink(tmp.file("README"), tmp.file("linkfile"));
        EXPECT_EQ(0, ::mkfifo(QFile::encodeName(tmp.file("pipe")).constData(), 0600));
        // The byte 0xff cannot occur in UTF-8, so the name is joined as raw bytes and created with
        // open() instead of going through a QString. The '.' after it is no hex digit and so ends
        // the escape.
        const QByteArray bad = QFile::encodeName(tmp.path()) + "bad\xff.txt";
        const int fd = ::open(bad.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            ::close(fd);
    }
};

// The hook is a plain function without any context argument, so the suffix it looks for has to
// live in a global. Set it before installing the hook: an empty suffix matches each path and would
// fail every open.
std::string g_failSuffix;
// Returns the errno that opening the directory should fail with, or 0 to let it proceed. With the
// suffix "/bad/", the path "/tmp/t/bad/" has 11 characters, so the comparison starts at 11 - 5 = 6
// and matches.
int failingOpen(const char* path) {
    const std::string p(path);
    if (p.size() >= g_failSuffix.size() &&
        p.compare(p.size() - g_failSuffix.size(), g_failSuffix.size(), g_failSuffix) == 0)
        return EIO;
    return 0;
}

// Length of the temp root and names to reach exact path lengths.
std::wstring repeat(wchar_t c, size_t n) {
    return std::wstring(n, c);
}

}  // namespace

TEST(FileFinderScan, FixtureTreeIsListedExactly) {
    Fixture fx;
    // The odd 123 ms reveal any step that rounds the time to whole seconds.
    setMtime(fx.tmp.file("README"), 1500000000123LL);
    Listing out;
    FileFinder finder(fx.cache, out.folders, out.files, out.markers);
    EXPECT_TRUE(finder.Find(fx.root.c_str(), false));
    EXPECT_TRUE(finder.complete());

    // Not in the list: the cache folder, the linked folder sub/linkdir and the root itself.
    const std::vector<std::wstring> folders = {L".hidden/", L"outside/", L"sub/", L"sub/inner/", L"文件夹/"};
    std::vector<std::wstring> expectedFolders = folders;
    std::sort(expectedFolders.begin(), expectedFolders.end(), kd::PathLess());
    EXPECT_EQ(expectedFolders, relFolders(out.folders, fx.root));

    std::vector<std::wstring> expectedFiles = {L".hidden/secret.txt",
                                               L".profile",
                                               L".tmp",
                                               L"A.txt",
                                               L"README",
                                               L"a.txt",
                                               L"outside/escape.txt",
                                               L"photo.tar.gz",
                                               L"sub/inner/deep.txt",
                                               L"x~.tmp",
                                               L"文件夹/名字.txt"};
    std::sort(expectedFiles.begin(), expectedFiles.end(), kd::PathLess());
    // Comparing whole vectors catches a missing entry as well as an extra or repeated one.
    EXPECT_EQ(expectedFiles, relFiles(out.files, fx.root));

    std::vector<std::wstring> markers = out.markers;
    std::sort(markers.begin(), markers.end(), kd::PathLess());
    EXPECT_EQ((std::vector<std::wstring>{fx.root + L".tervio", fx.root + L"sub/.tervio"}), markers);

    // Folder records come before the records of their content.
    auto pos = [&](const std::wstring& rel) {
        for (size_t i = 0; i < out.folders.size(); ++i) {
            if (out.folders[i]->absPath == fx.root + rel)
                return int(i);
        }
        // A missing folder gives -1, which could satisfy the comparison below by accident; the
        // exact folder list checked above rules that out.
        return -1;
    };
    EXPECT_LT(pos(L"sub/"), pos(L"sub/inner/"));

    const FileMetaInfo* photo = fileAt(out.files, fx.root + L"photo.tar.gz");
    ASSERT_NE(nullptr, photo);
    // The name is split at the last dot: "photo.tar.gz" gives "photo.tar" and "gz".
    EXPECT_EQ(L"photo.tar", photo->fileName);
    EXPECT_EQ(L"gz", photo->extension);
    EXPECT_EQ(3, photo->size);
    // A scan knows nothing of stored records, so file ids come out as -1, whereas the folder
    // records checked further down carry 0.
    EXPECT_EQ(-1, photo->id);
    EXPECT_EQ(-1, photo->dirId);
    EXPECT_EQ(0, photo->version);
    EXPECT_TRUE(photo->md5.empty());
    const FileMetaInfo* profile = fileAt(out.files, fx.root + L".profile");
    ASSERT_NE(nullptr, profile);
    // The only dot is the first character, so the split leaves an empty name and the whole rest as
    // extension. Code that shows fileName has to cope with that.
    EXPECT_EQ(L"", profile->fileName);
    EXPECT_EQ(L"profile", profile->extension);
    const FileMetaInfo* readme = fileAt(out.files, fx.root + L"README");
    ASSERT_NE(nullptr, readme);
    EXPECT_EQ(L"README", readme->fileName);
    EXPECT_EQ(L"", readme->extension);
    // setMtime wrote the same value to both times, hence the equal expectations. The ctime field
    // can't be set from here and is just checked for being filled.
    EXPECT_EQ(1500000000123LL, readme->mtime);
    EXPECT_EQ(1500000000123LL, readme->atime);
    EXPECT_GT(readme->ctime, 0);
    const FileMetaInfo* chinese = fileAt(out.files, fx.root + L"文件夹/名字.txt");
    ASSERT_NE(nullptr, chinese);
    EXPECT_EQ(6, chinese->size);  // UTF-8 bytes

    for (auto* f : out.folders) {
        EXPECT_EQ(L'/', f->absPath.back());
        // Folder paths end in '/', and getFileName has to give the same name for them as the
        // record holds.
        EXPECT_EQ(f->name, getFileName(f->absPath));
        EXPECT_EQ(0, f->id);
        EXPECT_EQ(0, f->status);
    }

    // Links are reported, not followed; the fifo and the name that is not UTF-8 are reported.
    EXPECT_TRUE(hasSkipped(finder, FileFinder::Skipped::Link, fx.root + L"sub/linkdir"));
    EXPECT_TRUE(hasSkipped(finder, FileFinder::Skipped::Link, fx.root + L"linkfile"));
    EXPECT_TRUE(hasSkipped(finder, FileFinder::Skipped::Special, fx.root + L"pipe"));
    // The reported path carries U+FFFD in place of the undecodable byte. It is good for a message
    // but does not name the file on disk.
    EXPECT_TRUE(hasSkipped(finder, FileFinder::Skipped::InvalidName, fx.root + L"bad\uFFFD.txt"));
    // Skipping links, special files and undecodable names does not count as an incomplete listing,
    // which is why Find returned true above.
    EXPECT_TRUE(finder.incompletePaths().empty());
}

TEST(FileFinderScan, SkipHiddenLeavesOutHiddenEntriesWithTheirSubtrees) {
    Fixture fx;
    Listing out;
    FileFinder finder(fx.cache, out.folders, out.files, out.markers);
    EXPECT_TRUE(finder.Find(fx.root.c_str(), true));
    // The .hidden/ folder is gone, and the remaining folders are the same as in the full scan.
    EXPECT_EQ((std::vector<std::wstring>{L"outside/", L"sub/", L"sub/inner/", L"文件夹/"}),
              relFolders(out.folders, fx.root));
    for (auto* f : out.files) {
        EXPECT_NE(L'.', getFileName(f->absPath)[0]) << Q(f->absPath).toStdString();
    }
    // Markers begin with a dot themselves, so sub/.tervio disappears although sub/ is still
    // scanned.
    EXPECT_TRUE(out.markers.empty());
}

TEST(FileFinderScan, EmptyCacheFolderPathSkipsEveryFolder) {
    Fixture fx;
    Listing out;
    FileFinder finder(L"", out.folders, out.files, out.markers);
    finder.Find(fx.root.c_str(), false);
    EXPECT_TRUE(out.folders.empty());
    for (auto* f : out.files) {
        // getDirPath keeps the trailing '/', so equality with the root means the file lies
        // directly in it. A file from sub/ would give the root followed by "sub/".
        EXPECT_EQ(fx.root, getDirPath(f->absPath));
    }
    // Without this the loop above would also pass on an empty result.
    EXPECT_FALSE(out.files.empty());
}

TEST(FileFinderScan, CopiedFinderFillsTheSameVectors) {
    Fixture fx;
    Listing out;
    FileFinder finder(fx.cache, out.folders, out.files, out.markers);
    // The copy refers to the same three vectors as the original, so records found by the copy
    // arrive in out.
    FileFinder copy(finder);
    copy.Find((fx.root + L"sub/").c_str(), false);
    // Below sub/ there is one folder (inner/), one file (deep.txt) and one marker. The start
    // folder gets no record of its own, and the linked folder is not counted.
    EXPECT_EQ(1u, out.folders.size());
    EXPECT_EQ(1u, out.files.size());
    EXPECT_EQ(1u, out.markers.size());
}

TEST(FileFinderScan, CreationTimeIsNotTheInodeChangeTime) {
    kdtest::TempDir tmp;
    tmp.write("f.txt", "x");
    // A modification time far in the past differs from the moment the file was made, so the scan
    // can't mix up the two without being noticed.
    setMtime(tmp.file("f.txt"), 1000000000000LL);
    Listing first;
    FileFinder(L"", first.folders, first.files, first.markers).Find(W(tmp.path()).c_str(), false);
    ASSERT_EQ(1u, first.files.size());
    // Despite its name, the ctime field is expected to hold the creation time. The record belongs
    // to the Listing, so it outlives the temporary finder.
    const t64 created = first.files[0]->ctime;
    // A rename changes st_ctime but neither the birth time nor the modification time.
    ASSERT_TRUE(QFile::rename(tmp.file("f.txt"), tmp.file("g.txt")));
    Listing second;
    FileFinder(L"", second.folders, second.files, second.markers).Find(W(tmp.path()).c_str(), false);
    ASSERT_EQ(1u, second.files.size());
    // st_ctime has moved on with the rename. Had the field been filled from it, the two scans
    // would normally differ.
    EXPECT_EQ(created, second.files[0]->ctime);
    EXPECT_EQ(1000000000000LL, second.files[0]->mtime);
}

TEST(FileFinderFailures, DanglingAndLoopingRootAreReportedUnreadable) {
    kdtest::TempDir tmp;
    makeLink(tmp.file("nowhere"), tmp.file("dangling"));
    // A link that points to itself can't be resolved, so opening it fails with ELOOP, while the
    // dangling one gives ENOENT.
    makeLink(tmp.file("loop"), tmp.file("loop"));
    Listing out;
    FileFinder finder(L"/x/.tervio.cache/", out.folders, out.files, out.markers);
    const std::wstring dangling = W(tmp.file("dangling/"));
    const std::wstring loop = W(tmp.file("loop/"));
    EXPECT_FALSE(finder.Find(dangling.c_str(), false));
    EXPECT_FALSE(finder.Find(loop.c_str(), false));
    EXPECT_FALSE(finder.complete());
    // One finder runs both scans, and its reports add up in call order: index 0 belongs to
    // dangling, index 1 to loop. The assert also protects the indexing below.
    ASSERT_EQ(2u, finder.skipped().size());
    EXPECT_EQ(FileFinder::Skipped::Unreadable, finder.skipped()[0].kind);
    EXPECT_EQ(dangling, finder.skipped()[0].path);
    EXPECT_EQ(ENOENT, finder.skipped()[0].error);
    EXPECT_EQ(ELOOP, finder.skipped()[1].error);
    EXPECT_TRUE(out.folders.empty());
    EXPECT_TRUE(out.files.empty());
}

TEST(FileFinderFailures, RootThatIsALinkToAFolderIsListed) {
    kdtest::TempDir tmp;
    tmp.write("real/a.txt", "a");
    makeLink(tmp.file("real"), tmp.file("sync"));
    Listing out;
    FileFinder finder(L"/x/.tervio.cache/", out.folders, out.files, out.markers);
    EXPECT_TRUE(finder.Find(W(tmp.file("sync/")).c_str(), false));
    ASSERT_EQ(1u, out.files.size());
    // The record keeps the path as the caller gave it, through sync/, and does not switch to the
    // resolved real/. Following a link is limited to the start folder; links found below it are
    // skipped.
    EXPECT_EQ(W(tmp.file("sync/a.txt")), out.files[0]->absPath);
}

// A file whose attributes cannot be read (a failing disk) leaves its folder incompletely listed:
// the file is unknown, not missing.
TEST(FileFinderFailures, EntryWhoseStatFailsLeavesItsFolderIncomplete) {
    kdtest::TempDir tmp;
    tmp.write("ok/a.txt", "a");
    tmp.write("sub/b.txt", "b");
    tmp.write("sub/c.txt", "c");
    const std::wstring root = W(tmp.path());
    Listing out;
    FileFinder finder(root + L".tervio.cache/", out.folders, out.files, out.markers);
    bool ok = false;
    {
        // The fault covers just this block, so later checks and the removal of the temporary tree
        // see normal results.
        kdtest::ScopedLookFault fault(kdtest::LookFault::Stat, tmp.file("sub/b.txt"), EIO);
        ok = finder.Find(root.c_str(), false);
    }
    EXPECT_FALSE(ok);
    EXPECT_FALSE(finder.complete());
    // The failing entry does not stop the scan of its own folder: c.txt beside it is still listed.
    EXPECT_EQ((std::vector<std::wstring>{L"ok/a.txt", L"sub/c.txt"}), relFiles(out.files, root));
    // The folder is reported, not the file. A caller that treated the absent b.txt as deleted
    // would be wrong, and excluding sub/ from the comparison prevents that.
    EXPECT_EQ(std::vector<std::wstring>{root + L"sub/"}, finder.incompletePaths());
    ASSERT_TRUE(hasSkipped(finder, FileFinder::Skipped::Unreadable, root + L"sub/"));
    EXPECT_EQ(EIO, finder.skipped().back().error);
    EXPECT_TRUE(isPathExcluded(root + L"sub/b.txt", finder.incompletePaths()));
}

TEST(FileFinderFailures, UnreadableSubfolderIsReportedAndItsSiblingsStillListed) {
    kdtest::TempDir tmp;
    tmp.write("ok/a.txt", "a");
    tmp.write("bad/b.txt", "b");
    tmp.write("bad/inner/c.txt", "c");
    tmp.write("z.txt", "z");
    // The leading '/' keeps a folder such as notbad/ from matching, and the trailing one matches
    // the form in which the scan opens folders.
    g_failSuffix = "/bad/";
    kdplatform::setDirOpenHookForTests(&failingOpen);
    Listing out;
    const std::wstring root = W(tmp.path());
    FileFinder finder(root + L".tervio.cache/", out.folders, out.files, out.markers);
    const bool ok = finder.Find(root.c_str(), false);
    // The hook is global to the process, so it is taken out again before any check; left in place
    // it would also affect the tests that run after this one.
    kdplatform::setDirOpenHookForTests(nullptr);

    EXPECT_FALSE(ok);
    EXPECT_FALSE(finder.complete());
    // bad/ still has a folder record, because its entry was read from the parent. Just its content
    // is unknown.
    EXPECT_EQ((std::vector<std::wstring>{L"bad/", L"ok/"}), relFolders(out.folders, root));
    EXPECT_EQ((std::vector<std::wstring>{L"ok/a.txt", L"z.txt"}), relFiles(out.files, root));
    EXPECT_TRUE(hasSkipped(finder, FileFinder::Skipped::Unreadable, root + L"bad/"));
    EXPECT_EQ(std::vector<std::wstring>{root + L"bad/"}, finder.incompletePaths());
    // The caller can leave the subtree out of its comparison.
    std::vector<std::wstring> unknown = finder.incompletePaths();
    EXPECT_TRUE(isPathExcluded(root + L"bad/inner/c.txt", unknown));
    EXPECT_FALSE(isPathExcluded(root + L"ok/a.txt", unknown));
}

// A path below |root| of exactly |bytes| bytes in UTF-8 (a folder's with its trailing '/'), in names
// the file system takes (at most 255 bytes); the last name holds characters above U+FFFF, four
// bytes each.
std::wstring pathOfBytes(const std::wstring& root, size_t bytes, bool folder) {
    // |bytes| must exceed the root by enough for the last name: at least 40 bytes, plus the '/' of
    // a folder. The subtractions are unsigned, so a smaller value would wrap round to a huge
    // number.
    std::wstring path = root;
    const size_t tail = folder ? 1 : 0;
    // Each round adds 201 bytes and runs while more than 255 are left, so at least 55 remain
    // afterwards, enough for the 40 bytes of wide characters. With a root of 15 bytes and a folder
    // of 4095, 4079 bytes are to be filled; 20 rounds take 4020 and leave a last name of 59 bytes.
    while (bytes - kd::utf8Length(path) - tail > 255)
        path += repeat(L'a', 200) + L"/";
    // Ten characters make 40 bytes, so the whole path has 30 characters fewer than bytes. A limit
    // that counted characters would let the 4096-byte path through.
    const std::wstring wide = repeat(L'\U0001D11E', 10);
    path += wide + repeat(L'b', bytes - kd::utf8Length(path) - tail - kd::utf8Length(wide));
    if (folder)
        path += L'/';
    return path;
}

TEST(FileFinderLimits, FolderPathOf4095BytesIsListedAnd4096IsSkipped) {
    // Linux path buffers of 4096 bytes include the closing NUL, which makes 4095 the longest
    // usable path. Both sides of that border are tested.
    for (size_t target : {size_t(4095), size_t(4096)}) {
        kdtest::TempDir tmp;
        const std::wstring root = W(tmp.path());
        const std::wstring folder = pathOfBytes(root, target, true);
        ASSERT_EQ(target, kd::utf8Length(folder));
        ASSERT_TRUE(QDir().mkpath(Q(folder)));

        Listing out;
        FileFinder finder(root + L".tervio.cache/", out.folders, out.files, out.markers);
        const bool ok = finder.Find(root.c_str(), false);
        std::set<std::wstring> paths;
        for (auto* f : out.folders)
            paths.insert(f->absPath);
        if (target == 4095) {
            EXPECT_TRUE(paths.count(folder)) << target;
            EXPECT_TRUE(ok);
        } else {
            EXPECT_FALSE(paths.count(folder)) << target;
            // Just the over-long folder is missing; its parent, one level up, is still listed.
            EXPECT_TRUE(paths.count(getDirPath(folder)));
            // A path that is too long makes the scan incomplete, unlike a skipped link or pipe.
            EXPECT_FALSE(ok);
            EXPECT_TRUE(hasSkipped(finder, FileFinder::Skipped::TooLong, folder));
        }
    }
}

TEST(FileFinderLimits, FilePathOf4095BytesIsListedAnd4096IsSkipped) {
    for (size_t target : {size_t(4095), size_t(4096)}) {
        kdtest::TempDir tmp;
        const std::wstring root = W(tmp.path());
        const std::wstring file = pathOfBytes(root, target, false);
        ASSERT_EQ(target, kd::utf8Length(file));
        // The file system takes no path of 4,096 bytes: the file is made from its folder.
        ASSERT_TRUE(QDir().mkpath(Q(getDirPath(file))));
        // The descriptor of the parent lets openat() and unlinkat() work with the bare file name,
        // which keeps the path handed to the system short.
        const int dir = ::open(QFile::encodeName(Q(getDirPath(file))).constData(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir, 0);
        const int fd =
            ::openat(dir, QFile::encodeName(Q(getFileName(file))).constData(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);

        Listing out;
        FileFinder finder(root + L".tervio.cache/", out.folders, out.files, out.markers);
        const bool ok = finder.Find(root.c_str(), false);
        if (target == 4095) {
            ASSERT_EQ(1u, out.files.size());
            EXPECT_EQ(file, out.files[0]->absPath);
            EXPECT_TRUE(ok);
        } else {
            EXPECT_TRUE(out.files.empty());
            EXPECT_FALSE(ok);
            EXPECT_TRUE(hasSkipped(finder, FileFinder::Skipped::TooLong, file));
        }
        // The temporary folder goes by whole paths.
        EXPECT_EQ(0, ::unlinkat(dir, QFile::encodeName(Q(getFileName(file))).constData(), 0));
        ::close(dir);
    }
}

TEST(FileFinderLimits, StartFolderOf4096BytesAddsNothing) {
    kdtest::TempDir tmp;
    // This is just a string; the folder is not created. The report still says TooLong and not
    // Unreadable, so the length decides and not the missing folder.
    const std::wstring dir = pathOfBytes(W(tmp.path()), 4096, true);
    Listing out;
    FileFinder finder(L"", out.folders, out.files, out.markers);
    EXPECT_FALSE(finder.Find(dir.c_str(), false));
    EXPECT_TRUE(out.folders.empty() && out.files.empty());
    EXPECT_TRUE(hasSkipped(finder, FileFinder::Skipped::TooLong, dir));
}

TEST(FileFinderFindFile, FindsEveryFileOfExactlyThatName) {
    kdtest::TempDir tmp;
    tmp.write("desktop.ini", "1");
    tmp.write("g1/desktop.ini", "22");
    tmp.write(".hidden/desktop.ini", "333");
    tmp.write(".tervio.cache/desktop.ini", "4444");
    tmp.write("g2/Desktop.ini", "no");
    tmp.write("g2/deep/er/desktop.ini", "55555");
    // g3 leads to g1. Following it would list g1/desktop.ini a second time as g3/desktop.ini.
    makeLink(tmp.file("g1"), tmp.file("g3"));
    const std::wstring root = W(tmp.path());
    Listing out;
    FileFinder finder(root + L".tervio.cache/", out.folders, out.files, out.markers);
    // Unlike Find, this search enters the cache folder and hidden folders and returns a name that
    // Find leaves out. The name has to match in case too, so g2/Desktop.ini is not a hit.
    EXPECT_TRUE(finder.FindFile(root.c_str(), L"desktop.ini"));
    EXPECT_EQ((std::vector<std::wstring>{L".hidden/desktop.ini", L".tervio.cache/desktop.ini", L"desktop.ini",
                                         L"g1/desktop.ini", L"g2/deep/er/desktop.ini"}),
              relFiles(out.files, root));
    EXPECT_TRUE(out.folders.empty());
    EXPECT_TRUE(out.markers.empty());
    const FileMetaInfo* f = fileAt(out.files, root + L"g2/deep/er/desktop.ini");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(5, f->size);
    EXPECT_EQ(L"desktop", f->fileName);
    EXPECT_EQ(L"ini", f->extension);
}

TEST(DirListerTest, Utf8DecodingIsStrict) {
    // The bytes are measured with strlen, so a row can't contain a NUL. In rows with ok set to
    // false, expected is not looked at.
    struct Case {
        const char* bytes;
        bool ok;
        std::wstring expected;
    };
    // Overlong forms have to fail because they would smuggle a '/' into a single file name.
    // Surrogates and values above U+10FFFF are no valid characters.
    const Case cases[] = {
        {"abc", true, L"abc"},
        {"\xe4\xb8\xad", true, L"\u4e2d"},
        {"\xf0\x9f\x98\x80", true, L"\U0001F600"},
        {"\xc3\xa9", true, L"\u00e9"},
        {"\xff", false, L""},
        {"\xc0\xaf", false, L""},          // overlong '/'
        {"\xe0\x80\xaf", false, L""},      // overlong '/'
        {"\xed\xa0\x80", false, L""},      // surrogate
        {"\xf4\x90\x80\x80", false, L""},  // above U+10FFFF
        {"\xe4\xb8", false, L""},          // truncated
        {"a\x80", false, L""},             // stray continuation byte
    };
    for (const Case& c : cases) {
        std::wstring out;
        EXPECT_EQ(c.ok, kdplatform::utf8ToWide(c.bytes, std::strlen(c.bytes), out)) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(c.expected, out);
            // Encoding the result again has to give the same bytes, or a listed name could no
            // longer be used to open its file.
            EXPECT_EQ(std::string(c.bytes), kdplatform::wideToUtf8(out));
        }
    }
}

TEST(DirListerTest, EntriesCarryFindDataAttributes) {
    kdtest::TempDir tmp;
    // 70000 does not fit into 16 bits, so a size cut to that width would show.
    tmp.write("file.txt", QByteArray(70000, 'x'));
    tmp.write(".hid", "h");
    tmp.mkdir("dir");
    makeLink(tmp.file("file.txt"), tmp.file("ln"));
    setMtime(tmp.file("file.txt"), 1300000000555LL);

    kdplatform::DirLister lister(QFile::encodeName(tmp.path()).toStdString());
    ASSERT_TRUE(lister.isOpen());
    std::map<std::wstring, WIN32_FIND_DATAW> byName;
    WIN32_FIND_DATAW e;
    while (lister.next(e))
        byName[e.cFileName] = e;
    // next() returns false at the end and on failure alike; error() tells the two apart.
    EXPECT_EQ(0, lister.error());
    ASSERT_EQ(4u, byName.size());  // no "." or ".."

    // operator[] adds a blank record for an unknown name, so a missing entry shows up as wrong
    // attributes or sizes instead of a crash.
    const WIN32_FIND_DATAW& f = byName[L"file.txt"];
    EXPECT_EQ(0u, f.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    EXPECT_EQ(70000u, f.nFileSizeLow);
    EXPECT_EQ(0u, f.nFileSizeHigh);
    EXPECT_EQ(1300000000555LL, ft2t64(f.ftLastWriteTime));
    // The creation time is the birth time where the file system keeps one (and says so), else the
    // modification time.
    struct statx born;
    // Asks the kernel directly, as an independent source for the expected value. stx_mask says
    // whether the birth time was really filled in.
    ASSERT_EQ(0, ::statx(AT_FDCWD, QFile::encodeName(tmp.file("file.txt")).constData(), AT_SYMLINK_NOFOLLOW,
                         STATX_BTIME, &born));
    const bool kept = (born.stx_mask & STATX_BTIME) != 0;
    EXPECT_EQ(kept, f.birthTime);
    EXPECT_EQ(
        kept ? qint64(born.stx_btime.tv_sec) * 1000 + born.stx_btime.tv_nsec / 1000000 : 1300000000555LL,
        ft2t64(f.ftCreationTime));
    EXPECT_TRUE(byName[L".hid"].dwFileAttributes & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(byName[L"dir"].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    const WIN32_FIND_DATAW& l = byName[L"ln"];
    // A link is marked as a reparse point and not as a directory, so a scan that tests for
    // directories won't descend into it.
    EXPECT_TRUE(l.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_FALSE(l.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    // The size of a symbolic link is the byte length of the target path it stores, not the 70000
    // bytes of the file.
    EXPECT_EQ(uint32_t(QFile::encodeName(tmp.file("file.txt")).size()), l.nFileSizeLow);

    WIN32_FIND_DATAW single;
    // statPath returns 0 or an errno and, like next(), describes the link instead of its target.
    EXPECT_EQ(0, kdplatform::DirLister::statPath(QFile::encodeName(tmp.file("ln")).toStdString(), single));
    EXPECT_TRUE(single.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(L"ln", single.cFileName);
    EXPECT_EQ(ENOENT,
              kdplatform::DirLister::statPath(QFile::encodeName(tmp.file("none")).toStdString(), single));
}

TEST(DirListerTest, OpenFailureIsReported) {
    kdtest::TempDir tmp;
    tmp.write("plain", "p");
    makeLink(tmp.file("d"), tmp.file("linkToDir"));
    tmp.mkdir("d");
    kdplatform::DirLister missing(QFile::encodeName(tmp.file("none")).toStdString());
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(ENOENT, missing.error());
    kdplatform::DirLister notDir(QFile::encodeName(tmp.file("plain")).toStdString());
    EXPECT_EQ(ENOTDIR, notDir.error());
    kdplatform::DirLister noFollow(QFile::encodeName(tmp.file("linkToDir")).toStdString(), false);
    EXPECT_FALSE(noFollow.isOpen());
    // Which errno a refused link gives is left open; it just has to be set.
    EXPECT_NE(0, noFollow.error());
    kdplatform::DirLister follow(QFile::encodeName(tmp.file("linkToDir")).toStdString(), true);
    EXPECT_TRUE(follow.isOpen());
    WIN32_FIND_DATAW e;
    // Calling next() on a lister that failed to open is allowed and simply yields nothing.
    EXPECT_FALSE(missing.next(e));
}
