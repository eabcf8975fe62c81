// A change in the sync folder is synced once the folder has been quiet for the settle time: a file
// written slowly, a little at every turn of the loop, goes up once, complete.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "ScenarioEnv.h"

namespace kdtest {
namespace {

class SettleScenario : public TwoWayScenario {};

TEST_F(SettleScenario, ASlowlyWrittenFileGoesUpOnceComplete) {
    sync.setLocalSettleMs(2000);
    sync.create(Side::Local, "other.txt", "other");
    sync.start();
    expectConverged();
    const QJsonArray before = sync.cloud.requests();
    const qint64 since =
        before.isEmpty() ? 0 : before.last().toObject().value("seq").toVariant().toLongLong();

    // Twelve pieces, one each time the loop has come round.
    QByteArray written;
    for (int i = 0; i < 12; ++i) {
        const QByteArray piece =
            QByteArray("piece %1 of the slowly written file\n").replace("%1", QByteArray::number(i));
        const int turns = sync.turns();
        if (i == 0) {
            sync.create(Side::Local, "slow.log", piece);
        } else {
            sync.append(Side::Local, "slow.log", piece);
        }
        written += piece;
        ASSERT_TRUE(sync.waitForTurns(turns)) << sync.state().toStdString();
    }
    expectConverged();
    EXPECT_EQ(sync.readServer("slow.log"), written);
    EXPECT_EQ(DevCloud::commitsIn(sync.cloud.requests(since)), 1);
}

}  // namespace
}  // namespace kdtest
