#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>
#include <memory>
#include <vector>

#include "kdsync/sync/errors/CSyncErr.h"
#include "kdsync/sync/errors/SyncErrorHandler.h"
#include "kdsync/sync/errors/testing/SyncErrorHandlerTesting.h"
#include "kdsync/sync/model/TaskErrorInfo.h"
#include "kdtransfer/PushChannelBase.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/clock.h"

namespace {

// Records what the handler does to the sync thread, one word per action, the sleeps included.
class RecordingHost : public ISyncErrorHost {
public:
    void restartSync() override { actions << "restart"; }
    void resetStamps() override { actions << "resetStamps"; }
    void enableTimers(bool on) override { actions << (on ? "timerOn" : "timerOff"); }
    void pauseSync() override { actions << "pause"; }
    int quitSync(int code) override {
        actions << QString("quit%1").arg(code);
        return 0;
    }
    int processorSyncQuit(int code) override {
        actions << QString("processorQuit%1").arg(code);
        return transferRunning ? -2 : 0;
    }
    void notifyQuitDone() override { actions << "quitDone"; }
    bool confirmSpaceReset(qint64 spaceId) override {
        actions << QString("confirm%1").arg(spaceId);
        return spaceId == knownSpace;
    }
    void removeSpaceRecords(qint64 spaceId) override { actions << QString("removeRecords%1").arg(spaceId); }
    void rebootProcess() override { actions << "reboot"; }
    std::wstring cacheDir() override { return L"/sync/.tervio.cache/"; }
    QString webBaseUrl() override { return "web"; }
    QString pushServerUrl() override { return "push"; }
    IRecoveryProbe* recoveryProbe() override { return probe; }
    void reportError(CSyncErr* err) override {
        if (keepErrors) {
            kept.emplace_back(err);
            return;
        }
        if (auto* net = dynamic_cast<CNetworkErr*>(err)) {
            actions << "networkErr:" + net->url();
        } else if (auto* space = dynamic_cast<CSpaceLackErr*>(err)) {
            actions << QString("spaceErr:%1:%2:%3")
                           .arg(QString::fromStdWString(space->folder()))
                           .arg(space->requiredBytes())
                           .arg(space->getMessage());
        } else if (auto* later = dynamic_cast<CRetryLaterErr*>(err)) {
            actions << QString("retryErr:%1").arg(later->waitMs());
        } else {
            actions << "err";
        }
        delete err;
    }
    void requestRelogin(int code) override { actions << QString("relogin%1").arg(code); }
    void requestUpdate() override { actions << "update"; }

    QStringList actions;
    bool transferRunning = false;
    qint64 knownSpace = 0;
    IRecoveryProbe* probe = nullptr;
    bool keepErrors = false;
    std::vector<std::unique_ptr<CSyncErr>> kept;
};

// The service answers, and refuses the session.
class RefusingProbe : public IRecoveryProbe {
public:
    QString webBaseUrl() override { return "web"; }
    QString pushServerUrl() override { return "push"; }
    int probeWeb() override { return KD_API_LOGIN_REQUIRED; }
    bool isPushAvailable() override { return false; }
};

// Logs the sleeps of the handler into the same list.
class SleepRecorder : public kdclock::ManualClock {
public:
    explicit SleepRecorder(QStringList& actions) : m_actions(actions) {}
    void sleepMs(int64_t ms) override {
        m_actions << QString("sleep%1").arg(ms);
        ManualClock::sleepMs(ms);
    }

private:
    QStringList& m_actions;
};

}  // namespace

TEST(SyncErrorHandler, DispatchTable) {
    struct Case {
        int code;
        ErrSource source;
        QStringList expected;
    } cases[] = {
        {-82, ErrSource::SyncThread, {"timerOn"}},
        // From the processor the task stays at the head: without a restart the sync would stall.
        {-82, ErrSource::Processor, {"sleep30000", "restart"}},
        {-76, ErrSource::SyncThread, {"sleep30000", "restart"}},
        {-75, ErrSource::SyncThread, {"sleep30000", "restart"}},
        {-71, ErrSource::SyncThread, {"sleep30000", "restart"}},
        {-10, ErrSource::Processor, {"sleep30000", "restart"}},
        {-73, ErrSource::SyncThread, {"relogin773"}},
        {-72, ErrSource::SyncThread, {"pause", "update"}},
        {-70, ErrSource::SyncThread, {"networkErr:web"}},
        {-43, ErrSource::Processor, {"networkErr:web"}},
        {-41, ErrSource::SyncThread, {"networkErr:web"}},
        // A reply too long to take: no network error, whose probe would soon restart the sync.
        {-84, ErrSource::SyncThread, {"retryErr:30000"}},
        {-44, ErrSource::PushChannel, {"processorQuit-43", "networkErr:push"}},
        {-22, ErrSource::Processor, {"quitDone"}},
        {-21, ErrSource::Processor, {"restart"}},
        {-4, ErrSource::SyncThread, {"sleep30000", "resetStamps", "timerOn"}},
        // The processor goes on after an invalid task: the sync thread does not wait for it.
        {-4, ErrSource::Processor, {"resetStamps", "timerOn"}},
        {-6, ErrSource::SyncThread, {"sleep30000", "restart"}},
        {-99, ErrSource::Processor, {"sleep30000", "restart"}},
    };
    for (const Case& c : cases) {
        RecordingHost host;
        SleepRecorder clock(host.actions);
        kdclock::ScopedClock scoped(&clock);
        SyncErrorHandler handler(host);
        handler.handle(c.code, nullptr, c.source);
        EXPECT_EQ(host.actions, c.expected) << c.code;
    }
}

