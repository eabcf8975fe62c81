// The overlay answers for every rule, from a database written by the client's database layer and
// a block written by the client's writer; the stamp rules of the caches; parallel answers while
// the client raises the stamps.

#include <atomic>
#include <thread>
#include <vector>

#include "ShellFixture.h"
#include "kdshellext/OverlayIdentifier.h"
#include "kdshellext/testing/OverlayTesting.h"

using namespace shelltest;
using kdshellext::overlayClaims;
using kdshellext::OverlayKind;

namespace {

struct Claims {
    bool ignore;
    bool done;
    bool syncing;
};

Claims claims(const QString& path) {
    return {overlayClaims(OverlayKind::Ignore, path), overlayClaims(OverlayKind::SyncDone, path),
            overlayClaims(OverlayKind::Syncing, path)};
}

const QString kTeamRoot = QString::fromUtf8("我的团队协作区");

}  // namespace

TEST_F(ShellFixture, EveryRuleGivesItsOverlays) {
    const int fixed = root.size();
    // Names that bring a path to exactly |length| characters.
    auto nameFor = [&](int length) { return QString(length - fixed, QLatin1Char('n')); };

    addFile("synced.txt", 0);
    addFile("pending.txt", -1);
    diskFile("unknown.txt");
    addFile("thumbs.db", 0);
    addFolder("sub/thumbs.db", false);
    addFile("docs/~$draft.docx", 0);
    addFile(nameFor(259), 0);
    diskFile(nameFor(260));
    addFolder("d" + nameFor(260).mid(1));
    addFolder("d" + nameFor(261).mid(1));
    addFolder(".tervio.cache", false);
    diskFile(".tervio.cache/part.tmp");
    addFolder("shell-synced", false);
    ASSERT_EQ(0, db->setShellStatus(P("shell-synced/").toStdWString(), 0));
    addFolder("shell-pending");
    ASSERT_EQ(0, db->setShellStatus(P("shell-pending/").toStdWString(), -1));
    addFolder("dir-synced");
    addFolder("dir-unknown", false);
    addFolder("Excl");
    addFile("Excl/in.txt", 0);
    addFolder("Excl2");
    ASSERT_EQ(0, db->addExcludedPath("Excl/"));

    addTeam(kTeam, "Design");
    addTeam(kTeam2, "A_B");
    addTeam(kTeam3, "AxB");
    addFolder(kTeamRoot, false);
    diskFile(kTeamRoot + "/loose.txt");
    addFolder(kTeamRoot + "/Design", false);
    addFile(kTeamRoot + "/Design/wip.txt", 2, kTeam);
    addFolder(kTeamRoot + "/A_B", false);
    addFile(kTeamRoot + "/A_B/done.txt", 0, kTeam2);
    addFolder(kTeamRoot + "/AxB", false);
    addFile(kTeamRoot + "/AxB/busy.txt", -4, kTeam3);
    addFolder(kTeamRoot + "/Strangers", false);
    diskFile(kTeamRoot + "/Strangers/x.txt");

    tmp.write("Tervio2/x.txt", "x");

    struct Row {
        QString path;
        Claims want;
    };
    const QString team = P(kTeamRoot);
    const std::vector<Row> rows = {
        {root, {false, false, false}},
        {root.left(root.size() - 1), {false, false, false}},
        {tmp.file("Tervio2/x.txt"), {false, false, false}},
        {P("synced.txt"), {false, true, false}},
        {P("pending.txt"), {false, false, true}},
        {P("unknown.txt"), {false, false, true}},
        {P("thumbs.db"), {true, true, false}},
        {P("sub/thumbs.db"), {false, false, true}},
        {P("docs/~$draft.docx"), {true, true, false}},
        {P(nameFor(259)), {false, true, false}},
        {P(nameFor(260)), {true, false, true}},
        {P("d" + nameFor(260).mid(1)), {false, true, false}},
        {P("d" + nameFor(261).mid(1)), {true, true, false}},
        {P(".tervio.cache"), {true, false, true}},
        {P(".tervio.cache/part.tmp"), {true, false, true}},
        {P("shell-synced"), {false, true, false}},
        {P("shell-pending"), {false, false, true}},
        {P("dir-synced"), {false, true, false}},
        {P("dir-unknown"), {false, false, true}},
        {P("Excl"), {true, true, false}},
        {P("Excl/in.txt"), {true, true, false}},
        {P("Excl2"), {false, true, false}},
        {team, {false, false, true}},
        {team + "/loose.txt", {true, false, true}},
        {team + "/Design", {false, false, true}},
        {team + "/Design/wip.txt", {false, false, true}},
        {team + "/A_B", {false, true, false}},
        {team + "/A_B/done.txt", {false, true, false}},
        {team + "/AxB", {false, false, true}},
        {team + "/Strangers", {true, true, false}},
        {team + "/Strangers/x.txt", {true, false, true}},
    };
    for (const Row& r : rows) {
        const Claims got = claims(r.path);
        EXPECT_EQ(r.want.ignore, got.ignore) << "ignore " << r.path.toStdString();
        EXPECT_EQ(r.want.done, got.done) << "synced " << r.path.toStdString();
        EXPECT_EQ(r.want.syncing, got.syncing) << "syncing " << r.path.toStdString();
    }
}

