// Two people's clients on one computer, each with its own home, data and account (alice's the
// fixture's, bob's another): a sync folder belongs to one account. Bob's first login on the folder
// alice's client syncs is refused, however the folder is named, and alice's folder, its mark and
// her sync go on untouched; alice logging in again to her own folder takes it. A start with a
// stored login says when it does not use the account given to it.

#include <sys/stat.h>
#include <sys/xattr.h>

#include <QDir>
#include <QFile>

#include "HostFixture.h"

namespace kdtest {
namespace {

constexpr qint64 kBob = 5151;
const QStringList kAliceFiles = {"a.txt", "b.txt", "docs/c.txt"};

class TwoAccountsTest : public HostTest {
protected:
    TwoAccountsTest() {
        cloud.addUser("bob", "bobs-pw", kBob);
        cloud.control("POST", "/_control/model/files",
                      {{"space", kBob}, {"path", "/bobs.txt"}, {"text", "bob's"}});
        // The sanitizer's statistics would stand beside the program's own lines.
        env.insert("LSAN_OPTIONS", env.value("LSAN_OPTIONS") + ":print_suppressions=0");
    }

    // Alice's files, synced by her client, which runs on.
    QProcess& aliceSyncing() {
        for (const QString& rel : kAliceFiles) {
            writeLocal(rel, "alice's " + rel.toUtf8());
        }
        QProcess& alice = startHost();
        EXPECT_TRUE(waitUntil([&]() { return serverFiles().size() == kAliceFiles.size(); }) && waitDone())
            << alice.readAll().toStdString();
        return alice;
    }

    // The folder's marks: the attribute and the mark file, without their generations (which move
    // on while the client syncs).
    QByteArrayList marks() const {
        char value[64];
        const ssize_t n =
            ::getxattr(QFile::encodeName(root).constData(), "user.tervio.root", value, sizeof(value));
        const QByteArray attribute = n < 0 ? QByteArray() : QByteArray(value, int(n));
        const QByteArray file = readAll(root + ".tervio.cache/.root-mark");
        return {attribute.left(attribute.lastIndexOf(':')), file.left(file.lastIndexOf(':'))};
    }

