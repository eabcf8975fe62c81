// The sync folder's identity: what counts as the recorded folder, on file systems that keep marks,
// inode numbers, both or neither.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "common/support/TempDir.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdsync/sync/spaces/SyncRootIdentity.h"

namespace {

constexpr qint64 kExt4 = 0xEF53;
constexpr qint64 kVfat = 0x4D44;
constexpr qint64 kFuse = 0x65735546;
constexpr qint64 kTmpfs = 0x01021994;

SyncRootIdentity recorded(qint64 fs, quint64 dev, quint64 ino, const char* mark) {
    SyncRootIdentity id;
    id.fsType = fs;
    id.device = dev;
    id.inode = ino;
    id.inodesKept = kdrootid::keepsInodes(fs);
    id.mark = mark;
    return id;
}

SyncRootLook seen(qint64 fs, quint64 dev, quint64 ino, bool marksKept, const char* mark,
                  const char* fileMark = "") {
    SyncRootLook now;
    now.exists = true;
    now.fsType = fs;
    now.device = dev;
    now.inode = ino;
    now.inodesKept = kdrootid::keepsInodes(fs);
    now.marksKept = marksKept;
    now.mark = mark;
    now.fileMark = fileMark;
    now.cacheFolder = *fileMark != '\0';
    return now;
}

struct Case {
    const char* name;
    SyncRootIdentity recorded;
    SyncRootLook now;
    bool same;
};

TEST(SyncRootIdentityTest, WhatCountsAsTheRecordedFolder) {
    const Case cases[] = {
        // With a mark, the mark decides: numbers change between boots and are given again.
        {"same mark", recorded(kExt4, 2049, 100, "m1"), seen(kExt4, 2049, 100, true, "m1"), true},
        {"same mark, other device after a reboot", recorded(kExt4, 2049, 100, "m1"),
         seen(kExt4, 2065, 100, true, "m1"), true},
        {"made again with the freed inode", recorded(kExt4, 2049, 100, "m1"),
         seen(kExt4, 2049, 100, true, ""), false},
        {"another mark", recorded(kExt4, 2049, 100, "m1"), seen(kExt4, 2049, 200, true, "m2"), false},
        {"mount point of a marked disk, on a file system without marks", recorded(kExt4, 2049, 100, "m1"),
         seen(kExt4, 2049, 100, false, ""), false},
        {"another file system type", recorded(kVfat, 2065, 1, ""), seen(kExt4, 2049, 1, true, ""), false},
        // The folder copied onto another file system at the same path carries its mark along.
        {"same mark on a tmpfs", recorded(kExt4, 2049, 100, "m1"), seen(kTmpfs, 45, 1, true, "m1", "m1"),
         true},
        {"same mark file on a FUSE mount", recorded(kExt4, 2049, 100, "m1"),
         seen(kFuse, 51, 1, false, "", "m1"), true},
        {"another file system type, no mark", recorded(kExt4, 2049, 100, "m1"), seen(kTmpfs, 45, 1, true, ""),
         false},
        // The mark file counts as the attribute does: a disk without attributes, a plain copy.
        {"FAT, mark file kept, numbers made up at every mount", recorded(kVfat, 2065, 1234, "m1"),
         seen(kVfat, 2081, 987, false, "", "m1"), true},
        {"FUSE, mark file kept", recorded(kFuse, 50, 1, "m1"), seen(kFuse, 51, 1, false, "", "m1"), true},
        {"FAT, made again: no mark file", recorded(kVfat, 2065, 1234, "m1"),
         seen(kVfat, 2065, 1234, false, ""), false},
        {"FUSE, made again: no mark file", recorded(kFuse, 50, 1, "m1"), seen(kFuse, 50, 1, false, ""),
         false},
        {"FAT, an older mark file", recorded(kVfat, 2065, 1, "m2"), seen(kVfat, 2065, 1, false, "", "m1"),
         false},
        {"plain copy: mark file without the attribute", recorded(kExt4, 2049, 100, "m1"),
         seen(kExt4, 2049, 300, true, "", "m1"), true},
        // Without marks, inode numbers where the file system keeps them.
        {"no marks, same inode", recorded(0x01021994, 40, 7, ""), seen(0x01021994, 40, 7, false, ""), true},
        {"no marks, other inode", recorded(0x01021994, 40, 7, ""), seen(0x01021994, 40, 8, false, ""), false},
        {"no marks, other device", recorded(0x01021994, 40, 7, ""), seen(0x01021994, 41, 7, false, ""),
         false},
        // Neither: nothing to compare, never a trip at start.
        {"FAT, numbers made up at every mount", recorded(kVfat, 2065, 1234, ""),
         seen(kVfat, 2081, 987, false, ""), true},
        {"FUSE, numbers made up at every mount", recorded(kFuse, 50, 1, ""), seen(kFuse, 51, 2, false, ""),
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kdrootid::isSameFolder(c.recorded, c.now), c.same) << c.name;
    }
    SyncRootLook missing;
    EXPECT_FALSE(kdrootid::isSameFolder(recorded(kVfat, 1, 1, ""), missing));
}

// A sync folder and a database of their own in a temporary folder.
struct FolderAndDatabase {
    static kddb::DbOptions optionsIn(const kdtest::TempDir& dir) {
        kddb::DbOptions options;
        options.path = dir.file("db");
        options.encrypted = false;
        return options;
    }
    kdtest::TempDir dir;
    const QString root = QDir(dir.mkdir("sync")).absolutePath() + "/";
    kddb::SqliteDbAccessor db{optionsIn(dir)};
};

TEST(SyncRootIdentityTest, TheRecordFollowsTheFolderOnThisDisk) {
    FolderAndDatabase place;
    const QString& root = place.root;
    kddb::SqliteDbAccessor& db = place.db;
    SyncRootIdentity id;
    EXPECT_EQ(kdrootid::load(&db, 7, id), KD_RECORD_NOT_FOUND);
    ASSERT_EQ(kdrootid::record(&db, 7, root), 0);
    ASSERT_EQ(kdrootid::load(&db, 7, id), 0);
    if (id.mark.isEmpty()) {
        GTEST_SKIP() << "the temporary folder's file system keeps no extended attributes";
    }
    SyncRootIdentity other;
    EXPECT_EQ(kdrootid::load(&db, 8, other), KD_RECORD_NOT_FOUND);  // per user
    EXPECT_TRUE(kdrootid::isSameFolder(id, kdrootid::look(root)));

    // Renamed away and back: the same folder.
    ASSERT_TRUE(QDir().rename(root.chopped(1), place.dir.path() + "away"));
    EXPECT_FALSE(kdrootid::isSameFolder(id, kdrootid::look(root)));
    ASSERT_TRUE(QDir().rename(place.dir.path() + "away", root.chopped(1)));
    EXPECT_TRUE(kdrootid::isSameFolder(id, kdrootid::look(root)));

    // Its attribute removed (a plain copy, a disk without attributes): known by its mark file.
    ASSERT_EQ(::removexattr(QFile::encodeName(root).constData(), "user.tervio.root"), 0);
    EXPECT_TRUE(kdrootid::isSameFolder(id, kdrootid::look(root)));
    // Both removed: not recognised any more.
    ASSERT_TRUE(QFile::remove(root + ".tervio.cache/.root-mark"));
    EXPECT_FALSE(kdrootid::isSameFolder(id, kdrootid::look(root)));

    // Recorded again, the folder gets a new mark; a copy of an older mark is not it.
    ASSERT_EQ(kdrootid::record(&db, 7, root), 0);
    SyncRootIdentity again;
    ASSERT_EQ(kdrootid::load(&db, 7, again), 0);
    EXPECT_NE(again.mark, id.mark);
    EXPECT_FALSE(kdrootid::isSameFolder(id, kdrootid::look(root)));
    EXPECT_TRUE(kdrootid::isSameFolder(again, kdrootid::look(root)));

    // Deleted and made again under the same name.
    ASSERT_TRUE(QDir(root).removeRecursively());
    ASSERT_TRUE(QDir().mkdir(root.chopped(1)));
    EXPECT_FALSE(kdrootid::isSameFolder(again, kdrootid::look(root)));
}

QByteArray attribute(const QString& root) {
    char value[64];
    const ssize_t n =
        ::getxattr(QFile::encodeName(root).constData(), "user.tervio.root", value, sizeof(value));
    return n < 0 ? QByteArray() : QByteArray(value, int(n));
}

bool setAttribute(const QString& root, const QByteArray& value) {
    return ::setxattr(QFile::encodeName(root).constData(), "user.tervio.root", value.constData(),
                      size_t(value.size()), 0) == 0;
}

QByteArray markFile(const QString& root) {
    QFile f(root + ".tervio.cache/.root-mark");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool setMarkFile(const QString& root, const QByteArray& value) {
    QFile f(root + ".tervio.cache/.root-mark");
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(value) == value.size();
}

// The folder of |place| recorded for the user 7; false when its file system keeps no extended
// attributes.
bool recordedWithAttribute(FolderAndDatabase& place, SyncRootIdentity& id) {
    place.db.openUser(7);
    EXPECT_EQ(kdrootid::record(&place.db, 7, place.root), 0);
    return kdrootid::load(&place.db, 7, id) == 0 && !id.mark.isEmpty() && !attribute(place.root).isEmpty();
}

// A mark as an earlier version wrote them: a random UUID, tied to no account.
const QByteArray kEarlierMark = "0123456789ab4def8123456789abcdef:1";

// The folder's marks carry a generation that moves on with the synced state: a folder whose
// carriers are all at an older one (put back from a copy, with or without its attribute) is an
// older copy; the folder itself is not, also when one carrier lags behind the other (a full disk
// took the attribute but not the mark file, and an earlier version recorded what the attribute
// took).
TEST(SyncRootIdentityTest, AFolderBehindTheRecordedGenerationIsAnOlderCopy) {
    FolderAndDatabase place;
    const QString& root = place.root;
    kddb::SqliteDbAccessor& db = place.db;
    SyncRootIdentity id;
    if (!recordedWithAttribute(place, id)) {
        GTEST_SKIP() << "the temporary folder's file system keeps no extended attributes";
    }
    EXPECT_EQ(id.generation, 1);
    EXPECT_EQ(kdrootid::judge(&db, 7, root), SyncRootStanding::Recorded);
    const QByteArray oldAttribute = attribute(root);
    const QByteArray oldFile = markFile(root);
    EXPECT_EQ(oldAttribute, id.mark + ":1");
    EXPECT_EQ(oldFile, id.mark + ":1");

    ASSERT_EQ(kdrootid::advance(&db, 7, root), 0);
    ASSERT_EQ(kdrootid::advance(&db, 7, root), 0);
    SyncRootIdentity now;
    ASSERT_EQ(kdrootid::load(&db, 7, now), 0);
    EXPECT_EQ(now.mark, id.mark);
    EXPECT_EQ(now.generation, 3);
    EXPECT_EQ(kdrootid::folderGeneration(now, kdrootid::look(root)), 3);
    EXPECT_EQ(kdrootid::judge(&db, 7, root), SyncRootStanding::Recorded);
    // While the sync runs the mark alone tells the folder.
    EXPECT_TRUE(kdrootid::isSameFolder(now, kdrootid::look(root)));

    struct Case {
        const char* name;
        QByteArray attribute;  // empty: none
        QByteArray file;
        SyncRootStanding expected;
    };
    const QByteArray current = now.mark + ":3";
    const Case cases[] = {
        {"both current", current, current, SyncRootStanding::Recorded},
        {"both older", oldAttribute, oldFile, SyncRootStanding::OlderCopy},
        {"the mark file behind the attribute", current, oldFile, SyncRootStanding::Recorded},
        {"the attribute behind the mark file", oldAttribute, current, SyncRootStanding::Recorded},
        {"a copy without attributes", QByteArray(), oldFile, SyncRootStanding::OlderCopy},
        {"attributes lost, the mark file current", QByteArray(), current, SyncRootStanding::Recorded},
        {"marked by an earlier version", now.mark, now.mark, SyncRootStanding::OlderCopy},
        {"ahead of the records (their last write lost)", now.mark + ":4", now.mark + ":4",
         SyncRootStanding::Recorded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.attribute.isEmpty()) {
            ::removexattr(QFile::encodeName(root).constData(), "user.tervio.root");
        } else {
            ASSERT_TRUE(setAttribute(root, c.attribute));
        }
        ASSERT_TRUE(setMarkFile(root, c.file));
        EXPECT_EQ(kdrootid::judge(&db, 7, root), c.expected);
    }

    // Records of an earlier version know no generation: no folder is older than them.
    SyncRootIdentity earlier = now;
    earlier.generation = 0;
    QString text = earlier.toText();
    text.remove(QStringLiteral(";gen=0"));
    ASSERT_EQ(db.setValue("syncRootIdentity/7", text), 0);
    ASSERT_TRUE(setAttribute(root, now.mark));
    ASSERT_TRUE(setMarkFile(root, now.mark));
    EXPECT_EQ(kdrootid::judge(&db, 7, root), SyncRootStanding::Recorded);
}

// The generation moves on only when both carriers took it: a mark file that cannot be written (a
// full disk; here a folder in the way of its new copy) keeps the records where they were, and the
// folder, its attribute ahead of them, stays the recorded one at every turn.
TEST(SyncRootIdentityTest, TheGenerationMovesOnOnlyWhenEveryCarrierTookIt) {
    FolderAndDatabase place;
    SyncRootIdentity id;
    if (!recordedWithAttribute(place, id)) {
        GTEST_SKIP() << "no extended attributes here";
    }
    const QString root = place.root;
    kddb::SqliteDbAccessor* const db = &place.db;
    const QString blocker = root + ".tervio.cache/.root-mark.new";
    ASSERT_TRUE(QDir().mkdir(blocker));
    for (int turn = 0; turn < 3; ++turn) {
        EXPECT_NE(kdrootid::advance(db, 7, root), 0);
        SyncRootIdentity now;
        ASSERT_EQ(kdrootid::load(db, 7, now), 0);
        EXPECT_EQ(now.generation, 1);
        EXPECT_EQ(markFile(root), id.mark + ":1");
        EXPECT_EQ(kdrootid::judge(db, 7, root), SyncRootStanding::Recorded);
    }
    EXPECT_NE(attribute(root), id.mark + ":1");

    // Room again: both carriers and the records move on together.
    ASSERT_TRUE(QDir().rmdir(blocker));
    ASSERT_EQ(kdrootid::advance(db, 7, root), 0);
    SyncRootIdentity now;
    ASSERT_EQ(kdrootid::load(db, 7, now), 0);
    EXPECT_GT(now.generation, 1);
    const QByteArray current = id.mark + ":" + QByteArray::number(now.generation);
    EXPECT_EQ(attribute(root), current);
    EXPECT_EQ(markFile(root), current);
    EXPECT_EQ(kdrootid::judge(db, 7, root), SyncRootStanding::Recorded);
}

// How the identity of the user (7) stands in the database, and the mark the folder was given.
enum class Identity {
    Marked,
    None,            // none recorded; the folder marked for 7
    EarlierVersion,  // none recorded; the folder marked by an earlier version (for no account)
    AnotherAccount,  // none recorded; the folder marked for another account (99)
    Unreadable,
    Unmarked
};
// What is at the folder's path at the start.
enum class Folder {
    Kept,
    MadeAgain,
    MadeAgainWithCacheFolder,
    MadeAgainWithRecordedFolder,
    MadeAgainWithEmptyMarkFile,
    MadeAgainWithForeignMarkFile,
    MadeAgainForAnotherAccount,  // and marked by another account's client
    Missing
};

struct StartCase {
    const char* name;
    Identity identity;
    Folder folder;
    bool synced;  // the records list entries
    SyncRootStanding expected;
};

TEST(SyncRootIdentityTest, AFolderIsTakenAtTheStartOnlyWhenItIsKnown) {
    using S = SyncRootStanding;
    const StartCase cases[] = {
        {"marked, kept", Identity::Marked, Folder::Kept, true, S::Recorded},
        {"marked, made again", Identity::Marked, Folder::MadeAgain, true, S::Replaced},
        {"marked, made again, a recorded folder in it", Identity::Marked, Folder::MadeAgainWithRecordedFolder,
         true, S::Replaced},
        {"marked, made again, nothing synced yet", Identity::Marked, Folder::MadeAgain, false, S::Adoptable},
        {"marked, missing", Identity::Marked, Folder::Missing, true, S::Missing},
        {"marked, made again by another account's client", Identity::Marked,
         Folder::MadeAgainForAnotherAccount, true, S::Replaced},
        {"marked, made again by another account's client, nothing synced yet", Identity::Marked,
         Folder::MadeAgainForAnotherAccount, false, S::Replaced},
        {"none, kept, marked by an earlier version", Identity::EarlierVersion, Folder::Kept, true,
         S::Adoptable},
        {"none, kept, marked for another account", Identity::AnotherAccount, Folder::Kept, true, S::Replaced},
        {"none, kept, marked for another account, nothing synced yet", Identity::AnotherAccount, Folder::Kept,
         false, S::Replaced},
        {"none, kept (a mark of the client's)", Identity::None, Folder::Kept, true, S::Adoptable},
        {"none, made again", Identity::None, Folder::MadeAgain, true, S::Replaced},
        {"none, made again, nothing synced yet", Identity::None, Folder::MadeAgain, false, S::Adoptable},
        {"none, made again with a cache folder", Identity::None, Folder::MadeAgainWithCacheFolder, true,
         S::Replaced},
        {"none, made again, a recorded folder in it", Identity::None, Folder::MadeAgainWithRecordedFolder,
         true, S::Replaced},
        {"none, made again with an empty mark file", Identity::None, Folder::MadeAgainWithEmptyMarkFile, true,
         S::Replaced},
        {"none, made again with a mark file not of the client's", Identity::None,
         Folder::MadeAgainWithForeignMarkFile, true, S::Replaced},
        {"unreadable, kept", Identity::Unreadable, Folder::Kept, true, S::Adoptable},
        {"unreadable, made again", Identity::Unreadable, Folder::MadeAgain, true, S::Replaced},
        {"without a mark, kept", Identity::Unmarked, Folder::Kept, true, S::Adoptable},
        {"without a mark, made again", Identity::Unmarked, Folder::MadeAgain, true, S::Replaced},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        FolderAndDatabase place;
        const QString& root = place.root;
        kddb::SqliteDbAccessor& db = place.db;
        db.openUser(7);
        // The folder as the client left it: marked (for another account where that is the case).
        ASSERT_EQ(kdrootid::record(&db, c.identity == Identity::AnotherAccount ? 99 : 7, root), 0);
        if (c.identity == Identity::None || c.identity == Identity::EarlierVersion) {
            ASSERT_EQ(db.setValue("syncRootIdentity/7", ""), 0);
        }
        if (c.identity == Identity::EarlierVersion) {
            // Random throughout, as an earlier version wrote them.
            setAttribute(root, kEarlierMark);  // where the file system keeps attributes
            ASSERT_TRUE(setMarkFile(root, kEarlierMark));
        }
        if (c.identity == Identity::Unreadable) {
            ASSERT_EQ(db.setValue("syncRootIdentity/7", "fs=ext4?"), 0);
        } else if (c.identity == Identity::Unmarked) {
            // As a disk without attributes or kept inode numbers left it.
            SyncRootIdentity id;
            ASSERT_EQ(kdrootid::load(&db, 7, id), 0);
            id.mark.clear();
            id.inodesKept = false;
            ASSERT_EQ(kdrootid::save(&db, 7, id), 0);
        }
        if (c.synced) {
            FolderMetaInfo docs(5, 0, L"docs", 0, 0, 0, 0, (root + "docs/").toStdWString());
            ASSERT_EQ(db.saveFolderRecord(7, 5, docs.absPath, &docs), 0);
        }
        if (c.folder != Folder::Kept) {
            ASSERT_TRUE(QDir(root).removeRecursively());
        }
        if (c.folder != Folder::Kept && c.folder != Folder::Missing) {
            ASSERT_TRUE(QDir().mkdir(root));
        }
        if (c.folder == Folder::MadeAgainWithCacheFolder || c.folder == Folder::MadeAgainWithEmptyMarkFile ||
            c.folder == Folder::MadeAgainWithForeignMarkFile) {
            ASSERT_TRUE(QDir().mkdir(root + ".tervio.cache"));
        }
        if (c.folder == Folder::MadeAgainWithEmptyMarkFile ||
            c.folder == Folder::MadeAgainWithForeignMarkFile) {
            QFile mark(root + ".tervio.cache/.root-mark");
            ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
            // 32 hex digits, but not a random UUID as the client writes them.
            const QByteArray foreign("0123456789abcdef0123456789abcdef");
            if (c.folder == Folder::MadeAgainWithForeignMarkFile) {
                ASSERT_EQ(mark.write(foreign), foreign.size());
            }
        }
        if (c.folder == Folder::MadeAgainWithRecordedFolder) {
            ASSERT_TRUE(QDir().mkdir(root + "docs"));
        }
        if (c.folder == Folder::MadeAgainForAnotherAccount) {
            SyncRootIdentity theirs;
            ASSERT_TRUE(kdrootid::stamp(root, 99, theirs));
        }
        EXPECT_EQ(int(kdrootid::judge(&db, 7, root)), int(c.expected));
    }
}

// Another client's sync folder above the chosen one or inside it (within the limits), marked as
// a client marks its folder; the chosen folder's own mark does not count, links inside it are not
// followed, a link as the chosen folder is.
TEST(SyncRootIdentityTest, AnotherClientsFolderAboveOrInsideIsFound) {
    kdtest::TempDir dir;
    const QString base = QFileInfo(dir.path()).canonicalFilePath() + "/";
    ASSERT_TRUE(QDir().mkpath(base + "home/other/sub"));
    ASSERT_TRUE(QDir().mkpath(base + "mine/own"));
    ASSERT_TRUE(QDir().mkpath(base + "deep/1/2/3/4/5"));
    ASSERT_TRUE(QDir().mkpath(base + "plain/a"));
    const QString other = base + "home/other/";
    const QString own = base + "mine/own/";
    const QString deep = base + "deep/1/2/3/4/5/";
    SyncRootIdentity identity;
    for (const QString& marked : {other, own, deep}) {
        ASSERT_TRUE(kdrootid::stamp(marked, 7, identity)) << marked.toStdString();
    }
    ASSERT_TRUE(QFile::link(other, base + "plain/a/link"));
    ASSERT_TRUE(QFile::link(other + "sub", base + "to-inside"));
    struct Case {
        const char* name;
        QString folder;
        QString found;
        bool around;
    } cases[] = {
        {"inside, not made yet", other + "photos/new/", other, false},
        {"around", base + "home/", other, true},
        {"the client's own folder chosen again", own, QString(), false},
        {"beyond the depth looked at", base + "deep/", QString(), false},
        {"within the depth looked at", base + "deep/1/", deep, true},
        {"a link inside is not followed", base + "plain/", QString(), false},
        {"a link as the folder is", base + "to-inside/", other, false},
    };
    for (const Case& c : cases) {
        const kdrootid::NestedSyncFolder nested = kdrootid::findNestedSyncFolder(c.folder);
        EXPECT_EQ(nested.path, c.found) << c.name;
        EXPECT_EQ(nested.around, c.around) << c.name;
        EXPECT_EQ(kdrootid::nestedSyncFolderProblem(c.folder).isEmpty(), c.found.isEmpty()) << c.name;
    }
    EXPECT_TRUE(kdrootid::nestedSyncFolderProblem(other + "x/", true).contains("lies inside"));
    EXPECT_TRUE(kdrootid::nestedSyncFolderProblem(base + "home/", true).contains("holds"));
}

// A mark tells whose sync folder it is: the account it was written for, in every carrier and at
// whatever path the folder is reached; a mark of an earlier version tells no account.
TEST(SyncRootIdentityTest, AMarkTellsWhichAccountsFolderItIs) {
    using O = kdrootid::MarkOwner;
    kdtest::TempDir dir;
    const QString base = QFileInfo(dir.path()).canonicalFilePath() + "/";
    const QString folder = QDir(dir.mkdir("home/mom/Tervio")).absolutePath() + "/";
    ASSERT_TRUE(QDir().mkpath(base + "home/dad"));
    ASSERT_TRUE(QFile::link(folder, base + "home/dad/link"));
    SyncRootIdentity moms;
    ASSERT_TRUE(kdrootid::stamp(folder, 7, moms));
    ASSERT_FALSE(moms.mark.isEmpty());
    EXPECT_EQ(kdrootid::markOwner(moms.mark, 7), O::This);
    EXPECT_EQ(kdrootid::markOwner(moms.mark, 8), O::Another);
    EXPECT_EQ(kdrootid::markOwner(kEarlierMark.left(32), 7), O::Unknown);
    EXPECT_EQ(kdrootid::markOwner("0123456789abcdef0123456789abcdef", 7), O::None);
    EXPECT_EQ(kdrootid::markOwner(QByteArray(), 7), O::None);
    // A mark is new at every stamp, for the same account too.
    SyncRootIdentity again;
    ASSERT_TRUE(kdrootid::stamp(base + "home/dad/", 7, again));
    EXPECT_NE(again.mark, moms.mark);
    EXPECT_EQ(kdrootid::markOwner(again.mark, 7), O::This);

    struct Case {
        const char* name;
        QString folder;
        qint64 user;
        bool refused;
    } cases[] = {
        {"the same account again", folder, 7, false},
        {"another account", folder, 8, true},
        {"another account, through ..", base + "home/dad/../mom/Tervio/", 8, true},
        {"another account, through a link", base + "home/dad/link/", 8, true},
        {"a folder without a mark", base + "home/", 8, false},
        {"a folder not made yet", base + "home/new/", 8, false},
    };
    for (const Case& c : cases) {
        const QString problem = kdrootid::otherAccountsFolderProblem(c.folder, c.user, true);
        EXPECT_EQ(!problem.isEmpty(), c.refused) << c.name;
        EXPECT_EQ(kdrootid::otherAccountsFolderProblem(c.folder, c.user).isEmpty(), !c.refused) << c.name;
        if (c.refused) {
            EXPECT_TRUE(problem.contains("the sync folder of another client, for another account"))
                << problem.toStdString();
        }
    }
    // Only the mark file left (a disk without attributes, a plain copy): it tells the same.
    ::removexattr(QFile::encodeName(folder).constData(), "user.tervio.root");
    EXPECT_FALSE(kdrootid::otherAccountsFolderProblem(folder, 8).isEmpty());
    EXPECT_TRUE(kdrootid::otherAccountsFolderProblem(folder, 7).isEmpty());
}

}  // namespace
