// Local time over the C library: the 64-bit conversions between seconds since 1970 (UTC) and a
// broken-down local time in the time zone of the process, the Windows conversions of a FILETIME
// between UTC and local time, and a seam to set the process's time zone.
//
// The range of a C time value is the one the Windows run-time library gives its 64-bit time:
// from 0 (1 January 1970 00:00:00 UTC) to kMaxTime64 (31 December 3000 23:59:59 UTC).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/wintypes.h"

namespace custrel::platform {

constexpr int64_t kMaxTime64 = 32535215999;

// The local broken-down time of t (tm_year since 1900, tm_mon 0 to 11, tm_isdst set). False, with
// out unchanged, when t is outside 0..kMaxTime64.
bool LocalTime64(int64_t t, std::tm &out);

// Converts a broken-down local time to seconds since 1970, as mktime does: fields out of range
// are carried over, tm_isdst -1 lets the zone's rules decide, and the structure is normalised in
// place. Returns -1 when the result lies outside 0..kMaxTime64 (the structure is then unchanged).
int64_t MakeTime64(std::tm &local);

// The difference local time minus UTC, in seconds, at the instant t (t need not be in the range
// of a C time value); 0 when the C library cannot convert it.
int64_t UtcOffsetAt(int64_t t);

// The time-zone setting of the process (the TZ variable). GetTimeZone returns false when TZ is
// not set (the system's zone is in force). SetTimeZone sets TZ, or removes it for null, and makes
// the C library read it again. Not thread-safe: meant for start-up and tests.
bool GetTimeZone(std::string &tz);
void SetTimeZone(const char *tz);

// Windows conversions between a UTC FILETIME and a local one. Like their Windows models they use
// the offset in force now (from the engine's clock), not the offset at the converted instant.
// They fail (0, ERROR_INVALID_PARAMETER) when the result would not be a valid FILETIME
// (0 to 0x7FFFFFFFFFFFFFFF).
BOOL FileTimeToLocalFileTime(const FILETIME *fileTime, FILETIME *localFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME *localFileTime, FILETIME *fileTime);

}  // namespace custrel::platform
