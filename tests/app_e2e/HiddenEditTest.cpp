// The built client and an edit that keeps the file's size and modification time (a tool that puts
// the time back): a change of the file on the service, met at the next start, keeps the edit.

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

    // New bytes of the same length, the old times put back.
    const QByteArray edit("edited here");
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
    putOnServer("/doc.txt", "changed on the service");

    QProcess& second = startHost();
    ASSERT_TRUE(waitUntil([&]() { return localFilesHolding("changed on the service").size() == 1; }))
        << second.readAll().toStdString();
    ASSERT_TRUE(waitDone(2));
    EXPECT_EQ(localFilesHolding(edit).size(), 1) << "the edit is gone";
    EXPECT_TRUE(waitUntil([&]() { return serverHolds(edit); }, 120000));
    EXPECT_EQ(terminate(second), 0);
}

}  // namespace
}  // namespace kdtest
