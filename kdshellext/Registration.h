#pragma once

// Registration of the module into the settings store that stands in for the registry: the
// ProgIDs, class keys and overlay identifier keys of the three overlays, the context-menu handler
// under *, lnkFile and Directory, the type library's key, and the approval of the menu handler.
// Class keys go to the machine's Software\Classes, or to the current user's in per-user mode;
// the overlay keys and the approval always go to the machine root.

#include <QString>

#include "kdshellext/ComShell.h"

namespace kdshellext {

// The approval key; it belongs to the system and is opened, never created.
extern const QString kApprovedKey;
// Parent of the overlay identifier keys.
extern const QString kOverlayIdentifiersKey;

HRESULT registerServer(const QString& modulePath);
HRESULT unregisterServer();
// "user" (the whole text, any case) switches to per-user registration for the rest of the
// process; then registers (undoing everything on failure) or unregisters.
HRESULT installServer(bool install, const wchar_t* commandLine, const QString& modulePath);

bool perUserRegistration();
// Back to machine-wide registration (tests).
void resetRegistrationMode();

}  // namespace kdshellext
