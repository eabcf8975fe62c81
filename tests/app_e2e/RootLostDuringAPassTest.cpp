// The sync folder moved away and an empty one made in its place, while a server request of a pass
// is held or while the program is stopped: the program without a desktop sends no remove, takes
// the lost-folder path, and writes nothing into the folder it does not recognise.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <functional>

#include "HostFixture.h"

namespace kdtest {
namespace {

const QStringList kFiles = {"a.txt", "b.txt", "docs/c.txt", "docs/d.txt", "docs/deep/e.txt"};

// The log lines of the lost-folder path: found at the start of a turn, by the local pass, or by
// a task.
const char kReplacedAtTurn[] = "检测到根目录已被替换为另一个目录";
const char kReplacedInPass[] = "已不是记录的目录，本次不比较";
const char kReplacedInTask[] = "同步任务检测到根目录已不是记录的目录";

class RootLostTest : public HostTest {
protected:
    int lostFolderLines() const {
        return countInLog(QString::fromUtf8(kReplacedAtTurn)) +
               countInLog(QString::fromUtf8(kReplacedInPass)) +
               countInLog(QString::fromUtf8(kReplacedInTask));
    }
    // Requests of |command| in devcloud's log, held ones included.
    int requestsOf(int command) {
        return cloud.control("GET", QStringLiteral("/_control/requests?command=%1").arg(command))
            .object()
            .value("requests")
            .toArray()
            .size();
    }
    // The client started on the folder holding kFiles, once they are all on the service.
    QProcess& startSynced() {
        for (const QString& rel : kFiles) {
            write(root + rel, rel.toUtf8());
        }
        QProcess& host = startHost();
        EXPECT_TRUE(waitUntil([&]() { return serverFiles().size() == kFiles.size(); }))
            << host.readAll().toStdString();
        EXPECT_TRUE(waitDone());
        return host;
    }
    // Runs |change|; true once the pass that follows asks for the space's stamp, which devcloud
    // holds for 15 seconds.
    bool holdTheStampAfter(const std::function<void()>& change) {
        const int stamps = requestsOf(5);
        cloud.addFault({{"command", 5}, {"delayMs", 15000}, {"count", 1}});
        change();
        return waitUntil([&]() { return requestsOf(5) > stamps; });
    }
    // The names in |folder|, hidden ones included.
    static std::string entriesOf(const QString& folder) {
        return QDir(folder)
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
            .join(", ")
            .toStdString();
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
    QProcess& host = startSynced();
    // The pass after the upload of an edit waits for the space's stamp.
    ASSERT_TRUE(holdTheStampAfter([&]() { write(root + "a.txt", "edited"); }))
        << host.readAll().toStdString();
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
    QProcess& second = startHost({}, QProcess::SeparateChannels);
    QByteArray err;
    ASSERT_TRUE(waitUntil([&]() {
        err += second.readAllStandardError();
        return lostFolderLines() > 0 && err.contains("is not the synced folder");
    })) << err.toStdString();
    EXPECT_EQ(entriesOf(root), "");
    EXPECT_EQ(removes(), 0);

    // The recorded folder back while the client runs (a disk mounted late): the sync goes on.
    putOnServer("/while-away.txt", "from another device");
    ASSERT_TRUE(QDir().rmdir(root.chopped(1)));
    ASSERT_TRUE(QDir().rename(aside, root.chopped(1)));
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "while-away.txt"); }, 120000))
        << err.toStdString() << second.readAllStandardError().toStdString();
    EXPECT_EQ(terminate(second), 0);
    EXPECT_EQ(removes(), 0);
    EXPECT_EQ(serverFiles().size(), kFiles.size() + 1);
}

TEST_F(RootLostTest, AFileAddedOnTheServiceMeanwhileArrivesOnlyInTheRecordedFolder) {
    QProcess& host = startSynced();
    // Another device adds a file; the pass that follows waits for the space's stamp while the
    // folder is swapped for another one with a file of the user's own.
    ASSERT_TRUE(holdTheStampAfter([&]() { putOnServer("/added.txt", "added on the service"); }))
        << host.readAll().toStdString();
    const QString genuine = dir.path() + "genuine";
    ASSERT_TRUE(QDir().rename(root.chopped(1), genuine));
    ASSERT_TRUE(QDir().mkdir(root.chopped(1)));
    write(root + "mine.txt", "the other folder's own");

    ASSERT_TRUE(waitUntil([&]() { return lostFolderLines() > 0; })) << host.readAll().toStdString();
    EXPECT_EQ(entriesOf(root), "mine.txt");

    // The recorded folder back: the file arrives there, and stays on the service.
    const QString swapped = dir.path() + "swapped";
    ASSERT_TRUE(QDir().rename(root.chopped(1), swapped));
    ASSERT_TRUE(QDir().rename(genuine, root.chopped(1)));
    ASSERT_TRUE(waitUntil([&]() { return QFile::exists(root + "added.txt"); }, 120000))
        << host.readAll().toStdString();
    EXPECT_EQ(terminate(host), 0);
    EXPECT_EQ(removes(), 0);
    EXPECT_TRUE(serverFiles().contains("added.txt")) << serverFiles().join(", ").toStdString();
    EXPECT_EQ(serverFiles().size(), kFiles.size() + 1) << serverFiles().join(", ").toStdString();
    EXPECT_EQ(entriesOf(swapped), "mine.txt");
}

}  // namespace
}  // namespace kdtest
