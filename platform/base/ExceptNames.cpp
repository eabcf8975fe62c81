#include "platform/base/ExceptNames.h"

#include <cwchar>

namespace kdfs {

namespace {

// Lower-cased.
const wchar_t* const kExceptNames[] = {L".ds_store", L".tervio", L"desktop.ini", L"icon\r", L"thumbs.db"};

wchar_t lowerAscii(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c;
}

// |name| from |at| on equals |lower| (lower-cased, |length| characters), letter case ignored.
bool equalsIgnoringCase(const std::wstring& name, size_t at, const wchar_t* lower, size_t length) {
    if (name.size() - at != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (lowerAscii(name[at + i]) != lower[i])
            return false;
    }
    return true;
}

}  // namespace

bool isExceptFileName(const std::wstring& name) {
    for (const wchar_t* except : kExceptNames) {
        if (equalsIgnoringCase(name, 0, except, std::wcslen(except)))
            return true;
    }
    if (name.size() >= 2 && name[0] == L'~' && name[1] == L'$')
        return true;
    return name.size() > 4 && name[0] == L'~' && equalsIgnoringCase(name, name.size() - 4, L".tmp", 4);
}

}  // namespace kdfs
