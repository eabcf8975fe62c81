// Scenarios where the engine cannot see everything it expects, or may not do what the user did:
// a lost database, a read-only team area, a folder left out of the sync, names that the service
// cannot tell apart, and a new file of one name on both sides. In every one no byte of the user's
// data is lost.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMetaObject>
#include <mutex>

#include "ScenarioEnv.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdsync/sync/tasks/down/DownTaskFactory.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdutils/ThreadHandoff.h"

namespace kdtest {
namespace {

QByteArray pattern(int size, char seed) {
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i) {
        data[i] = char(seed + i * 7 + i / 251);
    }
    return data;
}

// Every file below |folder| (the cache folder left out) with its content, by path relative to it.
std::map<QString, QByteArray> filesBelow(const QString& folder) {
    std::map<QString, QByteArray> out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = path.mid(folder.size());
        if (rel.startsWith(QStringLiteral(".tervio.cache/")) || it.fileName() == QStringLiteral(".tervio") ||
            it.fileName() == QStringLiteral("desktop.ini")) {
            continue;
        }
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        out[rel] = f.readAll();
    }
    return out;
}

// The contents of the files in |files| whose name begins with |stem|, sorted.
QStringList contentsOf(const std::map<QString, QByteArray>& files, const QString& stem) {
    QStringList out;
    for (const auto& f : files) {
        if (QFileInfo(f.first).fileName().startsWith(stem)) {
            out << QString::fromUtf8(f.second);
        }
    }
    out.sort();
    return out;
}

class SafetyScenarioTest : public BalloonScenario {
protected:
    void expectConverged() {
        runToIdle();
        EXPECT_EQ(lines(sync.differences()), lines(QStringList()));
    }
    QStringList shownBalloons() { return shown.all(); }
    qint64 counter(const QString& group, const QString& key) {
        return sync.cloud.counters().value(group).toObject().value(key).toVariant().toLongLong();
    }
};

// ---- the database lost --------------------------------------------------------------------------

class LostDatabaseTest : public SafetyScenarioTest,
                         public ::testing::WithParamInterface<SyncHarness::DbLoss> {};

TEST_P(LostDatabaseTest, BothSidesInStepAreMatchedByContent) {
    sync.create(Side::Local, "a.txt", "alpha");
    sync.create(Side::Local, "docs/b.txt", "beta");
    sync.create(Side::Local, "docs/deep/c.bin", pattern(5 * 1024 * 1024 + 17, 3));
    sync.create(Side::Local, "empty.txt", "");
    sync.mkdir(Side::Local, "docs/empty/");
    sync.create(Side::Server, "from-server/d.txt", "delta");
    start();
    expectConverged();
    const std::map<QString, QByteArray> before = filesBelow(sync.root);
    sync.stop();

    sync.loseDatabase(GetParam());
    // A damaged file is kept aside, never read as a database with fewer records.
    EXPECT_EQ(QFileInfo::exists(sync.dir.file("Kedvault.db.damaged")),
              GetParam() == SyncHarness::DbLoss::Overwritten);
    sync.cloud.control("DELETE", "/_control/counters");
    start();
    expectConverged();
    // Nothing was sent or fetched again, nothing registered, committed or removed, and no
    // conflict copy was made: the folder holds exactly what it held.
    EXPECT_EQ(counter("bytes", "chunkIn"), 0);
    EXPECT_EQ(counter("bytes", "chunkOut"), 0);
    const QJsonObject commands = sync.cloud.counters().value("byCommand").toObject();
    for (const char* changing : {"100", "500", "700", "710"}) {
        EXPECT_FALSE(commands.contains(changing)) << "command " << changing;
    }
    EXPECT_EQ(filesBelow(sync.root), before);
    EXPECT_TRUE(sync.existsLocal("docs/empty/"));
}

