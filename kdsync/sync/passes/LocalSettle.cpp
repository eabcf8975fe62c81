#include "kdsync/sync/passes/LocalSettle.h"

#include <chrono>

#include "kdfilemanage/FileManage.h"

namespace {

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The milliseconds of the environment variable |name|, else |fallback|.
qint64 msFromEnvironment(const char* name, qint64 fallback) {
    bool ok = false;
    const qint64 ms = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && ms >= 0 ? ms : fallback;
}

qint64 settleFromEnvironment() {
    return msFromEnvironment("TERVIO_LOCAL_SETTLE_MS", LocalSettle::kDefaultSettleMs);
}

qint64 maxWaitFromEnvironment() {
    return msFromEnvironment("TERVIO_LOCAL_MAX_WAIT_MS", LocalSettle::kMaxWaitMs);
}

}  // namespace

LocalSettle::LocalSettle(std::function<qint64()> clock)
    : m_clock(clock ? std::move(clock) : std::function<qint64()>(steadyMs)),
      m_settleMs(settleFromEnvironment()),
      m_maxWaitMs(maxWaitFromEnvironment()) {}

void LocalSettle::setSettleMs(qint64 ms) {
    m_settleMs = ms < 0 ? settleFromEnvironment() : ms;
}

void LocalSettle::setMaxWaitMs(qint64 ms) {
    m_maxWaitMs = ms < 0 ? maxWaitFromEnvironment() : ms;
}

LocalSettle::Turn LocalSettle::turn(bool changed, bool wanted) {
    const qint64 now = m_clock();
    if (changed) {
        if (!m_changing) {
            m_changing = true;
            m_firstChange = now;
        }
        m_lastChange = now;
        m_changed = true;
    }
    if (!wanted) {
        return Turn::Idle;
    }
    // Quiet also for a pass asked for after a forced one: the last change is what counts.
    const bool quiet = !m_changed || now - m_lastChange >= m_settleMs;
    const bool overdue = m_changing && now - m_firstChange >= m_maxWaitMs;
    if (!quiet && !overdue) {
        return Turn::Settling;
    }
    m_changing = false;
    return quiet ? Turn::Due : Turn::Forced;
}

LocalSettle::Turn LocalSettle::turn(FileManage& watcher, qint64& passStamp) {
    // The first look takes the watcher's stamp as it stands: what changed before it is compared
    // by the first pass at once.
    const bool first = m_seenStamp == 0;
    const bool changed = watcher.isModified(m_seenStamp) && !first;
    qint64 stamp = passStamp;
    const bool wanted = watcher.isModified(stamp);
    const Turn t = turn(changed, wanted);
    if (t == Turn::Due || t == Turn::Forced) {
        passStamp = stamp;
    }
    return t;
}
