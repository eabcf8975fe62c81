/*
 * Turns a result code into a recovery carried out through the host. Some codes act at once or
 * after a wait spent inside handle(); others hand the host an error object that polls until the
 * cause has gone. Two members carry state from one call to the next: whether a stop caused by the
 * push server is still pending, and how long the next oversized reply must wait. The space reset
 * flag is shared by the whole process instead, so a reset is acted on once however many handlers
 * exist.
 */
#include "kdsync/sync/errors/SyncErrorHandler.h"
#include "kdsync/sync/errors/testing/SyncErrorHandlerTesting.h"

#include <atomic>
#include <memory>

#include "kdsync/sync/errors/CSyncErr.h"
#include "kdsync/sync/model/TaskErrorInfo.h"
#include "kdtransfer/PushChannelBase.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/clock.h"
#include "platform/log/kdLog.h"

namespace {

constexpr const char* kCategory = "kdsync";
std::atomic<bool> g_spaceResetDone{false};

void logError(const QString& text, const char* category = kCategory) {
    kdLog::logText(category, kdLog::KD_ERROR, text);
}

// Whole units by integer division: 30000 reads as 30 seconds, 60000 as 1 minute, 3600000 as 60
// minutes.
QString replyTooLargeMessage(int waitMs) {
    const QString wait = waitMs < 60000 ? QStringLiteral("%1秒").arg(waitMs / 1000)
                                        : QStringLiteral("%1分钟").arg(waitMs / 60000);
    return QStringLiteral("云端文件列表过大，超出了客户端能接收的上限，同步已暂停，%1后自动重试").arg(wait);
}

}  // namespace

ISyncErrorHost::~ISyncErrorHost() = default;

SyncErrorHandler::SyncErrorHandler(ISyncErrorHost& host) : m_host(host) {}

bool SyncErrorHandler::spaceResetDone() {
    return g_spaceResetDone.load();
}

void SyncErrorHandlerTesting::resetSpaceResetFlag() {
    g_spaceResetDone.store(false);
}

// The wait happens in the calling thread, so handle() returns only after the restart has been
// requested.
void SyncErrorHandler::sleepThenRestart() {
    kdclock::sleepMs(kRetryDelayMs);
    m_host.restartSync();
}

