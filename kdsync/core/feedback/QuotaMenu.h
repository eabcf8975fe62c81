#pragma once

// The tray's quota sub-menu: a request of the spaces' quota (command 1800) when the pointer rests
// on the entry, and the answer as one line for the personal space and one per team area.

#include <QObject>
#include <QPointer>
#include <memory>

#include "kdsync/kdsync_global.h"
#include "kdtvsdk/TvRecords.h"

class MyQuotaInfoHandler;
class QMenu;

class KDSYNC_EXPORT QuotaMenu : public QObject {
    Q_OBJECT
public:
    static const char* const kQueryingText;
    static const char* const kFailedText;
    static const char* const kPersonalLine;  // %1 used, %2 in the recycle bin, %3 total
    static const char* const kTeamLine;      // %1 team area, %2 used, %3 total

    explicit QuotaMenu(QObject* parent = nullptr);
    ~QuotaMenu() override;

    // Starts a request when |menu| holds only the placeholder entry and none is pending; true
    // when one started.
    bool request(QMenu* menu, qint64 userId);
    bool isPending() const { return m_handler != nullptr; }

    // Puts the answer into |menu|.
    static void showQuotaInfo(QMenu* menu, int result, const QuotaInfoList& records);

signals:
    void quotaShown(int result);

private:
    void onQuotaInfo(int result);

    QPointer<QMenu> m_menu;
    std::unique_ptr<MyQuotaInfoHandler> m_handler;
};
