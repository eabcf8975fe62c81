#pragma once

#include <QObject>
#include <QString>
#include <mutex>

#include "kdsync/kdsync_global.h"

// The one object through which the sync engine, the task processor and the core set the tray's
// tool tip: a fixed header, the text of the moment and a detail suffix (the to-do notice).
// Called from several threads; the detail is guarded.
class KDSYNC_EXPORT TooltipHelper : public QObject {
    Q_OBJECT
public:
    static TooltipHelper& instance();
    TooltipHelper();

    // header + text + detail
    void showTooltip(const QString& text);
    // header + text
    void showTooltipWithoutDetail(const QString& text);
    // Stores |detail|, then shows header + text + detail.
    void setDetail(const QString& text, const QString& detail);
    // Empties the detail; shows nothing.
    void clearDetail();

    QString header() const { return m_header; }
    QString detail() const;

signals:
    void showTooltipSignal(QString text);

private:
    const QString m_header;
    mutable std::mutex m_mutex;
    QString m_detail;
};
