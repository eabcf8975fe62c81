#pragma once

// The in-process server: the four classes it serves, their class factories, the module's lock
// count, and the work of the module's load and unload.

#include <QString>

#include <atomic>

#include "kdshellext/ComShell.h"

namespace kdshellext {

// Class ids of the served classes.
constexpr CLSID CLSID_MenuHandler = {
    0xE8170AAE, 0xA9DA, 0x46F4, {0x9E, 0x55, 0x46, 0x0B, 0xFD, 0x35, 0x0B, 0x98}};
constexpr CLSID CLSID_IconOverlayIgnore = {
    0x009A41DB, 0x3978, 0x49FE, {0xA5, 0x22, 0xA7, 0x8B, 0xF0, 0x0B, 0x01, 0x3A}};
constexpr CLSID CLSID_IconOverlaySyncDone = {
    0xDC098570, 0x10AF, 0x4CA8, {0x98, 0x21, 0xEC, 0x2F, 0x44, 0xE8, 0xB0, 0xBA}};
constexpr CLSID CLSID_IconOverlaySyncing = {
    0xC47483AA, 0x5B4A, 0x4CF7, {0xAB, 0x40, 0xC3, 0xC6, 0x74, 0x3B, 0x94, 0xA0}};
// The type library's id (registered for completeness; it has no use on this platform).
constexpr GUID LIBID_kdshellextLib = {
    0x6A12AFC2, 0x2EA0, 0x4D4A, {0x9F, 0x44, 0xAB, 0x0D, 0x79, 0xB4, 0xAC, 0x83}};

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
