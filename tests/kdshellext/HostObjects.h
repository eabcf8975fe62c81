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
class TestDataObject : public KdDropDataObject {
public:
    explicit TestDataObject(const QStringList& paths) : KdDropDataObject(toWide(paths)) {}

private:
    static std::vector<std::wstring> toWide(const QStringList& paths) {
        std::vector<std::wstring> out;
        for (const QString& p : paths)
            out.push_back(p.toStdWString());
        return out;
    }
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