void SyncErrorHandler::handle(int code, void* info, ErrSource source) {
    switch (code) {
        case KD_API_USER_NOT_EXIST:
            if (source == ErrSource::Processor) {
                // The processor stopped with the task at the head of its queue: without a restart the
                // sync would wait for it for ever.
                logError(QStringLiteral("CKdSyncThread::errorHandleSlot()：errCode值为%1").arg(code));
                sleepThenRestart();
                return;
            }
            // From the other sources the code needs no restart: the timers are switched back on
            // without a wait.
            m_host.enableTimers(true);
            return;
        case -76:
        case KD_API_COMMAND_MISMATCH:
        case KD_API_SERVER_EXCEPTION:
        case KD_CANCELED_ALL:
            logError(QStringLiteral("CKdSyncThread::errorHandleSlot()：errCode值为%1").arg(code));
            sleepThenRestart();
            return;
        case KD_API_LOGIN_REQUIRED:
            logError(
                QStringLiteral("API请求返回KD_API_LOGIN_REQUIRED触发errorHandleSlot，发送信号reloginSignal"));
            m_host.requestRelogin(773);
            return;
        case KD_API_CHECK_NEW_VERSION:
            m_host.pauseSync();
            logError(QStringLiteral("当前版本过旧，暂停同步，并且发信号到更新流程"), "kdUpdateThreadObj");
            m_host.requestUpdate();
            return;
        case KD_API_PARSE_ERROR:
        case KD_NETWORK_ERR_OF_OTHER_REASON:
        case KD_NETWORK_UNFINISHED: {
            logError(QStringLiteral(
                "网络错误,发现KD_NETWORK_UNFINISHED、KD_NETWORK_ERR_OF_OTHER_REASON或KD_API_PARSE_ERROR，"
                "当前同步中止，尝试恢复中..."));
            // The -43 that ends a transfer stopped because the push server failed is about the push
            // server: probe that one, not the API.
            const bool pushDown = m_pushDownPending && code == KD_NETWORK_ERR_OF_OTHER_REASON;
            // Cleared by whichever of the three codes comes first, so one push failure redirects
            // at most one error object to the push server.
            m_pushDownPending = false;
            // The lambda uses this handler, which must therefore outlive the error object; the
            // connection itself ends with that object.
            auto* error = new CNetworkErr(pushDown ? m_host.pushServerUrl() : m_host.webBaseUrl(),
                                          m_host.recoveryProbe());
            // The service answered the probe but refused the session: the re-login of -73.
            QObject::connect(error, &CNetworkErr::loginRefused, error,
                             [this]() { handle(KD_API_LOGIN_REQUIRED, nullptr, ErrSource::SyncThread); });
            m_host.reportError(error);
            return;
        }
        case KD_API_REPLY_TOO_LARGE: {
            // The service answered with more than the client takes (the tree of a space beyond
            // what the client is built for): asking again at once would bring the same answer.
            // The user is told, and the next try waits twice as long as the last.
            const int waitMs = m_tooLargeWaitMs;
            // The doubled value is kept for the next refusal: waits run 30000, 60000, 120000 and
            // so on to 1920000, then stay at 3600000 because 3840000 is over the cap.
            // resetRetryDelay() goes back to 30000.
            m_tooLargeWaitMs = qMin(waitMs * 2, kLongestRetryDelayMs);
            logError(QStringLiteral("服务器应答超出长度上限（KD_API_REPLY_TOO_LARGE），同步暂停，%1秒后重试")
                         .arg(waitMs / 1000));
            m_host.reportError(new CRetryLaterErr(replyTooLargeMessage(waitMs), waitMs));
            return;
        }
        case KD_NETWORK_ERR_FROM_NGINX: {
            logError(QStringLiteral("网络错误,发现KD_NETWORK_ERR_FROM_NGINX，当前同步中止，尝试恢复中..."));
            // A non-zero result means the stop is still to report its own code through handle(),
            // so the flag is left for that call and no error object is made yet. With 0 no such
            // report is awaited and the error is raised here.
            const int r = m_host.processorSyncQuit(KD_NETWORK_ERR_OF_OTHER_REASON);
            if (r != 0) {
                m_pushDownPending = true;
                return;
            }
            m_host.reportError(new CNetworkErr(m_host.pushServerUrl(), m_host.recoveryProbe()));
            return;
        }
        case KD_PUSH_SPACE_RESET: {
            // Acts once per process, and only on an alert from the push channel that carries its
            // space parameter.
            if (g_spaceResetDone.load() || source != ErrSource::PushChannel || !info) {
                return;
            }
            const qint64 spaceId = CPushChannelBase::spaceIdFromAlert(info);
            // An unconfirmed alert leaves the flag unset, so a later one can still be acted on.
            if (!m_host.confirmSpaceReset(spaceId)) {
                logError(QStringLiteral("未能确认space %1的重置通知，忽略").arg(spaceId));
                return;
            }
            // Set before the teardown, so that further alerts arriving during it are ignored. The
            // order below matters: the sync is told to quit before the space's records are
            // removed, and the program restart comes last.
            g_spaceResetDone.store(true);
            logError(QStringLiteral("发现该用户疯了，被纠缠的space id为：%1").arg(spaceId));
            m_host.quitSync(KD_PUSH_SPACE_RESET);
            m_host.removeSpaceRecords(spaceId);
            m_host.rebootProcess();
            return;
        }
        case -22:
            m_host.notifyQuitDone();
            return;
        case -21:
            m_host.restartSync();
            return;
        case KD_SYNC_ROOT_LOST:
            m_host.syncRootNotRecorded();
            return;
        case KD_LOCAL_DISK_FULL: {
            // Takes ownership, so |info| must be a TaskErrorInfo made with new, or null, and the
            // caller must not use it afterwards. Without a record the requirement is 0, and the
            // error ends once the free space can be read.
            std::unique_ptr<TaskErrorInfo> record(static_cast<TaskErrorInfo*>(info));
            const qint64 required = record ? record->requiredBytes : 0;
            const QString message = record ? record->message : QString();
            logError(message.isEmpty() ? QStringLiteral("本地磁盘空间不足") : message);
            m_host.reportError(new CSpaceLackErr(m_host.cacheDir(), required, message));
            return;
        }
        case KD_CANCLE:
            // A cancel reported by the processor resumes without the delay. The stamps are reset
            // before the timers go on, so the next tick already finds them cleared.
            if (source != ErrSource::Processor) {
                kdclock::sleepMs(kRetryDelayMs);
            }
            m_host.resetStamps();
            m_host.enableTimers(true);
            return;
        default:
            // Here the wait comes before the log entry, so the entry appears about 30 seconds
            // after the failure itself.
            kdclock::sleepMs(kRetryDelayMs);
            logError(QStringLiteral("发生未知错误，错误值：%1").arg(code));
            m_host.restartSync();
            return;
    }
}
