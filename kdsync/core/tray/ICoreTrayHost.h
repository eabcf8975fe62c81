#pragma once

#include <QString>

#include "kdsync/kdsync_global.h"

class QAction;

// What the tray and its state machine ask of the application object. Every call is made on the
// GUI thread.
class KDSYNC_EXPORT ICoreTrayHost {
public:
    virtual ~ICoreTrayHost();

    // Login and log-off.
    virtual void login() = 0;
    // The machine took the transition from Logoff to LoggedIn.
    virtual void onLoginFinish() = 0;
    // A user is stored (the current user id is not 0).
    virtual bool hasStoredUser() const = 0;
    // Desktop notifications are switched on in the preferences.
    virtual bool isDesktopNotify() const = 0;

    // The sync worker, called from the GUI thread.
    virtual void abortWarningSolving() = 0;
    virtual void abortErrorSolving() = 0;
    virtual void refreshShellAfterSync() = 0;
    virtual void syncAtOnce() = 0;

    // The menu entries.
    virtual void openDir() = 0;
    virtual void openDir(QString& path) = 0;
    virtual void launchWebSite() = 0;
    virtual void helpCenter() = 0;
    virtual void onCommitLog() = 0;
    virtual void aboutTervioInfo() = 0;
    virtual void onQuit() = 0;
    virtual void config() = 0;
    virtual void onOpenSmb() = 0;
    virtual void onAddPersonalSmb() = 0;
    virtual void onOpenPersonalSmb() = 0;
    virtual void onOpenGroupSmb() = 0;
    virtual void onMediaShowOperateSlot() = 0;
    // Hovering the recent-files and quota entries.
    virtual void browseRecentlyFiles() = 0;
    virtual void reqQuotaInfo() = 0;
    // An entry of the recent-files sub-menu was chosen.
    virtual void LocateFile(QAction* action) = 0;

    // A click on the tray icon: raises and activates the first visible one of the login wizard,
    // the preferences dialog and the about dialog; false when none is visible.
    virtual bool raiseVisibleWindow() = 0;
    // The tray menu is about to open while a user is stored: the share manager is to check the
    // share server (the core emits its checkSMBHostReachableSignal()).
    virtual void emitCheckSmbHostReachable() = 0;
    // The screen-sharing hot key as key text ("Ctrl+Alt+S"); empty for none.
    virtual QString hotKeyText() const = 0;
};
