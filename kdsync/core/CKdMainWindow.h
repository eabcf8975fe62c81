#pragma once

#include <QMainWindow>

#include "kdsync/kdsync_global.h"

// The hidden main window: never shown, the parent of the preferences, about and lost-folder
// dialogs.
class KDSYNC_EXPORT CKdMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit CKdMainWindow(QWidget* parent = nullptr);
    ~CKdMainWindow() override;
};
