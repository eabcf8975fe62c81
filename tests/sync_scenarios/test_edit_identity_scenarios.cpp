// How the engine tells an edit and keeps a document's history: an edit that keeps the size and
// the modification time (a tool that puts the time back) is uploaded, and survives a change on
// the service; an editor's save by rename (through visible names or an office suite's work
// names) and two files swapped keep each name's history; files written within one clock tick,
// which share size and times, are told apart by their identity.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDirIterator>
#include <QFile>
#include <QTest>

#include "ScenarioEnv.h"
#include "common/support/SameTick.h"
#include "kdutils/LeanTrees.h"

namespace kdtest {
namespace {

// The MD5s of the committed versions of file |id| in the user's space, oldest first.
QStringList committedVersions(SyncHarness& sync, qint64 id) {
    const QJsonObject space =
        sync.cloud.control("GET", QStringLiteral("/_control/model/space?id=%1").arg(SyncHarness::kUser))
            .object();
    QStringList out;
    for (const QJsonValue& f : space.value("files").toArray()) {
        if (f.toObject().value("id").toVariant().toLongLong() != id)
            continue;
        for (const QJsonValue& v : f.toObject().value("versions").toArray()) {
            if (v.toObject().value("committed").toBool())
                out << v.toObject().value("md5").toString();
        }
    }
    return out;
}

// The paths (relative to the root, the cache folder left out) of the local files holding |content|.
QStringList localFilesHolding(SyncHarness& sync, const QByteArray& content) {
    QStringList out;
    QDirIterator it(sync.root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = it.next().mid(sync.root.size());
        if (!rel.startsWith(QStringLiteral(".tervio.cache/")) && sync.readLocal(rel) == content)
            out << rel;
    }
    return out;
}

QString md5Hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

TEST_F(ScenarioTest, EditKeepingSizeAndTimeIsUploaded) {
    sync.create(Side::Local, "doc.txt", "version one");
    sync.start();
    expectConverged();

    sync.editKeepingSizeAndTime("doc.txt", "version two");
    expectConverged();
    EXPECT_EQ(sync.readServer("doc.txt"), QByteArray("version two"));
}

struct HiddenEditCase {
    const char* name;
    bool serverDeletes;  // else the service's copy gets new content
};

class HiddenEditTest : public TwoWayScenario, public ::testing::WithParamInterface<HiddenEditCase> {};

// The client is off while both happen, so the download meets the hidden edit.
TEST_P(HiddenEditTest, EditSurvivesAChangeOnTheService) {
    const QByteArray edit("edited here");
    sync.create(Side::Local, "doc.txt", "first state");
    sync.start();
    expectConverged();
    sync.stop();

    sync.editKeepingSizeAndTime("doc.txt", edit);
    if (GetParam().serverDeletes)
        sync.remove(Side::Server, "doc.txt");
    else
        sync.overwrite(Side::Server, "doc.txt", "changed on the service");
    sync.start();
    expectConverged();

    const QStringList holders = localFilesHolding(sync, edit);
    ASSERT_EQ(holders.size(), 1) << "the edit is gone";
    EXPECT_EQ(sync.readServer(holders.first()), edit);
    if (!GetParam().serverDeletes) {
        EXPECT_EQ(localFilesHolding(sync, "changed on the service").size(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HiddenEditTest,
                         ::testing::Values(HiddenEditCase{"ServiceChanges", false},
                                           HiddenEditCase{"ServiceDeletes", true}),
                         [](const ::testing::TestParamInfo<HiddenEditCase>& info) {
                             return std::string(info.param.name);
                         });

struct SaveCase {
    const char* name;
    int spacingMs;         // between the steps
    bool passAfterRename;  // the move aside reaches the service before the new file is written
};

class SaveByRenameTest : public ScenarioTest, public ::testing::WithParamInterface<SaveCase> {};

// vim's save: the old file moved aside, the new one written under its name, the old one removed.
TEST_P(SaveByRenameTest, SaveIsOneNewVersion) {
    const SaveCase& c = GetParam();
    const QByteArray first("first draft\n");
    const QByteArray second("second draft, a little longer\n");
    sync.create(Side::Local, "d.txt", first);
    sync.start();
    expectConverged();
    const qint64 id = sync.cloud.spaceTree(SyncHarness::kUser).files["d.txt"].id;
    ASSERT_GT(id, 0);

    sync.rename(Side::Local, "d.txt", "d.txt~");
    if (c.passAfterRename)
        expectConverged();
    QTest::qWait(c.spacingMs);
    sync.create(Side::Local, "d.txt", second);
    QTest::qWait(c.spacingMs);
    sync.remove(Side::Local, "d.txt~");
    expectConverged();

    const auto tree = sync.cloud.spaceTree(SyncHarness::kUser);
    ASSERT_EQ(tree.files.count("d.txt"), 1u);
    EXPECT_EQ(tree.files.count("d.txt~"), 0u);
    EXPECT_EQ(tree.files.at("d.txt").id, id) << "the document lost its history";
    EXPECT_EQ(committedVersions(sync, id), (QStringList{md5Hex(first), md5Hex(second)}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveByRenameTest,
                         ::testing::Values(SaveCase{"Spaced200ms", 200, false},
                                           SaveCase{"Spaced1s", 1000, false},
                                           SaveCase{"PassBetween", 0, true}),
                         [](const ::testing::TestParamInfo<SaveCase>& info) {
                             return std::string(info.param.name);
                         });

struct WorkNameSave {
    const char* name;
    const char* document;
    const char* aside;    // the work name the old file is moved to
    const char* written;  // the work name the new content is written under
};

void PrintTo(const WorkNameSave& c, std::ostream* os) {
    *os << c.name;
}

class SaveThroughWorkNamesTest : public ScenarioTest, public ::testing::WithParamInterface<WorkNameSave> {};

// An office suite's save on a slow disk: the new content written under a work name, the old file
// moved aside to another one, a pass while the document's name is empty, the new content moved to
// the document's name and the old file removed. The document keeps its history, and no work file
// goes up.
TEST_P(SaveThroughWorkNamesTest, SaveIsOneNewVersionAndNoWorkFileGoesUp) {
    const WorkNameSave& c = GetParam();
    const QString document = QString::fromLatin1(c.document);
    const QString aside = QString::fromLatin1(c.aside);
    const QString written = QString::fromLatin1(c.written);
    const QByteArray first("first draft\n");
    const QByteArray second("second draft, a little longer\n");
    sync.create(Side::Local, document, first);
    sync.start();
    expectConverged();
    const qint64 id = sync.cloud.spaceTree(SyncHarness::kUser).files[document].id;
    ASSERT_GT(id, 0);
    const qint64 since = lastRequestSeq(sync.cloud);

    sync.create(Side::Local, written, second);
    sync.rename(Side::Local, document, aside);
    ASSERT_TRUE(sync.waitForTurns(sync.turns(), 2));
    ASSERT_TRUE(sync.runUntilIdle()) << sync.state().toStdString();
    EXPECT_EQ(DevCloud::removesIn(sync.cloud.requests(since)), 0) << "removed on the service mid-save";
    EXPECT_EQ(sync.readServer(document), first);
    EXPECT_TRUE(sync.readServer(written).isNull()) << "the work file went up";

    sync.rename(Side::Local, written, document);
    sync.remove(Side::Local, aside);
    expectConverged();
    const auto tree = sync.cloud.spaceTree(SyncHarness::kUser);
    ASSERT_EQ(tree.files.count(document), 1u);
    EXPECT_EQ(tree.files.at(document).id, id) << "the document lost its history";
    EXPECT_EQ(committedVersions(sync, id), (QStringList{md5Hex(first), md5Hex(second)}));
    EXPECT_EQ(DevCloud::removesIn(sync.cloud.requests(since)), 0);
    EXPECT_EQ(tree.files.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Suites, SaveThroughWorkNamesTest,
    ::testing::Values(WorkNameSave{"Word", "doc.docx", "~WRL0009.tmp", "~WRD0009.tmp"},
                      WorkNameSave{"LibreOffice", "doc.odt", "lu21784chbms.tmp", "lu21784chbmt.tmp"}),
    [](const ::testing::TestParamInfo<WorkNameSave>& info) { return std::string(info.param.name); });

class SwapTest : public ScenarioTest, public ::testing::WithParamInterface<bool> {};

// a -> tmp, b -> a, tmp -> b: each name keeps its history and gets the other's content as a new
// version, whether the passes see every step or only the end.
TEST_P(SwapTest, EachNameKeepsItsHistory) {
    const bool passBetween = GetParam();
    const QByteArray a("content of a\n");
    const QByteArray b("content of b, longer\n");
    sync.create(Side::Local, "a.txt", a);
    sync.create(Side::Local, "b.txt", b);
    sync.start();
    expectConverged();
    auto tree = sync.cloud.spaceTree(SyncHarness::kUser);
    const qint64 idA = tree.files["a.txt"].id;
    const qint64 idB = tree.files["b.txt"].id;

    sync.rename(Side::Local, "a.txt", "tmp.txt");
    if (passBetween)
        expectConverged();
    sync.rename(Side::Local, "b.txt", "a.txt");
    sync.rename(Side::Local, "tmp.txt", "b.txt");
    expectConverged();

    EXPECT_EQ(sync.readServer("a.txt"), b);
    EXPECT_EQ(sync.readServer("b.txt"), a);
    tree = sync.cloud.spaceTree(SyncHarness::kUser);
    EXPECT_EQ(tree.files["a.txt"].id, idA);
    EXPECT_EQ(tree.files["b.txt"].id, idB);
    EXPECT_EQ(committedVersions(sync, idA), (QStringList{md5Hex(a), md5Hex(b)}));
    EXPECT_EQ(committedVersions(sync, idB), (QStringList{md5Hex(b), md5Hex(a)}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SwapTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "PassBetween" : "AtOnce");
                         });

// ---- files written within one clock tick -----------------------------------------------------

// The database as the version before identities were kept left it: file records without them.
void recordsWithoutIdentities(SyncHarness& sync) {
    sync.reopenDatabase([](const QString& path) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        for (const char* sql :
             {"ALTER TABLE kd_files DROP COLUMN device", "ALTER TABLE kd_files DROP COLUMN inode",
              "UPDATE kd_meta SET value = 2 WHERE key = 'schema_version'"}) {
            EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        }
        sqlite3_close(db);
    });
}

// How many file records of the user's space keep an identity.
int recordsWithIdentity(SyncHarness& sync) {
    kd::RecordedTree tree;
    EXPECT_EQ(sync.db().getRecordedPaths(SyncHarness::kUser, tree), 0);
    return int(std::count_if(tree.files.begin(), tree.files.end(),
                             [](const kd::RecordedTree::Entry& e) { return e.identity.known(); }));
}

// Files of one size and distinct content, written within one clock tick in a folder beside the
// sync folder and then moved in (the folders at the top of |files| each in one rename), so that
// nothing looks at them while they are written.
void putWithinOneTick(SyncHarness& sync, const std::map<QString, QByteArray>& files) {
    const QString staging = sync.dir.path() + "one-tick/";
    ASSERT_TRUE(writeWithinOneTick(staging, files)) << "every write got a time of its own";
    QStringList tops;
    for (const auto& f : files) {
        const QString top = f.first.section('/', 0, 0);
        if (!tops.contains(top))
            tops << top;
    }
    for (const QString& top : tops)
        ASSERT_TRUE(QDir().rename(staging + top, sync.root + top)) << top.toStdString();
}

// The local path -> content of every file below the folders |tops|.
std::map<QString, QByteArray> localFilesBelow(SyncHarness& sync, const QStringList& tops) {
    std::map<QString, QByteArray> out;
    for (const QString& top : tops) {
        QDirIterator it(sync.root + top, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString rel = it.next().mid(sync.root.size());
            out[rel] = sync.readLocal(rel);
        }
    }
    return out;
}

// Every file's content on the service is the local one.
void expectServiceHolds(SyncHarness& sync, const std::map<QString, QByteArray>& files) {
    for (const auto& f : files)
        EXPECT_EQ(md5Hex(sync.readServer(f.first)).toStdString(), md5Hex(f.second).toStdString())
            << f.first.toStdString() << " holds another file's content";
}

struct RotationCase {
    const char* name;
    bool ownNames;       // each folder's files have names of their own, else the same names in each
    bool recordsBefore;  // the records were made before identities were kept
};

void PrintTo(const RotationCase& c, std::ostream* os) {
    *os << c.name;
}

class SameTickRotationTest : public ScenarioTest, public ::testing::WithParamInterface<RotationCase> {};

// Three folders of same-tick files rotated while the client is off (mv A T; mv B A; mv C B;
// mv T C): the files moved to another folder (own names) or put in the place of another of the
// same name.
TEST_P(SameTickRotationTest, EveryFileKeepsItsContentOnTheService) {
    const RotationCase& c = GetParam();
    std::map<QString, QByteArray> files;
    int seed = 0;
    for (const QString folder : {"A", "B", "C"}) {
        for (int i = 1; i <= 5; ++i)
            files[QStringLiteral("%1/%2%3.o").arg(folder, c.ownNames ? folder.toLower() : "f").arg(i)] =
                patterned(96, ++seed);
    }
    putWithinOneTick(sync, files);
    sync.start();
    expectConverged();
    sync.stop();
    if (c.recordsBefore)
        recordsWithoutIdentities(sync);

    for (const auto& step : {std::make_pair("A", "T"), std::make_pair("B", "A"), std::make_pair("C", "B"),
                             std::make_pair("T", "C")})
        ASSERT_TRUE(QDir(sync.root).rename(step.first, step.second));
    sync.start();
    expectConverged();
    expectServiceHolds(sync, localFilesBelow(sync, {"A", "B", "C"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SameTickRotationTest,
                         ::testing::Values(RotationCase{"OwnNames", true, false},
                                           RotationCase{"SameNames", false, false},
                                           RotationCase{"OwnNamesRecordsBeforeIdentities", true, true}),
                         [](const ::testing::TestParamInfo<RotationCase>& info) {
                             return std::string(info.param.name);
                         });

// A build's output replaced by the new one written beside it within the same tick:
// rm -rf out && mv out.tmp out.
TEST_F(ScenarioTest, OutputReplacedByRemoveAndMoveIsUploaded) {
    std::map<QString, QByteArray> files;
    for (int i = 1; i <= 5; ++i) {
        files[QStringLiteral("out/m%1.o").arg(i)] = patterned(80, i);
        files[QStringLiteral("out.tmp/m%1.o").arg(i)] = patterned(80, 100 + i);
    }
    putWithinOneTick(sync, files);
    sync.start();
    expectConverged();
    sync.stop();

    ASSERT_TRUE(QDir(sync.root + "out").removeRecursively());
    ASSERT_TRUE(QDir(sync.root).rename("out.tmp", "out"));
    sync.start();
    expectConverged();
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(md5Hex(sync.readServer(QStringLiteral("out/m%1.o").arg(i))).toStdString(),
                  md5Hex(patterned(80, 100 + i)).toStdString())
            << i;
    EXPECT_FALSE(sync.cloud.spaceTree(SyncHarness::kUser).folders.contains("out.tmp/"));
}

// Records made before identities were kept take them at the next look that finds their files as
// recorded; from then on a file put in the place of another of the same times is told.
TEST_F(ScenarioTest, RecordsWithoutIdentitiesTakeThemAtTheNextPass) {
    std::map<QString, QByteArray> files;
    for (int i = 1; i <= 4; ++i) {
        files[QStringLiteral("A/f%1.o").arg(i)] = patterned(64, i);
        files[QStringLiteral("B/f%1.o").arg(i)] = patterned(64, 10 + i);
    }
    putWithinOneTick(sync, files);
    sync.start();
    expectConverged();
    sync.stop();
    recordsWithoutIdentities(sync);
    EXPECT_EQ(recordsWithIdentity(sync), 0);

    sync.start();
    expectConverged();
    EXPECT_EQ(recordsWithIdentity(sync), 8);
    sync.stop();
    for (const auto& step : {std::make_pair("A", "T"), std::make_pair("B", "A"), std::make_pair("T", "B")})
        ASSERT_TRUE(QDir(sync.root).rename(step.first, step.second));
    sync.start();
    expectConverged();
    expectServiceHolds(sync, localFilesBelow(sync, {"A", "B"}));
}

}  // namespace
}  // namespace kdtest
