#include "platform/base/ExceptNames.h"

#include <algorithm>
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

bool startsWith(const std::wstring& name, const wchar_t* prefix) {
    return name.compare(0, std::wcslen(prefix), prefix) == 0;
}

// |name| is longer than |lower| and ends with it, letter case ignored.
bool endsWithIgnoringCase(const std::wstring& name, const wchar_t* lower) {
    const size_t length = std::wcslen(lower);
    return name.size() > length && equalsIgnoringCase(name, name.size() - length, lower, length);
}

// LibreOffice's temporaries beside a document it saves, as it names them: "lu", its process number,
// a random part in lower-case base 36 (one to six characters), ".tmp" ("lu21784chbms.tmp"). Only
// that form: "lunch1.tmp" or "LU4711.TMP" are the user's.
bool isOfficeTempName(const std::wstring& name) {
    constexpr size_t kShortest = 2 + 2 + 4;     // "lu", a digit and one random character, ".tmp"
    constexpr size_t kLongest = 2 + 7 + 6 + 4;  // a process number of up to 7 digits
    if (name.size() < kShortest || name.size() > kLongest || !startsWith(name, L"lu") ||
        name.compare(name.size() - 4, 4, L".tmp") != 0 || !(name[2] >= L'0' && name[2] <= L'9'))
        return false;
    return std::all_of(name.begin() + 3, name.end() - 4,
                       [](wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z'); });
}

}  // namespace

// What the editors, office suites, browsers and the desktop's file library of a Linux desktop
// leave beside a document while they work on it: lock files (".~lock.NAME#"), LibreOffice's
// temporaries (isOfficeTempName), vim's swap files (".NAME.swp", ".swo", ".swx"), downloads still
// running ("NAME.part", "NAME.crdownload") and the temporaries of a safe save
// (".goutputstream-XXXXXX"); and the office temporaries of Windows ("~$NAME", "~NAME.tmp"). A
// backup "NAME~" is a user's copy and is synced.
bool isWorkFileName(const std::wstring& name) {
    if (name.size() >= 2 && name[0] == L'~' && name[1] == L'$')
        return true;
    if (name.size() > 4 && name[0] == L'~' && equalsIgnoringCase(name, name.size() - 4, L".tmp", 4))
        return true;
    if (startsWith(name, L".~lock.") && name.size() > 8 && name.back() == L'#')
        return true;
    if (isOfficeTempName(name))
        return true;
    if (name.size() > 5 && name[0] == L'.' &&
        (endsWithIgnoringCase(name, L".swp") || endsWithIgnoringCase(name, L".swo") ||
         endsWithIgnoringCase(name, L".swx")))
        return true;
    if (endsWithIgnoringCase(name, L".part") || endsWithIgnoringCase(name, L".crdownload"))
        return true;
    return startsWith(name, L".goutputstream-");
}

bool isExceptFileName(const std::wstring& name) {
    for (const wchar_t* except : kExceptNames) {
        if (equalsIgnoringCase(name, 0, except, std::wcslen(except)))
            return true;
    }
    return isWorkFileName(name);
}

}  // namespace kdfs
