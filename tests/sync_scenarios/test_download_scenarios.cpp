#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <utility>
#include <vector>

#include "ScenarioEnv.h"

namespace kdtest {
namespace {

using TwoWayScenarioTest = TwoWayScenario;

TEST_F(TwoWayScenarioTest, ServerChangesReachTheFolder) {
    sync.create(Side::Server, "a.txt", "alpha");
    sync.create(Side::Server, "docs/b.txt", "beta");
    sync.start();
    expectConverged();
    EXPECT_EQ(sync.readLocal("docs/b.txt"), QByteArray("beta"));

    sync.overwrite(Side::Server, "a.txt", "alpha, second version");
    sync.rename(Side::Server, "docs/b.txt", "c.txt");
    expectConverged();
    EXPECT_EQ(sync.readLocal("a.txt"), QByteArray("alpha, second version"));
}

// Every file under |folder| (recursively) whose name contains |part|.
QStringList filesNamed(const QString& folder, const QString& part) {
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName().contains(part)) {
            out << path;
        }
    }
    return out;
}

TEST_F(TwoWayScenarioTest, ServerDeleteKeepsACopyInTheCacheFolder) {
    sync.create(Side::Server, "gone.txt", "keep me somewhere");
    sync.create(Side::Server, "stays.txt", "still here");
    sync.start();
    expectConverged();

    sync.remove(Side::Server, "gone.txt");
    expectConverged();
    EXPECT_FALSE(QFileInfo::exists(sync.root + "gone.txt"));
    const QStringList kept = filesNamed(sync.root + ".tervio.cache", "gone(deleted ");
    ASSERT_EQ(kept.size(), 1);
    QFile copy(kept.first());
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray("keep me somewhere"));
}

