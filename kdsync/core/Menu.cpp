/*
 * Turns a tool-tip event over an entry into that entry's own tip at the pointer; events it does
 * not handle go to QMenu.
 */
#include "kdsync/core/Menu.h"

#include <QAction>
#include <QHelpEvent>
#include <QToolTip>

Menu::Menu(QWidget* parent) : QMenu(parent) {}

bool Menu::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(e);
        if (QAction* entry = actionAt(help->pos())) {
            QToolTip::showText(help->globalPos(), entry->toolTip(), this);
            return true;
        }
    }
    return QMenu::event(e);
}
