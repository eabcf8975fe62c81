#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include "kdsync/kdsync_global.h"

class QMenu;

// The notification-area icon as the tray logic sees it. Icons are named by their artwork file
// name ("tray_syncing.png"; the resource form ":/kdsync/Resources/tray_syncing.png" is accepted
// too). Every call is made on the GUI thread.
class KDSYNC_EXPORT ITrayPresenter : public QObject {
    Q_OBJECT
public:
    explicit ITrayPresenter(QObject* parent = nullptr);
    ~ITrayPresenter() override;

    virtual void setIcon(const QString& fileName) = 0;
    virtual void setToolTip(const QString& text) = 0;
    virtual void showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                             int msecs) = 0;
    // Not owned.
    virtual void setContextMenu(QMenu* menu) = 0;
    virtual void show() = 0;
    virtual bool isVisible() const = 0;

signals:
    void activated(QSystemTrayIcon::ActivationReason reason);
    void messageClicked();
};