TEST_P(LostDatabaseTest, DifferencesMadeMeanwhileAreKept) {
    sync.create(Side::Local, "mine.txt", "base");
    sync.create(Side::Local, "theirs.txt", "base");
    sync.create(Side::Local, "gone-here.txt", "removed locally while the records were lost");
    sync.create(Side::Local, "gone-there.txt", "removed on the server while the records were lost");
    sync.create(Side::Local, "big.bin", pattern(3 * 1024 * 1024, 9));
    start();
    expectConverged();
    sync.stop();

    sync.loseDatabase(GetParam());
    sync.overwrite(Side::Local, "mine.txt", "edited here");
    sync.overwrite(Side::Server, "theirs.txt", "edited there");
    sync.remove(Side::Local, "gone-here.txt");
    sync.remove(Side::Server, "gone-there.txt");
    sync.create(Side::Local, "new-here.txt", "new here");
    sync.create(Side::Server, "new-there.txt", "new there");
    sync.cloud.control("DELETE", "/_control/counters");
    start();
    expectConverged();

    const std::map<QString, QByteArray> files = filesBelow(sync.root);
    // Without records nobody can tell an edit from the older copy: both are kept.
    EXPECT_EQ(contentsOf(files, "mine"), (QStringList{"base", "edited here"}));
    EXPECT_EQ(contentsOf(files, "theirs"), (QStringList{"base", "edited there"}));
    // A file missing on one side is not taken for deleted: it comes back.
    EXPECT_EQ(sync.readLocal("gone-here.txt"), QByteArray("removed locally while the records were lost"));
    EXPECT_EQ(sync.readServer("gone-there.txt"),
              QByteArray("removed on the server while the records were lost"));
    EXPECT_EQ(sync.readServer("new-here.txt"), QByteArray("new here"));
    EXPECT_EQ(sync.readLocal("new-there.txt"), QByteArray("new there"));
    // The large file in step on both sides was not transferred.
    EXPECT_LT(counter("bytes", "chunkIn") + counter("bytes", "chunkOut"), 1024 * 1024);
}

INSTANTIATE_TEST_SUITE_P(DeletedOrOverwritten, LostDatabaseTest,
                         ::testing::Values(SyncHarness::DbLoss::Deleted, SyncHarness::DbLoss::Overwritten),
                         [](const ::testing::TestParamInfo<SyncHarness::DbLoss>& info) {
                             return info.param == SyncHarness::DbLoss::Deleted ? "Deleted" : "Overwritten";
                         });

// ---- a team area where the user only reads ----------------------------------------------------

