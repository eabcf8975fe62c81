// Names from the service that cannot become local names: team areas and files or folders named
// "..", ".", "a/b", "a\b", with a NUL inside or longer than a file system allows. Each is left out
// and reported once; it is unknown, so nothing of it is deleted or changed on either side, and
// everything else of the space syncs as usual. Nothing is ever made outside the sync folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "ScenarioEnv.h"
#include "platform/log/kdLog.h"

namespace kdtest {
namespace {

QString withNul(const char* text, int size) {
    return QString::fromUtf8(text, size);
}

// Every entry below |folder| except those below |skip|, relative to |folder|.
QStringList entriesBelow(const QString& folder, const QString& skip) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!(path + "/").startsWith(skip)) {
            out << path.mid(folder.size());
        }
    }
    out.sort();
    return out;
}

// Every file below the sync folder (the cache folder and the team markers left out).
QStringList filesBelowRoot(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = it.next().mid(root.size());
        if (!rel.startsWith(QStringLiteral(".tervio.cache/")) && it.fileName() != QStringLiteral(".tervio") &&
            it.fileName() != QStringLiteral("desktop.ini")) {
            out << rel;
        }
    }
    out.sort();
    return out;
}

class NameScenarioTest : public TwoWayScenario {
protected:
    void runToIdle() {
        ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString() << "; " << lines(sync.differences());
    }
    // What the sync folder's parent holds besides the sync folder itself.
    QStringList outsideRoot() const { return entriesBelow(sync.dir.path(), sync.root); }
    // Log lines that contain every one of |needles|.
    int loggedLines(const QStringList& needles) const {
        int count = 0;
        for (const kdLog::Line& line : log.lines()) {
            const QString text = QString::fromStdString(line.message);
            count += std::all_of(needles.begin(), needles.end(),
                                 [&text](const QString& n) { return text.contains(n); })
                         ? 1
                         : 0;
        }
        return count;
    }
    // devcloud answers the team list with |groups| (id, name) instead of its own model.
    void scriptTeamList(const std::vector<std::pair<qint64, QString>>& groups) {
        QJsonArray list;
        for (const auto& g : groups) {
            list.append(QJsonObject{{"groupUserId", g.first}, {"userNick", g.second}});
        }
        const QByteArray body = QJsonDocument(QJsonObject{{"groups", list}}).toJson(QJsonDocument::Compact);
        int status = 0;
        sync.cloud.control("POST", "/_control/commands",
                           {{"command", 3000}, {"body", QString::fromUtf8(body)}}, &status);
        ASSERT_EQ(status, 200);
    }
    // The team list is read again (as after a change of the user's team areas).
    void announceTeamChange() {
        const int before = requestCount(3000);
        sync.cloud.control("POST", "/_control/push/publish",
                           {{"item", QJsonObject{{"type", 4}}}, {"target", SyncHarness::kUser}});
        ASSERT_TRUE(sync.waitForRequests(3000, before + 1));
    }
    int requestCount(int command) {
        return sync.cloud.counters().value("byCommand").toObject().value(QString::number(command)).toInt();
    }
    // A file or folder named exactly |name| on devcloud, past its name checks.
    qint64 plant(qint64 space, qint64 dirId, const QString& name, bool folder, const QByteArray& text = {}) {
        int status = 0;
        QJsonObject spec{{"space", space}, {"dirId", dirId}, {"name", name}, {"folder", folder}};
        if (!folder) {
            spec.insert("text", QString::fromUtf8(text));
        }
        const QJsonObject answer =
            sync.cloud.control("POST", "/_control/model/plant", spec, &status).object();
        EXPECT_EQ(status, 200) << lines({name});
        return answer.value("id").toVariant().toLongLong();
    }
    void renameOnServer(qint64 id, const QString& name) {
        int status = 0;
        sync.cloud.control("POST", "/_control/model/plant",
                           {{"space", SyncHarness::kUser}, {"id", id}, {"name", name}}, &status);
        EXPECT_EQ(status, 200) << lines({name});
    }
    qint64 serverId(const QString& path) {
        const QJsonObject reply =
            sync.cloud.control("GET", QStringLiteral("/_control/model/space?id=%1").arg(SyncHarness::kUser))
                .object();
        for (const char* kind : {"folders", "files"}) {
            for (const QJsonValue& v : reply.value(kind).toArray()) {
                const QJsonObject e = v.toObject();
                QString name = e.value(e.contains("name") ? "name" : "fileName").toString();
                if (!e.value("extension").toString().isEmpty()) {
                    name += "." + e.value("extension").toString();
                }
                if (name == path && e.value(e.contains("pid") ? "pid" : "dirId").toInt() == 0) {
                    return e.value("id").toVariant().toLongLong();
                }
            }
        }
        return 0;
    }
    QList<int> failures(int code) const {
        QList<int> out;
        for (int e : sync.errors()) {
            if (e == code) {
                out << e;
            }
        }
        return out;
    }

