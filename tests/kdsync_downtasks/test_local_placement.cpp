#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "PlacementRig.h"
#include "common/support/LookFaults.h"
#include "kdsync/sync/tasks/down/LocalPlacement.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/FsOps.h"

using namespace kdtest;

namespace {

const QByteArray kOld = "old-1";
const QByteArray kNew = "new-content";

// True when |dir| exists and lies on another file system than |path|.
bool onAnotherFileSystem(const QTemporaryDir& dir, const QString& path) {
    struct stat a, b;
    return dir.isValid() && ::stat(dir.path().toLocal8Bit().constData(), &a) == 0 &&
           ::stat(path.toLocal8Bit().constData(), &b) == 0 && a.st_dev != b.st_dev;
}

enum class Existing {
    None,        // nothing at the target
    Old,         // the recorded old version, untouched
    OldTouched,  // the old content with a new time
    New,         // the new content already
    Edited,      // edited, same size as the old version
    EditedLong,  // edited, another size
};

struct PlaceRow {
    const char* name;
    Existing existing;
    bool pendingDelete;
    int result;
    // Expected files of the target folder by name; "C" stands for the conflict name of "f.txt".
    std::map<QString, QByteArray> files;
    bool sourceStays = false;
    QByteArray newContent = kNew;
};

}  // namespace

// What placement does with whatever already lies at the target, for an update of a recorded file
// (pendingDelete) and for a new server file.
TEST(LocalPlacement, DecisionTable) {
    const QString c = "f" + PlacementRig::conflictStamp() + ".txt";
    const std::vector<PlaceRow> rows = {
        {"update, nothing there", Existing::None, true, 0, {{"f.txt", kNew}}},
        {"update over the untouched old version", Existing::Old, true, 0, {{"f.txt", kNew}}},
        {"update over the old content with a new time", Existing::OldTouched, true, 0, {{"f.txt", kNew}}},
        {"update, the new content is there already", Existing::New, true, 0, {{"f.txt", kNew}}},
        {"update, new content of the old size there already",
         Existing::New,
         true,
         0,
         {{"f.txt", "new-2"}},
         false,
         "new-2"},
        {"update over an edit of the same size", Existing::Edited, true, 0, {{"f.txt", kNew}, {c, "OLD-1"}}},
        {"update over an edit of another size",
         Existing::EditedLong,
         true,
         0,
         {{"f.txt", kNew}, {c, "edited locally"}}},
        {"new file, nothing there", Existing::None, false, 0, {{"f.txt", kNew}}},
        {"new file, the same content there", Existing::New, false, 0, {{"f.txt", kNew}}},
        {"new file over another file of the same size",
         Existing::Edited,
         false,
         0,
         {{"f.txt", "new-2"}, {c, "OLD-1"}},
         false,
         "new-2"},
        {"new file over another file", Existing::Old, false, 0, {{"f.txt", kNew}, {c, kOld}}},
    };
    for (const PlaceRow& row : rows) {
        SCOPED_TRACE(row.name);
        PlacementRig rig;
        const QString folder = rig.dir.mkdir("sync/d");
        rig.dir.write("sync/d/f.txt", kOld);
        const FileMetaInfo old = recordOf(folder, "f.txt", kOld, 7, 1);
        QFile::remove(folder + "f.txt");
        switch (row.existing) {
            case Existing::None:
                break;
            case Existing::Old:
                rig.dir.write("sync/d/f.txt", kOld);
                setMtime(folder + "f.txt", old.mtime);
                break;
            case Existing::OldTouched:
                rig.dir.write("sync/d/f.txt", kOld);
                setMtime(folder + "f.txt", old.mtime - 60000);
                break;
            case Existing::New:
                rig.dir.write("sync/d/f.txt", row.newContent);
                break;
            case Existing::Edited:
                rig.dir.write("sync/d/f.txt", "OLD-1");
                // Written within one tick of the file system's clock, the edit could keep the
                // recorded time: it gets a later one, as an edit by hand has.
                setMtime(folder + "f.txt", old.mtime + 60000);
                break;
            case Existing::EditedLong:
                rig.dir.write("sync/d/f.txt", "edited locally");
                break;
        }
        const FileMetaInfo target = recordOf(folder, "f.txt", row.newContent, 7, 2);
        const QString source =
            rig.dir.write("sync/.tervio.cache/0123456789abcdef0123456789abcdef", row.newContent);

        EXPECT_EQ(placeDownloadedFile(source.toStdWString(), target, rig.root.toStdWString(),
                                      row.pendingDelete, old),
                  row.result);

        EXPECT_EQ(listing(folder), row.files);
        EXPECT_EQ(QFile::exists(source), row.sourceStays)
            << "the download is moved in or dropped once in place";
    }
}

