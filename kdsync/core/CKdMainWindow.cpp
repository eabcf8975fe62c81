/*
 * Builds a small window whose central widget, menu bar, tool bar and status bar are empty, each
 * owned by the window as its child.
 */
#include "kdsync/core/CKdMainWindow.h"

#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>

#include "kdsync/core/tray/TrayArtwork.h"

CKdMainWindow::CKdMainWindow(QWidget* parent) : QMainWindow(parent) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("CKdMainWindow"));
    resize(400, 300);
    setWindowIcon(TrayArtwork::icon(QStringLiteral("logo.png")));
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    setCentralWidget(central);
    auto* bar = new QMenuBar(this);
    bar->setObjectName(QStringLiteral("menuBar"));
    bar->setGeometry(QRect(0, 0, 400, 19));
    setMenuBar(bar);
    auto* tools = new QToolBar(this);
    tools->setObjectName(QStringLiteral("mainToolBar"));
    addToolBar(Qt::TopToolBarArea, tools);
    auto* status = new QStatusBar(this);
    status->setObjectName(QStringLiteral("statusBar"));
    setStatusBar(status);
    setWindowTitle(tr("CKdMainWindow"));
    // Looks for slots named on_<object>_<signal> by the children's object names, so the names have
    // to be set before this call.
    QMetaObject::connectSlotsByName(this);
    // Replaces the whole set of flags instead of adding one.
    setWindowFlags(Qt::WindowCloseButtonHint);
}

CKdMainWindow::~CKdMainWindow() = default;
