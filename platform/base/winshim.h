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
// The largest FILETIME the system reads (a signed 64-bit count): 30828-09-14 02:48:05.4775807.
constexpr int64_t kMaxFileTime = INT64_MAX;

// FILETIME of a POSIX time: sec * 10^7 + nsec / 100 + the epoch difference. Some file systems
// (tmpfs, btrfs) keep any 64-bit second; a time before 1601 is taken as 1601-01-01 and one after
// kMaxFileTime as kMaxFileTime, so that every reading of such a file gives one and the same time.
inline FILETIME timespecToFileTime(const struct timespec& ts) {
    constexpr int64_t kMinSeconds = -kEpochDiff100ns / 10000000;
    constexpr int64_t kMaxSeconds = (kMaxFileTime - kEpochDiff100ns) / 10000000;
    const int64_t seconds = int64_t(ts.tv_sec);
    if (seconds < kMinSeconds)
        return u64ToFileTime(0);
    if (seconds > kMaxSeconds)
        return u64ToFileTime(uint64_t(kMaxFileTime));
    const int64_t nanoseconds = ts.tv_nsec < 0 ? 0 : ts.tv_nsec > 999999999 ? 999999999 : int64_t(ts.tv_nsec);
    const uint64_t value = uint64_t(seconds * 10000000 + kEpochDiff100ns) + uint64_t(nanoseconds / 100);
    return u64ToFileTime(value < uint64_t(kMaxFileTime) ? value : uint64_t(kMaxFileTime));
}
// Whole milliseconds since 1970 of a POSIX time, bounded as timespecToFileTime bounds it: the
// time its FILETIME stands for.
inline int64_t timespecToUnixMs(const struct timespec& ts) {
    return int64_t(fileTimeToU64(timespecToFileTime(ts)) / 10000) - kEpochDiff100ns / 10000;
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