    // Runs a client with |environment| to its end; its stderr lines.
    QStringList runToEnd(const QProcessEnvironment& environment, int* status) {
        QProcess& p = startHostWith(environment, QStringList(), QProcess::SeparateChannels);
        EXPECT_TRUE(p.waitForFinished(300000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        *status = p.exitCode();
        return QString::fromUtf8(p.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    }
};

// Bob's client is given the folder of alice's running client: itself, through "..", through a link
// of his own. Each first login ends with status 3 and one line that says why; nothing of bob's
// reaches the folder nor anything of alice's his space, alice's mark stays, her client never loses
// the folder, and a file she writes afterwards reaches her space. Given a folder of his own, bob's
// client syncs beside hers.
TEST_F(TwoAccountsTest, AnotherAccountsFirstLoginIsRefusedTheFolderAClientSyncs) {
    QProcess& alice = aliceSyncing();
    ASSERT_FALSE(HasFailure());
    const QByteArrayList aliceMarks = marks();
    ASSERT_FALSE(aliceMarks.at(1).isEmpty());
    const QString bobHome = dir.mkdir("bob");
    ASSERT_TRUE(QFile::link(root, bobHome + "Tervio"));
    struct Case {
        const char* name;
        QString folder;
    } cases[] = {
        {"the folder itself", root},
        {"through ..", bobHome + "../sync/"},
        {"through a link of his own", bobHome + "Tervio/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        const QStringList errors = runToEnd(otherClientEnv("bob", "bob", "bobs-pw", c.folder), &status);
        EXPECT_EQ(status, 3);
        ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
        EXPECT_TRUE(errors[0].startsWith("tervio: ")) << errors[0].toStdString();
        EXPECT_TRUE(errors[0].contains("the sync folder of another client, for another account"))
            << errors[0].toStdString();
    }
    EXPECT_EQ(marks(), aliceMarks);
    EXPECT_EQ(cloud.spaceFileNames(kBob), QStringList({"bobs.txt"}));

    const QString bobsFolder = bobHome + "Bobs/";
    QProcess& bob = startHostWith(otherClientEnv("bob", "bob", "bobs-pw", bobsFolder));
    writeLocal("after.txt", "written after bob's tries");
    ASSERT_TRUE(waitUntil([&]() { return serviceFiles().contains("after.txt"); }))
        << alice.readAll().toStdString();
    ASSERT_TRUE(waitUntil([&]() { return readAll(bobsFolder + "bobs.txt") == "bob's"; }))
        << bob.readAll().toStdString();
    EXPECT_EQ(terminate(bob), 0);
    EXPECT_EQ(userFiles(root).keys(), QStringList({"a.txt", "after.txt", "b.txt", "docs/c.txt"}));
    EXPECT_EQ(cloud.spaceFileNames(kBob), QStringList({"bobs.txt"}));
    EXPECT_EQ(countInLog("不是上次同步的目录"), 0);
    EXPECT_EQ(terminate(alice), 0);
    EXPECT_FALSE(alice.readAll().contains("is not the synced folder"));
    EXPECT_EQ(marks(), aliceMarks);
}

// Alice, on a new data folder (a new computer account's, or after her data folder was lost), logs
// in again to the folder her client synced: it is hers, and it syncs on without a transfer of what
// it holds.
TEST_F(TwoAccountsTest, TheSameAccountLoggingInAgainTakesItsOwnFolder) {
    QProcess& first = aliceSyncing();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(terminate(first), 0);
    const int commitsBefore = DevCloud::commitsIn(cloud.requests());

    QProcess& again = startHostWith(otherClientEnv("alice-again", "alice", "secret-pw", root));
    writeLocal("after.txt", "written after the new login");
    ASSERT_TRUE(waitUntil([&]() {
        return serviceFiles().contains("after.txt") || again.state() != QProcess::Running;
    })) << again.readAll().toStdString();
    ASSERT_EQ(again.state(), QProcess::Running) << again.readAll().toStdString();
    EXPECT_EQ(DevCloud::commitsIn(cloud.requests()), commitsBefore + 1);
    EXPECT_EQ(serviceFiles().size(), kAliceFiles.size() + 1);
    EXPECT_EQ(terminate(again), 0);
    EXPECT_FALSE(again.readAll().contains("is not the synced folder"));
}

// Alice's login is stored; a start that names bob, with his password, still logs in as alice (the
// stored login) and says so on stderr, with how to log in as bob.
TEST_F(TwoAccountsTest, AStartWithAnotherAccountSaysTheStoredLoginIsUsed) {
    QProcess& first = aliceSyncing();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(terminate(first), 0);
    const int done = countInLog(QString::fromUtf8(kDone));

    env.insert("TERVIO_ACCOUNT", "bob");
    const QString bobsPassword = dir.write("bobs-password", "bobs-pw\n");
    ::chmod(QFile::encodeName(bobsPassword).constData(), 0600);
    env.insert("TERVIO_PASSWORD_FILE", bobsPassword);
    QProcess& again = startHost(QStringList(), QProcess::SeparateChannels);
    ASSERT_TRUE(waitDone(done + 1)) << again.readAllStandardError().toStdString();
    writeLocal("after.txt", "alice's, still");
    ASSERT_TRUE(waitUntil([&]() { return serviceFiles().contains("after.txt"); }));
    EXPECT_EQ(terminate(again), 0);
    const QStringList errors =
        QString::fromUtf8(again.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
    EXPECT_TRUE(errors[0].startsWith("tervio: logged in with the stored login of alice; the account bob"))
        << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains("--data-dir")) << errors[0].toStdString();
    EXPECT_EQ(cloud.spaceFileNames(kBob), QStringList({"bobs.txt"}));
    EXPECT_FALSE(QFile::exists(root + "bobs.txt"));
}

}  // namespace
}  // namespace kdtest
