// The sync folder moved away and an empty one made in its place, while a server request of a pass
// is held or while the program is stopped: the program without a desktop sends no remove, takes
// the lost-folder path, and writes nothing into the folder it does not recognise.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>

#include "HostFixture.h"

namespace kdtest {
namespace {

const QStringList kFiles = {"a.txt", "b.txt", "docs/c.txt", "docs/d.txt", "docs/deep/e.txt"};

// The log lines of the lost-folder path: found at the start of a turn, or by the local pass.
const char kReplacedAtTurn[] = "检测到根目录已被替换为另一个目录";
const char kReplacedInPass[] = "已不是记录的目录，本次不比较";

class RootLostTest : public HostTest {
protected:
    int lostFolderLines() const {
        return countInLog(QString::fromUtf8(kReplacedAtTurn)) +
               countInLog(QString::fromUtf8(kReplacedInPass));
    }
    // Requests of |command| in devcloud's log, held ones included.
    int requestsOf(int command) {
        return cloud.control("GET", QStringLiteral("/_control/requests?command=%1").arg(command))
            .object()
            .value("requests")
            .toArray()
            .size();
    }
    // File and folder removes that reached devcloud (command 700 and 10, operation 4).
    int removes() { return DevCloud::removesIn(cloud.requests()); }
    void write(const QString& path, const QByteArray& data) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(data), data.size());
    }
};

TEST_F(RootLostTest, AFolderReplacedWhileTheStampIsHeldLosesNothingOnTheService) {
    for (const QString& rel : kFiles) {
        write(root + rel, rel.toUtf8());
    }
    QProcess& host = startHost();
    ASSERT_TRUE(waitUntil([&]() { return serverFiles().size() == kFiles.size(); }))
        << host.readAll().toStdString();
    ASSERT_TRUE(waitDone());

    // The pass after the upload of an edit waits for the space's stamp.
    const int stamps = requestsOf(5);
    cloud.addFault({{"command", 5}, {"delayMs", 15000}, {"count", 1}});
    write(root + "a.txt", "edited");
    ASSERT_TRUE(waitUntil([&]() { return requestsOf(5) > stamps; })) << host.readAll().toStdString();
    const QString aside = dir.path() + "aside";
    ASSERT_TRUE(QDir().rename(root.chopped(1), aside));
    ASSERT_TRUE(QDir().mkdir(root.chopped(1)));

    // Without a desktop nobody is asked: the client keeps its login and waits for the folder.
    ASSERT_TRUE(waitUntil([&]() { return lostFolderLines() > 0; })) << host.readAll().toStdString();
    EXPECT_EQ(removes(), 0);
    EXPECT_EQ(terminate(host), 0);
    EXPECT_EQ(removes(), 0);
    EXPECT_EQ(serverFiles().size(), kFiles.size()) << serverFiles().join(", ").toStdString();
    for (const QString& rel : kFiles) {
        EXPECT_TRUE(QFile::exists(aside + "/" + rel)) << rel.toStdString();
    }
}

TEST_F(RootLostTest, NothingIsWrittenIntoAFolderThatIsNotRecognised) {
    for (const QString& rel : kFiles) {
        write(root + rel, rel.toUtf8());
    }
    QProcess& first = startHost();
    ASSERT_TRUE(waitDone()) << first.readAll().toStdString();
    // The sync folder, recognised, has its customisation.
    EXPECT_TRUE(QFile::exists(root + "desktop.ini"));
    EXPECT_EQ(terminate(first), 0);

    // Moved away while the client was stopped, an empty folder in its place (a disk not mounted).
    const QString aside = dir.path() + "aside";
    ASSERT_TRUE(QDir().rename(root.chopped(1), aside));
    ASSERT_TRUE(QDir().mkdir(root.chopped(1)));
    QProcess& second = startHost();
    ASSERT_TRUE(waitUntil([&]() { return lostFolderLines() > 0; })) << second.readAll().toStdString();
    EXPECT_EQ(terminate(second), 0);
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList());
    EXPECT_EQ(removes(), 0);
    EXPECT_EQ(serverFiles().size(), kFiles.size());
}

}  // namespace
}  // namespace kdtest
