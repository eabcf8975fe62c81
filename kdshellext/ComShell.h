#pragma once

// The COM-style interfaces between a file manager and the shell extension: the reference-counted
// IUnknown with QueryInterface by interface id, class factories, and the shell's extension
// interfaces (IShellExtInit, IContextMenu/2/3, IShellIconOverlayIdentifier) with their result
// codes, ids and the few structures they pass. The slot order of every interface is the shell's,
// so that a host drives the extension as the shell would.
//
// Where the shell passes system objects, this header carries a small form of its own:
// - an item identifier list is the item's path (PCIDLIST_ABSOLUTE, UTF-32 wchar_t, '/' separators);
// - a data object hands out the selection as a drop list (CF_HDROP): the paths one after another,
//   each ended by a NUL, the list ended by one more NUL; DragQueryFileW reads it;
// - a menu (HMENU) is a KdMenu made and filled with the inline functions below.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef int BOOL;
typedef uintptr_t UINT_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef const wchar_t* LPCWSTR;
typedef wchar_t* LPWSTR;
typedef const char* LPCSTR;
typedef const wchar_t* PCIDLIST_ABSOLUTE;
typedef void* HWND;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool operator==(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_UNEXPECTED = HRESULT(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = HRESULT(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = HRESULT(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HRESULT(0x80040111u);
constexpr HRESULT SELFREG_E_CLASS = HRESULT(0x80040201u);
constexpr HRESULT DISP_E_UNKNOWNNAME = HRESULT(0x80020006u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = HRESULT(0x80020003u);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = HRESULT(0x8002802Bu);

inline constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
inline constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}
constexpr UINT SEVERITY_SUCCESS = 0;
inline constexpr HRESULT MAKE_HRESULT(UINT severity, UINT facility, UINT code) {
    return HRESULT((severity << 31) | (facility << 16) | code);
}
inline constexpr UINT HRESULT_CODE(HRESULT hr) {
    return UINT(hr) & 0xFFFFu;
}

// Interface ids (the shell's values).
constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IDataObject = {
    0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IShellExtInit = {
    0x000214E8, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IContextMenu = {
    0x000214E4, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IContextMenu2 = {
    0x000214F4, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IContextMenu3 = {
    0xBCFCE0A0, 0xEC17, 0x11D0, {0x8D, 0x10, 0x00, 0xA0, 0xC9, 0x0F, 0x27, 0x19}};
constexpr IID IID_IShellIconOverlayIdentifier = {
    0x0C6C4200, 0xC589, 0x11D0, {0x99, 0x9A, 0x00, 0xC0, 0x4F, 0xD6, 0x55, 0xE1}};

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// ---- automation ----

// Automation's late binding. The types it passes are opaque here: nothing on this platform calls
// through them, and an interface without methods of its own has no member to invoke.
typedef DWORD LCID;
typedef int32_t DISPID;
struct ITypeInfo;
struct DISPPARAMS;
struct VARIANT;
struct EXCEPINFO;

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPWSTR* names, UINT count, LCID locale, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID member, REFIID riid, LCID locale, uint16_t flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, UINT* argumentError) = 0;

protected:
    ~IDispatch() = default;
};

// ---- data object (the selection) ----

constexpr uint16_t CF_HDROP = 15;
constexpr DWORD DVASPECT_CONTENT = 1;
constexpr DWORD TYMED_HGLOBAL = 1;

struct FORMATETC {
    uint16_t cfFormat;
    void* ptd;
    DWORD dwAspect;
    int32_t lindex;
    DWORD tymed;
};

struct STGMEDIUM {
    DWORD tymed;
    void* hGlobal;  // a drop list for CF_HDROP, allocated with std::malloc
    IUnknown* pUnkForRelease;
};

typedef const wchar_t* HDROP;

struct IDataObject : IUnknown {
    // Fills |medium| with the data of |format|; the caller releases it with ReleaseStgMedium.
    virtual HRESULT GetData(const FORMATETC* format, STGMEDIUM* medium) = 0;

protected:
    ~IDataObject() = default;
};

inline void ReleaseStgMedium(STGMEDIUM* medium) {
    if (!medium)
        return;
    if (medium->pUnkForRelease)
        medium->pUnkForRelease->Release();
    else
        std::free(medium->hGlobal);
    medium->hGlobal = nullptr;
    medium->pUnkForRelease = nullptr;
}

// A drop list of |paths| in memory from std::malloc (null when out of memory).
inline void* MakeDropList(const std::vector<std::wstring>& paths) {
    size_t units = 1;
    for (const std::wstring& p : paths)
        units += p.size() + 1;
    wchar_t* block = static_cast<wchar_t*>(std::malloc(units * sizeof(wchar_t)));
    if (!block)
        return nullptr;
    wchar_t* at = block;
    for (const std::wstring& p : paths) {
        std::wmemcpy(at, p.c_str(), p.size() + 1);
        at += p.size() + 1;
    }
    *at = L'\0';
    return block;
}

// A data object that hands out a fixed selection as a drop list; made with one reference (what a
// host passes to IShellExtInit::Initialize).
class KdDropDataObject : public IDataObject {
public:
    explicit KdDropDataObject(std::vector<std::wstring> paths) : m_paths(std::move(paths)) {}
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDataObject) {
            *object = static_cast<IDataObject*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ULONG(++m_refs); }
    ULONG Release() override {
        const long left = --m_refs;
        if (left == 0)
            delete this;
        return ULONG(left);
    }
    HRESULT GetData(const FORMATETC* format, STGMEDIUM* medium) override {
        if (!format || !medium || format->cfFormat != CF_HDROP)
            return E_INVALIDARG;
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = MakeDropList(m_paths);
        medium->pUnkForRelease = nullptr;
        return medium->hGlobal ? S_OK : E_OUTOFMEMORY;
    }

protected:
    virtual ~KdDropDataObject() = default;

private:
    std::vector<std::wstring> m_paths;
    std::atomic<long> m_refs{1};
};

// With |index| 0xFFFFFFFF the number of names; with a null |buffer| the length of name |index|;
// else copies at most |size| - 1 characters of it with a NUL and gives the number copied (0 when
// there is no such name).
inline UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size) {
    if (!drop)
        return 0;
    UINT count = 0;
    for (const wchar_t* at = drop; *at; at += std::wcslen(at) + 1) {
        if (index != 0xFFFFFFFFu && count == index) {
            const size_t len = std::wcslen(at);
            if (!buffer)
                return UINT(len);
            if (size == 0)
                return 0;
            const size_t n = len < size - 1 ? len : size - 1;
            std::wmemcpy(buffer, at, n);
            buffer[n] = L'\0';
            return UINT(n);
        }
        ++count;
    }
    return index == 0xFFFFFFFFu ? count : 0;
}

// ---- menus ----

struct KdMenu;
typedef KdMenu* HMENU;

constexpr UINT MIIM_ID = 0x0002;
constexpr UINT MIIM_SUBMENU = 0x0004;
constexpr UINT MIIM_STRING = 0x0040;
constexpr UINT MIIM_FTYPE = 0x0100;
constexpr UINT MFT_STRING = 0x0000;
constexpr UINT MFT_SEPARATOR = 0x0800;

struct MENUITEMINFOW {
    UINT cbSize;
    UINT fMask;
    UINT fType;
    UINT wID;
    HMENU hSubMenu;
    LPCWSTR dwTypeData;
};

struct KdMenuItem {
    UINT type = MFT_STRING;
    UINT id = 0;
    std::wstring text;
    HMENU subMenu = nullptr;
};

struct KdMenu {
    std::vector<KdMenuItem> items;
};

inline HMENU CreatePopupMenu() {
    return new KdMenu();
}

// Destroys the menu with its sub-menus.
inline BOOL DestroyMenu(HMENU menu) {
    if (!menu)
        return FALSE;
    for (KdMenuItem& item : menu->items)
        DestroyMenu(item.subMenu);
    delete menu;
    return TRUE;
}

inline int GetMenuItemCount(HMENU menu) {
    return menu ? int(menu->items.size()) : -1;
}

// Inserts before position |item| (a position past the end appends); only by position.
inline BOOL InsertMenuItemW(HMENU menu, UINT item, BOOL byPosition, const MENUITEMINFOW* info) {
    if (!menu || !byPosition || !info)
        return FALSE;
    KdMenuItem entry;
    if (info->fMask & MIIM_FTYPE)
        entry.type = info->fType;
    if (info->fMask & MIIM_ID)
        entry.id = info->wID;
    if ((info->fMask & MIIM_STRING) && info->dwTypeData)
        entry.text = info->dwTypeData;
    if (info->fMask & MIIM_SUBMENU)
        entry.subMenu = info->hSubMenu;
    const size_t at = item < menu->items.size() ? item : menu->items.size();
    menu->items.insert(menu->items.begin() + long(at), entry);
    return TRUE;
}

// ---- shell extension interfaces ----

struct IShellExtInit : IUnknown {
    virtual HRESULT Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* dataObject, void* progIdKey) = 0;

protected:
    ~IShellExtInit() = default;
};

constexpr UINT CMF_NORMAL = 0x00000000;
constexpr UINT CMF_DEFAULTONLY = 0x00000001;
constexpr UINT CMF_VERBSONLY = 0x00000002;

struct CMINVOKECOMMANDINFO {
    DWORD cbSize;
    DWORD fMask;
    HWND hwnd;
    LPCSTR lpVerb;  // a command offset in the low word when the high bits are 0
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
};

// The command offset |offset| in the form of a verb.
inline LPCSTR MAKEINTRESOURCEA(UINT offset) {
    return reinterpret_cast<LPCSTR>(uintptr_t(offset & 0xFFFFu));
}

constexpr UINT WM_DRAWITEM = 0x002B;
constexpr UINT WM_MEASUREITEM = 0x002C;

struct IContextMenu : IUnknown {
    virtual HRESULT QueryContextMenu(HMENU menu, UINT index, UINT firstId, UINT lastId, UINT flags) = 0;
    virtual HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
    virtual HRESULT GetCommandString(UINT_PTR command, UINT type, UINT* reserved, char* name, UINT size) = 0;

protected:
    ~IContextMenu() = default;
};

struct IContextMenu2 : IContextMenu {
    virtual HRESULT HandleMenuMsg(UINT message, WPARAM wParam, LPARAM lParam) = 0;

protected:
    ~IContextMenu2() = default;
};

struct IContextMenu3 : IContextMenu2 {
    virtual HRESULT HandleMenuMsg2(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;

protected:
    ~IContextMenu3() = default;
};

constexpr DWORD ISIOI_ICONFILE = 0x00000001;
constexpr DWORD ISIOI_ICONINDEX = 0x00000002;

struct IShellIconOverlayIdentifier : IUnknown {
    virtual HRESULT IsMemberOf(LPCWSTR path, DWORD attributes) = 0;
    virtual HRESULT GetOverlayInfo(LPWSTR iconFile, int size, int* index, DWORD* flags) = 0;
    virtual HRESULT GetPriority(int* priority) = 0;

protected:
    ~IShellIconOverlayIdentifier() = default;
};

// ---- the module's entry points ----

extern "C" {
typedef HRESULT (*PFN_DllGetClassObject)(REFCLSID clsid, REFIID riid, void** object);
typedef HRESULT (*PFN_DllCanUnloadNow)();
typedef HRESULT (*PFN_DllRegisterServer)();
typedef HRESULT (*PFN_DllUnregisterServer)();
typedef HRESULT (*PFN_DllInstall)(BOOL install, LPCWSTR commandLine);
}