TEST_F(ShellFixture, AnswersFollowTheActionStamp) {
    addFile("a.txt", 0);
    const QString a = P("a.txt");
    EXPECT_TRUE(overlayClaims(OverlayKind::SyncDone, a));

    // A changed row without a raised stamp: the cached answer stands.
    rawSql("UPDATE kd_files SET status = 1 WHERE abs_path LIKE '%/a.txt'");
    EXPECT_TRUE(overlayClaims(OverlayKind::SyncDone, a));
    EXPECT_FALSE(overlayClaims(OverlayKind::Syncing, a));

    ASSERT_TRUE(SharedMemoryForShell::updateActionStamp());
    EXPECT_FALSE(overlayClaims(OverlayKind::SyncDone, a));
    EXPECT_TRUE(overlayClaims(OverlayKind::Syncing, a));

    // A NULL status is not "synced".
    rawSql("UPDATE kd_files SET status = NULL WHERE abs_path LIKE '%/a.txt'");
    ASSERT_TRUE(SharedMemoryForShell::updateActionStamp());
    EXPECT_TRUE(overlayClaims(OverlayKind::Syncing, a));

    // Another user: the whole cache goes, and the answers are that user's.
    addFile("b.txt", 0);
    EXPECT_TRUE(overlayClaims(OverlayKind::SyncDone, P("b.txt")));
    EXPECT_EQ(2u, kdshellext::statusCacheSize());
    ASSERT_TRUE(SharedMemoryForShell::setUserID(kOtherUser));
    EXPECT_TRUE(overlayClaims(OverlayKind::Syncing, P("b.txt")));
    EXPECT_EQ(1u, kdshellext::statusCacheSize());
}

TEST_F(ShellFixture, AFullCacheIsClearedAtTheNextRefresh) {
    addFile("a.txt", 0);
    kdshellext::fillStatusCacheForTesting(99999, kUser);
    ASSERT_EQ(99999u, kdshellext::statusCacheSize());
    EXPECT_TRUE(overlayClaims(OverlayKind::SyncDone, P("a.txt")));
    EXPECT_EQ(100000u, kdshellext::statusCacheSize());
    // Full: the next refresh starts afresh with the path it is asked about.
    addFile("b.txt", 0);
    EXPECT_TRUE(overlayClaims(OverlayKind::SyncDone, P("b.txt")));
    EXPECT_EQ(1u, kdshellext::statusCacheSize());
    EXPECT_TRUE(overlayClaims(OverlayKind::SyncDone, P("a.txt")));
    EXPECT_EQ(2u, kdshellext::statusCacheSize());
}

TEST_F(ShellFixture, NoBlockOrNoUserMeansNoOverlay) {
    addFile("a.txt", 0);
    ASSERT_TRUE(SharedMemoryForShell::setUserID(0));
    // User 0: nothing is read; a path without an entry reads -6 (syncing).
    EXPECT_FALSE(overlayClaims(OverlayKind::SyncDone, P("a.txt")));
    EXPECT_EQ(0u, kdshellext::statusCacheSize());
    // The client logs off: its block goes, and the answers stop once the extension's next check
    // of the block's object finds it gone.
    SharedMemoryForShell::close();
    EXPECT_TRUE(eventually([&] { return !overlayClaims(OverlayKind::Syncing, P("a.txt")); }));
    for (OverlayKind k : {OverlayKind::Ignore, OverlayKind::SyncDone, OverlayKind::Syncing})
        EXPECT_FALSE(overlayClaims(k, P("a.txt")));
}

