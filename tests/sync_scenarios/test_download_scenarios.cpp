#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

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

}  // namespace
}  // namespace kdtest
