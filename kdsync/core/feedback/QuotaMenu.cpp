/*
 * Fills a tray menu with quota lines from an asynchronous query. request accepts a menu only while
 * it holds the untouched placeholder, then keeps the handler in m_handler until the answer
 * arrives; that pointer also marks a pending request. The queued answer reaches onQuotaInfo, which
 * writes the lines through showQuotaInfo, gives up the handler and emits quotaShown.
 */
#include "kdsync/core/feedback/QuotaMenu.h"

#include <QAction>
#include <QMenu>

#include "kdsync/core/MyQuotaInfoHandler.h"
#include "kdsync/core/tray/CoreTray.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/Conversions.h"

const char* const QuotaMenu::kQueryingText =
    "正在查询空间使用情况,请稍候...（您所拥有的云盘空间包括个人空间和团队协作区空间）";
const char* const QuotaMenu::kFailedText = "查询失败，稍后再试…";
const char* const QuotaMenu::kPersonalLine = "个人：已使用：%1（回收站：%2） / 总容量： %3 ";
const char* const QuotaMenu::kTeamLine = "协作区 %1：已使用：%2  / 总容量： %3 ";

QuotaMenu::QuotaMenu(QObject* parent) : QObject(parent) {}

QuotaMenu::~QuotaMenu() {
    if (m_handler) {
        // An answer still on its way finds the handler gone and is dropped.
        TervioAPI::getInstance().abortAsyncHandler(m_handler.get());
        m_handler.reset();
    }
}

bool QuotaMenu::request(QMenu* menu, qint64 userId) {
    if (!menu || m_handler) {
        return false;
    }
    const QList<QAction*> entries = menu->actions();
    if (entries.size() != 1 || entries.first()->text() != CoreTray::quotaPlaceholder()) {
        return false;
    }
    // Replacing the placeholder text also blocks a repeat: the check above refuses this menu until
    // its placeholder is back, even after a failure.
    entries.first()->setText(QString::fromUtf8(kQueryingText));
    m_menu = menu;
    m_handler = std::make_unique<MyQuotaInfoHandler>(userId, true);
    connect(m_handler.get(), &MyQuotaInfoHandler::quotaInfoSignal, this, &QuotaMenu::onQuotaInfo,
            Qt::QueuedConnection);
    if (TervioAPI::getInstance().asyncGetQuotaInfo(m_handler.get()) != 0) {
        // No answer will come after a refused start, so the menu shows the failure at once and
        // quotaShown is not emitted.
        m_handler.reset();
        showQuotaInfo(menu, -1, QuotaInfoList());
        return false;
    }
    return true;
}

void QuotaMenu::onQuotaInfo(int result) {
    if (!m_handler) {
        return;
    }
    showQuotaInfo(m_menu, result, m_handler->getQuotaInfos());
    // The handler is the signal's sender, so its deletion waits for the event loop; m_handler is
    // already null when quotaShown is emitted.
    m_handler.release()->deleteLater();
    emit quotaShown(result);
}

void QuotaMenu::showQuotaInfo(QMenu* menu, int result, const QuotaInfoList& records) {
    if (!menu || menu->actions().isEmpty()) {
        return;
    }
    QAction* first = menu->actions().first();
    if (result != 0) {
        first->setText(QString::fromUtf8(kFailedText));
        return;
    }
    for (const boost::shared_ptr<CQuotaInfo>& r : records) {
        if (!r) {
            continue;
        }
        // A negative count is shown as 0; cast directly to quint64, -1 would become
        // 18446744073709551615.
        const QString used = getFormattedQuotaString(quint64(qMax<qint64>(0, r->currentQuota)));
        const QString total = getFormattedQuotaString(quint64(qMax<qint64>(0, r->maxQuota)));
        if (r->type == 1) {
            const QString recycled = getFormattedQuotaString(quint64(qMax<qint64>(0, r->recyleQuota)));
            first->setText(QString::fromUtf8(kPersonalLine).arg(used, recycled, total));
        } else if (r->type == 2) {
            menu->addAction(QString::fromUtf8(kTeamLine).arg(r->name, used, total));
        }
    }
    const QList<QAction*> entries = menu->actions();
    // With a personal line and two team lines, the separator goes before index 1, the first team
    // line.
    if (entries.size() > 1 && !entries[1]->isSeparator()) {
        menu->insertSeparator(entries[1]);
    }
}
