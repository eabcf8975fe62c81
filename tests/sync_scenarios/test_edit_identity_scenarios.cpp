// How the engine tells an edit and keeps a document's history: an edit that keeps the size and
// the modification time (a tool that puts the time back) is uploaded, and survives a change on
// the service; an editor's save by rename (through visible names or an office suite's work
// names) and two files swapped keep each name's history.

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QTest>

#include "ScenarioEnv.h"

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

}  // namespace
}  // namespace kdtest
