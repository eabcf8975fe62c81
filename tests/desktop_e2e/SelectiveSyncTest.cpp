// The selective sync of the preferences, applied while a copy of a synced folder (its times kept,
// as `cp -a` makes it) is bind-mounted over that folder inside the sync folder, which the client
// leaves out by itself: unticking another folder removes the local copies of that folder only.
// Nothing on the mount goes, nor, once the mount is gone, the synced files it hid.

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "DesktopFixture.h"

namespace kdtest {
namespace {

const QStringList kPhotos = {"img01.jpg", "img02.jpg", "img03.jpg", "img04.jpg", "img05.jpg", "img06.jpg"};

struct MountWay {
    const char* name;
    bool unmountedFirst;  // the mount is gone before the user unticks docs
};

void PrintTo(const MountWay& way, std::ostream* os) {
    *os << way.name;
}

class SelectiveSyncTest : public DesktopTest, public ::testing::WithParamInterface<MountWay> {
protected:
    ~SelectiveSyncTest() override {
        if (m_mounted) {
            QProcess::execute("umount", {"-l", root + "photos"});
        }
    }

    // The client's next local pass has run: a file made now has reached the service.
    bool waitForALocalPass(const QString& name) {
        QFile f(root + name);
        if (!f.open(QIODevice::WriteOnly) || f.write(name.toUtf8()) != name.size()) {
            return false;
        }
        f.close();
        return waitUntil([&]() { return cloud.spaceTree(kAlice).files.count(name) > 0; });
    }

    bool m_mounted = false;
};

TEST_P(SelectiveSyncTest, UntickingAFolderLeavesTheMountAndWhatItHid) {
    putText("/docs/readme.txt", "the docs");
    putText("/docs/deep/plan.txt", "the plan");
    for (const QString& name : kPhotos) {
        putText("/photos/" + name, "photo " + name);
    }
    QProcess& client = startAndLoginThroughWizard();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitSynced()) << "the first sync did not finish";
    ASSERT_EQ(kdtest::readAll(root + "photos/img01.jpg"), QByteArray("photo img01.jpg"));
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a bind mount needs root";
    }

    // A copy of photos/ on another disk, bind-mounted over it while the client runs.
    const QString copy = home + "photos-copy";
    ASSERT_EQ(QProcess::execute("cp", {"-a", root + "photos", copy}), 0);
    if (QProcess::execute("mount", {"--bind", copy, root + "photos"}) != 0) {
        GTEST_SKIP() << "mount --bind failed here";
    }
    m_mounted = true;
    ASSERT_TRUE(waitLog(QStringLiteral("是另一个文件系统的挂载点，已排除在同步之外")))
        << "the mount was not left out";
    if (GetParam().unmountedFirst) {
        ASSERT_EQ(QProcess::execute("umount", {root + "photos"}), 0);
        m_mounted = false;
        ASSERT_TRUE(waitForALocalPass("after-unmount.txt"));
    }

    // The preferences, the 同步 page, 选择性同步..., docs unticked, 应用, 确定.
    ASSERT_NE(pressSyncPageButton(2).id, 0u);
    const XWindowInfo chooser = showWindow(QStringLiteral("^选择性同步$"), "chooser-open");
    ASSERT_NE(chooser.id, 0u);
    // The folders in the service's order: docs, photos (unticked by the client).
    key("Home");
    key("space");
    screenshot("chooser-docs-unticked", &chooser);
    // Tab order: the tree, show sub-folders, (un)select all, apply.
    key("Tab Tab Tab");
    key("space");
    ASSERT_NE(showWindow(QStringLiteral("^更新选择性同步设置？$"), "question").id, 0u);
    key("Return");
    // The exclusions are applied before the sync starts again: its next end follows them all.
    ASSERT_TRUE(waitUntil([&]() {
        QFile log(logFile);
        if (!log.open(QIODevice::ReadOnly)) {
            return false;
        }
        const QByteArray text = log.readAll();
        const int applied = text.lastIndexOf(QStringLiteral("选择性同步操作生效").toUtf8());
        return applied >= 0 && text.indexOf(kDone, applied) > applied;
    })) << "the sync did not come to an end after the selective sync was applied";

    EXPECT_FALSE(QFile::exists(root + "docs/readme.txt")) << "the unticked folder kept its local copies";
    EXPECT_FALSE(QFile::exists(root + "docs/deep/plan.txt"));
    for (const QString& name : kPhotos) {
        EXPECT_EQ(kdtest::readAll(root + "photos/" + name), "photo " + name.toUtf8()) << name.toStdString();
        EXPECT_EQ(kdtest::readAll(copy + "/" + name), "photo " + name.toUtf8()) << name.toStdString();
    }
    EXPECT_TRUE(cloud.spaceTree(kAlice).files.count("docs/readme.txt") > 0) << "the service keeps the docs";
    screenshot("after");
    terminateWithin(client, 60000);
}

INSTANTIATE_TEST_SUITE_P(Ways, SelectiveSyncTest,
                         ::testing::Values(MountWay{"Mounted", false}, MountWay{"MountGone", true}),
                         [](const ::testing::TestParamInfo<MountWay>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kdtest
