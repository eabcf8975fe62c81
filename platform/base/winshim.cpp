/*
 * Converts between a count of 100 ns ticks since 1601 and a broken-down UTC date. Both directions
 * go through a day number relative to 1970-01-01 and the milliseconds within the day, so anything
 * finer than a millisecond is dropped. The current time is read from kdclock and takes the same
 * path.
 */
#include "platform/base/winshim.h"

#include "platform/base/clock.h"

namespace {

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from 1 March, which puts the leap day last: 1970-01-01 becomes day 306 of
    // year 1969, and the result is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March here: day 306 gives 1532 / 153 = 10, January, and the year goes up
    // by one again.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(int64_t y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

constexpr int64_t kDaysFrom1601To1970 = 134774;

}  // namespace

bool FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (!ft || !st)
        return false;
    const uint64_t v = winshim::fileTimeToU64(*ft);
    if (v > uint64_t(INT64_MAX))
        return false;
    const int64_t ms = int64_t(v / 10000);
    const int64_t days = ms / 86400000 - kDaysFrom1601To1970;
    int64_t msOfDay = ms % 86400000;
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    // Tested before the first write to st, so that a refused value leaves the output untouched.
    if (y > 30827)
        return false;
    st->wYear = WORD(y);
    st->wMonth = WORD(m);
    st->wDay = WORD(d);
    // Before 1970 days % 7 can be as low as -6; adding 4 + 7 keeps the sum positive: 1601-01-01
    // gives -3 + 11 = 8, so 1, a Monday.
    st->wDayOfWeek = WORD(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
    st->wHour = WORD(msOfDay / 3600000);
    msOfDay %= 3600000;
    st->wMinute = WORD(msOfDay / 60000);
    msOfDay %= 60000;
    st->wSecond = WORD(msOfDay / 1000);
    st->wMilliseconds = WORD(msOfDay % 1000);
    return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    if (!st || !ft)
        return false;
    // The month is tested before daysInMonth uses it as an index. wDayOfWeek is ignored.
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > daysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 ||
        st->wSecond > 59 || st->wMilliseconds > 999)
        return false;
    const int64_t days = daysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysFrom1601To1970;
    const int64_t ms = days * 86400000 + st->wHour * 3600000LL + st->wMinute * 60000LL +
                       st->wSecond * 1000LL + st->wMilliseconds;
    *ft = winshim::u64ToFileTime(uint64_t(ms) * 10000);
    return true;
}

void GetSystemTime(SYSTEMTIME* st) {
    const int64_t ms = kdclock::systemMs();
    FILETIME ft = winshim::u64ToFileTime(uint64_t(ms * 10000 + winshim::kEpochDiff100ns));
    FileTimeToSystemTime(&ft, st);
}
