// The entry points of the shell extension library, as a file manager's host calls them.

#include "kdshellext/ComServer.h"
#include "kdshellext/ComShell.h"
#include "kdshellext/Registration.h"

#define KDSHELLEXT_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

// The module's start-up runs at the first call of an entry point, once every object of the
// library exists; its shut-down when the library unloads, before those objects go.
struct ModuleLife {
    ModuleLife() { kdshellext::moduleStartup(); }
    ~ModuleLife() { kdshellext::moduleShutdown(); }
};

void ensureStarted() {
    static ModuleLife life;
}

}  // namespace

KDSHELLEXT_ENTRY HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    ensureStarted();
    return kdshellext::getClassObject(clsid, riid, object);
}

KDSHELLEXT_ENTRY HRESULT DllCanUnloadNow() {
    ensureStarted();
    return kdshellext::canUnloadNow();
}

KDSHELLEXT_ENTRY HRESULT DllRegisterServer() {
    ensureStarted();
    return kdshellext::registerServer(kdshellext::modulePath());
}

KDSHELLEXT_ENTRY HRESULT DllUnregisterServer() {
    ensureStarted();
    return kdshellext::unregisterServer();
}

KDSHELLEXT_ENTRY HRESULT DllInstall(BOOL install, LPCWSTR commandLine) {
    ensureStarted();
    return kdshellext::installServer(install != FALSE, commandLine, kdshellext::modulePath());
}
