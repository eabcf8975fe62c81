/*
 * Hands out the extension's coclasses by class id and keeps the count that decides whether the
 * module may be unloaded. A request passes from getClassObject to a ClassFactory that remembers
 * the chosen class, and its CreateInstance makes the object and asks it for the wanted interface.
 * Objects built on ComObjectBase and server locks share one atomic count, which canUnloadNow
 * reads. moduleStartup and moduleShutdown frame this work with the settings and caches.
 */
#include "kdshellext/ComServer.h"

#include <QFile>

#include <dlfcn.h>

#include "kdshellext/MenuHandler.h"
#include "kdshellext/Overlay.h"
#include "kdshellext/OverlayIdentifier.h"
#include "kdshellext/ShellData.h"

namespace kdshellext {

namespace {

std::atomic<long> g_lockCount{0};

enum class ServedClass { Menu, Ignore, SyncDone, Syncing };

// Starts with one reference, held by whoever made it, and counts as a module lock until its last
// Release deletes it.
class ClassFactory : public IClassFactory, private ComObjectBase {
public:
    explicit ClassFactory(ServedClass served) : m_served(served) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return addRefImpl(); }
    ULONG Release() override { return releaseImpl(); }

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        IUnknown* created = nullptr;
        switch (m_served) {
            case ServedClass::Menu:
                // A class with several interfaces holds several IUnknown bases; the cast picks the
                // one to use.
                created = static_cast<IShellExtInit*>(new CMenuHandler());
                break;
            case ServedClass::Ignore:
                created = static_cast<IShellIconOverlayIdentifier*>(new CIconOverlayIgnore());
                break;
            case ServedClass::SyncDone:
                created = static_cast<IShellIconOverlayIdentifier*>(new CIconOverlaySyncDone());
                break;
            case ServedClass::Syncing:
                created = static_cast<IShellIconOverlayIdentifier*>(new CIconOverlaySyncing());
                break;
        }
        const HRESULT hr = created->QueryInterface(riid, object);
        // Drops the creator's own reference. After a successful query the caller's reference keeps
        // the object; after a failed one nothing else holds it.
        created->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            moduleAddRef();
        else
            moduleRelease();
        return S_OK;
    }

private:
    ServedClass m_served;
};

}  // namespace

// Digits are zero-padded, so the length is fixed: IID_IUnknown gives
// {00000000-0000-0000-C000-000000000046}.
QString guidText(const GUID& id) {
    return QString::asprintf("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2,
                             id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4],
                             id.Data4[5], id.Data4[6], id.Data4[7]);
}

void moduleAddRef() {
    ++g_lockCount;
}

void moduleRelease() {
    --g_lockCount;
}

long moduleLockCount() {
    return g_lockCount.load();
}

HRESULT getClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // Set in every branch that goes on; an unknown class id returns before a factory is made.
    ServedClass served;
    if (clsid == CLSID_MenuHandler)
        served = ServedClass::Menu;
    else if (clsid == CLSID_IconOverlayIgnore)
        served = ServedClass::Ignore;
    else if (clsid == CLSID_IconOverlaySyncDone)
        served = ServedClass::SyncDone;
    else if (clsid == CLSID_IconOverlaySyncing)
        served = ServedClass::Syncing;
    else
        return CLASS_E_CLASSNOTAVAILABLE;
    ClassFactory* factory = new ClassFactory(served);
    // A successful query raises the factory's count from 1 to 2 and Release brings it back to 1,
    // the caller's. On failure Release takes it to 0 and deletes the factory.
    const HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}

HRESULT canUnloadNow() {
    // S_FALSE is also a success code, so a host has to compare with S_OK rather than use
    // SUCCEEDED.
    return g_lockCount.load() == 0 ? S_OK : S_FALSE;
}

QString modulePath() {
    Dl_info info;
    // Looks up this function's own address, which lies in this module, so the result names the
    // library and not the host program. A failed lookup gives a null string.
    if (dladdr(reinterpret_cast<void*>(&modulePath), &info) == 0 || !info.dli_fname)
        return QString();
    return QFile::decodeName(info.dli_fname);
}

void moduleStartup() {
    resetCaches();
    applyShellSettings(loadShellSettings());
}

void moduleShutdown() {
    resetCaches();
    releaseShellBlock();
}

}  // namespace kdshellext
