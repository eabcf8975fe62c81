#include "kdshellext/OverlayIdentifier.h"

#include <QString>

#include <cwchar>

namespace kdshellext {

int IconOverlayIdentifier::iconIndex(OverlayKind kind) {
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

int IconOverlayIdentifier::priority(OverlayKind kind) {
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

HRESULT IconOverlayIdentifier::QueryInterface(REFIID riid, void** object) {
    if (!object)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IShellIconOverlayIdentifier) {
        *object = static_cast<IShellIconOverlayIdentifier*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT IconOverlayIdentifier::IsMemberOf(LPCWSTR path, DWORD) {
    if (!path)
        return S_FALSE;
    return overlayClaims(m_kind, QString::fromWCharArray(path)) ? S_OK : S_FALSE;
}

HRESULT IconOverlayIdentifier::GetOverlayInfo(LPWSTR iconFile, int size, int* index, DWORD* flags) {
    if (iconFile && size > 0) {
        const std::wstring path = modulePath().toStdWString();
        const size_t n = std::min(size_t(size - 1), path.size());
        std::wmemcpy(iconFile, path.c_str(), n);
        iconFile[n] = L'\0';
    }
    if (index)
        *index = iconIndex(m_kind);
    if (flags)
        *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
    return S_OK;
}

HRESULT IconOverlayIdentifier::GetPriority(int* value) {
    if (!value)
        return E_POINTER;
    *value = priority(m_kind);
    return S_OK;
}

}  // namespace kdshellext