TEST(LocalPlacement, MissingFoldersAndSpaces) {
    PlacementRig rig;
    const FileMetaInfo none;
    const FileMetaInfo target = recordOf(rig.root + "a/b/", "n.bin", kNew);
    const QString source = rig.dir.write("sync/.tervio.cache/aa", kNew);

    // The space root is gone (or unknown): nothing is created.
    EXPECT_EQ(
        placeDownloadedFile(source.toStdWString(), target, (rig.root + "gone/").toStdWString(), false, none),
        KD_TASK_IGNORED);
    EXPECT_EQ(placeDownloadedFile(source.toStdWString(), target, L"", false, none), KD_TASK_IGNORED);
    EXPECT_FALSE(QFileInfo::exists(rig.root + "a"));
    EXPECT_TRUE(QFile::exists(source));

    // A vanished folder inside the space is created again.
    EXPECT_EQ(placeDownloadedFile(source.toStdWString(), target, rig.root.toStdWString(), false, none), 0);
    EXPECT_EQ(readAll(rig.root + "a/b/n.bin"), kNew);

    // The download itself vanished.
    EXPECT_EQ(placeDownloadedFile(source.toStdWString(), target, rig.root.toStdWString(), false, none),
              KD_TRANSFERRED_FILE_VANISHED);
}

TEST(LocalPlacement, BlockedPlacementKeepsEverything) {
    PlacementRig rig;
    const QString folder = rig.dir.mkdir("sync/d");
    rig.dir.write("sync/d/f.txt", "mine");
    // The conflict name is taken already (a conflict made in the same second).
    const QString conflict = folder + "f" + PlacementRig::conflictStamp() + ".txt";
    rig.dir.write("sync/d/f" + PlacementRig::conflictStamp() + ".txt", "earlier conflict");
    const FileMetaInfo target = recordOf(folder, "f.txt", kNew);
    const QString source = rig.dir.write("sync/.tervio.cache/bb", kNew);

    EXPECT_EQ(
        placeDownloadedFile(source.toStdWString(), target, rig.root.toStdWString(), false, FileMetaInfo()),
        KD_FILEACCESSERR);
    EXPECT_EQ(readAll(folder + "f.txt"), "mine");
    EXPECT_EQ(readAll(conflict), "earlier conflict");
    EXPECT_TRUE(QFile::exists(source));
}