// A network failure whose probe finds the session refused ends in the re-login of -73.
TEST(SyncErrorHandler, NetworkErrorWithARefusedSessionAsksForANewLogin) {
    RefusingProbe probe;
    RecordingHost host;
    host.probe = &probe;
    host.keepErrors = true;
    SyncErrorHandler handler(host);
    handler.handle(KD_NETWORK_ERR_OF_OTHER_REASON, nullptr, ErrSource::Processor);
    ASSERT_EQ(host.kept.size(), 1u);
    EXPECT_TRUE(host.actions.isEmpty());
    EXPECT_FALSE(host.kept[0]->isSolved());
    EXPECT_EQ(host.actions, QStringList{"relogin773"});
}

TEST(SyncErrorHandler, DiskFullCarriesTheTaskRecord) {
    RecordingHost host;
    SyncErrorHandler handler(host);
    auto* record = new TaskErrorInfo;
    record->requiredBytes = 5000000000LL;
    record->message = QStringLiteral("无法同步文件a.bin，本地磁盘空间不足");
    handler.handle(-14, record, ErrSource::Processor);  // the record is the handler's to delete
    EXPECT_EQ(host.actions,
              QStringList{"spaceErr:/sync/.tervio.cache/:5000000000:无法同步文件a.bin，本地磁盘空间不足"});
}

TEST(SyncErrorHandler, PushFailureDuringATransferProbesThePushServer) {
    RecordingHost host;
    host.transferRunning = true;
    SyncErrorHandler handler(host);
    handler.handle(-44, nullptr, ErrSource::PushChannel);
    EXPECT_EQ(host.actions, QStringList{"processorQuit-43"});  // the stop comes back as -43
    handler.handle(-43, nullptr, ErrSource::Processor);
    EXPECT_EQ(host.actions, (QStringList{"processorQuit-43", "networkErr:push"}));
    // A later -43 is about the API again.
    handler.handle(-43, nullptr, ErrSource::Processor);
    EXPECT_EQ(host.actions.last(), "networkErr:web");
}

TEST(SyncErrorHandler, SpaceResetActsOnceAndOnlyWhenConfirmed) {
    SyncErrorHandlerTesting::resetSpaceResetFlag();
    RecordingHost host;
    host.knownSpace = 7;
    SyncErrorHandler handler(host);
    // Not from the push channel, or without a space: nothing.
    handler.handle(-39, CPushChannelBase::alertParamForSpace(7), ErrSource::Processor);
    handler.handle(-39, nullptr, ErrSource::PushChannel);
    EXPECT_TRUE(host.actions.isEmpty());
    // A space that cannot be confirmed: nothing is removed.
    handler.handle(-39, CPushChannelBase::alertParamForSpace(99), ErrSource::PushChannel);
    EXPECT_EQ(host.actions, QStringList{"confirm99"});
    host.actions.clear();
    handler.handle(-39, CPushChannelBase::alertParamForSpace(7), ErrSource::PushChannel);
    EXPECT_EQ(host.actions, (QStringList{"confirm7", "quit-39", "removeRecords7", "reboot"}));
    host.actions.clear();
    handler.handle(-39, CPushChannelBase::alertParamForSpace(7), ErrSource::PushChannel);
    EXPECT_TRUE(host.actions.isEmpty());  // once per process
    EXPECT_TRUE(SyncErrorHandler::spaceResetDone());
    SyncErrorHandlerTesting::resetSpaceResetFlag();
}

// A reply too long to take comes back however soon it is asked for again: each refusal in a row
// waits twice as long as the one before, up to an hour, and the user is told when the next try
// comes; once the server trees were read again, the next refusal waits the first wait again.
TEST(SyncErrorHandler, ReplyTooLargeWaitsLongerEachTimeInARow) {
    kdclock::ManualClock clock;
    kdclock::ScopedClock scoped(&clock);
    RecordingHost host;
    host.keepErrors = true;
    SyncErrorHandler handler(host);
    const int expected[] = {30000, 60000, 120000, 240000, 480000, 960000, 1920000, 3600000, 3600000};
    for (int waitMs : expected) {
        handler.handle(KD_API_REPLY_TOO_LARGE, nullptr, ErrSource::SyncThread);
        ASSERT_FALSE(host.kept.empty());
        auto* err = dynamic_cast<CRetryLaterErr*>(host.kept.back().get());
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->waitMs(), waitMs);
        // Solved when the wait is over on the process's clock, not before.
        EXPECT_FALSE(err->isSolved());
        clock.advance(waitMs - 1);
        EXPECT_FALSE(err->isSolved());
        clock.advance(1);
        EXPECT_TRUE(err->isSolved());
    }
    EXPECT_TRUE(host.actions.isEmpty());  // no restart of its own: the solved error restarts
    EXPECT_EQ(host.kept[0]->getMessage(),
              QStringLiteral("云端文件列表过大，超出了客户端能接收的上限，同步已暂停，30秒后自动重试"));
    EXPECT_EQ(host.kept[1]->getMessage(),
              QStringLiteral("云端文件列表过大，超出了客户端能接收的上限，同步已暂停，1分钟后自动重试"));
    handler.resetRetryDelay();
    EXPECT_EQ(handler.nextRetryDelayMs(), SyncErrorHandler::kRetryDelayMs);
}
