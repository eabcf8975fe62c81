#include "platform/base/ExceptNames.h"

namespace kdfs {

namespace {

// Lower-cased.
const wchar_t* const kExceptNames[] = {L".ds_store", L".tervio", L"desktop.ini", L"icon\r", L"thumbs.db"};

std::wstring lowerAscii(std::wstring text) {
    for (wchar_t& c : text) {
        if (c >= L'A' && c <= L'Z')
            c = wchar_t(c - L'A' + L'a');
    }
    return text;
}

}  // namespace

bool isExceptFileName(const std::wstring& name) {
    const std::wstring lower = lowerAscii(name);
    for (const wchar_t* except : kExceptNames) {
        if (lower == except)
            return true;
    }
    if (lower.compare(0, 2, L"~$") == 0)
        return true;
    return lower.size() > 4 && lower[0] == L'~' && lower.compare(lower.size() - 4, 4, L".tmp") == 0;
}

}  // namespace kdfs
