// The question about held removes on a desktop while the user goes on working: `rm -rf build`
// holds the removes and asks; the build writing every object again takes the question and the
// tray's warning away (all synced again), and "keep" (Enter) after a build that wrote only some of
// them brings back only those still missing. More deletes while the question is open ask again,
// with the new count.

#include <QDir>
#include <QFile>
#include <QMap>

#include "DesktopFixture.h"

namespace kdtest {
namespace {

const QString kHeldQuestionTitle = QStringLiteral("^确认删除$");
constexpr int kBuiltObjects = 20;

class HeldRebuildTest : public DesktopTest {
protected:
    static QByteArray builtObject(int i, int build) {
        return QStringLiteral("object %1 of build %2").arg(i).arg(build).toUtf8();
    }
    // A build: kBuiltObjects objects in build/ beside two sources, on the service.
    void putBuildTree() {
        for (int i = 0; i < kBuiltObjects; ++i) {
            putText(QStringLiteral("/build/o%1.o").arg(i), QString::fromUtf8(builtObject(i, 1)));
        }
        putText("/src/a.c", "int a;");
        putText("/src/b.c", "int b;");
    }
    // The folder's files once the second build wrote the first |rebuilt| objects and the others
    // came back from the service.
    static QMap<QString, QByteArray> afterRebuild(int rebuilt) {
        QMap<QString, QByteArray> files{{"src/a.c", md5Hex("int a;")}, {"src/b.c", md5Hex("int b;")}};
        for (int i = 0; i < kBuiltObjects; ++i) {
            files.insert(QStringLiteral("build/o%1.o").arg(i), md5Hex(builtObject(i, i < rebuilt ? 2 : 1)));
        }
        return files;
    }
    // Synced, then `rm -rf build`: the question is asked; its window.
    XWindowInfo syncAndRemoveTheBuild(QProcess*& client) {
        putBuildTree();
        loginFromEnvironment();
        client = &startClient();
        EXPECT_TRUE(waitSynced()) << "the first sync did not finish";
        EXPECT_TRUE(QFile::exists(root + "build/o19.o"));
        EXPECT_TRUE(QDir(root + "build").removeRecursively());
        return waitWindow(kHeldQuestionTitle);
    }
    int removesSent() { return DevCloud::removesIn(cloud.requests()); }
};

struct Rebuild {
    const char* name;
    int rebuilt;       // objects the second build writes
    const char* keys;  // the answer, "" for none
};

void PrintTo(const Rebuild& r, std::ostream* os) {
    *os << r.name;
}

class RebuildTest : public HeldRebuildTest, public ::testing::WithParamInterface<Rebuild> {};

TEST_P(RebuildTest, TheRebuiltFilesStayAndTheQuestionGoes) {
    const Rebuild& r = GetParam();
    QProcess* client = nullptr;
    const XWindowInfo question = syncAndRemoveTheBuild(client);
    ASSERT_NE(question.id, 0u);
    ASSERT_TRUE(activate(question));
    screenshot(QStringLiteral("asked-%1").arg(r.name), &question);
    const int done = countInLog(QString::fromUtf8(kDone));
    for (int i = 0; i < r.rebuilt; ++i) {
        writeLocal(QStringLiteral("build/o%1.o").arg(i), builtObject(i, 2));
    }
    if (*r.keys) {
        // Answered before the client has compared the new objects.
        key(QString::fromUtf8(r.keys));
    }
    EXPECT_TRUE(waitWindowGone(kHeldQuestionTitle)) << "the question stays";
    const QMap<QString, QByteArray> expected = afterRebuild(r.rebuilt);
    EXPECT_TRUE(waitUntil([&]() {
        return countInLog(QString::fromUtf8(kDone)) > done && userFiles(root) == expected &&
               serviceFiles() == expected;
    })) << "not all synced with the rebuilt files; "
        << bothSides();
    EXPECT_EQ(removesSent(), 0);
    screenshot(QStringLiteral("after-%1").arg(r.name));
    terminateWithin(*client, 60000);
}

INSTANTIATE_TEST_SUITE_P(Builds, RebuildTest,
                         ::testing::Values(Rebuild{"everyObjectUnanswered", kBuiltObjects, ""},
                                           Rebuild{"someObjectsThenEnter", 15, "Return"}),
                         [](const ::testing::TestParamInfo<Rebuild>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HeldRebuildTest, MoreDeletesAskAgainWithTheNewCount) {
    QProcess* client = nullptr;
    const XWindowInfo first = syncAndRemoveTheBuild(client);
    ASSERT_NE(first.id, 0u);
    ASSERT_TRUE(waitLog(QStringLiteral("已同步的22个文件有20个")));

    ASSERT_TRUE(QDir(root + "src").removeRecursively());
    ASSERT_TRUE(waitLog(QStringLiteral("已同步的22个文件有22个")));
    XWindowInfo again;
    ASSERT_TRUE(waitUntil([&]() {
        const std::vector<XWindowInfo> shown = desktop.windows(QRegularExpression(kHeldQuestionTitle));
        again = shown.size() == 1 && shown.front().id != first.id ? shown.front() : XWindowInfo();
        return again.id != 0;
    })) << "not asked again: "
        << desktop.describe().toStdString();
    ASSERT_TRUE(activate(again));
    screenshot("asked-again", &again);
    EXPECT_EQ(removesSent(), 0);

    key("alt+d");
    ASSERT_TRUE(waitWindowGone(kHeldQuestionTitle));
    EXPECT_TRUE(waitUntil([&]() { return serviceFiles().isEmpty(); }))
        << QStringList(serviceFiles().keys()).join(' ').toStdString();
    terminateWithin(*client, 60000);
}

}  // namespace
}  // namespace kdtest
