// Long names and paths from the service. The limits are this file system's (255 bytes a name, 4,096
// a path), not those of the service's other clients: a path longer than those take comes down. An
// item that still cannot be placed here is reported once as not synced, stays on the service, and
// moves along when its folder is renamed here.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "ScenarioEnv.h"

namespace kdtest {
namespace {

// Folders of |width| letters below |base| until the path of |file| in them, with the sync folder
// |root| in front, is longer than a path may be here (4,096 bytes with the closing NUL).
QString beyondPathLimit(const QString& root, const QString& base, const QString& file, int width) {
    QString rel = base;
    while ((root + rel + file).toUtf8().size() < 4096) {
        rel += QString(width, QLatin1Char('c')) + "/";
    }
    return rel + file;
}

struct Unplaceable {
    const char* label;
    // The item below "deep/" that cannot be placed here, and the path that is reported.
    std::function<QString(const QString& root)> item;
    std::function<QString(const QString& root)> reported;
};

void PrintTo(const Unplaceable& c, std::ostream* os) {
    *os << c.label;
}

class LongPathTest : public BalloonScenario, public ::testing::WithParamInterface<Unplaceable> {
protected:
    QStringList notSynced() { return shown.all().filter(QStringLiteral("未能同步到本机")); }
};

TEST_P(LongPathTest, ALongPathComesDownAndWhatCannotIsReportedAndMovesWithItsFolder) {
    // Longer than the service's other clients take, with this sync folder in front; the first one
    // only once its folder has the longer name it gets below.
    const QString nearLimit = "deep/" + QString(255 - sync.root.size() - 9, QLatin1Char('n')) + ".txt";
    const QString longPath =
        "deep/" + QString(120, QLatin1Char('a')) + "/" + QString(120, QLatin1Char('b')) + ".txt";
    const QString item = GetParam().item(sync.root);
    sync.create(Side::Server, nearLimit, "near the limit");
    sync.create(Side::Server, longPath, "a long way down");
    sync.create(Side::Server, "deep/" + item, "cannot be placed here");
    start();
    runToIdle();
    EXPECT_EQ(sync.readLocal(nearLimit), QByteArray("near the limit"));
    EXPECT_EQ(sync.readLocal(longPath), QByteArray("a long way down"));
    EXPECT_FALSE(sync.existsLocal("deep/" + item));
    ASSERT_EQ(notSynced().size(), 1) << lines(shown.all());
    EXPECT_TRUE(notSynced().first().contains(GetParam().reported(sync.root))) << lines(notSynced());

    // Another pass: not reported again.
    sync.create(Side::Server, "later.txt", "another change");
    runToIdle();
    EXPECT_EQ(sync.readLocal("later.txt"), QByteArray("another change"));
    EXPECT_EQ(notSynced().size(), 1) << lines(shown.all());

    // The folder renamed here is renamed on the service, and what this computer could not hold
    // stays in it.
    const qint64 since = lastRequestSeq(sync.cloud);
    const QString renamed = QStringLiteral("deep-renamed-here/");
    sync.rename(Side::Local, "deep/", renamed.chopped(1));
    runToIdle();
    EXPECT_EQ(DevCloud::removesIn(sync.cloud.requests(since)), 0);
    for (const QString& path : {nearLimit, longPath}) {
        EXPECT_EQ(sync.readServer(renamed + path.mid(5)), sync.readLocal(renamed + path.mid(5)));
    }
    EXPECT_EQ(sync.readServer(renamed + item), QByteArray("cannot be placed here"));
    EXPECT_TRUE(sync.readServer(longPath).isNull());
    EXPECT_EQ(sync.errors(), QList<int>());
}

INSTANTIATE_TEST_SUITE_P(
    Items, LongPathTest,
    ::testing::Values(
        Unplaceable{"NameOf300Bytes", [](const QString&) { return QString(100, QChar(0x957f)) + ".txt"; },
                    [](const QString&) { return QString(100, QChar(0x957f)) + ".txt"; }},
        Unplaceable{"PathOver4096Bytes",
                    [](const QString& root) { return beyondPathLimit(root, "deep/", "far.txt", 250).mid(5); },
                    [](const QString& root) {
                        // The first folder of the way whose path is too long, or the file.
                        const QString full = beyondPathLimit(root, "deep/", "far.txt", 250);
                        const int cut = full.lastIndexOf('/', -2);
                        return (root + full.left(cut + 1)).toUtf8().size() < 4096 ? full : full.left(cut + 1);
                    }}),
    [](const ::testing::TestParamInfo<Unplaceable>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kdtest