// A folder the user put where the server has a file keeps its content under a conflict name.
TEST(LocalPlacement, FolderInThePlaceOfTheFileIsRenamedAside) {
    const QString c = "f" + PlacementRig::conflictStamp() + ".txt";
    for (const bool pendingDelete : {false, true}) {
        SCOPED_TRACE(pendingDelete);
        PlacementRig rig;
        rig.dir.write("sync/f.txt/inner", "mine");
        const FileMetaInfo target = recordOf(rig.root, "f.txt", kNew);
        const QString source = rig.dir.write("sync/.tervio.cache/dd", kNew);
        EXPECT_EQ(placeDownloadedFile(source.toStdWString(), target, rig.root.toStdWString(), pendingDelete,
                                      FileMetaInfo()),
                  0);
        EXPECT_EQ(listing(rig.root),
                  (std::map<QString, QByteArray>{
                      {".tervio.cache/", ""}, {"f.txt", kNew}, {c + "/", ""}, {c + "/inner", "mine"}}));
    }
    // The same rename for a folder path given with its '/': the name is kept up to its last dot.
    PlacementRig rig;
    rig.dir.write("sync/a.b/x", "x");
    rig.dir.write("sync/Summer.2024.album/x", "y");
    EXPECT_EQ(renameAsConflict((rig.root + "a.b/").toStdWString()), 0);
    EXPECT_EQ(renameAsConflict((rig.root + "Summer.2024.album/").toStdWString()), 0);
    EXPECT_EQ(readAll(rig.root + "a" + PlacementRig::conflictStamp() + ".b/x"), "x");
    EXPECT_EQ(readAll(rig.root + "Summer.2024" + PlacementRig::conflictStamp() + ".album/x"), "y");
}

// A look at the local file that fails (its attributes, its content or its locks cannot be read)
// leaves the file unknown: nothing is removed, replaced or renamed, and the task is retried later.
TEST(LocalPlacement, LookThatFailsKeepsEverything) {
    enum Action { Remove, RemoveMovingAside, RemoveEmptyFolder, PlaceOverOld, PlaceOverOldTouched };
    struct Row {
        const char* name;
        Action action;
        LookFault fault;
    } rows[] = {
        {"remove, the file cannot be looked at", Remove, LookFault::Stat},
        {"remove into the kept copies, the file cannot be looked at", RemoveMovingAside, LookFault::Stat},
        {"remove an empty folder that cannot be looked at", RemoveEmptyFolder, LookFault::Stat},
        {"update, the old version cannot be looked at", PlaceOverOld, LookFault::Stat},
        {"update, the locks of the old version cannot be read", PlaceOverOld, LookFault::LockProbe},
        {"update, the old content with a new time cannot be read", PlaceOverOldTouched, LookFault::Content},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlacementRig rig;
        const QString folder = rig.dir.mkdir("sync/d");
        const QString path = rig.dir.write("sync/d/f.txt", kOld);
        const FileMetaInfo old = recordOf(folder, "f.txt", kOld, 7, 1);
        if (row.action == PlaceOverOldTouched)
            setMtime(path, old.mtime - 60000);
        const FileMetaInfo target = recordOf(folder, "f.txt", kNew, 7, 2);
        const QString source = rig.dir.write("sync/.tervio.cache/0123456789abcdef0123456789abcdef", kNew);
        const QString emptyFolder = rig.dir.mkdir("sync/e");
        std::wstring rel;
        int result = 0;
        {
            ScopedLookFault fault(row.fault, row.action == RemoveEmptyFolder ? emptyFolder : path);
            switch (row.action) {
                case Remove:
                case RemoveMovingAside:
                    result = removeLocalFile(path.toStdWString(), old.md5, old.mtime,
                                             rig.cache.toStdWString(), row.action == RemoveMovingAside, rel);
                    break;
                case RemoveEmptyFolder:
                    result = removeEmptyLocalFolder(emptyFolder.toStdWString());
                    break;
                case PlaceOverOld:
                case PlaceOverOldTouched:
                    result = placeDownloadedFile(source.toStdWString(), target, rig.root.toStdWString(), true,
                                                 old);
                    break;
            }
        }
        EXPECT_EQ(result, KD_FILEACCESSERR);
        EXPECT_EQ(listing(folder), (std::map<QString, QByteArray>{{"f.txt", kOld}}));
        EXPECT_TRUE(QFileInfo(emptyFolder).isDir());
        EXPECT_FALSE(QFileInfo::exists(rig.cache + PlacementRig::now("yyyy-MM-dd"))) << "no kept copy";
        EXPECT_TRUE(QFile::exists(source));
    }
}

