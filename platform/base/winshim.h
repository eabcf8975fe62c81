#pragma once

// Small stand-ins for the Windows time records the system's conversions are written against.
// FILETIME counts 100 ns intervals since 1601-01-01 UTC; SYSTEMTIME is a broken-down UTC time.

#include <cstdint>
#include <ctime>

#include "platform/platform_global.h"

typedef uint32_t DWORD;
typedef uint16_t WORD;

struct FILETIME {
    DWORD dwLowDateTime = 0;
    DWORD dwHighDateTime = 0;
};

struct SYSTEMTIME {
    WORD wYear = 0;
    WORD wMonth = 0;  // 1..12
    WORD wDayOfWeek = 0;
    WORD wDay = 0;  // 1..31
    WORD wHour = 0;
    WORD wMinute = 0;
    WORD wSecond = 0;
    WORD wMilliseconds = 0;
};

namespace winshim {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDiff100ns = 116444736000000000LL;

inline uint64_t fileTimeToU64(const FILETIME& ft) {
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME u64ToFileTime(uint64_t v) {
    FILETIME ft;
    ft.dwLowDateTime = DWORD(v & 0xffffffffu);
    ft.dwHighDateTime = DWORD(v >> 32);
    return ft;
}
// FILETIME of a POSIX time: sec * 10^7 + nsec / 100 + the epoch difference.
inline FILETIME timespecToFileTime(const struct timespec& ts) {
    return u64ToFileTime(uint64_t(int64_t(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 + kEpochDiff100ns));
}
inline FILETIME unixToFileTime(int64_t sec, int64_t nsec) {
    struct timespec ts;
    ts.tv_sec = sec;
    ts.tv_nsec = long(nsec);
    return timespecToFileTime(ts);
}

}  // namespace winshim

// Both return false (and leave the output untouched) for values outside what they can express.
KDPLATFORM_EXPORT bool FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
KDPLATFORM_EXPORT bool SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
// Current UTC time.
KDPLATFORM_EXPORT void GetSystemTime(SYSTEMTIME* st);
