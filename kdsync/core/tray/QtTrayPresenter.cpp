#include "kdsync/core/tray/QtTrayPresenter.h"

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
    m_icon.show();
}

bool QtTrayPresenter::isVisible() const {
    return m_icon.isVisible();
}
