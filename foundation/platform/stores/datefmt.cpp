/*
 * Converts between FILETIME ticks (100 ns units since 1601) and calendar fields, and turns those
 * fields into English date and time text. Both directions pass through a day count based on 1970,
 * which DaysFromCivil and CivilFromDays map from and to year, month and day. The two text calls
 * check buffer, flags and fields in that order, let Expand build the whole string and leave the
 * size rules to Deliver. Several helpers index tables without checks of their own, so the validity
 * tests must come first.
 */
#include "foundation/platform/stores/datefmt.h"

#include <cstdint>
#include <string>

#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/localtime.h"

namespace custrel::platform {

namespace {

// The largest positive int64_t. It falls in the year 30828, so the year of an accepted tick count
// fits a WORD.
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;
constexpr uint64_t kTicksPerMs = 10000;
constexpr uint64_t kTicksPerDay = 864000000000ULL;
// 369 years of 365 days plus 89 leap days (92 multiples of four less 1700, 1800 and 1900): 134685
// + 89 = 134774.
constexpr int64_t kDays1601To1970 = 134774;

// Indexed by DayOfWeek, so Sunday must stay first.
const char16_t *const kDayNames[7] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                      u"Thursday", u"Friday", u"Saturday"};
const char16_t *const kDayAbbrev[7] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
const char16_t *const kMonthNames[12] = {u"January",   u"February", u"March",    u"April",
                                         u"May",       u"June",     u"July",     u"August",
                                         u"September", u"October",  u"November", u"December"};
const char16_t *const kMonthAbbrev[12] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                          u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

const char16_t kLongDate[] = u"dddd, MMMM d, yyyy";
const char16_t kShortDate[] = u"M/d/yyyy";
const char16_t kYearMonth[] = u"MMMM yyyy";
const char16_t kTimeFormat[] = u"h:mm:ss tt";

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, because it indexes the table unchecked.
int DaysInMonth(int64_t y, unsigned m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1 January 1970 of a Gregorian date (the year counted from March on).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // With March as the first month, a leap day is the last day of the counted year, so January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe then
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // (153 * month + 2) / 5 is the number of days before a month counted from March as 0: 0, 31, 61,
  // 92 and so on. For 1 January 1970 the month is 10 and doy is 306.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1 January 1970 lies in era 4 with doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, also for the negative counts of dates before 1970.
void CivilFromDays(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of doe before dividing by 365, so the last day of a leap year does not
  // spill into the next. For day 0, (135080 - 92 + 3 - 0) / 365 gives 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March: doy 306 gives mp 10, which becomes January, and the year then goes
  // up by one to undo the shift.
  const int64_t mp = (5 * doy + 2) / 153;
  d = unsigned(doy - (153 * mp + 2) / 5 + 1);
  m = unsigned(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// 0 for Sunday.
int DayOfWeek(int64_t days1970) { return int(((days1970 % 7) + 11) % 7); }

// The month is tested before DaysInMonth uses it as an index. The last permitted year ends below
// kMaxFileTime, so SystemTimeToFileTime stays within the range that FileTimeToSystemTime accepts.
bool IsValidDate(const SYSTEMTIME &st) {
  return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 &&
         st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth);
}

bool IsValidTime(const SYSTEMTIME &st) {
  return st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

// Ticks since 1601 to a SYSTEMTIME (the caller checked the range).
void TicksToSystemTime(uint64_t ticks, SYSTEMTIME &st) {
  const int64_t days1601 = int64_t(ticks / kTicksPerDay);
  uint64_t rest = ticks % kTicksPerDay;
  const int64_t days1970 = days1601 - kDays1601To1970;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days1970, y, m, d);
  st.wYear = WORD(y);
  st.wMonth = WORD(m);
  st.wDay = WORD(d);
  st.wDayOfWeek = WORD(DayOfWeek(days1970));
  // Ticks below a millisecond are dropped here, so converting back can give up to 9999 ticks less.
  const uint64_t ms = rest / kTicksPerMs;
  st.wMilliseconds = WORD(ms % 1000);
  st.wSecond = WORD(ms / 1000 % 60);
  st.wMinute = WORD(ms / 60000 % 60);
  st.wHour = WORD(ms / 3600000);
}

// Now, in local time.
SYSTEMTIME CurrentLocalTime() {
  const int64_t ticks1970 = WallTicks();
  const int64_t seconds = ticks1970 / 10000000;
  // The offset in force at this very moment is scaled from seconds to ticks and added, so the
  // plain split below yields local fields.
  const int64_t local = ticks1970 + UtcOffsetAt(seconds) * 10000000;
  SYSTEMTIME st{};
  TicksToSystemTime(uint64_t(local + kDays1601To1970 * int64_t(kTicksPerDay)), st);
  return st;
}

// Digits are gathered last to first and written in reverse: 5 with minDigits 2 is stored as 5, 0
// and comes out as 05. The do loop gives zero its one digit.
void AppendNumber(std::u16string &out, unsigned value, int minDigits) {
  char16_t digits[16];
  int n = 0;
  do {
    digits[n++] = char16_t(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < minDigits) digits[n++] = u'0';
  while (n > 0) out.push_back(digits[--n]);
}

enum class Picture { Date, Time };

// Expands a format picture. For times, flags may leave elements out.
std::u16string Expand(const char16_t *format, const SYSTEMTIME &st, Picture kind, DWORD flags) {
  std::u16string out;
  // Only a date picture needs the day (and the caller checked the date then).
  const int64_t days1970 = kind == Picture::Date ? DaysFromCivil(st.wYear, st.wMonth, st.wDay) : 0;
  size_t elementEnd = 0;      // end of the last element written
  bool anyElement = false;    // whether an element has been written
  bool dropLiterals = false;  // a leading element was left out: drop its separator too
  bool quoted = false;
  const char16_t *p = format;
  while (*p != 0) {
    const char16_t c = *p;
    if (c == u'\'') {
      // A pair must be tested before a single quote; it leaves the quoting state as it was.
      if (p[1] == u'\'') {
        if (!dropLiterals) out.push_back(u'\'');
        p += 2;
      } else {
        quoted = !quoted;
        ++p;
      }
      continue;
    }
    bool isElement = false;
    if (!quoted) {
      if (kind == Picture::Date)
        isElement = c == u'd' || c == u'M' || c == u'y';
      else
        isElement = c == u'h' || c == u'H' || c == u'm' || c == u's' || c == u't';
    }
    // Quoted element letters are copied here too, and after an unclosed quote so is the rest of
    // the picture.
    if (!isElement) {
      if (!dropLiterals) out.push_back(c);
      ++p;
      continue;
    }
    int count = 0;
    while (p[count] == c) ++count;
    p += count;

    bool skip = false;
    if (kind == Picture::Time) {
      if ((c == u'm' || c == u's') && (flags & TIME_NOMINUTESORSECONDS)) skip = true;
      if (c == u's' && (flags & TIME_NOSECONDS)) skip = true;
      if (c == u't' && (flags & (TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT))) skip = true;
    }
    // A left-out element takes along the literals since the last written one. For h:mm:ss tt with
    // TIME_NOSECONDS, out holds "3:05:" when ss comes; cutting back to elementEnd 4 removes the
    // colon, and the marker then makes "3:05 PM".
    if (skip) {
      if (anyElement)
        out.resize(elementEnd);
      else
        dropLiterals = true;
      continue;
    }
    dropLiterals = false;

    switch (c) {
      case u'd':
        if (count == 1 || count == 2)
          AppendNumber(out, st.wDay, count);
        else
          out += count == 3 ? kDayAbbrev[DayOfWeek(days1970)] : kDayNames[DayOfWeek(days1970)];
        break;
      case u'M':
        if (count == 1 || count == 2)
          AppendNumber(out, st.wMonth, count);
        else
          out += count == 3 ? kMonthAbbrev[st.wMonth - 1] : kMonthNames[st.wMonth - 1];
        break;
      case u'y':
        // The run length serves as the least number of digits: for 2005, y gives 5 and yy gives
        // 05.
        if (count <= 2)
          AppendNumber(out, st.wYear % 100, count);
        else
          AppendNumber(out, st.wYear, 1);
        break;
      case u'h':
      case u'H': {
        unsigned hour = st.wHour;
        if (c == u'h' && !(flags & TIME_FORCE24HOURFORMAT)) {
          // Hours 0 and 12 both show as 12, and 13 shows as 1.
          hour %= 12;
          if (hour == 0) hour = 12;
        }
        AppendNumber(out, hour, count >= 2 ? 2 : 1);
        break;
      }
      case u'm': AppendNumber(out, st.wMinute, count >= 2 ? 2 : 1); break;
      case u's': AppendNumber(out, st.wSecond, count >= 2 ? 2 : 1); break;
      case u't': {
        const char16_t *marker = st.wHour < 12 ? u"AM" : u"PM";
        if (count == 1)
          out.push_back(marker[0]);
        else
          out += marker;
        break;
      }
      default: break;
    }
    anyElement = true;
    elementEnd = out.size();
  }
  return out;
}

// Hands the text over by the Windows buffer protocol.
int Deliver(const std::u16string &text, char16_t *out, int outSize) {
  // A size of 0 returns before out is touched, so out may be null then. A buffer that is too short
  // is left unchanged.
  const int needed = int(text.size()) + 1;
  if (outSize == 0) return needed;
  if (outSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  text.copy(out, text.size());
  out[text.size()] = 0;
  return needed;
}

bool CheckBuffer(char16_t *out, int outSize) {
  if (outSize < 0 || (outSize > 0 && out == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME *fileTime, SYSTEMTIME *systemTime) {
  if (fileTime == nullptr || systemTime == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t ticks = (uint64_t(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
  if (ticks > kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TicksToSystemTime(ticks, *systemTime);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME *systemTime, FILETIME *fileTime) {
  // The null tests come first, since the validity checks read through the reference.
  if (systemTime == nullptr || fileTime == nullptr || !IsValidDate(*systemTime) ||
      !IsValidTime(*systemTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SYSTEMTIME &st = *systemTime;
  const int64_t days1601 = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
  // 01:02:03.004 gives 3723004.
  const uint64_t ms =
      ((uint64_t(st.wHour) * 60 + st.wMinute) * 60 + st.wSecond) * 1000 + st.wMilliseconds;
  const uint64_t ticks = uint64_t(days1601) * kTicksPerDay + ms * kTicksPerMs;
  fileTime->dwLowDateTime = DWORD(ticks & 0xFFFFFFFFu);
  fileTime->dwHighDateTime = DWORD(ticks >> 32);
  return TRUE;
}

int GetDateFormatW(DWORD /*locale*/, DWORD flags, const SYSTEMTIME *date, const char16_t *format,
                   char16_t *out, int outSize) {
  if (!CheckBuffer(out, outSize)) return 0;
  // What remains must equal one choice exactly, so DATE_SHORTDATE together with DATE_LONGDATE ends
  // in ERROR_INVALID_FLAGS.
  const DWORD choice = flags & ~LOCALE_NOUSEROVERRIDE;
  const char16_t *picture = format;
  if (format != nullptr) {
    if (choice != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
  } else if (choice == 0 || choice == DATE_SHORTDATE) {
    picture = kShortDate;
  } else if (choice == DATE_LONGDATE) {
    picture = kLongDate;
  } else if (choice == DATE_YEARMONTH) {
    picture = kYearMonth;
  } else {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const SYSTEMTIME st = date != nullptr ? *date : CurrentLocalTime();
  if (!IsValidDate(st)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Deliver(Expand(picture, st, Picture::Date, 0), out, outSize);
}

int GetTimeFormatW(DWORD /*locale*/, DWORD flags, const SYSTEMTIME *time, const char16_t *format,
                   char16_t *out, int outSize) {
  if (!CheckBuffer(out, outSize)) return 0;
  const DWORD known = TIME_NOMINUTESORSECONDS | TIME_NOSECONDS | TIME_NOTIMEMARKER |
                      TIME_FORCE24HOURFORMAT | LOCALE_NOUSEROVERRIDE;
  if ((flags & ~known) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const SYSTEMTIME st = time != nullptr ? *time : CurrentLocalTime();
  if (!IsValidTime(st)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Deliver(Expand(format != nullptr ? format : kTimeFormat, st, Picture::Time, flags), out,
                 outSize);
}

}  // namespace custrel::platform