TEST_F(SafetyScenarioTest, MoveIntoAReadOnlyTeamAreaKeepsTheFile) {
    constexpr qint64 kTeam = 5001;
    const QString team = SyncHarness::teamFolder("Readers");
    sync.addTeam(kTeam, "Readers", "reader");
    sync.cloud.control("POST", "/_control/model/files",
                       {{"space", kTeam}, {"path", "/handbook.txt"}, {"text", "from the team"}});
    sync.create(Side::Local, "mine.txt", "my own words");
    sync.create(Side::Local, "work/a.txt", "a");
    sync.create(Side::Local, "work/deep/b.txt", "b");
    start();
    runToIdle();
    EXPECT_EQ(lines(sync.differences()), lines(QStringList()));
    EXPECT_EQ(lines(sync.differences(kTeam, team)), lines(QStringList()));
    EXPECT_EQ(sync.readLocal(team + "handbook.txt"), QByteArray("from the team"));

    // All in one pass: the client is not running meanwhile.
    sync.stop();
    sync.move(Side::Local, "mine.txt", team);
    sync.move(Side::Local, "work/", team);
    sync.overwrite(Side::Local, team + "handbook.txt", "from the team, edited here");
    start();
    runToIdle();
    // The edit of a team file stays here, beside the team's version on the server and in the
    // records.
    const QStringList kHandbookEdited{
        "handbook.txt: local 26 bytes a66bd73dde2a, server 13 bytes 3733b7c3bd5c",
        "handbook.txt: recorded 13 bytes md5 a1863321be08b30540ea0153dbd24519, local 26 bytes md5 "
        "4190117b214010f777cc2630bcbf40bf"};
    // The items stay where the user put them; the team area is unchanged; the refusal is
    // reported once and not tried again on every pass.
    EXPECT_EQ(sync.readLocal(team + "mine.txt"), QByteArray("my own words"));
    EXPECT_EQ(sync.readLocal(team + "work/deep/b.txt"), QByteArray("b"));
    EXPECT_EQ(sync.readLocal(team + "handbook.txt"), QByteArray("from the team, edited here"));
    // The service still holds the personal copies: nothing is removed there before it is stored
    // again elsewhere.
    const QStringList kPersonalKept{
        "only on the server: mine.txt",        "only on the server: work/",
        "only on the server: work/a.txt",      "only on the server: work/deep/",
        "only on the server: work/deep/b.txt", "recorded but not local: mine.txt",
        "recorded but not local: work/",       "recorded but not local: work/a.txt",
        "recorded but not local: work/deep/",  "recorded but not local: work/deep/b.txt"};
    EXPECT_EQ(sync.readServer("mine.txt"), QByteArray("my own words"));
    EXPECT_EQ(sync.readServer("work/deep/b.txt"), QByteArray("b"));
    EXPECT_EQ(lines(sync.differences()), lines(kPersonalKept));
    EXPECT_EQ(lines(sync.differences(kTeam, team)),
              lines(kHandbookEdited +
                    QStringList{"only local: mine.txt", "not recorded: mine.txt", "only local: work/",
                                "not recorded: work/", "only local: work/a.txt", "not recorded: work/a.txt",
                                "only local: work/deep/", "not recorded: work/deep/",
                                "only local: work/deep/b.txt", "not recorded: work/deep/b.txt"}));
    const QStringList refusals = shownBalloons().filter(QStringLiteral("未能上传"));
    ASSERT_EQ(refusals.size(), 1) << lines(shownBalloons());
    EXPECT_TRUE(refusals.first().contains(QStringLiteral("等3项"))) << refusals.first().toStdString();
    const int errorsAfter = sync.errors().size();
    sync.create(Side::Local, "unrelated.txt", "another pass");
    runToIdle();
    EXPECT_EQ(lines(sync.differences()), lines(kPersonalKept));
    EXPECT_EQ(shownBalloons().filter(QStringLiteral("未能上传")).size(), 1);
    EXPECT_EQ(sync.errors().size(), errorsAfter);

    // Moved back, it is the user's file in the personal space again.
    sync.move(Side::Local, team + "mine.txt", "");
    sync.move(Side::Local, team + "work/", "");
    runToIdle();
    EXPECT_EQ(lines(sync.differences()), lines(QStringList()));
    EXPECT_EQ(lines(sync.differences(kTeam, team)), lines(kHandbookEdited));
    EXPECT_EQ(sync.readServer("mine.txt"), QByteArray("my own words"));
    EXPECT_EQ(sync.readServer("work/deep/b.txt"), QByteArray("b"));
}

// Moved into a team area where the user may write, an item leaves the personal space on the
// service only once the team area holds it.
TEST_F(SafetyScenarioTest, MoveIntoAWritableTeamAreaRemovesThePersonalCopyAfterTheTeamHasIt) {
    constexpr qint64 kTeam = 5002;
    const QString team = SyncHarness::teamFolder("Writers");
    sync.addTeam(kTeam, "Writers", "member");
    sync.create(Side::Local, "mine.txt", "my own words");
    sync.create(Side::Local, "work/deep/b.txt", "b");
    start();
    expectConverged();

    sync.stop();
    sync.move(Side::Local, "mine.txt", team);
    sync.move(Side::Local, "work/", team);
    start();
    expectConverged();
    EXPECT_EQ(lines(sync.differences(kTeam, team)), lines(QStringList()));
    EXPECT_TRUE(sync.readServer("mine.txt").isNull());
    EXPECT_TRUE(sync.readServer("work/deep/b.txt").isNull());
    EXPECT_EQ(sync.readLocal(team + "work/deep/b.txt"), QByteArray("b"));
    // The removal in the personal space came after the team area had stored the file.
    const QJsonArray log = sync.cloud.requests();
    qint64 teamStored = -1;
    qint64 personalRemoved = -1;
    for (const QJsonValue& v : log) {
        const QJsonObject r = v.toObject();
        const qint64 seq = r.value("seq").toVariant().toLongLong();
        const QJsonObject files = r.value("json").toObject();
        const QJsonObject entry = files.value("files").toArray().first().toObject();
        if (r.value("command").toInt() == 700 && r.value("tuid").toVariant().toLongLong() == kTeam &&
            entry.contains("updateVersion") && teamStored < 0) {
            teamStored = seq;
        }
        if (r.value("command").toInt() == 700 &&
            r.value("tuid").toVariant().toLongLong() == SyncHarness::kUser &&
            entry.value("operation").toInt() == 4) {
            personalRemoved = seq;
        }
    }
    ASSERT_GT(teamStored, 0);
    ASSERT_GT(personalRemoved, 0);
    EXPECT_LT(teamStored, personalRemoved);
}

