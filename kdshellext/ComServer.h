#pragma once

// The in-process server: the four coclasses of kdshellextLib it serves, their class factories,
// the module's lock count, and the work of the module's load and unload.

#include <QString>

#include <atomic>

#include "kdshellext/ComShell.h"
#include "kdshellext/kdshellextLib.h"

namespace kdshellext {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
QString guidText(const GUID& id);

// Live objects and server locks of the module.
void moduleAddRef();
void moduleRelease();
long moduleLockCount();

// The module's entry points.
HRESULT getClassObject(REFCLSID clsid, REFIID riid, void** object);
HRESULT canUnloadNow();

// The full path of the module that holds this code.
QString modulePath();

// Module load: settings, host gate, empty caches. Module unload: empty caches.
void moduleStartup();
void moduleShutdown();

// Reference counting shared by the classes: the object counts as one module lock while it lives.
class ComObjectBase {
protected:
    ComObjectBase() { moduleAddRef(); }
    virtual ~ComObjectBase() { moduleRelease(); }
    ULONG addRefImpl() { return ULONG(++m_refs); }
    ULONG releaseImpl() {
        const long left = --m_refs;
        if (left == 0)
            delete this;
        return ULONG(left);
    }

private:
    std::atomic<long> m_refs{1};
};

}  // namespace kdshellext
