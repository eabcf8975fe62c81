// What the core does with the items that wait to be tried again (an item that keeps failing, see
// WaitingItems.h): the tray says all synced but for them; the log and, without a desktop, stderr
// say so when that changes.

#include <cstdio>

#include "kdsync/core/CKdCore.h"
#include "platform/log/kdLog.h"

void CKdCore::onItemsWaiting(int count, QString detail) {
    if (count == m_waitingCount && detail == m_waitingDetail) {
        return;
    }
    m_waitingCount = count;
    m_waitingDetail = detail;
    const QString reason = detail.trimmed();
    if (count > 0) {
        kdLog::logText("kdsync", kdLog::KD_WARN,
                       QStringLiteral("除%1个文件外，所有文件都已同步（%2），稍后自动重试")
                           .arg(count)
                           .arg(kdLog::escapeControls(reason)));
    } else {
        kdLog::logText("kdsync", kdLog::KD_INFO, QStringLiteral("等待重试的文件都已同步"));
    }
    if (!m_options.attended) {
        if (count > 0) {
            std::fprintf(stderr, "tervio: all synced except %d item%s, which %s tried again later (%s)\n",
                         count, count == 1 ? "" : "s", count == 1 ? "is" : "are",
                         qPrintable(kdLog::escapeControls(reason)));
        } else {
            std::fprintf(stderr, "tervio: all synced; nothing waits any more\n");
        }
        std::fflush(stderr);
    }
}