// A link planted in the sync folder never leads a placement out of it.
TEST(LocalPlacement, LinkInThePathIsNotFollowed) {
    PlacementRig rig;
    const QString outside = rig.dir.mkdir("outside");
    ASSERT_TRUE(QFile::link(outside, rig.root + "a"));
    const FileMetaInfo target = recordOf(rig.root + "a/", "authorized_keys", kNew);
    const QString source = rig.dir.write("sync/.tervio.cache/cc", kNew);

    EXPECT_EQ(
        placeDownloadedFile(source.toStdWString(), target, rig.root.toStdWString(), false, FileMetaInfo()),
        KD_FILEACCESSERR);
    EXPECT_TRUE(listing(outside).empty());
    EXPECT_TRUE(QFile::exists(source));
}

TEST(LocalPlacement, CacheFileName) {
    // The key: the path lower-cased per UTF-16 unit as UTF-16LE bytes, then the md5 text.
    // U+1D400 stays as its two surrogate units.
    FileMetaInfo r;
    r.absPath = QString::fromUtf8("/S/Ab/\xC3\x84\xF0\x9D\x90\x80.TXT").toStdWString();
    r.md5 = "0123456789abcdef0123456789abcdef";
    const QByteArray key =
        QByteArray("/\0s\0/\0a\0b\0/\0\xe4\0\x35\xd8\x00\xdc.\0t\0x\0t\0", 26) + QByteArray(r.md5.c_str());
    const std::wstring expected =
        L"/c/" + QString(QCryptographicHash::hash(key, QCryptographicHash::Md5).toHex()).toStdWString();
    std::wstring out = L"stale";
    getCacheFilePath(r, L"/c/", out);
    EXPECT_EQ(out, expected);

    // Letter case of the path does not matter; the digest does.
    FileMetaInfo other = r;
    other.absPath = QString::fromUtf8("/s/aB/\xC3\xA4\xF0\x9D\x90\x80.txt").toStdWString();
    std::wstring same;
    getCacheFilePath(other, L"/c/", same);
    EXPECT_EQ(same, out);
    other.md5 = "ffffffffffffffffffffffffffffffff";
    getCacheFilePath(other, L"/c/", same);
    EXPECT_NE(same, out);
}

TEST(LocalPlacement, ConflictRename) {
    PlacementRig rig;
    const QString a = rig.dir.write("sync/report.v2.doc", "x");
    const QString b = rig.dir.write("sync/README", "y");
    EXPECT_EQ(renameAsConflict(a, L"report.v2", L"doc"), 0);
    EXPECT_EQ(renameAsConflict(b, L"README", L""), 0);
    EXPECT_EQ(listing(rig.root),
              (std::map<QString, QByteArray>{{".tervio.cache/", ""},
                                             {"report.v2" + PlacementRig::conflictStamp() + ".doc", "x"},
                                             {"README" + PlacementRig::conflictStamp(), "y"}}));
    // A name part that would lead into another folder is refused.
    const QString c = rig.dir.write("sync/c.txt", "z");
    EXPECT_EQ(renameAsConflict(c, L"../c", L"txt"), KD_FILEACCESSERR);
    EXPECT_EQ(readAll(c), "z");
}

