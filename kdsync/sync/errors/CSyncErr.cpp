/*
 * Implements errors that watch for their own end: a repeating timer calls the virtual isSolved(),
 * and the outcome leaves as solved, solveTimeout or canceled, each of which also schedules the
 * object's deletion. The subclasses supply the test: a server probe, a free-space query, a
 * deadline or an attempt to open a file. Probe and disk query sit behind interfaces that can be
 * replaced. isSolved() runs inside the timer slot, so a slow test holds up the thread the object
 * lives in.
 */
#include "kdsync/sync/errors/CSyncErr.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <vector>

#include "kdtransfer/CNginXPushHandler.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/clock.h"

// ---- CSyncErr ------------------------------------------------------------------------------

CSyncErr::CSyncErr(int kind, const QString& message, int budgetMs, int intervalMs)
    : m_kind(kind), m_message(message), m_budget(budgetMs), m_interval(intervalMs) {
    // As a child, the timer follows when the object is moved to another thread.
    m_timer.setParent(this);
    connect(this, &CSyncErr::solveTimeout, this, &CSyncErr::terminate);
    connect(this, &CSyncErr::solved, this, &CSyncErr::terminate);
    connect(this, &CSyncErr::canceled, this, &CSyncErr::terminate);
    connect(&m_timer, &QTimer::timeout, this, &CSyncErr::onTimeout);
}

CSyncErr::~CSyncErr() {
    // The timer is a member; take it out of the child list before QObject's destructor runs.
    m_timer.setParent(nullptr);
}

bool CSyncErr::isSolved() {
    return true;
}

void CSyncErr::startPolling(int budgetMs, int intervalMs) {
    m_budget = budgetMs;
    m_interval = intervalMs;
    m_timer.setInterval(intervalMs);
    m_timer.setSingleShot(false);
    m_timer.start();
}

// The budget is reduced before the test, and the tick that leaves less than one interval times out
// without testing. With 10000 ms and 3000 ms, the ticks at 7000 and 4000 left call isSolved(), and
// the third, at 1000 left, emits solveTimeout. A budget of 0 or less skips the countdown.
void CSyncErr::onTimeout() {
    if (m_budget > 0) {
        m_budget -= m_interval;
        if (m_budget < m_interval) {
            m_timer.stop();
            emit solveTimeout();
            return;
        }
    }
    if (isSolved()) {
        m_timer.stop();
        emit solved();
    }
}

void CSyncErr::giveUp() {
    if (m_timer.isActive()) {
        m_timer.stop();
        emit canceled();
    }
}

void CSyncErr::terminate() {
    // Deletion is deferred because this slot runs while the object is still emitting one of its
    // own signals.
    deleteLater();
}

// ---- Recovery probes -------------------------------------------------------------------------

IRecoveryProbe::~IRecoveryProbe() = default;

namespace {

// A probe waits this long for a byte before it counts the server as still down.
constexpr int kProbeTimeoutMs = 5000;

class ServiceRecoveryProbe : public IRecoveryProbe {
public:
    QString webBaseUrl() override { return TervioAPI::getInstance().getCurrentHomeUrl(); }
    QString pushServerUrl() override { return CNginXPushHandler::getInstance().serverUrl(); }
    int probeWeb() override {
        // The short time-out must stay in scope until the request below has returned; the groups
        // are discarded, as the result code alone matters.
        ScopedRequestTimeout shortWait(kProbeTimeoutMs);
        std::vector<TVGroupInfo> groups;
        return TervioAPI::getInstance().getAllGroup(TervioAPI::getUserId(), groups);
    }
    bool isPushAvailable() override { return CNginXPushHandler::getInstance().isServerAvailable(); }
};

}  // namespace

IRecoveryProbe& defaultRecoveryProbe() {
    static ServiceRecoveryProbe probe;
    return probe;
}

// ---- CNetworkErr -----------------------------------------------------------------------------

CNetworkErr::CNetworkErr(const QString& url, IRecoveryProbe* probe)
    : CSyncErr(0, QStringLiteral("连接中..."), -1, 5000), m_url(url), m_probe(probe) {}

// Both addresses are asked for afresh at each poll, and a URL that equals neither reads as not
// solved. On a refused login the timer is stopped here and false returned, so onTimeout() does not
// emit solved as well; the object then stays alive until its owner deletes it.
bool CNetworkErr::isSolved() {
    IRecoveryProbe& probe = m_probe ? *m_probe : defaultRecoveryProbe();
    if (m_url == probe.webBaseUrl()) {
        const int result = probe.probeWeb();
        if (result == KD_API_LOGIN_REQUIRED) {
            m_timer.stop();
            emit loginRefused();
            return false;
        }
        return result == KD_OK;
    }
    if (m_url == probe.pushServerUrl()) {
        return probe.isPushAvailable();
    }
    return false;
}

// ---- Free space ------------------------------------------------------------------------------

FreeSpaceProvider::~FreeSpaceProvider() = default;

bool StatvfsFreeSpace::availableBytes(const QString& folder, qint64& bytes) {
    struct statvfs st;
    if (statvfs(QFile::encodeName(folder).constData(), &st) != 0) {
        return false;
    }
    // Both factors are widened before multiplying, so the product is a 64-bit one: 262144 blocks
    // of 4096 bytes give 1073741824.
    bytes = static_cast<qint64>(st.f_bavail) * static_cast<qint64>(st.f_frsize);
    return true;
}

namespace {
std::atomic<FreeSpaceProvider*> g_freeSpace{nullptr};
}

FreeSpaceProvider& freeSpaceProvider() {
    static StatvfsFreeSpace real;
    FreeSpaceProvider* installed = g_freeSpace.load();
    return installed ? *installed : real;
}

// The pointer is swapped atomically but not owned: a provider must outlive its installation and
// any reference that freeSpaceProvider() handed out.
void setFreeSpaceProvider(FreeSpaceProvider* provider) {
    g_freeSpace.store(provider);
}

// ---- CSpaceLackErr ---------------------------------------------------------------------------

CSpaceLackErr::CSpaceLackErr(const std::wstring& folder, qint64 requiredBytes, const QString& message)
    : CSyncErr(0, message, -1, 5000), m_required(requiredBytes), m_folder(folder) {}

bool CSpaceLackErr::isSolved() {
    qint64 available = 0;
    if (!freeSpaceProvider().availableBytes(QString::fromStdWString(m_folder), available)) {
        return false;
    }
    // A requirement of 0 is met by the first query that succeeds.
    return available >= m_required;
}

// ---- CRetryLaterErr --------------------------------------------------------------------------

CRetryLaterErr::CRetryLaterErr(const QString& message, int waitMs)
    : CSyncErr(0, message, -1, 5000), m_wait(waitMs), m_due(kdclock::monotonicMs() + waitMs) {}

// The deadline counts from construction, not from the start of polling, and the error ends at the
// first tick at or after it.
bool CRetryLaterErr::isSolved() {
    return kdclock::monotonicMs() >= m_due;
}

// ---- CFileWriteLockErr -----------------------------------------------------------------------

CFileWriteLockErr::CFileWriteLockErr(const QString& path)
    : CSyncErr(0, QStringLiteral("文件\"%1\"被其他应用程序占用，请关闭后再试").arg(path), 10000, 3000),
      m_path(path) {}

bool CFileWriteLockErr::isSolved() {
    if (!QFileInfo::exists(m_path)) {
        return true;
    }
    // Without O_CREAT and O_TRUNC the attempt neither creates the file nor changes its content.
    // Any failure to open counts as still held, including a symbolic link, which O_NOFOLLOW
    // refuses.
    const int fd =
        ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}
