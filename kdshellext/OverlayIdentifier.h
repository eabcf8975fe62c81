#pragma once

// The three overlay identifiers (Ignore, SyncDone, Syncing). They hold no state of their own: every
// answer comes from the process-wide caches (Overlay.h).

#include "kdshellext/ComServer.h"
#include "kdshellext/ComShell.h"
#include "kdshellext/Overlay.h"

namespace kdshellext {

class IconOverlayIdentifier : public IShellIconOverlayIdentifier, private ComObjectBase {
public:
    explicit IconOverlayIdentifier(OverlayKind kind) : m_kind(kind) {}

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return addRefImpl(); }
    ULONG Release() override { return releaseImpl(); }

    HRESULT IsMemberOf(LPCWSTR path, DWORD attributes) override;
    HRESULT GetOverlayInfo(LPWSTR iconFile, int size, int* index, DWORD* flags) override;
    HRESULT GetPriority(int* priority) override;

    // Icon index of the module's icon list and priority of each kind.
    static int iconIndex(OverlayKind kind);
    static int priority(OverlayKind kind);

private:
    OverlayKind m_kind;
};

}  // namespace kdshellext