// Names near the longest a file system takes keep their extension and whole characters.
TEST(LocalPlacement, NamesWithATagFitTheFileSystem) {
    const std::wstring tag = L"(冲突2026-01-02 03-04-05)";  // 27 bytes
    struct Row {
        const char* name;
        std::wstring base;
        std::wstring extension;
        std::wstring expected;
    } rows[] = {
        {"Short", L"report", L"doc", L"report" + tag + L".doc"},
        {"LatinCut", std::wstring(234, L'n'), L"txt", std::wstring(224, L'n') + tag + L".txt"},
        // Three bytes a character: the 224 bytes left hold 74 of the 78.
        {"ChineseCutBetweenCharacters", std::wstring(78, L'文'), L"txt",
         std::wstring(74, L'文') + tag + L".txt"},
        {"LongExtension", L"a", std::wstring(250, L'e'), tag + L"." + std::wstring(227, L'e')},
    };
    for (const Row& r : rows) {
        const std::wstring name = nameWithin(r.base, tag, r.extension);
        EXPECT_EQ(QString::fromStdWString(name), QString::fromStdWString(r.expected)) << r.name;
        EXPECT_LE(QString::fromStdWString(name).toUtf8().size(), kMaxNameBytes) << r.name;
    }
    // A conflict copy of a 238-byte name can be made.
    PlacementRig rig;
    const QString longName = QString(234, QChar('n')) + ".txt";
    const QString path = rig.dir.write("sync/" + longName, "x");
    EXPECT_EQ(renameAsConflict(path, std::wstring(234, L'n'), L"txt"), 0);
    EXPECT_FALSE(QFileInfo::exists(path));
}

namespace {

struct RemoveRow {
    const char* name;
    QString file;  // created in the sync root with content "data" unless empty
    bool touched;  // its time differs from the recorded one
    bool moveAside;
    QString keptBefore;  // content of a kept copy of the same name made earlier that day
    int result;
    QString keptName;  // expected kept copy in the date folder ("" for none)
    bool fileStays;
};

}  // namespace

TEST(LocalPlacement, RemoveLocalFile) {
    const std::string tag = md5Hex("data");
    const QString md5 = QString::fromStdString(tag);
    const std::vector<RemoveRow> rows = {
        {"already gone", "", false, true, "", 0, "", false},
        {"changed since the last sync", "a.txt", true, true, "", KD_CANCLE, "", true},
        {"plain delete", "a.txt", false, false, "", 0, "", false},
        {"moved aside, the name kept up to its last dot", "a.b.c", false, true, "", KD_FILE_MOVED_ASIDE,
         "a.b(deleted " + md5 + ").c", false},
        {"moved aside, no extension", "noext", false, true, "", KD_FILE_MOVED_ASIDE,
         "noext(deleted " + md5 + ")", false},
        {"the same content kept earlier today", "a.txt", false, true, "data", KD_FILE_MOVED_ASIDE,
         "a(deleted " + md5 + ").txt", false},
        {"other content under the kept name", "a.txt", false, true, "other", KD_FILEACCESSERR,
         "a(deleted " + md5 + ").txt", true},
    };
    for (const RemoveRow& row : rows) {
        SCOPED_TRACE(row.name);
        PlacementRig rig;
        const QString path = rig.root + (row.file.isEmpty() ? QString("missing.txt") : row.file);
        qint64 mtime = 1600000000000LL;
        if (!row.file.isEmpty()) {
            rig.dir.write("sync/" + row.file, "data");
            setMtime(path, mtime);
            if (row.touched)
                mtime -= 1000;
        }
        const QString dateFolder = rig.cache + PlacementRig::now("yyyy-MM-dd") + "/";
        if (!row.keptBefore.isEmpty()) {
            QDir().mkpath(dateFolder);
            QFile f(dateFolder + row.keptName);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(row.keptBefore.toUtf8());
        }
        std::wstring rel = L"unset";
        EXPECT_EQ(
            removeLocalFile(path.toStdWString(), tag, mtime, rig.cache.toStdWString(), row.moveAside, rel),
            row.result);
        EXPECT_EQ(QFile::exists(path), row.fileStays);
        if (!row.keptName.isEmpty()) {
            const QByteArray expected =
                row.keptBefore.isEmpty() ? QByteArray("data") : row.keptBefore.toUtf8();
            EXPECT_EQ(readAll(dateFolder + row.keptName), expected);
        }
        if (row.result == KD_FILE_MOVED_ASIDE) {
            EXPECT_EQ(QString::fromStdWString(rel), PlacementRig::now("yyyy-MM-dd") + "/" + row.keptName);
        }
    }
}