// The extension keeps its connection to the client's database between answers, but lets go of
// it once the client has logged off, so that the client's last close can fold its log into the
// file; and a database file replaced under the same name is read, not the old one.
TEST_F(ShellFixture, TheKeptConnectionFollowsTheClientsFile) {
    addFile("a.txt", 0);
    EXPECT_TRUE(overlayClaims(OverlayKind::SyncDone, P("a.txt")));

    // The file is replaced (the client moved an unreadable one aside and began a new one).
    const QString path = settings.databasePath;
    db.reset();
    ASSERT_TRUE(QFile::rename(path, path + ".old"));
    {
        kddb::DbOptions o;
        o.path = path;
        o.encrypted = true;
        o.passPhrase = kPassPhrase;
        db.reset(new kddb::SqliteDbAccessor(o));
        ASSERT_EQ(0, db->openResult());
        db->openUser(kUser);
    }
    ASSERT_TRUE(SharedMemoryForShell::updateActionStamp());
    EXPECT_TRUE(overlayClaims(OverlayKind::Syncing, P("a.txt")));  // not in the new file
    addFile("b.txt", 0);
    ASSERT_TRUE(SharedMemoryForShell::updateActionStamp());
    EXPECT_TRUE(overlayClaims(OverlayKind::SyncDone, P("b.txt")));

    // The client logs off, then ends: with the extension's connection let go, its close is the
    // last one and removes the log.
    SharedMemoryForShell::close();
    EXPECT_TRUE(eventually([&] { return !overlayClaims(OverlayKind::SyncDone, P("b.txt")); }));
    ASSERT_TRUE(QFile::exists(path + "-wal"));
    db.reset();
    EXPECT_FALSE(QFile::exists(path + "-wal"));
    EXPECT_FALSE(QFile::exists(path + "-shm"));
}

TEST_F(ShellFixture, OutsideAServedHostNothingAnswers) {
    addFile("a.txt", 0);
    kdshellext::ShellSettings other = settings;
    other.hostPrograms = QStringList{"nautilus"};
    kdshellext::applyShellSettings(other);
    EXPECT_TRUE(kdshellext::databasePath().isEmpty());
    EXPECT_FALSE(overlayClaims(OverlayKind::SyncDone, P("a.txt")));
    EXPECT_FALSE(overlayClaims(OverlayKind::Syncing, P("a.txt")));
}

TEST_F(ShellFixture, FailuresAreRetriedAtTheNextCall) {
    addTeam(kTeam, "Design");
    addFolder(kTeamRoot + "/Design", false);
    addFile("a.txt", 0);
    const QString design = P(kTeamRoot + "/Design");

    // The database cannot be opened: the team names are not loaded, the file keeps -1.
    kdshellext::ShellSettings broken = settings;
    broken.databasePath = tmp.file("missing/Kedvault.db");
    kdshellext::applyShellSettings(broken);
    EXPECT_TRUE(overlayClaims(OverlayKind::Ignore, design));
    EXPECT_TRUE(overlayClaims(OverlayKind::Syncing, P("a.txt")));

    // A wrong pass phrase: the query fails and the entry stays unrefreshed.
    broken = settings;
    broken.passPhrase = "wrong1";
    kdshellext::applyShellSettings(broken);
    EXPECT_FALSE(kdshellext::refreshStatusCache(P("a.txt")));
    EXPECT_TRUE(overlayClaims(OverlayKind::Syncing, P("a.txt")));

    // Readable again, without any stamp raised: both are loaded now.
    kdshellext::applyShellSettings(settings);
    EXPECT_FALSE(overlayClaims(OverlayKind::Ignore, design));
    EXPECT_TRUE(overlayClaims(OverlayKind::SyncDone, P("a.txt")));
}

TEST_F(ShellFixture, EmptyExclusionRowExcludesNothing) {
    addFile("a.txt", 0);
    addFolder("Excl");
    ASSERT_EQ(0, db->addExcludedPath("Excl/"));
    rawSql("INSERT INTO kd_exclude_dir(user_id, exclude_dir_path) VALUES(1001, '')");
    rawSql("INSERT INTO kd_exclude_dir(user_id, exclude_dir_path) VALUES(1001, NULL)");
    EXPECT_FALSE(overlayClaims(OverlayKind::Ignore, P("a.txt")));
    EXPECT_TRUE(overlayClaims(OverlayKind::Ignore, P("Excl")));
    // Other users' exclusions are theirs.
    rawSql("INSERT INTO kd_exclude_dir(user_id, exclude_dir_path) VALUES(2002, 'a.txt')");
    EXPECT_FALSE(overlayClaims(OverlayKind::Ignore, P("a.txt")));
}

