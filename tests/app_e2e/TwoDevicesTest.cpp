// The built client on two devices of one account: both edit the same file while offline and come
// online together. The device whose upload the service refuses because the other one's came first
// keeps its edit as a conflict copy at once, beside the other version; nothing waits.

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "HostFixture.h"

namespace kdtest {
namespace {

class TwoDevicesTest : public HostTest {
protected:
    // The second device: its own sync folder, data folder and runtime folder, the same account.
    QProcess& startOtherDevice() {
        if (otherRoot.isEmpty()) {
            otherRoot = QDir(dir.mkdir("sync2")).absolutePath() + "/";
            other = env;
            const QString run = QDir(dir.mkdir("run2")).absolutePath();
            ::chmod(QFile::encodeName(run).constData(), 0700);
            other.insert("XDG_RUNTIME_DIR", run);
            other.insert("TERVIO_DATA_DIR", QDir(dir.mkdir("data2")).absolutePath());
            other.insert("TERVIO_SYNC_ROOT", otherRoot);
            otherLog = dir.path() + "data2/tervio/logs/tervio.log";
        }
        const QProcessEnvironment own = env;
        env = other;
        QProcess& p = startHost(QStringList(), QProcess::SeparateChannels);
        env = own;
        return p;
    }
    int countIn(const QString& log, const QString& text) const {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) ? f.readAll().count(text.toUtf8()) : 0;
    }
    static void write(const QString& path, const QByteArray& data) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(data), data.size());
    }
    // The contents of the service's files named |pattern| (a regular expression).
    QStringList serviceContents(const QString& pattern) {
        QStringList out;
        for (const auto& f : cloud.spaceTree(kAlice).files) {
            if (QRegularExpression(pattern).match(f.first).hasMatch()) {
                out << QString::fromLatin1(f.second.md5);
            }
        }
        out.sort();
        return out;
    }

    QString otherRoot;
    QString otherLog;
    QProcessEnvironment other;
};

TEST_F(TwoDevicesTest, EditsMadeOfflineOnBothDevicesMakeAConflictCopyAtOnce) {
    putOnServer("/shared.txt", "base");
    QProcess& first = startHost(QStringList(), QProcess::SeparateChannels);
    QProcess& second = startOtherDevice();
    ASSERT_TRUE(waitUntil([&]() {
        return readAll(root + "shared.txt") == "base" && readAll(otherRoot + "shared.txt") == "base";
    })) << first.readAllStandardError().toStdString()
        << second.readAllStandardError().toStdString();
    ASSERT_TRUE(waitDone());
    ASSERT_TRUE(waitUntil([&]() { return countIn(otherLog, QString::fromUtf8(kDone)) >= 1; }));
    ASSERT_EQ(terminate(first), 0);
    ASSERT_EQ(terminate(second), 0);

    const QByteArray mine = "edited on the first device";
    const QByteArray theirs = "edited on the second device";
    write(root + "shared.txt", mine);
    write(otherRoot + "shared.txt", theirs);
    // Both register their new content before either goes on.
    cloud.addFault({{"command", 500}, {"delayMs", 3000}, {"count", 2}});
    QProcess& firstAgain = startHost(QStringList(), QProcess::SeparateChannels);
    QProcess& secondAgain = startOtherDevice();

    QStringList both = {QString::fromLatin1(md5Hex(mine)), QString::fromLatin1(md5Hex(theirs))};
    both.sort();
    ASSERT_TRUE(waitUntil([&]() {
        return serviceContents("^shared.*\\.txt$") == both && userFiles(root).size() == 2 &&
               userFiles(otherRoot).size() == 2;
    })) << QStringList(serviceContents(".")).join(' ').toStdString();
    EXPECT_EQ(userFiles(root), userFiles(otherRoot));
    const QStringList copies = QDir(root).entryList({QStringLiteral("shared(冲突*).txt")}, QDir::Files);
    EXPECT_EQ(copies.size(), 1) << QDir(root).entryList(QDir::Files).join(' ').toStdString();
    EXPECT_EQ(countInLog(QStringLiteral("暂时无法同步")) + countIn(otherLog, QStringLiteral("暂时无法同步")),
              0);
    EXPECT_EQ(terminate(firstAgain), 0);
    EXPECT_EQ(terminate(secondAgain), 0);
    const QByteArray errors = firstAgain.readAllStandardError() + secondAgain.readAllStandardError();
    EXPECT_FALSE(errors.contains("all synced except")) << errors.toStdString();
}

}  // namespace
}  // namespace kdtest
