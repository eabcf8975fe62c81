#pragma once

// What a file manager hands to the extension: the selection as a data object.

#include <atomic>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "kdshellext/ComShell.h"

namespace shelltest {

// A data object holding a drop list of the given paths; created with one reference.
class TestDataObject : public IDataObject {
public:
    explicit TestDataObject(const QStringList& paths) {
        for (const QString& p : paths)
            m_paths.push_back(p.toStdWString());
    }
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IDataObject) {
            *object = this;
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

private:
    virtual ~TestDataObject() = default;
    std::vector<std::wstring> m_paths;
    std::atomic<long> m_refs{1};
};

// The texts of a menu's items ("-" for a separator, "name>" for a sub-menu followed by its items
// in brackets).
inline QStringList menuTexts(HMENU menu) {
    QStringList out;
    for (const KdMenuItem& item : menu->items) {
        if (item.type == MFT_SEPARATOR) {
            out << "-";
        } else if (item.subMenu) {
            out << QString::fromStdWString(item.text) + ">[" + menuTexts(item.subMenu).join(",") + "]";
        } else {
            out << QString::fromStdWString(item.text);
        }
    }
    return out;
}

}  // namespace shelltest
