// The program without a desktop started on an older copy of its sync folder put back while it was
// stopped (a backup restored with `cp -a`, its cache folder and marks included), and on the folder
// itself after changes on both sides: the copy is merged with the service, the folder compared.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include "HostFixture.h"

namespace kdtest {
namespace {

const QStringList kFiles = {"a.txt", "b.txt", "docs/c.txt"};

class FolderHistoryTest : public HostTest {
protected:
    void write(const QString& path, const QByteArray& data) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(data), data.size());
    }
    QByteArray readLocal(const QString& rel) const {
        QFile f(root + rel);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    int doneCount() const { return countInLog(QString::fromUtf8(kDone)); }
    // File and folder removes that reached devcloud (command 700 and 10, operation 4).
    int removes() { return DevCloud::removesIn(cloud.requests()); }
    // Registrations, uploads and downloads in devcloud's log.
    int transfers() {
        int n = 0;
        for (const QJsonValue& v : cloud.requests()) {
            const int command = v.toObject().value("command").toInt();
            n += command == 100 || command == 300 || command == 500 || command == 1200 ? 1 : 0;
        }
        return n;
    }
    // Paths of the files the service holds now ("docs/c.txt").
    QStringList servicePaths() {
        QStringList paths;
        for (const auto& entry : cloud.spaceTree(kAlice).files) {
            paths << entry.first;
        }
        return paths;
    }
    QByteArray serviceMd5(const QString& rel) {
        const DevCloud::SpaceTree tree = cloud.spaceTree(kAlice);
        const auto found = tree.files.find(rel);
        return found == tree.files.end() ? QByteArray() : found->second.md5;
    }
    static QByteArray md5(const QByteArray& data) {
        return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
    }
    // The files are synced by a first run, which ends.
    void syncAndStop() {
        for (const QString& rel : kFiles) {
            write(root + rel, rel.toUtf8());
        }
        QProcess& first = startHost();
        ASSERT_TRUE(waitUntil([&]() { return serverFiles().size() == kFiles.size(); }))
            << first.readAll().toStdString();
        ASSERT_TRUE(waitDone()) << first.readAll().toStdString();
        EXPECT_EQ(terminate(first), 0);
    }
    // A run in which the service adds |added| and edits a.txt, and which then ends.
    void changeOnTheServiceAndStop(const QStringList& added) {
        const int done = doneCount();
        QProcess& host = startHost();
        ASSERT_TRUE(waitDone(done + 1)) << host.readAll().toStdString();
        for (const QString& rel : added) {
            putOnServer("/" + rel, "added as " + rel);
        }
        putOnServer("/a.txt", "edited on the service");
        ASSERT_TRUE(waitUntil([&]() {
            for (const QString& rel : added) {
                if (readLocal(rel) != "added as " + rel.toUtf8()) {
                    return false;
                }
            }
            return readLocal("a.txt") == "edited on the service";
        })) << host.readAll().toStdString();
        EXPECT_EQ(terminate(host), 0);
    }
};

TEST_F(FolderHistoryTest, AnOlderCopyPutBackWhileStoppedRemovesNothing) {
    syncAndStop();
    const QString copy = dir.path() + "copy";
    ASSERT_EQ(QProcess::execute("cp", {"-a", root.chopped(1), copy}), 0);
    const QStringList added = {"new/1.txt", "new/2.txt", "new/3.txt", "new/4.txt", "docs/5.txt"};
    changeOnTheServiceAndStop(added);
    ASSERT_EQ(removes(), 0);

    ASSERT_TRUE(QDir(root).removeRecursively());
    ASSERT_TRUE(QDir().rename(copy, root.chopped(1)));
    QProcess& host = startHost();
    // Everything comes back, the service's edit in the file's place and the copy's beside it,
    // which reaches the service as a file of its own.
    ASSERT_TRUE(waitUntil([&]() {
        for (const QString& rel : added) {
            if (readLocal(rel) != "added as " + rel.toUtf8()) {
                return false;
            }
        }
        return readLocal("a.txt") == "edited on the service" &&
               servicePaths().filter(QRegularExpression(QStringLiteral("^a\\(冲突.*\\)\\.txt$"))).size() == 1;
    })) << host.readAll().toStdString();
    EXPECT_EQ(terminate(host), 0);
    EXPECT_EQ(removes(), 0);
    EXPECT_EQ(serviceMd5("a.txt"), md5("edited on the service"));
    for (const QString& rel : added) {
        EXPECT_EQ(serviceMd5(rel), md5("added as " + rel.toUtf8())) << rel.toStdString();
    }
    const QStringList copies = QDir(root).entryList({QStringLiteral("a(冲突*).txt")}, QDir::Files);
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(readLocal(copies.first()), QByteArray("a.txt"));
}

TEST_F(FolderHistoryTest, TheFolderItselfStartedAgainIsComparedAsBefore) {
    syncAndStop();
    changeOnTheServiceAndStop({"new/1.txt"});
    ASSERT_TRUE(QFile::remove(root + "b.txt"));
    const int transfersBefore = transfers();
    const int done = doneCount();

    QProcess& host = startHost();
    ASSERT_TRUE(waitUntil([&]() { return !servicePaths().contains("b.txt"); }))
        << host.readAll().toStdString();
    ASSERT_TRUE(waitDone(done + 1)) << host.readAll().toStdString();
    EXPECT_EQ(terminate(host), 0);
    EXPECT_EQ(removes(), 1);
    EXPECT_EQ(transfers(), transfersBefore);
    EXPECT_EQ(QDir(root).entryList({QStringLiteral("*冲突*")}, QDir::Files), QStringList());
    EXPECT_EQ(readLocal("a.txt"), QByteArray("edited on the service"));
}

}  // namespace
}  // namespace kdtest
