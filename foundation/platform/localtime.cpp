/*
 * Converts times through localtime_r and mktime, on copies, so that a caller's structure changes
 * only on success. The two FILETIME conversions share Shift, which moves a count of 100-nanosecond
 * ticks by CurrentOffset, whose sign gives the direction. They all follow the time zone of the
 * process, so SetTimeZone changes what later calls return.
 */
#include "foundation/platform/localtime.h"

#include <stdlib.h>
#include <time.h>

#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"

namespace custrel::platform {

// A 32-bit time_t ends in January 2038, and the casts from int64_t below would cut later times.
static_assert(sizeof(time_t) == 8, "the C library's time value is 64 bits");

namespace {

constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;
constexpr int64_t kTicksPerSecond = 10000000;

uint64_t ToTicks(const FILETIME &ft) {
  return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void FromTicks(uint64_t ticks, FILETIME &ft) {
  ft.dwLowDateTime = DWORD(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = DWORD(ticks >> 32);
}

// Moves a FILETIME by the given seconds; false when the result leaves the valid range.
BOOL Shift(const FILETIME *in, FILETIME *out, int64_t seconds) {
  if (in == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t ticks = ToTicks(*in);
  // A value with its top bit set would turn negative in the cast to int64_t below.
  if (ticks > kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Both values are below 2^63 in magnitude, so the sum cannot overflow.
  int64_t shifted = int64_t(ticks) + seconds * kTicksPerSecond;
  // A time of 0 moved by -3600 seconds gives -36000000000 ticks, which no FILETIME can hold.
  if (shifted < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  FromTicks(uint64_t(shifted), *out);
  return TRUE;
}

int64_t CurrentOffset() { return UtcOffsetAt(WallSeconds()); }

}  // namespace

bool LocalTime64(int64_t t, std::tm &out) {
  if (t < 0 || t > kMaxTime64) return false;
  time_t value = time_t(t);
  std::tm result{};
  if (localtime_r(&value, &result) == nullptr) return false;
  out = result;
  return true;
}

int64_t MakeTime64(std::tm &local) {
  std::tm work = local;
  time_t value = mktime(&work);
  // mktime returns -1 on failure, which is also the second before 1970; both are refused alike.
  if (value == time_t(-1) || int64_t(value) < 0 || int64_t(value) > kMaxTime64) return -1;
  local = work;
  return int64_t(value);
}

int64_t UtcOffsetAt(int64_t t) {
  time_t value = time_t(t);
  std::tm result{};
  if (localtime_r(&value, &result) == nullptr) return 0;
  return int64_t(result.tm_gmtoff);
}

bool GetTimeZone(std::string &tz) {
  const char *value = getenv("TZ");
  if (value == nullptr) return false;
  tz = value;
  return true;
}

void SetTimeZone(const char *tz) {
  if (tz == nullptr)
    unsetenv("TZ");
  else
    setenv("TZ", tz, 1);
  // localtime_r, unlike localtime, need not look at TZ again by itself, so the change is announced
  // here.
  tzset();
}

BOOL FileTimeToLocalFileTime(const FILETIME *fileTime, FILETIME *localFileTime) {
  return Shift(fileTime, localFileTime, CurrentOffset());
}

BOOL LocalFileTimeToFileTime(const FILETIME *localFileTime, FILETIME *fileTime) {
  return Shift(localFileTime, fileTime, -CurrentOffset());
}

}  // namespace custrel::platform
