#pragma once

// The three overlay identifiers CIconOverlayIgnore, CIconOverlaySyncDone and CIconOverlaySyncing.
// They share one implementation and hold no state of their own: every answer comes from the
// process-wide caches (Overlay.h). Each answers IShellIconOverlayIdentifier, IDispatch and its own
// dual interface of the type library.

#include "kdshellext/ComServer.h"
#include "kdshellext/ComShell.h"
#include "kdshellext/Overlay.h"
#include "kdshellext/kdshellextLib.h"

namespace kdshellext {

// Icon index of the module's icon list and priority (0 is the highest) of each overlay.
int overlayIconIndex(OverlayKind kind);
int overlayPriority(OverlayKind kind);

template <OverlayKind Kind, class DualInterface, const IID& DualIid>
class IconOverlayIdentifierImpl : public IShellIconOverlayIdentifier,
                                  public DualInterface,
                                  private ComObjectBase {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return addRefImpl(); }
    ULONG Release() override { return releaseImpl(); }

    // IShellIconOverlayIdentifier
    HRESULT IsMemberOf(LPCWSTR path, DWORD attributes) override;
    HRESULT GetOverlayInfo(LPWSTR iconFile, int size, int* index, DWORD* flags) override;
    HRESULT GetPriority(int* priority) override;

    // IDispatch: the dual interface has no members, so there is nothing to describe or invoke.
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID riid, LPWSTR* names, UINT count, LCID locale, DISPID* ids) override;
    HRESULT Invoke(DISPID member, REFIID riid, LCID locale, uint16_t flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override;
};

extern template class IconOverlayIdentifierImpl<OverlayKind::Ignore, IIconOverlayIgnore,
                                                IID_IIconOverlayIgnore>;
extern template class IconOverlayIdentifierImpl<OverlayKind::SyncDone, IIconOverlaySyncDone,
                                                IID_IIconOverlaySyncDone>;
extern template class IconOverlayIdentifierImpl<OverlayKind::Syncing, IIconOverlaySyncing,
                                                IID_IIconOverlaySyncing>;

// Items the client does not sync.
class CIconOverlayIgnore final
    : public IconOverlayIdentifierImpl<OverlayKind::Ignore, IIconOverlayIgnore, IID_IIconOverlayIgnore> {};
// Items recorded as synced.
class CIconOverlaySyncDone final
    : public IconOverlayIdentifierImpl<OverlayKind::SyncDone, IIconOverlaySyncDone,
                                       IID_IIconOverlaySyncDone> {};
// Items under the sync root not (yet) recorded as synced.
class CIconOverlaySyncing final
    : public IconOverlayIdentifierImpl<OverlayKind::Syncing, IIconOverlaySyncing, IID_IIconOverlaySyncing> {};

}  // namespace kdshellext
