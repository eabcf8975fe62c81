#pragma once

#include <QList>
#include <QStringList>
#include <mutex>

#include "kdsync/core/tray/ITrayPresenter.h"

class QThread;

// Records every call made on the tray icon, with the thread it came from, and fires the icon's
// two signals on request. For tests of the tray and of the core.
class KDSYNC_EXPORT RecordingTrayPresenter : public ITrayPresenter {
    Q_OBJECT
public:
    struct Balloon {
        QString title;
        QString text;
        QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
        int msecs = 0;
        QThread* thread = nullptr;  // the thread that asked for it
    };

    explicit RecordingTrayPresenter(QObject* parent = nullptr);
    ~RecordingTrayPresenter() override;

    void setIcon(const QString& fileName) override;
    void setToolTip(const QString& text) override;
    void showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                     int msecs) override;
    void setContextMenu(QMenu* menu) override;
    void show() override;
    bool isVisible() const override;

    // Every icon set so far, oldest first (file names without the resource prefix).
    QStringList icons() const;
    // The icon set last; empty when none was set.
    QString icon() const;
    QStringList toolTips() const;
    QString toolTip() const;
    QList<Balloon> balloons() const;
    QMenu* contextMenu() const;
    int showCount() const;
    // The threads that made calls on this object, one entry per call.
    QList<QThread*> callThreads() const;
    void clear();

    // Emits activated(reason) / messageClicked() as the real icon would.
    void fireActivated(QSystemTrayIcon::ActivationReason reason);
    void fireMessageClicked();

private:
    void noteCall();

    mutable std::mutex m_mutex;
    QStringList m_icons;
    QStringList m_toolTips;
    QList<Balloon> m_balloons;
    QList<QThread*> m_threads;
    QMenu* m_menu = nullptr;
    int m_shows = 0;
};
