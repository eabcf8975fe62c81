// The built client and what it leaves alone in a developer's tree: symbolic links, which it never
// follows nor syncs, are said once, with how many; a file written again with the same content (a
// checkout, a build) is recorded anew without an upload and without an error in the log.

#include <unistd.h>

#include "HostFixture.h"

namespace kdtest {
namespace {

class SkippedAndUnchangedTest : public HostTest {
protected:
    // The lines of the client's log that hold |text|.
    QList<QByteArray> logLines(const QString& text) const {
        QFile f(logFile);
        QList<QByteArray> found;
        if (!f.open(QIODevice::ReadOnly)) {
            return found;
        }
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.contains(text.toUtf8())) {
                found << line;
            }
        }
        return found;
    }
    void link(const QString& target, const QString& rel) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(root + rel).constData()),
                  0)
            << rel.toStdString();
    }
    static QString linksLine(int count) { return QStringLiteral("同步目录中有%1个符号链接").arg(count); }
};

TEST_F(SkippedAndUnchangedTest, SymbolicLinksAreSaidOnceWithHowMany) {
    writeLocal("src/main.c", "int main() { return 0; }\n");
    writeLocal("node_modules/.pnpm/pkg@1.0.0/index.js", "module.exports = 1;\n");
    link(".pnpm/pkg@1.0.0", "node_modules/pkg");   // a folder's
    link("../src/main.c", "node_modules/main.c");  // a file's
    link("/nowhere/at/all", "dangling");           // a dangling one
    QProcess& client = startHost();
    ASSERT_TRUE(waitDone()) << client.readAll().toStdString();
    EXPECT_EQ(serviceFiles().keys(), QStringList({"node_modules/.pnpm/pkg@1.0.0/index.js", "src/main.c"}));
    EXPECT_EQ(logLines(linksLine(3)).size(), 1);

    // Later passes with as many links say nothing more; one more link is said, with the new count.
    writeLocal("src/util.c", "int util;\n");
    ASSERT_TRUE(waitUntil([&]() { return serviceFiles().contains("src/util.c"); }));
    link("main.c", "src/again.c");
    writeLocal("src/more.c", "int more;\n");
    ASSERT_TRUE(waitUntil([&]() { return serviceFiles().contains("src/more.c"); }));
    ASSERT_TRUE(waitUntil([&]() { return logLines(linksLine(4)).size() == 1; }));
    EXPECT_EQ(logLines(linksLine(3)).size(), 1);
    EXPECT_FALSE(serviceFiles().contains("src/again.c"));
    EXPECT_EQ(terminate(client), 0);
}

TEST_F(SkippedAndUnchangedTest, AFileWrittenAgainWithTheSameContentIsNoError) {
    // Under the incremental upload's threshold and above it.
    const QByteArray small("object code\n");
    QByteArray large(3 * 1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < large.size(); ++i) {
        large[i] = char((i * 31 + i / 4099) & 0xff);
    }
    writeLocal("build/small.o", small);
    writeLocal("build/large.o", large);
    QProcess& client = startHost();
    ASSERT_TRUE(waitDone()) << client.readAll().toStdString();
    const QMap<QString, QByteArray> synced = serviceFiles();
    ASSERT_EQ(synced.size(), 2);

    // As a checkout writes them: removed and written again, a new file with the same bytes.
    const QString unchanged = QStringLiteral("当前的内容和db中旧版本的内容一致");
    const int errorsBefore = logLines(QStringLiteral(" ERROR ")).size();
    const qint64 since = lastSeq();
    for (const QString rel : {"build/small.o", "build/large.o"}) {
        ASSERT_TRUE(QFile::remove(root + rel));
    }
    writeLocal("build/small.o", small);
    writeLocal("build/large.o", large);
    ASSERT_TRUE(waitUntil([&]() { return logLines(unchanged).size() == 2; }))
        << "the rewrites were not compared";
    for (const QByteArray& line : logLines(unchanged)) {
        EXPECT_TRUE(line.contains(" INFO ")) << line.toStdString();
    }
    EXPECT_EQ(logLines(QStringLiteral(" ERROR ")).size(), errorsBefore);
    EXPECT_EQ(serviceFiles(), synced);
    EXPECT_EQ(DevCloud::commitsIn(cloud.requests(since)), 0);
    EXPECT_EQ(terminate(client), 0);
}

}  // namespace
}  // namespace kdtest