    kdLog::MemoryCapture log;
};

// ---- the team list ------------------------------------------------------------------------------

struct UnsafeTeam {
    const char* label;
    QString name;
};

void PrintTo(const UnsafeTeam& p, std::ostream* os) {
    *os << p.label;
}

class UnsafeTeamNameTest : public NameScenarioTest, public ::testing::WithParamInterface<UnsafeTeam> {};

constexpr qint64 kOkTeam = 5001;
constexpr qint64 kUnsafeTeam = 5002;
constexpr qint64 kKnownTeam = 5003;

TEST_P(UnsafeTeamNameTest, TheOtherTeamsAndFilesSyncAndTheTeamIsLeftOut) {
    sync.addTeam(kOkTeam, "okteam", "member");
    sync.cloud.control("POST", "/_control/model/files",
                       {{"space", kOkTeam}, {"path", "/team.txt"}, {"text", "from the team"}});
    sync.create(Side::Server, "personal.txt", "from the server");
    sync.create(Side::Local, "local.txt", "from here");
    scriptTeamList({{kOkTeam, "okteam"}, {kUnsafeTeam, GetParam().name}});
    const QStringList outside = outsideRoot();

    sync.start();
    runToIdle();
    EXPECT_EQ(sync.readLocal("personal.txt"), QByteArray("from the server"));
    EXPECT_EQ(sync.readServer("local.txt"), QByteArray("from here"));
    EXPECT_EQ(sync.readLocal(SyncHarness::teamFolder("okteam") + "team.txt"), QByteArray("from the team"));
    EXPECT_EQ(lines(sync.differences()), lines({}));
    EXPECT_EQ(lines(sync.differences(kOkTeam, SyncHarness::teamFolder("okteam"))), lines({}));
    EXPECT_EQ(QDir(sync.root + SyncHarness::teamFolder("")).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
              QStringList{"okteam"});
    EXPECT_EQ(failures(-70), QList<int>());

    // Read again: the same team is not reported again.
    announceTeamChange();
    runToIdle();
    EXPECT_EQ(loggedLines({QStringLiteral("团队协作区名称无效"), QStringLiteral("ID：%1").arg(kUnsafeTeam)}),
              1);
    EXPECT_EQ(lines(outsideRoot()), lines(outside));
    EXPECT_EQ(sync.errors(), QList<int>());
}

