// regsvr32 [/s] [/u] [/i[:<command line>]] [/n] <library>
// The registration tool of this platform: loads the library and calls its registration entry
// point (DllRegisterServer, DllUnregisterServer, or DllInstall with /i). It plays the system's
// part as well: the approval key that the system keeps for shell extensions exists before a
// registration. Exit 0 on success; 3 the library cannot be loaded; 4 the entry point is missing;
// 5 the entry point reported a failure; 1 bad arguments. /s keeps it silent.

#include <QCoreApplication>
#include <QStringList>

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "kdshellext/ComShell.h"
#include "kdshellext/Registration.h"
#include "platform/registry/Registry.h"

namespace {

bool g_silent = false;

int fail(int code, const std::string& text) {
    if (!g_silent)
        std::fprintf(stderr, "regsvr32: %s\n", text.c_str());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bool unregister = false, install = false, noRegister = false;
    QString commandLine, library;
    for (const QString& a : app.arguments().mid(1)) {
        const QString lower = a.toLower();
        if (lower == QLatin1String("/s"))
            g_silent = true;
        else if (lower == QLatin1String("/u"))
            unregister = true;
        else if (lower == QLatin1String("/n"))
            noRegister = true;
        else if (lower == QLatin1String("/i") || lower.startsWith(QLatin1String("/i:"))) {
            install = true;
            commandLine = a.mid(3);
        } else if (library.isEmpty())
            library = a;
        else
            return fail(1, "more than one library given");
    }
    if (library.isEmpty() || (noRegister && !install))
        return fail(1, "usage: regsvr32 [/s] [/u] [/i[:cmdline]] [/n] <library>");

    if (!unregister)
        kdreg::registry()->createKey(kdreg::Root::LocalMachine, kdshellext::kApprovedKey);

    void* handle = dlopen(library.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return fail(3, std::string("cannot load the library: ") + dlerror());
    HRESULT hr = S_OK;
    if (!noRegister) {
        const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
        auto fn = reinterpret_cast<PFN_DllRegisterServer>(dlsym(handle, entry));
        if (!fn)
            return fail(4, std::string("no entry point ") + entry);
        hr = fn();
        if (FAILED(hr))
            return fail(5, std::string(entry) + " failed");
    }
    if (install) {
        auto fn = reinterpret_cast<PFN_DllInstall>(dlsym(handle, "DllInstall"));
        if (!fn)
            return fail(4, "no entry point DllInstall");
        const std::wstring cmd = commandLine.toStdWString();
        hr = fn(unregister ? FALSE : TRUE, commandLine.isEmpty() ? nullptr : cmd.c_str());
        if (FAILED(hr))
            return fail(5, "DllInstall failed");
    }
    if (!g_silent)
        std::printf("regsvr32: %s succeeded\n", unregister ? "unregistration" : "registration");
    return 0;
}