// A delete, move or rename inside a team area where the user only reads: the service refuses
// it once, the refusal is reported once, and it is not sent again on every pass.
struct ReadOnlyChange {
    const char* name;
    enum { Delete, Rename, Move } op;
    const char* path;  // relative to the team folder
};

class ReadOnlyTeamChangeTest : public SafetyScenarioTest,
                               public ::testing::WithParamInterface<ReadOnlyChange> {};

TEST_P(ReadOnlyTeamChangeTest, RefusedOnceReportedOnceAndNotRetried) {
    const ReadOnlyChange& c = GetParam();
    constexpr qint64 kTeam = 5003;
    const QString team = SyncHarness::teamFolder("Library");
    sync.addTeam(kTeam, "Library", "reader");
    for (const char* path : {"/handbook.txt", "/guide/intro.txt", "/shelf/placeholder.txt"}) {
        sync.cloud.control(
            "POST", "/_control/model/files",
            {{"space", kTeam}, {"path", QString::fromLatin1(path)}, {"text", QString::fromLatin1(path)}});
    }
    start();
    runToIdle();
    ASSERT_EQ(lines(sync.differences(kTeam, team)), lines(QStringList()));

    const QString rel = team + QString::fromLatin1(c.path);
    if (c.op == ReadOnlyChange::Delete) {
        sync.remove(Side::Local, rel);
    } else if (c.op == ReadOnlyChange::Rename) {
        sync.rename(Side::Local, rel, "renamed");
    } else {
        sync.move(Side::Local, rel, team + "shelf/");
    }
    runToIdle();
    const QStringList refusals = shownBalloons().filter(QStringLiteral("未能上传"));
    ASSERT_EQ(refusals.size(), 1) << lines(shownBalloons());
    const int errorsAfter = sync.errors().size();
    const auto teamChanges = [this, kTeam]() {
        int n = 0;
        for (const QJsonValue& v : sync.cloud.requests()) {
            const QJsonObject r = v.toObject();
            const int command = r.value("command").toInt();
            n += (command == 10 || command == 700) && r.value("tuid").toVariant().toLongLong() == kTeam;
        }
        return n;
    };
    const int changesBefore = teamChanges();

    // Further passes send nothing for it and report nothing more.
    sync.create(Side::Local, "unrelated.txt", "another pass");
    runToIdle();
    sync.create(Side::Local, "unrelated2.txt", "and another");
    runToIdle();
    EXPECT_EQ(shownBalloons().filter(QStringLiteral("未能上传")).size(), 1)
        << lines(shownBalloons());
    EXPECT_EQ(sync.errors().size(), errorsAfter);
    EXPECT_EQ(teamChanges(), changesBefore);
    // The team area on the service is as it was.
    const QString path = QString::fromLatin1(c.path);
    EXPECT_EQ(lines(sync.differences()), lines(QStringList()));
    const QStringList teamDiff = sync.differences(kTeam, team);
    EXPECT_FALSE(teamDiff.filter("only on the server: " + path).isEmpty()) << lines(teamDiff);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ReadOnlyTeamChangeTest,
    ::testing::Values(ReadOnlyChange{"DeleteFile", ReadOnlyChange::Delete, "handbook.txt"},
                      ReadOnlyChange{"RenameFile", ReadOnlyChange::Rename, "handbook.txt"},
                      ReadOnlyChange{"MoveFile", ReadOnlyChange::Move, "handbook.txt"},
                      ReadOnlyChange{"DeleteFolder", ReadOnlyChange::Delete, "guide/"},
                      ReadOnlyChange{"RenameFolder", ReadOnlyChange::Rename, "guide/"},
                      ReadOnlyChange{"MoveFolder", ReadOnlyChange::Move, "guide/"}),
    [](const ::testing::TestParamInfo<ReadOnlyChange>& info) { return std::string(info.param.name); });