// A name with several dots keeps all but its last part in front of the tag: a local folder put
// aside for a file of the service, and the kept copy of a file the service removed.
TEST_F(TwoWayScenarioTest, NamesWithSeveralDotsKeepTheirMiddleInConflictsAndKeptCopies) {
    sync.create(Side::Server, "photo.2024.raw.jpg", "a photo");
    sync.start();
    expectConverged();
    sync.remove(Side::Server, "photo.2024.raw.jpg");
    expectConverged();
    const QStringList kept = filesNamed(sync.root + ".tervio.cache", "(deleted ");
    ASSERT_EQ(kept.size(), 1);
    EXPECT_TRUE(QFileInfo(kept.first()).fileName().startsWith("photo.2024.raw(deleted "))
        << kept.first().toStdString();
    EXPECT_TRUE(kept.first().endsWith(").jpg")) << kept.first().toStdString();

    sync.stop();
    sync.create(Side::Server, "Summer.2024.album", "a file of the service");
    sync.create(Side::Local, "Summer.2024.album/track1.ogg", "mine");
    sync.start();
    expectConverged();
    EXPECT_EQ(sync.readLocal("Summer.2024.album"), QByteArray("a file of the service"));
    const QStringList aside = QDir(sync.root).entryList({QStringLiteral("Summer.2024(冲突*).album")},
                                                        QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(aside.size(), 1)
        << QDir(sync.root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(' ').toStdString();
    EXPECT_EQ(sync.readLocal(aside.first() + "/track1.ogg"), QByteArray("mine"));
}

TEST_F(TwoWayScenarioTest, EditsOnBothSidesKeepBothVersions) {
    sync.create(Side::Local, "shared.txt", "base");
    sync.start();
    expectConverged();

    sync.stop();
    sync.overwrite(Side::Server, "shared.txt", "theirs, from another client");
    sync.overwrite(Side::Local, "shared.txt", "mine, edited offline");
    sync.start();
    expectConverged();
    // Both contents exist afterwards: one under the name, the other as a conflict copy.
    QStringList contents;
    for (const QString& path : filesNamed(sync.root, "shared")) {
        if (path.contains(QStringLiteral("/.tervio.cache/"))) {
            continue;
        }
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        contents << QString::fromUtf8(f.readAll());
    }
    contents.sort();
    EXPECT_EQ(contents, (QStringList{"mine, edited offline", "theirs, from another client"}));
}

// Another device's edit reaches the service while the local pass that plans the upload of the edit
// here runs: the service refuses the new content, its base being no longer the current version,
// and the edit here becomes a conflict copy at once, beside the other device's version; nothing
// waits.
TEST_F(TwoWayScenarioTest, AnUploadRefusedForANewerVersionOfAnotherDeviceIsAConflictAtOnce) {
    sync.create(Side::Server, "shared.txt", "base");
    sync.create(Side::Server, "other/x.txt", "left out");
    sync.start();
    expectConverged();

    // With a folder left out, the local pass asks the service for its folders (command 3); that
    // answer is held, and meanwhile the other device's version arrives.
    ASSERT_EQ(sync.db().saveExcludedPaths({sync.root + "other/"}), 0);
    const int asked = requestCount(sync.cloud, 3, 0);
    sync.failServer(3, {{"delayMs", 2000}, {"count", 1}});
    sync.overwrite(Side::Local, "shared.txt", "mine, edited here");
    ASSERT_TRUE(sync.waitForRequests(3, asked + 1));
    sync.overwrite(Side::Server, "shared.txt", "theirs, from another device");
    ASSERT_TRUE(sync.runUntilSettled()) << sync.state().toStdString();
    EXPECT_EQ(sync.waitingCount(), 0) << "the conflict waits as a refused change";
    ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    EXPECT_EQ(sync.readLocal("shared.txt"), QByteArray("theirs, from another device"));
    EXPECT_EQ(sync.readServer("shared.txt"), QByteArray("theirs, from another device"));
    const QStringList copies = QDir(sync.root).entryList({QStringLiteral("shared(冲突*).txt")}, QDir::Files);
    ASSERT_EQ(copies.size(), 1) << QDir(sync.root).entryList(QDir::Files).join(' ').toStdString();
    EXPECT_EQ(sync.readLocal(copies.first()), QByteArray("mine, edited here"));
    EXPECT_EQ(sync.readServer(copies.first()), QByteArray("mine, edited here"));
}

TEST_F(TwoWayScenarioTest, FolderRenamedOnTheServerWhileAFileInsideIsEditedLocally) {
    sync.create(Side::Local, "project/plan.txt", "draft");
    sync.create(Side::Local, "project/other.txt", "untouched");
    sync.start();
    expectConverged();

    sync.stop();
    sync.rename(Side::Server, "project/", "renamed");
    sync.overwrite(Side::Local, "project/plan.txt", "draft, edited locally");
    sync.start();
    expectConverged();
    // The edit is not lost: it is in the renamed folder, on both sides.
    EXPECT_EQ(sync.readLocal("renamed/plan.txt"), QByteArray("draft, edited locally"));
    EXPECT_EQ(sync.readServer("renamed/plan.txt"), QByteArray("draft, edited locally"));
}

// The service moves or renames files of a folder while the user renames, moves or removes that
// folder here (another folder may take its name), or moves or removes the file itself, and the
// server pass comes first (both changes made while the engine was stopped).
// Each file ends up once, where the two changes together put it, on both sides, and nothing is
// lost (a file the service moved out of a folder that is no rename here follows the folder's files).
// Each case works in a folder of its own (|b|), whose top stands for the service's root; a
// folder moved here goes into a folder that both sides already have.
TEST_F(TwoWayScenarioTest, ServerMovesOutOfAFolderRenamedOrRemovedHere) {
    struct Case {
        const char* name;
        std::function<void(SyncHarness& s, const QString& b)> change;
        std::vector<std::pair<QString, QString>> present;  // files on both sides: path, first name
        QStringList absent;                                // paths on neither side
    };
    const std::vector<Case> cases = {
        {"moved out of a renamed folder",
         [](SyncHarness& s, const QString& b) {
             s.move(Side::Server, b + "d6/f5.txt", b);
             s.move(Side::Server, b + "d6/f7.txt", b);
             s.rename(Side::Local, b + "d6/", "d8");
         },
         {{"f5.txt", "f5.txt"}, {"f7.txt", "f7.txt"}, {"d8/f9.txt", "f9.txt"}},
         {"d8/f5.txt", "d8/f7.txt", "d6/"}},
        // The folder is no rename here (it has a file more), so its files go as moves of their
        // own: the one the service moved goes with them, once.
        {"moved out of a folder renamed here that got a file more",
         [](SyncHarness& s, const QString& b) {
             s.move(Side::Server, b + "d6/f5.txt", b);
             s.rename(Side::Local, b + "d6/", "d8");
             s.create(Side::Local, b + "d8/new.txt", "new.txt");
         },
         {{"d8/f5.txt", "f5.txt"},
          {"d8/f7.txt", "f7.txt"},
          {"d8/f9.txt", "f9.txt"},
          {"d8/new.txt", "new.txt"}},
         {"f5.txt", "d6/"}},
        {"renamed in a renamed folder",
         [](SyncHarness& s, const QString& b) {
             s.rename(Side::Server, b + "d6/f5.txt", "g5.txt");
             s.rename(Side::Local, b + "d6/", "d8");
         },
         {{"d8/g5.txt", "f5.txt"}, {"d8/f7.txt", "f7.txt"}, {"d8/f9.txt", "f9.txt"}},
         {"d8/f5.txt", "g5.txt", "f5.txt", "d6/"}},
        {"moved out of a folder moved here",
         [](SyncHarness& s, const QString& b) {
             s.move(Side::Server, b + "d6/f5.txt", b);
             s.move(Side::Local, b + "d6/", b + "outer");
         },
         {{"f5.txt", "f5.txt"}, {"outer/d6/f7.txt", "f7.txt"}, {"outer/d6/f9.txt", "f9.txt"}},
         {"outer/d6/f5.txt", "d6/"}},
        {"moved out of a folder removed here",
         [](SyncHarness& s, const QString& b) {
             s.move(Side::Server, b + "d6/f5.txt", b);
             s.remove(Side::Local, b + "d6/");
         },
         {{"f5.txt", "f5.txt"}},
         {"d6/", "f7.txt", "f9.txt"}},
        // Another folder takes the folder's name here: the file is not at its recorded place, but
        // a folder is. The files are seen moved one by one here: each stays in the folder it was
        // moved to here.
        {"renamed in a folder whose name another one took here",
         [](SyncHarness& s, const QString& b) {
             s.rename(Side::Server, b + "d6/f5.txt", "g5.txt");
             s.rename(Side::Local, b + "d6/", "d8");
             s.rename(Side::Local, b + "outer/", "d6");
         },
         {{"d8/g5.txt", "f5.txt"}, {"d8/f7.txt", "f7.txt"}, {"d8/f9.txt", "f9.txt"}, {"d6/o.txt", "o.txt"}},
         {"d8/f5.txt", "d6/g5.txt", "d6/f5.txt", "outer/"}},
        {"moved out of a folder whose name another one took here",
         [](SyncHarness& s, const QString& b) {
             s.move(Side::Server, b + "d6/f5.txt", b);
             s.rename(Side::Local, b + "d6/", "d8");
             s.rename(Side::Local, b + "outer/", "d6");
         },
         {{"d8/f5.txt", "f5.txt"}, {"d8/f7.txt", "f7.txt"}, {"d8/f9.txt", "f9.txt"}, {"d6/o.txt", "o.txt"}},
         {"f5.txt", "d6/f5.txt", "outer/"}},
        // The file itself moved here while the service renamed it: one file, in the folder it was
        // moved to here, under the service's name.
        {"renamed on the service and moved here",
         [](SyncHarness& s, const QString& b) {
             s.rename(Side::Server, b + "d6/f5.txt", "g5.txt");
             s.move(Side::Local, b + "d6/f5.txt", b + "outer");
         },
         {{"outer/g5.txt", "f5.txt"}, {"d6/f7.txt", "f7.txt"}},
         {"d6/g5.txt", "d6/f5.txt", "outer/f5.txt"}},
        // Removed here while the service renamed it: the service's copy is kept, under its new name.
        {"renamed on the service and removed here",
         [](SyncHarness& s, const QString& b) {
             s.rename(Side::Server, b + "d6/f5.txt", "g5.txt");
             s.remove(Side::Local, b + "d6/f5.txt");
         },
         {{"d6/g5.txt", "f5.txt"}, {"d6/f7.txt", "f7.txt"}},
         {"d6/f5.txt"}},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString b = QStringLiteral("r%1/").arg(round++);
        for (const char* file : {"d6/f5.txt", "d6/f7.txt", "d6/f9.txt", "outer/o.txt"}) {
            sync.create(Side::Local, b + file, QFileInfo(file).fileName().toUtf8());
        }
        if (!sync.isRunning()) {
            sync.start();
        }
        expectConverged();

        sync.stop();
        c.change(sync, b);
        sync.start();
        expectConverged();
        for (const auto& file : c.present) {
            const QByteArray content = file.second.toUtf8();
            EXPECT_EQ(sync.readLocal(b + file.first), content) << file.first.toStdString();
            EXPECT_EQ(sync.readServer(b + file.first), content) << file.first.toStdString();
        }
        for (const QString& rel : c.absent) {
            EXPECT_FALSE(sync.existsLocal(b + rel)) << rel.toStdString();
            EXPECT_TRUE(sync.readServer(b + rel).isNull()) << rel.toStdString();
        }
    }
}

}  // namespace
}  // namespace kdtest
