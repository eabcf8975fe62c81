#pragma once

#include <QSystemTrayIcon>

#include "kdsync/core/tray/ITrayPresenter.h"

// The desktop's notification area through QSystemTrayIcon (a StatusNotifierItem on Linux
// desktops that offer one, the XEmbed tray otherwise). Icons come from TrayArtwork.
class KDSYNC_EXPORT QtTrayPresenter : public ITrayPresenter {
    Q_OBJECT
public:
    explicit QtTrayPresenter(QObject* parent = nullptr);
    ~QtTrayPresenter() override;

    void setIcon(const QString& fileName) override;
    void setToolTip(const QString& text) override;
    void showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                     int msecs) override;
    void setContextMenu(QMenu* menu) override;
    void show() override;
    bool isVisible() const override;

    QSystemTrayIcon& trayIcon() { return m_icon; }

private:
    QSystemTrayIcon m_icon;
};