// ---- selective sync ---------------------------------------------------------------------------

TEST_F(SafetyScenarioTest, DeselectedFolderKeepsFilesNeverUploaded) {
    sync.create(Side::Local, "project/synced.txt", "on both sides");
    sync.create(Side::Local, "project/edited.txt", "synced once");
    sync.create(Side::Local, "other.txt", "stays in the sync");
    start();
    expectConverged();
    sync.stop();

    // Made while the client was not running, then the folder is left out of the sync.
    sync.create(Side::Local, "project/draft.txt", "never uploaded");
    sync.create(Side::Local, "project/notes/idea.txt", "never uploaded either");
    sync.overwrite(Side::Local, "project/edited.txt", "synced once, then edited");
    ASSERT_EQ(sync.db().saveExcludedPaths({sync.root + "project/"}), 0);
    start();
    QMetaObject::invokeMethod(sync.syncThread(), &CKdSyncThread::onSelectSyncPathsChanged,
                              Qt::QueuedConnection);
    runToIdle();
    EXPECT_EQ(sync.readLocal("project/draft.txt"), QByteArray("never uploaded"));
    EXPECT_EQ(sync.readLocal("project/notes/idea.txt"), QByteArray("never uploaded either"));
    EXPECT_EQ(sync.readLocal("project/edited.txt"), QByteArray("synced once, then edited"));
    EXPECT_EQ(sync.readServer("project/edited.txt"), QByteArray("synced once"));
    EXPECT_TRUE(sync.readServer("project/draft.txt").isNull());
    EXPECT_TRUE(sync.readServer("project/notes/idea.txt").isNull());
    EXPECT_EQ(sync.readServer("project/synced.txt"), QByteArray("on both sides"));
    // The synced copy may go (the server keeps it); what was never uploaded stays.
    EXPECT_EQ(
        lines(sync.differences()),
        lines((QStringList{
            "not recorded: project/", "only local: project/draft.txt", "not recorded: project/draft.txt",
            "project/edited.txt: local 24 bytes 23c74636c336, server 11 bytes 0a1675a558d5",
            "not recorded: project/edited.txt", "only local: project/notes/", "not recorded: project/notes/",
            "only local: project/notes/idea.txt", "not recorded: project/notes/idea.txt",
            "only on the server: project/synced.txt"})));

    // Selected again: both sides are whole, the local edit kept beside the synced version.
    ASSERT_EQ(sync.db().saveExcludedPaths({}), 0);
    QMetaObject::invokeMethod(sync.syncThread(), &CKdSyncThread::onSelectSyncPathsChanged,
                              Qt::QueuedConnection);
    expectConverged();
    EXPECT_EQ(sync.readServer("project/draft.txt"), QByteArray("never uploaded"));
    EXPECT_EQ(sync.readLocal("project/synced.txt"), QByteArray("on both sides"));
    EXPECT_EQ(contentsOf(filesBelow(sync.root + "project/"), "edited"),
              (QStringList{"synced once", "synced once, then edited"}));
}

