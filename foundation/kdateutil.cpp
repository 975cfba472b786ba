/*
 * Converts between calendar fields, Unix seconds and FILETIME ticks, and formats, compares and
 * checks dates. The calendar conversions go through the platform's local time, while the FILETIME
 * ones use arithmetic alone. TimeToString chains TimeToSystemTime and SystemTimeToString, and both
 * empty the text on failure. The clock pair at the end is separate from dates: it measures elapsed
 * time on a monotonic counter.
 */
#include "foundation/kdateutil.h"

#include <ctime>

#include "foundation/platform/clock.h"
#include "foundation/platform/localtime.h"
#include "foundation/platform/stores/datefmt.h"

namespace pf = custrel::platform;

namespace {

// The longest day of each month, by month 1 to 12 (February 29 in every year).
const WORD kMonthDays[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Seconds between 1 January 1601 and 1 January 1970, and FILETIME ticks per second.
constexpr uint64_t kEpochDifference = 11644473600ULL;
constexpr uint64_t kTicksPerSecond = 10000000ULL;

// The longest part SystemTimeToString takes, counting its terminator.
constexpr int kPartSize = 256;

int CompareField(WORD a, WORD b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

// A zero year, month or day gives 0, the same value as the start of 1970. Milliseconds are
// dropped.
int64_t KDateUtil::SystemTimeToTime(const SYSTEMTIME &st) {
  if (st.wYear == 0 || st.wMonth == 0 || st.wDay == 0) return 0;
  std::tm local{};
  local.tm_sec = st.wSecond;
  local.tm_min = st.wMinute;
  local.tm_hour = st.wHour;
  local.tm_mday = st.wDay;
  local.tm_mon = st.wMonth - 1;
  // Years before 1970 are replaced by 1980, with month, day and time kept.
  local.tm_year = (st.wYear < 1970 ? 1980 : st.wYear) - 1900;
  // A negative value leaves it to the conversion to find out whether daylight saving applies.
  local.tm_isdst = -1;
  return pf::MakeTime64(local);
}

int KDateUtil::TimeToSystemTime(int64_t t, SYSTEMTIME &st) {
  std::tm local{};
  if (!pf::LocalTime64(t, local)) return 0;
  st.wYear = WORD(local.tm_year + 1900);
  st.wMonth = WORD(local.tm_mon + 1);
  st.wDayOfWeek = WORD(local.tm_wday);
  st.wDay = WORD(local.tm_mday);
  st.wHour = WORD(local.tm_hour);
  st.wMinute = WORD(local.tm_min);
  st.wSecond = WORD(local.tm_sec);
  st.wMilliseconds = 0;
  return 1;
}

// Both directions are plain arithmetic on UTC: going through local time would be an hour off
// for instants near a change of daylight saving.
int64_t KDateUtil::FileTimeToUnixTime(const FILETIME &ft) {
  // The division drops fractions of a second. Times before 1970 or above kMaxTime64 give 0.
  const uint64_t seconds =
      ((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / kTicksPerSecond;
  if (seconds < kEpochDifference) return 0;
  const uint64_t t = seconds - kEpochDifference;
  if (t > uint64_t(pf::kMaxTime64)) return 0;
  return int64_t(t);
}

int KDateUtil::UnixTimeToFileTime(int64_t t, FILETIME &ft) {
  if (t < 0 || t > pf::kMaxTime64) return 0;
  // The offset is added in seconds, before scaling to ticks: t = 0 becomes 116444736000000000,
  // split into 0x019DB1DE and 0xD53E8000.
  const uint64_t ticks = (uint64_t(t) + kEpochDifference) * kTicksPerSecond;
  ft.dwLowDateTime = DWORD(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = DWORD(ticks >> 32);
  return 1;
}

// A null format selects the user's long date or a 24-hour time. Both parts are built before text
// is touched, so a failure never leaves half a result.
int KDateUtil::SystemTimeToString(const SYSTEMTIME &st, KString &text, const char16_t *dateFormat,
                                  const char16_t *timeFormat) {
  char16_t date[kPartSize];
  char16_t time[kPartSize];
  if (pf::GetDateFormatW(pf::LOCALE_USER_DEFAULT, dateFormat != nullptr ? 0 : pf::DATE_LONGDATE,
                         &st, dateFormat, date, kPartSize) == 0 ||
      pf::GetTimeFormatW(pf::LOCALE_USER_DEFAULT,
                         timeFormat != nullptr ? 0 : pf::TIME_FORCE24HOURFORMAT, &st, timeFormat,
                         time, kPartSize) == 0) {
    text.Empty();
    return 0;
  }
  text.Format(u"%s %s", date, time);
  return 1;
}

int KDateUtil::TimeToString(int64_t t, KString &text, const char16_t *dateFormat,
                            const char16_t *timeFormat) {
  SYSTEMTIME st{};
  if (!TimeToSystemTime(t, st)) {
    text.Empty();
    return 0;
  }
  return SystemTimeToString(st, text, dateFormat, timeFormat);
}

// Hours are not wrapped at a day: 3661 gives 01:01:01 and 90000 gives 25:00:00.
KString KDateUtil::GetStringTime(int64_t seconds) {
  KString text;
  text.Format(u"%02d:%02d:%02d", int(seconds / 3600), int(seconds / 60 % 60), int(seconds % 60));
  return text;
}

// The first field that differs decides. Milliseconds and the day of the week are ignored.
int KDateUtil::CompareDates(const SYSTEMTIME &a, const SYSTEMTIME &b, int dateOnly) {
  int r = CompareField(a.wYear, b.wYear);
  if (r == 0) r = CompareField(a.wMonth, b.wMonth);
  if (r == 0) r = CompareField(a.wDay, b.wDay);
  if (r != 0 || dateOnly) return r;
  r = CompareField(a.wHour, b.wHour);
  if (r == 0) r = CompareField(a.wMinute, b.wMinute);
  if (r == 0) r = CompareField(a.wSecond, b.wSecond);
  return r;
}

int KDateUtil::IsValidDate(const SYSTEMTIME &st, int dateOnly) {
  // The month is checked first because it indexes the 13-entry table.
  if (st.wMonth == 0 || st.wMonth > 12 || st.wDay > kMonthDays[st.wMonth]) return 0;
  if (dateOnly) return 1;
  return st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 ? 1 : 0;
}

LONG KDateUtil::GetClockMs() { return LONG(DWORD(pf::MonotonicMs() & 0xFFFFFFFFu)); }

int KDateUtil::CheckClockTimeoutExpired(LONG start, DWORD timeoutMs) {
  // Unsigned subtraction survives the 32-bit counter wrapping, about every 49.7 days: from
  // 0xFFFFFFF0 to 0x10 is 32 ms. An elapsed time equal to the timeout has not expired yet.
  const DWORD elapsed = DWORD(GetClockMs()) - DWORD(start);
  return elapsed > timeoutMs ? 1 : 0;
}
