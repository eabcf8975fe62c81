// Scenarios where one side replaces an item by an item of the other kind under the same name
// while the other side edits the old item: both contents stay, the replacement under its name.

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "ScenarioEnv.h"

namespace kdtest {
namespace {

struct ReplaceCase {
    const char* name;
    SyncHarness::Side replacer;  // the side that replaces the item; the other one edits it
    bool fileToFolder;           // a file becomes a folder, else a folder becomes a file
};

class ReplaceScenarioTest : public TwoWayScenario, public ::testing::WithParamInterface<ReplaceCase> {
protected:
    // The paths (relative to the root, the cache folder left out) of the local files that hold
    // |content|.
    QStringList localFilesHolding(const QByteArray& content) {
        QStringList out;
        QDirIterator it(sync.root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString rel = it.next().mid(sync.root.size());
            if (!rel.startsWith(QStringLiteral(".tervio.cache/")) && sync.readLocal(rel) == content) {
                out << rel;
            }
        }
        return out;
    }
};

TEST_P(ReplaceScenarioTest, ReplacementKeepsItsNameAndTheEditIsKeptAsConflictCopy) {
    const ReplaceCase& c = GetParam();
    const Side editor = c.replacer == Side::Local ? Side::Server : Side::Local;
    const QString oldFile = c.fileToFolder ? QStringLiteral("item") : QStringLiteral("item/inner.txt");
    const QString newFile = c.fileToFolder ? QStringLiteral("item/new.txt") : QStringLiteral("item");
    sync.create(Side::Local, oldFile, "base");
    sync.create(Side::Local, "other.txt", "unrelated");
    sync.start();
    expectConverged();

    // Both while the client is off: they meet in one pass.
    sync.stop();
    sync.overwrite(editor, oldFile, "edited on the other side");
    sync.remove(c.replacer, c.fileToFolder ? "item" : "item/");
    sync.create(c.replacer, newFile, "the replacement");
    sync.useQuickClock();
    sync.start();
    expectConverged(300000);
    EXPECT_EQ(sync.errors(), QList<int>());

    // The replacement is synced under its name.
    EXPECT_EQ(sync.readLocal(newFile), QByteArray("the replacement"));
    EXPECT_EQ(sync.readServer(newFile), QByteArray("the replacement"));
    EXPECT_EQ(QFileInfo(sync.root + "item").isDir(), c.fileToFolder);
    // The edit is one conflict copy, on both sides.
    const QStringList edited = localFilesHolding("edited on the other side");
    ASSERT_EQ(edited.size(), 1) << edited.join(" | ").toStdString();
    EXPECT_TRUE(edited.first().contains(QStringLiteral("(冲突"))) << edited.first().toStdString();
    EXPECT_EQ(sync.readServer(edited.first()), QByteArray("edited on the other side"));
    EXPECT_EQ(sync.readServer("other.txt"), QByteArray("unrelated"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceScenarioTest,
    ::testing::Values(ReplaceCase{"LocalFileToFolder", SyncHarness::Side::Local, true},
                      ReplaceCase{"LocalFolderToFile", SyncHarness::Side::Local, false},
                      ReplaceCase{"ServerFileToFolder", SyncHarness::Side::Server, true},
                      ReplaceCase{"ServerFolderToFile", SyncHarness::Side::Server, false}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kdtest
