// The built client without a desktop, where nobody can answer: a folder whose every synced file
// is deleted at once holds those removes. One line on stderr says why and what to do, the service
// keeps every file, and other changes still go up.

#include <QJsonArray>
#include <QJsonObject>

#include "HostFixture.h"

namespace kdtest {
namespace {

const QByteArray kHeldLine = "deletions are held";

class HeldRemovalsTest : public HostTest {
protected:
    // File and folder removes that reached devcloud.
    int removesSent() { return DevCloud::removesIn(cloud.requests()); }
    QByteArray errors;
};

TEST_F(HeldRemovalsTest, EveryFileDeletedIsHeldAndSaidOnStderr) {
    for (int i = 0; i < 10; ++i) {
        putOnServer(QStringLiteral("/docs/f%1.txt").arg(i), QStringLiteral("top %1").arg(i));
        putOnServer(QStringLiteral("/docs/deep/g%1.txt").arg(i), QStringLiteral("deep %1").arg(i));
    }
    QProcess& host = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone()) << host.readAllStandardError().toStdString();
    ASSERT_TRUE(QFile::exists(root + "docs/deep/g9.txt"));

    // Into the trash, in one step.
    const QString bin = dir.mkdir("trash");
    ASSERT_TRUE(QDir().rename(root + "docs", bin + "docs"));
    ASSERT_TRUE(waitUntil([&]() {
        errors += host.readAllStandardError();
        return errors.contains(kHeldLine) || host.state() != QProcess::Running;
    })) << errors.toStdString();
    ASSERT_TRUE(errors.contains(kHeldLine)) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QFile::encodeName(root))) << errors.toStdString();

    // A later change goes up; the removes stay held, and stderr is not told again.
    QFile local(root + "later.txt");
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.write("made later");
    local.close();
    EXPECT_TRUE(waitUntil([&]() { return cloud.spaceTree(kAlice).files.count("later.txt") != 0; }));
    EXPECT_EQ(cloud.spaceTree(kAlice).files.size(), 21u);
    EXPECT_EQ(removesSent(), 0);
    EXPECT_EQ(terminate(host), 0);
    errors += host.readAllStandardError();
    EXPECT_EQ(errors.count(kHeldLine), 1) << errors.toStdString();
}

}  // namespace
}  // namespace kdtest
