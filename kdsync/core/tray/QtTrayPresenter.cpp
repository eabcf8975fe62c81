#include "kdsync/core/tray/QtTrayPresenter.h"

#include <QGuiApplication>

#include "kdsync/core/tray/TrayArtwork.h"

QtTrayPresenter::QtTrayPresenter(QObject* parent) : ITrayPresenter(parent) {
    connect(&m_icon, &QSystemTrayIcon::activated, this, &ITrayPresenter::activated);
    connect(&m_icon, &QSystemTrayIcon::messageClicked, this, &ITrayPresenter::messageClicked);
}

QtTrayPresenter::~QtTrayPresenter() = default;

void QtTrayPresenter::setIcon(const QString& fileName) {
    m_icon.setIcon(TrayArtwork::icon(fileName));
}

void QtTrayPresenter::setToolTip(const QString& text) {
    m_icon.setToolTip(text);
}

void QtTrayPresenter::showMessage(const QString& title, const QString& text,
                                  QSystemTrayIcon::MessageIcon icon, int msecs) {
    m_icon.showMessage(title, text, icon, msecs);
}

void QtTrayPresenter::setContextMenu(QMenu* menu) {
    m_icon.setContextMenu(menu);
}

void QtTrayPresenter::show() {
    // Qt's own notification-area client (XEmbed) is for X11 only: where neither it nor a tray
    // service of the desktop can serve (offscreen, a desktop without a tray service), the icon
    // stays hidden. On X11 it is shown even while no notification area runs: it appears as soon
    // as one starts.
    if (!QSystemTrayIcon::isSystemTrayAvailable() &&
        QGuiApplication::platformName() != QLatin1String("xcb")) {
        return;
    }
    m_icon.show();
}

bool QtTrayPresenter::isVisible() const {
    return m_icon.isVisible();
}
