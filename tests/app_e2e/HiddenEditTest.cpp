// The built client and an edit that keeps the file's size and modification time (a tool that puts
// the time back): a change of the file on the service, met at the next start, keeps the edit, and
// so does a removal on the service, whose log says that the file was kept.

#include <fcntl.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDirIterator>

#include "HostFixture.h"

namespace kdtest {
namespace {

class HiddenEditTest : public HostTest {
protected:
    // The local files (relative paths, the cache folder left out) that hold |content|.
    QStringList localFilesHolding(const QByteArray& content) const {
        QStringList out;
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString rel = path.mid(root.size());
            QFile f(path);
            if (!rel.startsWith(QStringLiteral(".tervio.cache/")) && f.open(QIODevice::ReadOnly) &&
                f.readAll() == content)
                out << rel;
        }
        return out;
    }
    // Edits doc.txt with new bytes of the same length and puts its old times back.
    void editKeepingSizeAndTimes(const QByteArray& edit) {
        const QByteArray path = QFile::encodeName(root + "doc.txt");
        struct stat st;
        ASSERT_EQ(::stat(path.constData(), &st), 0);
        ASSERT_EQ(qint64(st.st_size), qint64(edit.size()));
        {
            QFile f(root + "doc.txt");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(edit);
        }
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
    }
    bool serverHolds(const QByteArray& content) {
        const QByteArray md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
        for (const auto& f : cloud.spaceTree(kAlice).files) {
            if (f.second.md5 == md5)
                return true;
        }
        return false;
    }
};

TEST_F(HiddenEditTest, EditSurvivesAChangeOnTheService) {
    putOnServer("/doc.txt", "first state");
    QProcess& first = startHost();
    ASSERT_TRUE(waitDone()) << first.readAll().toStdString();
    ASSERT_EQ(terminate(first), 0);

    const QByteArray edit("edited here");
    editKeepingSizeAndTimes(edit);
    putOnServer("/doc.txt", "changed on the service");

    QProcess& second = startHost();
    ASSERT_TRUE(waitUntil([&]() { return localFilesHolding("changed on the service").size() == 1; }))
        << second.readAll().toStdString();
    ASSERT_TRUE(waitDone(2));
    EXPECT_EQ(localFilesHolding(edit).size(), 1) << "the edit is gone";
    EXPECT_TRUE(waitUntil([&]() { return serverHolds(edit); }, 120000));
    EXPECT_EQ(terminate(second), 0);
}

// Another device removes the file while the edit is not taken yet (the folder is not quiet long
// enough): the file stays with the edit, the log says so rather than that it was deleted, and the
// next start uploads it.
TEST_F(HiddenEditTest, EditSurvivesARemoveOnTheServiceAndTheLogSaysSo) {
    env.insert("TERVIO_LOCAL_SETTLE_MS", "600000");
    env.insert("TERVIO_LOCAL_MAX_WAIT_MS", "600000");
    putOnServer("/doc.txt", "first state");
    QProcess& first = startHost();
    ASSERT_TRUE(waitDone()) << first.readAll().toStdString();
    const QByteArray edit("edited here");
    editKeepingSizeAndTimes(edit);
    int status = 0;
    cloud.control("POST", "/_control/model/change",
                  {{"space", kAlice}, {"op", "remove"}, {"path", "/doc.txt"}}, &status);
    ASSERT_EQ(status, 200);

    const QString kept = QStringLiteral("文件在上次同步后有改动，未删除，将作为新文件上传");
    const QString deleted = QStringLiteral("文件已删除");
    ASSERT_TRUE(waitUntil([&]() { return countInLog(kept) + countInLog(deleted) > 0; }))
        << first.readAll().toStdString();
    EXPECT_EQ(countInLog(deleted), 0) << "the log says that the kept file was deleted";
    EXPECT_EQ(countInLog(QStringLiteral("本地 %1doc.txt( ").arg(root)), 1);
    EXPECT_EQ(countInLog(kept), 1);
    EXPECT_EQ(localFilesHolding(edit), QStringList{"doc.txt"});
    EXPECT_EQ(terminate(first), 0);

    QProcess& second = startHost();
    EXPECT_TRUE(waitUntil([&]() { return serverHolds(edit); })) << second.readAll().toStdString();
    EXPECT_EQ(terminate(second), 0);
}

}  // namespace
}  // namespace kdtest