// A known team area whose name on the server became unusable is unknown: it is not taken for
// left, its folder and records stay as they are, and it keeps syncing.
TEST_P(UnsafeTeamNameTest, AKnownTeamRenamedToItIsKeptAsItIs) {
    sync.addTeam(kOkTeam, "okteam", "member");
    sync.addTeam(kKnownTeam, "known", "member");
    sync.cloud.control("POST", "/_control/model/files",
                       {{"space", kKnownTeam}, {"path", "/plan.txt"}, {"text", "the plan"}});
    sync.start();
    runToIdle();
    const QString known = SyncHarness::teamFolder("known");
    ASSERT_EQ(sync.readLocal(known + "plan.txt"), QByteArray("the plan"));
    ASSERT_EQ(lines(sync.differences(kKnownTeam, known)), lines({}));
    const QStringList outside = outsideRoot();

    scriptTeamList({{kOkTeam, "okteam"}, {kKnownTeam, GetParam().name}});
    announceTeamChange();
    runToIdle();
    sync.cloud.control("POST", "/_control/model/files",
                       {{"space", kKnownTeam}, {"path", "/later.txt"}, {"text", "added later"}});
    runToIdle();
    EXPECT_EQ(sync.readLocal(known + "plan.txt"), QByteArray("the plan"));
    EXPECT_EQ(sync.readLocal(known + "later.txt"), QByteArray("added later"));
    EXPECT_TRUE(QFile::exists(sync.root + known + ".tervio"));
    EXPECT_EQ(lines(sync.differences(kKnownTeam, known)), lines({}));
    EXPECT_EQ(QDir(sync.root + SyncHarness::teamFolder("")).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
              (QStringList{"known", "okteam"}));
    EXPECT_EQ(lines(outsideRoot()), lines(outside));
    EXPECT_EQ(sync.errors(), QList<int>());
}

INSTANTIATE_TEST_SUITE_P(Names, UnsafeTeamNameTest,
                         ::testing::Values(UnsafeTeam{"DotDot", ".."}, UnsafeTeam{"Dot", "."},
                                           UnsafeTeam{"Climbing", "../../x"}, UnsafeTeam{"Slash", "a/b"},
                                           UnsafeTeam{"Nul", withNul("team\0x", 6)},
                                           UnsafeTeam{"Bytes300", QString(300, QLatin1Char('n'))}),
                         [](const ::testing::TestParamInfo<UnsafeTeam>& info) {
                             return std::string(info.param.label);
                         });

// ---- files and folders --------------------------------------------------------------------------

struct PlantedName {
    const char* label;
    bool folder;
    QString name;
    QString twin;  // a file of the user already in the sync folder ("" = none)
};

void PrintTo(const PlantedName& p, std::ostream* os) {
    *os << p.label;
}

class PlantedNameTest : public NameScenarioTest, public ::testing::WithParamInterface<PlantedName> {};

TEST_P(PlantedNameTest, IsLeftOutAndTheRestSyncs) {
    const PlantedName& p = GetParam();
    const qint64 id = plant(SyncHarness::kUser, 0, p.name, p.folder, "planted");
    if (p.folder) {
        plant(SyncHarness::kUser, id, "inner.txt", false, "inside");
    }
    sync.create(Side::Server, "ordinary.txt", "an ordinary file");
    sync.create(Side::Local, "up.txt", "to upload");
    if (!p.twin.isEmpty()) {
        sync.create(Side::Local, p.twin, "the user's own");
    }
    const QStringList outside = outsideRoot();
    QStringList onlyThere{"only on the server: " + p.name + (p.folder ? "/" : "")};
    if (p.folder) {
        onlyThere << "only on the server: " + p.name + "/inner.txt";
    }
    QStringList files{"ordinary.txt", "up.txt"};
    if (!p.twin.isEmpty()) {
        files << p.twin;
    }
    files.sort();

    sync.start();
    runToIdle();
    EXPECT_EQ(sync.readLocal("ordinary.txt"), QByteArray("an ordinary file"));
    EXPECT_EQ(sync.readServer("up.txt"), QByteArray("to upload"));
    if (!p.twin.isEmpty()) {
        // The user's file is neither replaced nor renamed aside; it goes up as itself.
        EXPECT_EQ(sync.readLocal(p.twin), QByteArray("the user's own"));
        EXPECT_EQ(sync.readServer(p.twin), QByteArray("the user's own"));
    }
    EXPECT_EQ(lines(filesBelowRoot(sync.root)), lines(files));
    // Everything else agrees; the planted item is still on the server, untouched.
    EXPECT_EQ(lines(sync.differences()), lines(onlyThere));
    EXPECT_EQ(failures(-6), QList<int>());

    // Another server pass: the same item is not reported again.
    sync.create(Side::Server, "second.txt", "another change");
    // The service's change is told through the push channel, which may come after a few idle
    // turns on a busy machine.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return sync.readLocal("second.txt") == "another change"; }, 300000))
        << sync.state().toStdString();
    runToIdle();
    EXPECT_EQ(loggedLines({QStringLiteral("无法用作本地名称"), QStringLiteral("ID：%1，").arg(id)}), 1);
    EXPECT_EQ(lines(outsideRoot()), lines(outside));
    EXPECT_EQ(sync.errors(), QList<int>());
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlantedNameTest,
    ::testing::Values(PlantedName{"FileDotDot", false, "..", ""}, PlantedName{"FileDot", false, ".", ""},
                      PlantedName{"FileBackslash", false, "a\\b", ""},
                      PlantedName{"FolderDotDot", true, "..", ""}, PlantedName{"FolderDot", true, ".", ""},
                      PlantedName{"FolderBackslash", true, "a\\b", ""},
                      PlantedName{"FolderNul", true, withNul("dir\0x", 5), "dir"},
                      PlantedName{"NulAfterExtension", false, withNul("safe.txt\0x", 10), "safe.txt"},
                      PlantedName{"NulInsideName", false, withNul("x\0-in.txt", 9), "x.txt"},
                      PlantedName{"NulCutsToBareName", false, withNul("x\0-in.txt", 9), "x"},
                      PlantedName{"Bytes300", false, QString(296, QLatin1Char('n')) + ".txt", ""}),
    [](const ::testing::TestParamInfo<PlantedName>& info) { return std::string(info.param.label); });

