/*
 * Composes the tray's tool-tip text and sends it out by signal; a detail stored by setDetail is
 * appended by later showTooltip calls until clearDetail.
 */
#include "kdsync/core/TooltipHelper.h"

#include <mutex>

TooltipHelper& TooltipHelper::instance() {
    static TooltipHelper helper;
    return helper;
}

TooltipHelper::TooltipHelper() : m_header(QStringLiteral("Tervio  1.3.3\n\n")) {}

void TooltipHelper::showTooltip(const QString& text) {
    emit showTooltipSignal(m_header + text + detail());
}

void TooltipHelper::showTooltipWithoutDetail(const QString& text) {
    emit showTooltipSignal(m_header + text);
}

void TooltipHelper::setDetail(const QString& text, const QString& detail) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_detail = detail;
    }
    // Emitted after the lock is released: a directly connected slot that calls detail() would
    // otherwise lock the non-recursive mutex twice.
    emit showTooltipSignal(m_header + text + detail);
}

void TooltipHelper::clearDetail() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_detail.clear();
}

QString TooltipHelper::detail() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_detail;
}