TEST_F(ShellFixture, GroupNamesFollowTheGroupStamp) {
    addFolder(kTeamRoot + "/Later", false);
    const QString later = P(kTeamRoot + "/Later");
    EXPECT_TRUE(overlayClaims(OverlayKind::Ignore, later));
    addTeam(kTeam, "Later");
    EXPECT_TRUE(overlayClaims(OverlayKind::Ignore, later));
    ASSERT_TRUE(SharedMemoryForShell::updateGroupStamp());
    EXPECT_FALSE(overlayClaims(OverlayKind::Ignore, later));
}

TEST_F(ShellFixture, IdentifiersDescribeThemselves) {
    struct Row {
        IShellIconOverlayIdentifier* id;
        int index;
        int priority;
    };
    for (const Row& r :
         {Row{new kdshellext::CIconOverlayIgnore(), 1, 0}, Row{new kdshellext::CIconOverlaySyncDone(), 2, 1},
          Row{new kdshellext::CIconOverlaySyncing(), 3, 2}}) {
        wchar_t file[8];
        int index = -1;
        DWORD flags = 0;
        EXPECT_EQ(S_OK, r.id->GetOverlayInfo(file, 8, &index, &flags));
        EXPECT_EQ(r.index, index);
        EXPECT_EQ(DWORD(3), flags);
        EXPECT_EQ(7u, std::wcslen(file));  // the module path, cut to the buffer
        int priority = -1;
        EXPECT_EQ(S_OK, r.id->GetPriority(&priority));
        EXPECT_EQ(r.priority, priority);
        r.id->Release();
    }
}

// Eight threads ask while the client raises both stamps and changes rows; every answer is one of
// the two states the row had, and the last state wins once the stamps settle.
TEST_F(ShellFixture, ParallelAnswersWhileStampsChange) {
    addTeam(kTeam, "Design");
    addFolder(kTeamRoot + "/Design", false);
    addFile(kTeamRoot + "/Design/f.txt", 0, kTeam);
    std::vector<QString> paths;
    for (int i = 0; i < 8; ++i) {
        addFile(QString("f%1.txt").arg(i), 0);
        paths.push_back(P(QString("f%1.txt").arg(i)));
    }
    paths.push_back(P(kTeamRoot + "/Design"));
    paths.push_back(P(kTeamRoot + "/Design/f.txt"));

    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            kdshellext::CIconOverlayIgnore ignore;
            kdshellext::CIconOverlaySyncDone done;
            kdshellext::CIconOverlaySyncing syncing;
            for (size_t i = size_t(t); !stop.load() || i < size_t(t) + 200; ++i) {
                const std::wstring p = paths[i % paths.size()].toStdWString();
                const HRESULT a = done.IsMemberOf(p.c_str(), 0);
                const HRESULT b = syncing.IsMemberOf(p.c_str(), 0);
                EXPECT_TRUE(a == S_OK || a == S_FALSE);
                EXPECT_TRUE(b == S_OK || b == S_FALSE);
                EXPECT_EQ(S_FALSE, ignore.IsMemberOf(p.c_str(), 0));
                ++answers;
            }
        });
    }
    for (int round = 0; round < 40; ++round) {
        db->setFileState(100 + 1 + round % 8, paths[size_t(round % 8)].toStdWString(), round % 2 ? 0 : 1);
        SharedMemoryForShell::updateActionStamp();
        if (round % 10 == 0)
            SharedMemoryForShell::updateGroupStamp();
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_GE(answers.load(), 8 * 200);
    // Every row back to synced, one more raise: every answer agrees.
    rawSql("UPDATE kd_files SET status = 0");
    SharedMemoryForShell::updateActionStamp();
    for (const QString& p : paths) {
        EXPECT_TRUE(overlayClaims(OverlayKind::SyncDone, p)) << p.toStdString();
        EXPECT_FALSE(overlayClaims(OverlayKind::Syncing, p)) << p.toStdString();
    }
}
