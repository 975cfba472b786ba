// KDateUtil: conversions between the three time forms of the engine, with text forms,
// comparisons and a clock time-out test.
//
//   SYSTEMTIME  a broken-down date and time, always in local time here;
//   FILETIME    UTC, 100-nanosecond ticks since 1 January 1601;
//   C time      64-bit seconds since 1 January 1970 UTC, the engine's own form, valid from 0 to
//               31 December 3000 23:59:59 UTC.
//
// Local time is the time zone of the process (the TZ variable, else the system's zone).
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

class CUSTREL_API KDateUtil {
 public:
  KDateUtil() = default;
  KDateUtil(const KDateUtil &) = default;
  // There is no data to copy.
  KDateUtil &operator=(const KDateUtil &) { return *this; }

  // A local date and time as C time (mktime rules: fields out of range carry over, daylight
  // saving decided by the zone). 0 when year, month or day is 0; a year before 1970 is taken
  // as 1980 with month, day and time kept; milliseconds and the day of the week are ignored;
  // -1 when the time cannot be represented.
  static int64_t SystemTimeToTime(const SYSTEMTIME &st);
  // C time as a local date and time (milliseconds 0). 1, or 0 with st unchanged when the time
  // is out of range.
  static int TimeToSystemTime(int64_t t, SYSTEMTIME &st);

  // A FILETIME as C time in whole seconds (the fraction dropped); 0 when the instant lies
  // outside the range of C time.
  static int64_t FileTimeToUnixTime(const FILETIME &ft);
  // C time as a FILETIME; 1, or 0 with ft unchanged when t is out of range.
  static int UnixTimeToFileTime(int64_t t, FILETIME &ft);

  // The date in the given picture (null: the long date), a blank, the time in the given picture
  // (null: the standard time on the 24-hour clock). Each part holds at most 255 characters.
  // 1, or 0 with text empty when the date or time is not valid or a part is too long.
  static int SystemTimeToString(const SYSTEMTIME &st, KString &text,
                                const char16_t *dateFormat = nullptr,
                                const char16_t *timeFormat = nullptr);
  // The same for a C time converted to local time; 0 with text empty when it cannot be
  // converted.
  static int TimeToString(int64_t t, KString &text, const char16_t *dateFormat = nullptr,
                          const char16_t *timeFormat = nullptr);

  // A duration as "hh:mm:ss" with whole hours (not reduced to days).
  static KString GetStringTime(int64_t seconds);

  // -1, 0 or 1 by year, month and day, then, unless dateOnly is set, hour, minute and second.
  static int CompareDates(const SYSTEMTIME &a, const SYSTEMTIME &b, int dateOnly);

  // 0 when the month is not 1 to 12 or the day is beyond the month's longest day (29 for
  // February in every year); with dateOnly 1, otherwise 1 only for a valid time of day. The
  // year and a day of 0 are not checked.
  static int IsValidDate(const SYSTEMTIME &st, int dateOnly);

  // Milliseconds from the engine's monotonic clock, cut to 32 bits: the start value for
  // CheckClockTimeoutExpired.
  static LONG GetClockMs();
  // 1 when more than timeoutMs milliseconds have passed since start, an earlier GetClockMs
  // reading (differences are taken modulo 2^32, so a wrap of the clock does not matter).
  static int CheckClockTimeoutExpired(LONG start, DWORD timeoutMs);
};