TEST_F(SafetyScenarioTest, AFileRewrittenWithItsSizeAndTimeKeptStaysWhenItsFolderIsLeftOut) {
    sync.create(Side::Local, "project/synced.txt", "on both sides");
    sync.create(Side::Local, "project/report.txt", "first draft");
    start();
    expectConverged();
    sync.stop();

    // Rewritten in place while the client was not running, by a tool that keeps the size and puts
    // the modification time back; then the folder is left out of the sync.
    const QByteArray path = QFile::encodeName(sync.root + "project/report.txt");
    struct stat before;
    ASSERT_EQ(::lstat(path.constData(), &before), 0);
    {
        QFile f(sync.root + "project/report.txt");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_EQ(f.write("final draft"), 11);
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
    ASSERT_EQ(sync.db().saveExcludedPaths({sync.root + "project/"}), 0);
    start();
    QMetaObject::invokeMethod(sync.syncThread(), &CKdSyncThread::onSelectSyncPathsChanged,
                              Qt::QueuedConnection);
    runToIdle();
    EXPECT_EQ(sync.readLocal("project/report.txt"), QByteArray("final draft"));
    EXPECT_FALSE(sync.existsLocal("project/synced.txt"));
    EXPECT_EQ(sync.readServer("project/report.txt"), QByteArray("first draft"));
    EXPECT_EQ(sync.readServer("project/synced.txt"), QByteArray("on both sides"));
}

// ---- names that differ only in letter case ----------------------------------------------------

TEST_F(SafetyScenarioTest, NamesDifferingOnlyInCaseAreBothKept) {
    sync.cloud.control("POST", "/_control/model/config", {{"caseInsensitiveNames", true}});
    sync.create(Side::Local, "Report.txt", "upper");
    sync.create(Side::Local, "report.txt", "lower");
    start();
    runToIdle();
    // One of them is uploaded, the other is reported once and stays as it is.
    EXPECT_EQ(sync.readLocal("Report.txt"), QByteArray("upper"));
    EXPECT_EQ(sync.readLocal("report.txt"), QByteArray("lower"));
    EXPECT_EQ(sync.readServer("Report.txt"), QByteArray("upper"));
    EXPECT_EQ(lines(sync.differences()),
              lines((QStringList{"only local: report.txt", "not recorded: report.txt"})));
    EXPECT_EQ(shownBalloons().filter("report.txt").size(), 1) << lines(shownBalloons());

    // A synced file gets a twin that sorts before it: the synced one keeps its place, the new
    // one is not uploaded over it.
    sync.create(Side::Local, "plan.txt", "synced plan");
    runToIdle();
    EXPECT_EQ(sync.readServer("plan.txt"), QByteArray("synced plan"));
    sync.create(Side::Local, "PLAN.txt", "a different plan");
    runToIdle();
    EXPECT_EQ(sync.readServer("plan.txt"), QByteArray("synced plan"));
    EXPECT_EQ(sync.readLocal("PLAN.txt"), QByteArray("a different plan"));
    EXPECT_EQ(sync.readLocal("plan.txt"), QByteArray("synced plan"));
    EXPECT_EQ(lines(sync.differences()),
              lines((QStringList{"only local: PLAN.txt", "not recorded: PLAN.txt", "only local: report.txt",
                                 "not recorded: report.txt"})));

    // Once the twin is gone the other name is uploaded; nothing was deleted on either side.
    sync.remove(Side::Local, "Report.txt");
    runToIdle();
    EXPECT_EQ(sync.readServer("report.txt"), QByteArray("lower"));
    EXPECT_EQ(sync.readLocal("report.txt"), QByteArray("lower"));
}

// ---- a new file of one name on both sides -----------------------------------------------------

TEST_F(SafetyScenarioTest, NewFileOfOneNameOnBothSidesKeepsBoth) {
    sync.create(Side::Local, "base.txt", "base");
    start();
    expectConverged();
    sync.stop();

    sync.create(Side::Server, "same.txt", "made on another computer");
    sync.create(Side::Local, "same.txt", "made here");
    sync.create(Side::Server, "folder/inner.txt", "inner, there");
    sync.create(Side::Local, "folder/inner.txt", "inner, here");
    // The same content made on both sides is one file, not a conflict.
    sync.create(Side::Server, "twin.txt", "the same bytes");
    sync.create(Side::Local, "twin.txt", "the same bytes");
    start();
    expectConverged();
    const std::map<QString, QByteArray> files = filesBelow(sync.root);
    EXPECT_EQ(contentsOf(files, "same"), (QStringList{"made here", "made on another computer"}));
    EXPECT_EQ(contentsOf(files, "inner"), (QStringList{"inner, here", "inner, there"}));
    EXPECT_EQ(contentsOf(files, "twin"), (QStringList{"the same bytes"}));
}

}  // namespace
}  // namespace kdtest