// A file removed on the service is set aside only while it is the recorded one: another file of
// the same size and times put in its place (written within the same clock tick) is the user's,
// unless it holds the recorded content.
TEST(LocalPlacement, RemoveLocalFileTellsAnotherFileOfTheSameTimes) {
    struct Row {
        const char* name;
        const char* content;
        bool recordedFile;  // the record holds the file's identity, else another one
        int result;
    };
    const std::vector<Row> rows = {
        {"the recorded file", "data", true, KD_FILE_MOVED_ASIDE},
        {"another file with other content", "diff", false, KD_CANCLE},
        {"another file with the recorded content", "data", false, KD_FILE_MOVED_ASIDE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlacementRig rig;
        const QString path = rig.dir.write("sync/a.txt", row.content);
        WIN32_FIND_DATAW fd;
        ASSERT_EQ(kdfs::statExact(path, fd), 0);
        FileIdentity identity{fd.device, fd.inode};
        if (!identity.known())
            GTEST_SKIP() << "the file system keeps no inode numbers";
        if (!row.recordedFile)
            identity.inode += 1;
        std::wstring rel;
        EXPECT_EQ(removeLocalFile(path.toStdWString(), md5Hex("data"), ft2t64(fd.ftLastWriteTime),
                                  rig.cache.toStdWString(), true, rel, ft2t64(fd.ftChangeTime), identity),
                  row.result);
        EXPECT_EQ(QFile::exists(path), row.result == KD_CANCLE);
    }
}

// A backup folder on another file system: the move fails, so the file is copied there and only
// then deleted.
TEST(LocalPlacement, RemoveLocalFileAcrossFileSystems) {
    PlacementRig rig;
    QTemporaryDir shm("/dev/shm/kdtest-XXXXXX");
    if (!onAnotherFileSystem(shm, rig.root))
        GTEST_SKIP() << "no second file system at hand";
    const QString path = rig.dir.write("sync/big.dat", "content");
    const std::string tag = md5Hex("content");
    std::wstring rel;
    EXPECT_EQ(removeLocalFile(path.toStdWString(), tag, mtimeOf(path), (shm.path() + "/").toStdWString(),
                              true, rel),
              KD_FILE_MOVED_ASIDE);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(readAll(shm.path() + "/" + QString::fromStdWString(rel)), "content");
}

TEST(LocalPlacement, RemoveEmptyLocalFolder) {
    using Kept = FolderKeptFor;
    struct Row {
        const char* name;
        std::vector<QString> entries;  // "x/" a folder
        int result;
        Kept keptFor;  // when not removed
    };
    const std::vector<Row> rows = {
        {"empty", {}, 0, Kept::Unknown},
        {"only the folder's settings files",
         {"Thumbs.db", "desktop.ini", ".DS_Store", ".tervio"},
         0,
         Kept::Unknown},
        {"a user file", {"desktop.ini", "notes.txt"}, KD_FILEACCESSERR, Kept::UsersItems},
        // A program's work files were never synced: the folder stays with them.
        {"an office lock file", {"desktop.ini", "~$doc.docx"}, KD_FILEACCESSERR, Kept::NeverSynced},
        {"a download under way", {"lecture.mp4.part"}, KD_FILEACCESSERR, Kept::NeverSynced},
        {"an editor's swap file", {"Thumbs.db", ".notes.txt.swp"}, KD_FILEACCESSERR, Kept::NeverSynced},
        {"a swap file in a subfolder", {"sub/", "sub/.notes.txt.swp"}, KD_FILEACCESSERR, Kept::NeverSynced},
        {"an empty subfolder", {"sub/"}, KD_FILEACCESSERR, Kept::UsersItems},
        {"a swap file and a user file in a subfolder",
         {".a.txt.swp", "sub/", "sub/b.txt"},
         KD_FILEACCESSERR,
         Kept::UsersItems},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlacementRig rig;
        const QString folder = rig.dir.mkdir("sync/f");
        for (const QString& e : row.entries) {
            if (e.endsWith('/'))
                rig.dir.mkdir("sync/f/" + e);
            else
                rig.dir.write("sync/f/" + e, "x");
        }
        Kept keptFor = Kept::Unknown;
        EXPECT_EQ(removeEmptyLocalFolder(folder.toStdWString(), &keptFor), row.result);
        EXPECT_EQ(QFileInfo::exists(folder), row.result != 0);
        EXPECT_EQ(int(keptFor), int(row.keptFor));
        if (row.result != 0) {
            EXPECT_EQ(int(listing(folder).size()), int(row.entries.size())) << "nothing inside is touched";
        }
    }

    PlacementRig rig;
    EXPECT_EQ(removeEmptyLocalFolder((rig.root + "never/").toStdWString()), 0);
    // A link to a folder is not a folder of the sync root: neither it nor its target is touched.
    const QString outside = rig.dir.mkdir("outside");
    ASSERT_TRUE(QFile::link(outside, rig.root + "l"));
    EXPECT_EQ(removeEmptyLocalFolder((rig.root + "l/").toStdWString()), KD_FILEACCESSERR);
    EXPECT_TRUE(QFileInfo(rig.root + "l").isSymLink());
    EXPECT_TRUE(QFileInfo::exists(outside));
}

// Emptying the cache folder at start drops what downloads left and keeps the dated folders of
// kept copies; a link inside is removed as a link, whatever its name, and its target is untouched.
TEST(LocalPlacement, EmptyingTheCacheFolderKeepsKeptCopies) {
    PlacementRig rig;
    const QString outside = rig.dir.write("outside/precious.txt", "precious");
    rig.dir.write("sync/.tervio.cache/0123456789abcdef0123456789abcdef", "half a download");
    rig.dir.write("sync/.tervio.cache/2023-11-14/a(deleted 0f).txt", "kept");
    rig.dir.write("sync/.tervio.cache/partial/x", "x");
    ASSERT_TRUE(QFile::link(QFileInfo(outside).path(), rig.cache + "2023-11-13"));
    ASSERT_TRUE(QFile::link(outside, rig.cache + "file-link"));

    EXPECT_EQ(emptyCacheFolderKeepingCopies(rig.cache.toStdWString()), 0);
    EXPECT_EQ(listing(rig.cache),
              (std::map<QString, QByteArray>{{"2023-11-14/", ""}, {"2023-11-14/a(deleted 0f).txt", "kept"}}));
    EXPECT_EQ(readAll(outside), "precious");
    EXPECT_EQ(emptyCacheFolderKeepingCopies((rig.root + "no-cache/").toStdWString()), 0);
}

// A download that cannot be renamed into place (another file system) is copied in under a
// temporary name and renamed: the target is complete or absent, and the cache file goes.
TEST(LocalPlacement, CopiedInWhenTheRenameFails) {
    PlacementRig rig;
    QTemporaryDir shm("/dev/shm/kdtest-XXXXXX");
    if (!onAnotherFileSystem(shm, rig.root))
        GTEST_SKIP() << "no second file system at hand";
    QDir().mkpath(shm.path() + "/.tervio.cache");
    const QString source = shm.path() + "/.tervio.cache/dd";
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kNew);
    }
    const QString folder = rig.dir.mkdir("sync/d");
    const FileMetaInfo target = recordOf(folder, "f.txt", kNew);
    EXPECT_EQ(
        placeDownloadedFile(source.toStdWString(), target, rig.root.toStdWString(), false, FileMetaInfo()),
        0);
    EXPECT_EQ(listing(folder), (std::map<QString, QByteArray>{{"f.txt", kNew}}));
    EXPECT_FALSE(QFile::exists(source));
}
