/*
 * Answers the shell's questions to the three overlays from one class template, with the kind, the
 * dual interface and its IID fixed at compile time. The shell obtains an interface through
 * QueryInterface, reads icon and priority from GetOverlayInfo and GetPriority, and asks IsMemberOf
 * about a path, which hands the decision to overlayClaims. The IDispatch methods only report that
 * there is nothing to call.
 */
#include "kdshellext/OverlayIdentifier.h"

#include <QString>

#include <algorithm>
#include <cwchar>

namespace kdshellext {

// The icons run from 1 to 3; the 0 after the switch is reached only by a value outside the enum.
int overlayIconIndex(OverlayKind kind) {
    switch (kind) {
        case OverlayKind::Ignore:
            return 1;
        case OverlayKind::SyncDone:
            return 2;
        case OverlayKind::Syncing:
            return 3;
    }
    return 0;
}

int overlayPriority(OverlayKind kind) {
    switch (kind) {
        case OverlayKind::Ignore:
            return 0;
        case OverlayKind::SyncDone:
            return 1;
        case OverlayKind::Syncing:
            return 2;
    }
    return 0;
}

template <OverlayKind Kind, class DualInterface, const IID& DualIid>
HRESULT IconOverlayIdentifierImpl<Kind, DualInterface, DualIid>::QueryInterface(REFIID riid, void** object) {
    if (!object)
        return E_POINTER;
    // The class has two bases that each lead to IUnknown, so a bare cast would be ambiguous.
    // IUnknown is answered with the same base every time because COM compares that pointer to tell
    // whether two interfaces belong to one object.
    if (riid == IID_IUnknown || riid == IID_IShellIconOverlayIdentifier) {
        *object = static_cast<IShellIconOverlayIdentifier*>(this);
    } else if (riid == IID_IDispatch || riid == DualIid) {
        *object = static_cast<DualInterface*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

template <OverlayKind Kind, class DualInterface, const IID& DualIid>
HRESULT IconOverlayIdentifierImpl<Kind, DualInterface, DualIid>::IsMemberOf(LPCWSTR path, DWORD) {
    if (!path)
        return S_FALSE;
    // S_FALSE is a success code meaning no, so a null path and an unclaimed one look alike to the
    // caller.
    return overlayClaims(Kind, QString::fromWCharArray(path)) ? S_OK : S_FALSE;
}

template <OverlayKind Kind, class DualInterface, const IID& DualIid>
HRESULT IconOverlayIdentifierImpl<Kind, DualInterface, DualIid>::GetOverlayInfo(LPWSTR iconFile, int size,
                                                                                int* index, DWORD* flags) {
    // size counts characters including the terminator. With size 10 and a path of 25 characters, n
    // is 9 and the terminator lands at iconFile[9]; size 0 is kept out because size - 1 would turn
    // into a huge size_t.
    if (iconFile && size > 0) {
        const std::wstring path = modulePath().toStdWString();
        const size_t n = std::min(size_t(size - 1), path.size());
        std::wmemcpy(iconFile, path.c_str(), n);
        iconFile[n] = L'\0';
    }
    if (index)
        *index = overlayIconIndex(Kind);
    if (flags)
        *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
    return S_OK;
}

template <OverlayKind Kind, class DualInterface, const IID& DualIid>
HRESULT IconOverlayIdentifierImpl<Kind, DualInterface, DualIid>::GetPriority(int* value) {
    if (!value)
        return E_POINTER;
    *value = overlayPriority(Kind);
    return S_OK;
}

template <OverlayKind Kind, class DualInterface, const IID& DualIid>
HRESULT IconOverlayIdentifierImpl<Kind, DualInterface, DualIid>::GetTypeInfoCount(UINT* count) {
    if (!count)
        return E_POINTER;
    *count = 0;
    return S_OK;
}

template <OverlayKind Kind, class DualInterface, const IID& DualIid>
HRESULT IconOverlayIdentifierImpl<Kind, DualInterface, DualIid>::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (!info)
        return E_POINTER;
    *info = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
}

template <OverlayKind Kind, class DualInterface, const IID& DualIid>
HRESULT IconOverlayIdentifierImpl<Kind, DualInterface, DualIid>::GetIDsOfNames(REFIID, LPWSTR*, UINT count,
                                                                               LCID, DISPID* ids) {
    if (ids) {
        for (UINT i = 0; i < count; ++i)
            ids[i] = -1;  // DISPID_UNKNOWN
    }
    return DISP_E_UNKNOWNNAME;
}

template <OverlayKind Kind, class DualInterface, const IID& DualIid>
HRESULT IconOverlayIdentifierImpl<Kind, DualInterface, DualIid>::Invoke(DISPID, REFIID, LCID, uint16_t,
                                                                        DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                                                        UINT*) {
    return DISP_E_MEMBERNOTFOUND;
}

// The member bodies are in this source file and the header declares these instantiations extern,
// so another overlay kind needs its own line here or its users fail to link.
template class IconOverlayIdentifierImpl<OverlayKind::Ignore, IIconOverlayIgnore, IID_IIconOverlayIgnore>;
template class IconOverlayIdentifierImpl<OverlayKind::SyncDone, IIconOverlaySyncDone,
                                         IID_IIconOverlaySyncDone>;
template class IconOverlayIdentifierImpl<OverlayKind::Syncing, IIconOverlaySyncing, IID_IIconOverlaySyncing>;

}  // namespace kdshellext
