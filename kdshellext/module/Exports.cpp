// The entry points of the shell extension library, as a file manager's host calls them.

#include "kdshellext/ComServer.h"
#include "kdshellext/ComShell.h"
#include "kdshellext/Registration.h"

#define KDSHELLEXT_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

__attribute__((constructor)) void loadModule() {
    kdshellext::moduleStartup();
}

__attribute__((destructor)) void unloadModule() {
    kdshellext::moduleShutdown();
}

}  // namespace

KDSHELLEXT_ENTRY HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return kdshellext::getClassObject(clsid, riid, object);
}

KDSHELLEXT_ENTRY HRESULT DllCanUnloadNow() {
    return kdshellext::canUnloadNow();
}

KDSHELLEXT_ENTRY HRESULT DllRegisterServer() {
    return kdshellext::registerServer(kdshellext::modulePath());
}

KDSHELLEXT_ENTRY HRESULT DllUnregisterServer() {
    return kdshellext::unregisterServer();
}

KDSHELLEXT_ENTRY HRESULT DllInstall(BOOL install, LPCWSTR commandLine) {
    return kdshellext::installServer(install != FALSE, commandLine, kdshellext::modulePath());
}