// ---- a synced item renamed on the server to such a name ---------------------------------------

struct RenamedTo {
    const char* label;
    bool folder;
    QString name;
};

void PrintTo(const RenamedTo& p, std::ostream* os) {
    *os << p.label;
}

class RenamedToUnsafeTest : public NameScenarioTest, public ::testing::WithParamInterface<RenamedTo> {};

TEST_P(RenamedToUnsafeTest, TheLocalCopyAndItsRecordStay) {
    const RenamedTo& p = GetParam();
    const QString item = p.folder ? QStringLiteral("keep/") : QStringLiteral("keep.txt");
    const QString file = p.folder ? QStringLiteral("keep/inner.txt") : QStringLiteral("keep.txt");
    sync.create(Side::Local, file, "kept here");
    sync.start();
    runToIdle();
    ASSERT_EQ(lines(sync.differences()), lines({}));
    const qint64 id = serverId(p.folder ? QStringLiteral("keep") : item);
    ASSERT_NE(id, 0);
    const QStringList outside = outsideRoot();

    renameOnServer(id, p.name);
    sync.create(Side::Server, "later.txt", "still syncing");
    runToIdle();
    EXPECT_EQ(sync.readLocal("later.txt"), QByteArray("still syncing"));
    // Unknown: the local copy stays where it was, with its record; nothing went to the cache; the
    // item is still on the server under its new name.
    EXPECT_EQ(sync.readLocal(file), QByteArray("kept here"));
    EXPECT_TRUE(sync.keptCopy(file, "kept here").isNull());
    QStringList expected{"only local: " + item};
    if (p.folder) {
        expected << "only local: " + file;
    }
    expected << "only on the server: " + p.name + (p.folder ? "/" : "");
    if (p.folder) {
        expected << "only on the server: " + p.name + "/inner.txt";
    }
    EXPECT_EQ(lines(sync.differences()), lines(expected));
    EXPECT_EQ(lines(outsideRoot()), lines(outside));
    EXPECT_EQ(sync.errors(), QList<int>());
}

INSTANTIATE_TEST_SUITE_P(
    Names, RenamedToUnsafeTest,
    ::testing::Values(RenamedTo{"FileDotDot", false, ".."}, RenamedTo{"FileBackslash", false, "a\\b"},
                      RenamedTo{"FileNul", false, withNul("keep.txt\0x", 10)},
                      RenamedTo{"FolderDotDot", true, ".."}, RenamedTo{"FolderBackslash", true, "a\\b"},
                      RenamedTo{"FolderNul", true, withNul("keep\0x", 6)}),
    [](const ::testing::TestParamInfo<RenamedTo>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kdtest
