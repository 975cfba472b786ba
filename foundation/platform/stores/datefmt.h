// Windows date services of our own: conversions between FILETIME and SYSTEMTIME, and date and
// time text by the Windows format pictures (GetDateFormatW, GetTimeFormatW).
//
// There is one locale, English (United States), whatever locale id the caller names: long date
// "dddd, MMMM d, yyyy", short date "M/d/yyyy", year and month "MMMM yyyy", time "h:mm:ss tt".
//
// Format pictures. Dates: d (day), dd (day, two digits), ddd (abbreviated day name), dddd (day
// name), M, MM, MMM, MMMM (month likewise), y (year without century, no leading zero), yy (two
// digits), yyy and longer (the full year). Times: h, hh (12-hour clock), H, HH (24-hour clock),
// m, mm (minutes), s, ss (seconds), t ("A" or "P"), tt ("AM" or "PM"). Longer runs of a letter
// act as the longest form. Text in single quotes is copied as it is; two single quotes stand for
// one, inside or outside quotes. Every other character is copied, so a date picture copies time
// letters and a time picture copies date letters. The day name comes from the date itself; the
// day of the week of the structure is not used.
//
// Output follows the Windows protocol: the result is the number of characters written, counting
// the terminating zero; a buffer size of 0 asks for the size needed; 0 is failure with the last
// error set (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS).
#pragma once

#include "foundation/wintypes.h"

namespace custrel::platform {

constexpr DWORD LOCALE_USER_DEFAULT = 0x0400;
constexpr DWORD LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr DWORD LOCALE_NOUSEROVERRIDE = 0x80000000;

constexpr DWORD DATE_SHORTDATE = 0x1;
constexpr DWORD DATE_LONGDATE = 0x2;
constexpr DWORD DATE_YEARMONTH = 0x8;

constexpr DWORD TIME_NOMINUTESORSECONDS = 0x1;
constexpr DWORD TIME_NOSECONDS = 0x2;
constexpr DWORD TIME_NOTIMEMARKER = 0x4;
constexpr DWORD TIME_FORCE24HOURFORMAT = 0x8;

// A FILETIME (0 to 0x7FFFFFFFFFFFFFFF) as a date and time with milliseconds and the day of the
// week; fails with ERROR_INVALID_PARAMETER beyond that range.
BOOL FileTimeToSystemTime(const FILETIME *fileTime, SYSTEMTIME *systemTime);

// A date and time (years 1601 to 30827, a real calendar day, hour < 24, minute < 60,
// second < 60, milliseconds < 1000; the day of the week is ignored) as a FILETIME; fails with
// ERROR_INVALID_PARAMETER otherwise.
BOOL SystemTimeToFileTime(const SYSTEMTIME *systemTime, FILETIME *fileTime);

// The date as text. With a format picture the flags must be 0 (LOCALE_NOUSEROVERRIDE aside);
// without one the flags choose DATE_SHORTDATE (also when none is given), DATE_LONGDATE or
// DATE_YEARMONTH. A null date is today (local time). The date must be valid as for
// SystemTimeToFileTime; the time fields are not looked at.
int GetDateFormatW(DWORD locale, DWORD flags, const SYSTEMTIME *date, const char16_t *format,
                   char16_t *out, int outSize);

// The time as text, with the format picture or, when it is null, the locale's time format. The
// flags apply to both: TIME_NOMINUTESORSECONDS and TIME_NOSECONDS leave out those elements,
// TIME_NOTIMEMARKER the time marker (each with the separator before it), and
// TIME_FORCE24HOURFORMAT shows hours on the 24-hour clock and leaves the time marker out. A null
// time is now (local time). The time fields must be valid; the date fields are not looked at.
int GetTimeFormatW(DWORD locale, DWORD flags, const SYSTEMTIME *time, const char16_t *format,
                   char16_t *out, int outSize);

}  // namespace custrel::platform
