// A server tree longer than the client takes, through the whole engine against devcloud: the
// refused reply is no network failure that has the tree fetched again every few seconds; the user
// is told why, and the tree is asked for again after a wait that doubles with every refusal in a
// row. A tree that just fits syncs.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <mutex>

#include "ScenarioEnv.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdsync/sync/errors/SyncErrorHandler.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/ThreadHandoff.h"
#include "kdutils/kdErrorCode.h"

namespace kdtest {
namespace {

// The tree's reply limit here: small, so that a reply past it is quick to send.
constexpr qint64 kTreeLimit = 256 * 1024;
constexpr int kTreeCommand = 1;
constexpr int kFirstWaitMs = SyncErrorHandler::kRetryDelayMs;

class LargeTreeScenarioTest : public TwoWayScenario {
protected:
    void SetUp() override {
        TwoWayScenario::SetUp();
        // The waits of the error handling pass on the engine's clock, which the test moves on.
        sync.useQuickClock();
        TervioSdkSettings settings = tervioSdkSettings();
        settings.treeReplyLimit = kTreeLimit;
        ASSERT_TRUE(setTervioSdkSettings(settings));
    }
    void TearDown() override {
        TervioSdkSettings settings = tervioSdkSettings();
        settings.treeReplyLimit = TervioSdkSettings().treeReplyLimit;
        setTervioSdkSettings(settings);
        TwoWayScenario::TearDown();
    }
    void start() {
        sync.start();
        // Connected in the sync thread, which emits: the connection is seen there as made.
        kdthread::runAndWait(sync.syncThread(), [this]() {
            QObject::connect(
                sync.syncThread(), qOverload<QString>(&CKdSyncThread::syncErrDetected), &receiver,
                [this](const QString& text) {
                    std::lock_guard<std::mutex> lock(mutex);
                    shown << text;
                },
                Qt::DirectConnection);
        });
    }
    QStringList shownErrors() {
        std::lock_guard<std::mutex> lock(mutex);
        return shown;
    }
    // What was shown, one error a line; the last error shown.
    std::string allShown() { return shownErrors().join('\n').toStdString(); }
    std::string lastShown() {
        const QStringList all = shownErrors();
        return all.isEmpty() ? std::string() : all.last().toStdString();
    }
    bool waitForShownErrors(int count) {
        return QTest::qWaitFor([&]() { return shownErrors().size() >= count; }, 60000);
    }
    int treeRequests() {
        return sync.cloud.control("GET", QStringLiteral("/_control/requests?command=%1").arg(kTreeCommand))
            .object()
            .value("requests")
            .toArray()
            .size();
    }
    // No further tree request over a few seconds (a network failure's probe would have had the
    // tree fetched again within them).
    void expectNoNewTreeRequest(int count) {
        QTest::qWait(6000);
        EXPECT_EQ(treeRequests(), count) << sync.state().toStdString();
    }
    static QString message(const QString& wait) {
        return QStringLiteral("云端文件列表过大，超出了客户端能接收的上限，同步已暂停，%1后自动重试")
            .arg(wait);
    }

    QObject receiver;
    std::mutex mutex;
    QStringList shown;
};

TEST_F(LargeTreeScenarioTest, ATreePastTheLimitIsAskedForAgainLaterEachTimeAndOneThatFitsSyncs) {
    sync.create(Side::Server, "a.txt", "alpha");
    sync.create(Side::Server, "docs/b.txt", "beta");
    sync.failServer(kTreeCommand, {{"padTo", kTreeLimit + 1}});
    start();

    // Refused: the user is told why and when the next try comes; nothing was downloaded.
    ASSERT_TRUE(waitForShownErrors(1)) << sync.state().toStdString();
    EXPECT_EQ(allShown(), message("30秒").toStdString());
    EXPECT_TRUE(sync.errors().contains(KD_API_REPLY_TOO_LARGE));
    EXPECT_FALSE(sync.existsLocal("a.txt"));
    expectNoNewTreeRequest(1);

    // Once the first wait is over, the tree is asked for once more; refused again, the next wait
    // is twice as long.
    sync.skipAhead(kFirstWaitMs);
    ASSERT_TRUE(sync.waitForRequests(kTreeCommand, 2));
    ASSERT_TRUE(waitForShownErrors(2));
    EXPECT_EQ(lastShown(), message("1分钟").toStdString());
    sync.skipAhead(kFirstWaitMs);
    expectNoNewTreeRequest(2);
    sync.skipAhead(kFirstWaitMs);
    ASSERT_TRUE(sync.waitForRequests(kTreeCommand, 3));
    ASSERT_TRUE(waitForShownErrors(3));
    EXPECT_EQ(lastShown(), message("2分钟").toStdString());

    // A tree of exactly the limit syncs at the next try.
    sync.clearServerFaults();
    sync.failServer(kTreeCommand, {{"padTo", kTreeLimit}});
    sync.skipAhead(4 * kFirstWaitMs);
    expectConverged();
    EXPECT_EQ(sync.readLocal("docs/b.txt"), QByteArray("beta"));
    EXPECT_EQ(shownErrors().size(), 3);

    // The trees were read again: a refusal after that waits the first wait again.
    sync.clearServerFaults();
    sync.failServer(kTreeCommand, {{"padTo", kTreeLimit + 1}});
    sync.create(Side::Server, "c.txt", "gamma");
    ASSERT_TRUE(waitForShownErrors(4)) << sync.state().toStdString();
    EXPECT_EQ(lastShown(), message("30秒").toStdString());
    EXPECT_FALSE(sync.existsLocal("c.txt"));
}

}  // namespace
}  // namespace kdtest
