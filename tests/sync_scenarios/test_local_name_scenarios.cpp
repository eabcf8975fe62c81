// Local names that cannot go up as they are: names the service refuses (a ':' or '\', a trailing
// '.'), a path longer than the file system takes (made from its folder), a name that is not valid
// UTF-8 (one copied from an old Latin-1 share), and the work files of a Linux desktop's editors and
// browsers. Each refused name is reported once and
// never sent again; an item renamed or moved to such a name stays on the service as it was; work files are
// never uploaded.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <mutex>

#include "ScenarioEnv.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdutils/PathRules.h"
#include "kdutils/ThreadHandoff.h"

namespace kdtest {
namespace {

class LocalNameTest : public BalloonScenario {
protected:
    QStringList refusals() { return shown.all().filter(QStringLiteral("未能上传")); }
    qint64 lastSeq() { return lastRequestSeq(sync.cloud); }
    // Requests that change the service's tree (registrations, changes, folder operations).
    int changesSince(qint64 since) {
        int n = 0;
        for (const QJsonValue& v : sync.cloud.requests(since)) {
            const int command = v.toObject().value("command").toInt();
            n += command == 10 || command == 100 || command == 700 ? 1 : 0;
        }
        return n;
    }
    int commandsSince(int command, qint64 since) { return requestCount(sync.cloud, command, since); }
    // Folders (relative, ending in '/') whose own path is as long as the file system takes
    // (KD_PATH_MAX_BYTES less one with the closing '/'): "<root><folder><file>" is too long.
    // Each name is at most 255 bytes.
    QString longFolder() const {
        QString rel;
        const auto room = [&]() { return int(KD_PATH_MAX_BYTES) - 2 - (sync.root + rel).toUtf8().size(); };
        while (room() > 255) {
            rel += QString(200, QChar('L')) + "/";
        }
        return rel + QString(room(), QChar('L')) + "/";
    }
    // The file system takes no path that long: a file there is reached from its folder.
    int openFolder(const QString& rel) const {
        return ::open(QFile::encodeName(sync.root + rel).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // |rel| (in the root) moved into |folder| / back out of it.
    void moveInto(const QString& rel, const QString& folder) const {
        const int dir = openFolder(folder);
        ASSERT_GE(dir, 0);
        EXPECT_EQ(::renameat(AT_FDCWD, QFile::encodeName(sync.root + rel).constData(), dir,
                             QFile::encodeName(rel).constData()),
                  0);
        ::close(dir);
    }
    void moveOutOf(const QString& folder, const QString& rel) const {
        const int dir = openFolder(folder);
        ASSERT_GE(dir, 0);
        EXPECT_EQ(::renameat(dir, QFile::encodeName(rel).constData(), AT_FDCWD,
                             QFile::encodeName(sync.root + rel).constData()),
                  0);
        ::close(dir);
    }
    // Another pass with nothing refused in it: no new report, no change sent for the refused item.
    void expectNothingMoreAfterAPass(const QString& unrelated) {
        const int reported = refusals().size();
        const int errors = sync.errors().size();
        sync.create(Side::Local, unrelated, "another pass");
        const qint64 since = lastSeq();
        runToIdle();
        EXPECT_EQ(sync.readServer(unrelated), QByteArray("another pass"));
        EXPECT_EQ(refusals().size(), reported) << lines(refusals());
        EXPECT_EQ(sync.errors().size(), errors);
        EXPECT_EQ(commandsSince(100, since), 1) << "only the unrelated file is registered";
        EXPECT_EQ(DevCloud::removesIn(sync.cloud.requests(since)), 0);
    }
};

// ---- an item renamed or moved to where it cannot go up --------------------------------------------

struct RefusedRename {
    const char* name;
    QStringList files;    // created and synced first
    const char* item;     // renamed or moved (a folder ends in '/')
    const char* newName;  // the bytes of the new name (not always UTF-8)
    bool intoLongFolder;  // moved into a folder whose path makes it too long, else renamed
};

// The path of |rel| (relative to |root|; a folder may end in '/') as the file system takes it.
QByteArray localPath(const QString& root, const QString& rel) {
    QString path = root + rel;
    if (path.endsWith('/')) {
        path.chop(1);
    }
    return QFile::encodeName(path);
}

void PrintTo(const RefusedRename& c, std::ostream* os) {
    *os << c.name;
}

class RefusedRenameTest : public LocalNameTest, public ::testing::WithParamInterface<RefusedRename> {};

TEST_P(RefusedRenameTest, KeepsTheItemOnTheServiceAndRenamedBackItIsTheSameItem) {
    const RefusedRename& c = GetParam();
    for (const QString& f : c.files) {
        sync.create(Side::Local, f, f.toUtf8());
    }
    QString longFolder;
    if (c.intoLongFolder) {
        longFolder = this->longFolder();
        sync.mkdir(Side::Local, longFolder);
    }
    start();
    runToIdle();
    ASSERT_EQ(lines(sync.differences()), lines(QStringList()));

    const QString item = QString::fromLatin1(c.item);
    std::map<QString, qint64> ids;
    for (const auto& f : sync.cloud.spaceTree(SyncHarness::kUser).files) {
        ids[f.first] = f.second.id;
    }
    // The new name as bytes, whether they are UTF-8 or not.
    const QByteArray old = localPath(sync.root, item);
    const QByteArray renamed = old.left(old.lastIndexOf('/') + 1) + c.newName;
    const qint64 since = lastSeq();
    if (c.intoLongFolder) {
        moveInto(item, longFolder);
    } else {
        ASSERT_EQ(std::rename(old.constData(), renamed.constData()), 0);
    }
    runToIdle();
    EXPECT_EQ(DevCloud::removesIn(sync.cloud.requests(since)), 0) << "the item was removed on the service";
    for (const QString& f : c.files) {
        EXPECT_EQ(sync.readServer(f), f.toUtf8()) << f.toStdString();
    }
    const QStringList reported = refusals();
    ASSERT_EQ(reported.size(), 1) << lines(reported);
    expectNothingMoreAfterAPass("unrelated.txt");
    EXPECT_EQ(DevCloud::removesIn(sync.cloud.requests(since)), 0);

    // Back under its old name it is the same item: nothing registered anew, nothing removed.
    const qint64 back = lastSeq();
    if (c.intoLongFolder) {
        moveOutOf(longFolder, item);
    } else {
        ASSERT_EQ(std::rename(renamed.constData(), old.constData()), 0);
    }
    runToIdle();
    EXPECT_EQ(lines(sync.differences()), lines(QStringList()));
    EXPECT_EQ(commandsSince(100, back), 0) << "uploaded again as a new file, without its history";
    EXPECT_EQ(DevCloud::removesIn(sync.cloud.requests(back)), 0);
    const DevCloud::SpaceTree after = sync.cloud.spaceTree(SyncHarness::kUser);
    for (const auto& f : ids) {
        const auto now = after.files.find(f.first);
        EXPECT_TRUE(now != after.files.end() && now->second.id == f.second)
            << f.first.toStdString() << " is another item now";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, RefusedRenameTest,
    ::testing::Values(
        RefusedRename{"FolderWithColon", {"proj/a.txt", "proj/b.txt", "proj/c.txt"}, "proj/", "proj:", false},
        RefusedRename{"FileWithBackslash", {"notes.txt"}, "notes.txt", "no\\tes.txt", false},
        RefusedRename{"FileWithTrailingDot", {"plain.txt"}, "plain.txt", "plain.txt.", false},
        RefusedRename{
            "FileWithLatin1Name", {"arch/a1.txt", "arch/b.txt"}, "arch/a1.txt", "r\xe9sum\xe9.txt", false},
        RefusedRename{"FolderWithLatin1Name",
                      {"Bilder/1.jpg", "Bilder/2.jpg", "Bilder/3.jpg", "Bilder/sub/4.jpg"},
                      "Bilder/",
                      "B\xfc"
                      "cher",
                      false},
        RefusedRename{"FileIntoTooLongPath", {"long.txt"}, "long.txt", "", true}),
    [](const ::testing::TestParamInfo<RefusedRename>& info) { return info.param.name; });

// ---- new items the service refuses or that are never synced -----------------------------------------

// A name with a trailing '.' would land on the name without it: refused and reported once, never
// sent, the neighbour of the shorter name untouched.
TEST_F(LocalNameTest, TrailingDotNameIsRefusedOnceAndNeverLandsOnAnotherName) {
    sync.create(Side::Local, "coll.txt", "the original");
    start();
    runToIdle();
    const qint64 since = lastSeq();
    sync.create(Side::Local, "dots.txt.", "dots");
    sync.create(Side::Local, "coll.txt.", "a neighbour");
    sync.mkdir(Side::Local, "folder./");
    runToIdle();
    EXPECT_TRUE(sync.readServer("dots.txt").isNull());
    EXPECT_TRUE(sync.readServer("dots.txt.").isNull());
    EXPECT_EQ(sync.readServer("coll.txt"), QByteArray("the original"));
    EXPECT_EQ(sync.readLocal("coll.txt"), QByteArray("the original"));
    EXPECT_EQ(sync.readLocal("coll.txt."), QByteArray("a neighbour"));
    EXPECT_EQ(changesSince(since), 0);
    EXPECT_EQ(refusals().size(), 1) << lines(refusals());
    expectNothingMoreAfterAPass("unrelated.txt");
}

// A name that is not valid UTF-8 and a path longer than the file system takes are reported once each.
TEST_F(LocalNameTest, InvalidNameAndOverLongPathAreReportedOnce) {
    start();
    runToIdle();
    const QByteArray invalid = QFile::encodeName(sync.root) + "bad\xff\xfename.txt";
    const int fd = ::open(invalid.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << "this file system does not take a name that is not UTF-8";
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    runToIdle();
    ASSERT_EQ(refusals().size(), 1) << lines(refusals());
    expectNothingMoreAfterAPass("unrelated.txt");

    const QString folder = longFolder();
    sync.mkdir(Side::Local, folder);
    const int dir = openFolder(folder);
    ASSERT_GE(dir, 0);
    const int deep = ::openat(dir, "deep.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(deep, 0);
    ASSERT_EQ(::write(deep, "too deep", 8), 8);
    ::close(deep);
    runToIdle();
    EXPECT_EQ(refusals().size(), 2) << lines(refusals());
    EXPECT_TRUE(refusals().last().contains("deep.txt")) << lines(refusals());
    expectNothingMoreAfterAPass("unrelated2.txt");
    // Removed from its folder: the temporary folder's clean-up goes by whole paths.
    EXPECT_EQ(::unlinkat(dir, "deep.txt", 0), 0);
    ::close(dir);
}

// The lock, swap and partial files of editors and browsers are never uploaded; a backup copy
// "NAME~" is the user's and goes up.
TEST_F(LocalNameTest, EditorLockSwapAndPartialFilesAreNeverUploaded) {
    start();
    runToIdle();
    const QStringList work{".~lock.report.odt#",   ".report.txt.swp", ".report.txt.swo",
                           ".report.txt.swx",      "film.mkv.part",   "setup.crdownload",
                           ".goutputstream-A1B2C3"};
    for (const QString& name : work) {
        sync.create(Side::Local, name, "work in progress");
    }
    sync.create(Side::Local, "report.txt", "the document");
    sync.create(Side::Local, "report.txt~", "the backup");
    runToIdle();
    EXPECT_EQ(sync.readServer("report.txt"), QByteArray("the document"));
    EXPECT_EQ(sync.readServer("report.txt~"), QByteArray("the backup"));
    for (const QString& name : work) {
        EXPECT_TRUE(sync.readServer(name).isNull()) << name.toStdString() << " was uploaded";
        EXPECT_TRUE(sync.existsLocal(name)) << name.toStdString();
    }
    EXPECT_EQ(refusals().size(), 0) << lines(refusals());
}

// A name is ignored the same way on both sides, and only a program's own form of a work name is
// ignored: a file of the service named like a LibreOffice temporary without being one (lunch1.tmp)
// syncs both ways like any other; one of a work name (a download under way, x.part) never comes
// down, and the same name made here never goes up, nor is anything of the service removed for it.
TEST_F(LocalNameTest, ANameIsIgnoredOnBothSidesOrOnNeither) {
    sync.create(Side::Server, "lunch1.tmp", "lunch list");
    sync.create(Side::Server, "x.part", "the service's x.part");
    sync.create(Side::Server, "~$report.docx", "the service's lock file");
    start();
    runToIdle();
    EXPECT_EQ(sync.readLocal("lunch1.tmp"), QByteArray("lunch list"));
    EXPECT_FALSE(sync.existsLocal("x.part"));
    EXPECT_FALSE(sync.existsLocal("~$report.docx"));

    const qint64 since = lastSeq();
    sync.overwrite(Side::Local, "lunch1.tmp", "lunch list, edited here");
    sync.create(Side::Local, "x.part", "a download here");
    sync.create(Side::Local, "~$report.docx", "a lock here");
    runToIdle();
    EXPECT_EQ(sync.readServer("lunch1.tmp"), QByteArray("lunch list, edited here"));
    EXPECT_EQ(sync.readServer("x.part"), QByteArray("the service's x.part"));
    EXPECT_EQ(sync.readServer("~$report.docx"), QByteArray("the service's lock file"));
    EXPECT_EQ(sync.readLocal("x.part"), QByteArray("a download here"));
    EXPECT_EQ(DevCloud::removesIn(sync.cloud.requests(since)), 0);
    expectNothingMoreAfterAPass("unrelated.txt");
}

}  // namespace
}  // namespace kdtest
