#pragma once

#include <QMenu>

#include "kdsync/kdsync_global.h"

// A menu that shows the tool tip of the entry under the pointer (the recent-files and
// network-disk sub-menus carry full paths as tool tips).
class KDSYNC_EXPORT Menu : public QMenu {
    Q_OBJECT
public:
    explicit Menu(QWidget* parent = nullptr);

protected:
    bool event(QEvent* e) override;
};
